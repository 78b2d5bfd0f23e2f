/*
 * Finds where text may be cut into complete sentences, and packs a turn number in front of a text
 * id and takes it off again. CompleteSentencesLength drives the scan: it asks IsSentenceDelimiter
 * at each position and, after a hit, extends the cut over further delimiters and then over closers
 * found by CloserLength. No state is kept between calls, so each scan starts at the beginning of
 * its text.
 */
#include "sdk/sonaric/tts/tts_text_queue.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

namespace sonaric {

namespace {

// Three-byte delimiters: U+3002, U+2026, U+FF01, U+FF1F, U+FF1B.
constexpr const char* kWideDelimiters[] = {"\xE3\x80\x82", "\xE2\x80\xA6", "\xEF\xBC\x81",
                                           "\xEF\xBC\x9F", "\xEF\xBC\x9B"};
// Three-byte closing characters: U+201D, U+2019, U+300D, U+300F, U+FF09,
// U+3011.
constexpr const char* kWideClosers[] = {"\xE2\x80\x9D", "\xE2\x80\x99", "\xE3\x80\x8D",
                                        "\xE3\x80\x8F", "\xEF\xBC\x89", "\xE3\x80\x91"};

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// The size test runs first because compare throws when the position lies past the end.
bool HasAt(const std::string& text, size_t pos, const char* bytes, size_t length) {
  return pos + length <= text.size() && text.compare(pos, length, bytes, length) == 0;
}

// The length of the closing character at |pos|, 0 for none.
size_t CloserLength(const std::string& text, size_t pos) {
  switch (text[pos]) {
    case '"':
    case '\'':
    case ')':
    case ']':
    case '}':
      return 1;
    default:
      break;
  }
  for (const char* closer : kWideClosers) {
    if (HasAt(text, pos, closer, 3))
      return 3;
  }
  return 0;
}

}  // namespace

size_t IsSentenceDelimiter(const std::string& text,
                           size_t pos,
                           const std::vector<std::string>& extra) {
  if (pos >= text.size())
    return 0;
  // An empty extra would match everywhere with length 0 and hide the built-in delimiters, so it is
  // skipped.
  for (const std::string& delimiter : extra) {
    if (!delimiter.empty() && HasAt(text, pos, delimiter.data(), delimiter.size()))
      return delimiter.size();
  }
  switch (text[pos]) {
    case '!':
    case '?':
    case ';':
      return 1;
    case '.': {
      // A decimal point ("3.14") does not end a sentence.
      const bool between_digits = pos > 0 && pos + 1 < text.size() && IsAsciiDigit(text[pos - 1]) &&
                                  IsAsciiDigit(text[pos + 1]);
      return between_digits ? 0 : 1;
    }
    default:
      break;
  }
  for (const char* delimiter : kWideDelimiters) {
    if (HasAt(text, pos, delimiter, 3))
      return 3;
  }
  return 0;
}

size_t CompleteSentencesLength(const std::string& text, const std::vector<std::string>& extra) {
  size_t cut = 0;
  size_t pos = 0;
  // For the bytes Hi?!" Ok the "?" at 2 sets the cut to 3, "!" moves it to 4 and the quote to 5;
  // nothing later matches, so 5 is returned.
  while (pos < text.size()) {
    const size_t length = IsSentenceDelimiter(text, pos, extra);
    if (length == 0) {
      // Stepping into the middle of a UTF-8 character is harmless for the built-in delimiters,
      // since none starts with a continuation byte.
      ++pos;
      continue;
    }
    cut = pos + length;
    // "?!", "。。" and "..." end one sentence together, and closing quotes
    // and brackets stay with it.
    while (size_t more = IsSentenceDelimiter(text, cut, extra))
      cut += more;
    while (cut < text.size()) {
      const size_t closer = CloserLength(text, cut);
      if (closer == 0)
        break;
      cut += closer;
    }
    pos = cut;
  }
  return cut;
}

std::string EncodeOfflineTextId(uint32_t turn, const std::string& text_id) {
  return std::to_string(turn) + "#" + text_id;
}

// "7#a#b" gives turn 7 and id "a#b". On failure neither output is written.
bool DecodeOfflineTextId(const std::string& encoded, int64_t* turn, std::string* text_id) {
  const char* begin = encoded.c_str();
  char* end = nullptr;
  const long long value = strtoll(begin, &end, 10);
  // Nothing read (no digits) leaves |end| at |begin|.
  if (end == begin || *end != '#')
    return false;
  *turn = static_cast<int64_t>(value);
  *text_id = encoded.substr(static_cast<size_t>(end - begin) + 1);
  return true;
}

}  // namespace sonaric
