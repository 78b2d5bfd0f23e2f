/*
 * Rewrites the text in two passes over decoded code points. The first maps characters one by one
 * or in short runs, and the second decodes that result again to remove list hyphens. The second
 * depends on the first, because it looks for an ASCII space and line or space variants have become
 * plain ones by then. The output is cleared at the start and filled only at the end, so a failed
 * decode leaves it empty, and the input must not be a view of the output string.
 */
#include "sdk/sonaric/tts/offline/internal/frontend/common_text_normalizer.h"

#include <vector>

#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"

namespace sonaric {

namespace {

bool IsDot(uint32_t c) {
  return c == '.' || c == 0xFF0E;
}

bool IsDotRunMember(uint32_t c) {
  return c == '.' || c == 0x2025 || c == 0x2026 || c == 0x22EF || c == 0xFF0E;
}

// Accented Latin letters count as word characters too, so a hyphen after "é" is not taken for a
// list mark.
bool IsWordCodePoint(uint32_t c) {
  return IsWordChar(c) || IsHan(c) || (c >= 0xC0 && c <= 0x2AF);
}

}  // namespace

int CommonTextNormalizer::Normalize(std::string_view text, std::string* normalized) {
  if (!normalized) {
    OFFLINE_TTS_LOG(kOfflineLogError, "normalized must not be null");
    return -1;
  }
  normalized->clear();
  std::vector<Utf8Codepoint> points;
  if (DecodeUtf8(text, &points) != 0)
    return -1;

  std::string first;
  first.reserve(text.size());
  const size_t count = points.size();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t c = points[i].codepoint;
    const uint32_t next = i + 1 < count ? points[i + 1].codepoint : 0;
    // CR LF gives one line break, and so does a CR alone.
    if (c == 0x0D) {
      first.push_back('\n');
      if (next == 0x0A)
        ++i;
      continue;
    }
    if (c == 0x0A || c == 0x2028 || c == 0x2029) {
      first.push_back('\n');
      continue;
    }
    // A single dot starts no run, so "3.5" stays whole, while one ellipsis character is enough.
    // "wait...what" becomes "wait. what"; no space is added before an existing one or at the end
    // of the text.
    if ((IsDot(c) && i + 1 < count && IsDot(next)) || c == 0x2025 || c == 0x2026 || c == 0x22EF) {
      size_t end = i + 1;
      while (end < count && IsDotRunMember(points[end].codepoint))
        ++end;
      first.push_back('.');
      if (end < count && !IsUnicodeSpace(points[end].codepoint))
        first.push_back(' ');
      i = end - 1;
      continue;
    }
    // Only a curly quote between two ASCII letters is an apostrophe, as in "don’t"; elsewhere it
    // remains a quotation mark.
    if ((c == 0x2018 || c == 0x2019) && i > 0 && IsAsciiLetter(points[i - 1].codepoint) &&
        i + 1 < count && IsAsciiLetter(next)) {
      first.push_back('\'');
      continue;
    }
    // Full-width digits and letters lie 0xFEE0 above their ASCII forms: 0xFF21 becomes 0x41, "A".
    // Of the full-width punctuation only the dot is changed.
    uint32_t mapped = c;
    if (c == 0x2012 || c == 0x2013 || c == 0x2015)
      mapped = 0x2014;
    else if (c == 0xFF0E)
      mapped = '.';
    else if ((c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) ||
             (c >= 0xFF41 && c <= 0xFF5A))
      mapped = c - 0xFEE0;
    else if (IsUnicodeSpace(c))
      mapped = ' ';
    AppendUtf8(mapped, &first);
  }

  // List hyphens: "- " at the start or after a non-word character.
  std::vector<Utf8Codepoint> first_points;
  if (DecodeUtf8(first, &first_points) != 0)
    return -1;
  std::string second;
  second.reserve(first.size());
  for (size_t i = 0; i < first_points.size(); ++i) {
    const Utf8Codepoint& point = first_points[i];
    // "- item" becomes " item", while "a- b" keeps its hyphen because a word character precedes
    // it.
    if (point.codepoint == '-' && i + 1 < first_points.size() &&
        first_points[i + 1].codepoint == ' ' &&
        (i == 0 || !IsWordCodePoint(first_points[i - 1].codepoint))) {
      second.push_back(' ');
      ++i;
      continue;
    }
    second.append(first, point.byte_offset, point.byte_length);
  }
  *normalized = std::move(second);
  return 0;
}

}  // namespace sonaric
