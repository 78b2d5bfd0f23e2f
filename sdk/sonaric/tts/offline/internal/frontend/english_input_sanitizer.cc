/*
 * Filters decoded code points one by one into a small ASCII set. White space is held back as a
 * flag and written only before the next kept text, so runs collapse and none is left at either
 * end.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/english_input_sanitizer.h"

#include <vector>

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace sonaric {

namespace {

bool IsKeptMark(uint32_t c) {
  switch (c) {
    case '!':
    case '\'':
    case ',':
    case '-':
    case '.':
    case ':':
    case ';':
    case '?':
      return true;
    default:
      return false;
  }
}

}  // namespace

int EnglishInputSanitizer::Sanitize(const EnglishG2pResources* resources,
                                    std::string_view text,
                                    std::string* sanitized) {
  if (!sanitized) {
    OFFLINE_TTS_LOG(kOfflineLogError, "sanitized text must not be null");
    return -1;
  }
  sanitized->clear();
  if (!resources || !resources->loaded) {
    OFFLINE_TTS_LOG(kOfflineLogError, "English G2P resources are not initialized");
    return -1;
  }
  if (text.empty())
    return 0;
  std::vector<Utf8Codepoint> points;
  if (DecodeUtf8(text, &points) != 0)
    return -1;
  // Set only once something has been written, which rules out a leading space.
  bool pending_space = false;
  auto append = [&](const std::string& piece) {
    if (pending_space) {
      sanitized->push_back(' ');
      pending_space = false;
    }
    *sanitized += piece;
  };
  for (const Utf8Codepoint& point : points) {
    const uint32_t c = point.codepoint;
    // Double quotes vanish without leaving a space, so a"b becomes "ab".
    if (c == 0x22 || c == 0x201C || c == 0x201D || c == 0xFF02)
      continue;
    if (IsAsciiWhitespace(c) || c == 0x3000 || c == 0xA0) {
      pending_space = pending_space || !sanitized->empty();
      continue;
    }
    if (IsAsciiLetter(c) || IsKeptMark(c)) {
      append(std::string(1, static_cast<char>(c)));
      continue;
    }
    const std::string* spelled = resources->FindUnicodeMapping(c);
    if (!spelled) {
      // A character without a spelling separates words as a space does; this includes digits the
      // map lacks.
      pending_space = pending_space || !sanitized->empty();
      continue;
    }
    // The whole spelling is checked before any of it is appended. A bad entry clears the output
    // and fails the call.
    for (char byte : *spelled) {
      const auto value = static_cast<unsigned char>(byte);
      if (!IsAsciiLetter(value) && !IsKeptMark(value) && byte != ' ') {
        sanitized->clear();
        OFFLINE_TTS_LOG(kOfflineLogError, "Unicode mapping contains a disallowed character");
        return -1;
      }
    }
    append(*spelled);
  }
  return 0;
}

}  // namespace sonaric
