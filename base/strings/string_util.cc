/*
 * Implements ASCII text helpers: case folding and comparison, prefix and suffix tests, trimming,
 * byte replacement and wildcard matching. Where 8-bit and 16-bit overloads both exist, they
 * forward to one template, and the trim functions all go through DoTrim, which works on views and
 * copies no text. Case folding changes only A to Z, so the bytes of non-ASCII UTF-8 characters
 * pass through it intact.
 */
#include "base/strings/string_util.h"

#include <fnmatch.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

namespace base {

namespace {

template <typename Char>
constexpr Char ToLowerASCIIUnit(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c + ('a' - 'A')) : c;
}

template <typename Char>
bool DoStartsWith(BasicStringView<Char> text,
                  BasicStringView<Char> prefix,
                  CompareCase sensitivity) {
  if (text.size() < prefix.size())
    return false;
  const BasicStringView<Char> head = text.substr(0, prefix.size());
  switch (sensitivity) {
    case CompareCase::kSensitive:
      return head == prefix;
    case CompareCase::kInsensitiveASCII:
      for (size_t i = 0; i < prefix.size(); ++i) {
        if (ToLowerASCIIUnit(head[i]) != ToLowerASCIIUnit(prefix[i]))
          return false;
      }
      return true;
  }
  return false;
}

template <typename Char>
bool DoEndsWith(BasicStringView<Char> text, BasicStringView<Char> suffix, CompareCase sensitivity) {
  if (text.size() < suffix.size())
    return false;
  // Once the tail is cut to the suffix's length, a prefix test covers all of it, so both tests
  // share one set of comparison rules.
  return DoStartsWith(text.substr(text.size() - suffix.size()), suffix, sensitivity);
}

// Bits that are set in a machine word of units exactly when some unit is at
// or above 0x80.
template <typename Char>
constexpr uintptr_t NonASCIIMask() {
  uintptr_t mask = 0;
  for (size_t i = 0; i < sizeof(uintptr_t) / sizeof(Char); ++i) {
    // One unit's high bits are repeated across the word: 0x80 per byte for char, 0xFF80 per unit
    // for char16_t, where bits 8 to 15 also rule out ASCII.
    mask = (mask << (8 * sizeof(Char))) | static_cast<std::make_unsigned_t<Char>>(~0x7F);
  }
  return mask;
}

template <typename Char>
bool DoIsStringASCII(const Char* units, size_t length) {
  using Unit = std::make_unsigned_t<Char>;
  constexpr uintptr_t kUnitMask = static_cast<Unit>(~0x7F);
  constexpr size_t kUnitsPerWord = sizeof(uintptr_t) / sizeof(Char);
  const Char* const end = units + length;

  // Single units are read up to the first word boundary, then whole words, then the tail. Units
  // are OR-ed together and tested once per stage, since a bit set by one unit stays set.
  uintptr_t seen = 0;
  while (units != end && reinterpret_cast<uintptr_t>(units) % sizeof(uintptr_t) != 0)
    seen |= static_cast<Unit>(*units++);
  if (seen & kUnitMask)
    return false;

  uintptr_t seen_words = 0;
  while (static_cast<size_t>(end - units) >= kUnitsPerWord) {
    uintptr_t word;
    memcpy(&word, units, sizeof(word));
    seen_words |= word;
    units += kUnitsPerWord;
  }
  if (seen_words & NonASCIIMask<Char>())
    return false;

  // |seen| passed the first test, so a high bit found by the last one can only come from the tail.
  while (units != end)
    seen |= static_cast<Unit>(*units++);
  return !(seen & kUnitMask);
}

StringView DoTrim(StringView input,
                  StringView trim_chars,
                  TrimPositions positions,
                  TrimPositions* trimmed) {
  if (input.empty()) {
    *trimmed = kTrimNone;
    return StringView();
  }
  // An end that is not to be trimmed keeps its own edge index, so npos can only come from a search
  // that found nothing to keep. For "  ab " with kTrimAll, first is 2 and last is 3 in a size of
  // 5: both ends are reported and substr(2, 2) gives "ab".
  const size_t first = (positions & kTrimLeading) ? input.find_first_not_of(trim_chars) : 0;
  const size_t last =
      (positions & kTrimTrailing) ? input.find_last_not_of(trim_chars) : input.size() - 1;
  if (first == StringView::npos || last == StringView::npos) {
    *trimmed = positions;
    return StringView();
  }
  *trimmed = static_cast<TrimPositions>((first != 0 ? kTrimLeading : 0) |
                                        (last != input.size() - 1 ? kTrimTrailing : 0));
  return input.substr(first, last - first + 1);
}

}  // namespace

std::string ToLowerASCII(StringView text) {
  std::string lowered(text);
  for (char& c : lowered)
    c = ToLowerASCII(c);
  return lowered;
}

int CompareCaseInsensitiveASCII(StringView a, StringView b) {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < common; ++i) {
    // Compared as unsigned so that bytes from 0x80 up sort after ASCII even where char is signed.
    // Folding to lower case also puts "_" (0x5F) before the letters.
    const unsigned char lower_a = static_cast<unsigned char>(ToLowerASCII(a[i]));
    const unsigned char lower_b = static_cast<unsigned char>(ToLowerASCII(b[i]));
    if (lower_a != lower_b)
      return lower_a < lower_b ? -1 : 1;
  }
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualsCaseInsensitiveASCII(StringView a, StringView b) {
  return a.size() == b.size() && CompareCaseInsensitiveASCII(a, b) == 0;
}

bool LowerCaseEqualsASCII(StringView text, StringView lowercase_ascii) {
  if (text.size() != lowercase_ascii.size())
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (ToLowerASCII(text[i]) != lowercase_ascii[i])
      return false;
  }
  return true;
}

bool StartsWith(StringView text, StringView prefix, CompareCase sensitivity) {
  return DoStartsWith(text, prefix, sensitivity);
}

bool StartsWith(StringView16 text, StringView16 prefix, CompareCase sensitivity) {
  return DoStartsWith(text, prefix, sensitivity);
}

bool EndsWith(StringView text, StringView suffix, CompareCase sensitivity) {
  return DoEndsWith(text, suffix, sensitivity);
}

bool EndsWith(StringView16 text, StringView16 suffix, CompareCase sensitivity) {
  return DoEndsWith(text, suffix, sensitivity);
}

bool IsStringASCII(StringView text) {
  return DoIsStringASCII(text.data(), text.size());
}

bool IsStringASCII(StringView16 text) {
  return DoIsStringASCII(text.data(), text.size());
}

TrimPositions TrimString(StringView input,
                         StringView trim_chars,
                         TrimPositions positions,
                         std::string* output) {
  TrimPositions trimmed;
  // Through a temporary: |input| may point into |output|.
  std::string result(DoTrim(input, trim_chars, positions, &trimmed));
  output->swap(result);
  return trimmed;
}

TrimPositions TrimString(StringView input,
                         StringView trim_chars,
                         TrimPositions positions,
                         StringView* output) {
  TrimPositions trimmed;
  *output = DoTrim(input, trim_chars, positions, &trimmed);
  return trimmed;
}

TrimPositions TrimWhitespaceASCII(StringView input, TrimPositions positions, std::string* output) {
  return TrimString(input, kWhitespaceASCII, positions, output);
}

TrimPositions TrimWhitespaceASCII(StringView input, TrimPositions positions, StringView* output) {
  return TrimString(input, kWhitespaceASCII, positions, output);
}

bool ReplaceChars(StringView input,
                  StringView replace_chars,
                  StringView replacement,
                  std::string* output) {
  // Built apart from |output| and swapped in at the end, because |input| may point into |output|.
  std::string result;
  result.reserve(input.size());
  bool replaced = false;
  size_t start = 0;
  for (;;) {
    const size_t found = input.find_first_of(replace_chars, start);
    if (found == StringView::npos) {
      result.append(input.substr(start));
      break;
    }
    result.append(input.substr(start, found - start));
    result.append(replacement);
    replaced = true;
    // The search moves on in |input|, not in the result, so a replacement that itself contains a
    // listed byte is not replaced again: "a.b" with "." replaced by ".." gives "a..b".
    start = found + 1;
  }
  output->swap(result);
  return replaced;
}

bool MatchFilePattern(StringView pattern, StringView text) {
  // fnmatch needs NUL-terminated text, which a view does not promise, hence the copies. With no
  // flags set, a backslash in the pattern quotes the next character. An fnmatch error counts as no
  // match, since only 0 answers true.
  const std::string pattern_text(pattern);
  const std::string subject(text);
  return fnmatch(pattern_text.c_str(), subject.c_str(), 0) == 0;
}

}  // namespace base
