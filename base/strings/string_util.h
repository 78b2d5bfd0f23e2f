// ASCII case handling, prefix and suffix tests, trimming, character
// replacement and shell-style pattern matching over byte strings.
//
// Every function here is pure: it reads its arguments, writes only through
// its out parameters and may be called from any thread. Out parameters may
// alias the input text.
#ifndef BASE_STRINGS_STRING_UTIL_H_
#define BASE_STRINGS_STRING_UTIL_H_

#include <stddef.h>

#include <string>

#include "base/strings/string_view.h"

namespace base {

// The ASCII whitespace that trimming and splitting remove: TAB, VT, FF, space,
// LF and CR.
inline constexpr char kWhitespaceASCII[] = "\t\v\f \n\r";

// How StartsWith and EndsWith compare. Any other value makes them answer false.
enum class CompareCase : int {
  kSensitive = 0,
  kInsensitiveASCII = 1,
};

// Bit set of the ends of a text that trimming works on, and that it answers.
enum TrimPositions : int {
  kTrimNone = 0,
  kTrimLeading = 1 << 0,
  kTrimTrailing = 1 << 1,
  kTrimAll = kTrimLeading | kTrimTrailing,
};

constexpr char ToLowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// A copy of |text| with A-Z mapped to a-z; every other byte is kept.
std::string ToLowerASCII(StringView text);

// -1, 0 or 1 comparing the ASCII-lower-cased bytes of |a| and |b|; when one is
// a prefix of the other, the shorter one is less.
int CompareCaseInsensitiveASCII(StringView a, StringView b);

// Same length and equal apart from ASCII case.
bool EqualsCaseInsensitiveASCII(StringView a, StringView b);

// True when |text| lower-cased equals |lowercase_ascii|, which must itself be
// lower case (an upper-case letter there never matches).
bool LowerCaseEqualsASCII(StringView text, StringView lowercase_ascii);

// Prefix and suffix tests. False when |text| is shorter than the prefix or
// suffix, or when |sensitivity| is not one of the CompareCase values.
bool StartsWith(StringView text, StringView prefix, CompareCase sensitivity);
bool StartsWith(StringView16 text, StringView16 prefix, CompareCase sensitivity);
bool EndsWith(StringView text, StringView suffix, CompareCase sensitivity);
bool EndsWith(StringView16 text, StringView16 suffix, CompareCase sensitivity);

// True when every unit is below 0x80. Checks a machine word at a time.
bool IsStringASCII(StringView text);
bool IsStringASCII(StringView16 text);

// Removes the bytes listed in |trim_chars| from the ends of |input| named by
// |positions| and stores the rest in |output|. Answers the ends where
// something was removed; when |input| consists only of |trim_chars| the
// result is empty and the answer is |positions| (kTrimNone for an empty
// input). The view form points into |input|.
TrimPositions TrimString(StringView input,
                         StringView trim_chars,
                         TrimPositions positions,
                         std::string* output);
TrimPositions TrimString(StringView input,
                         StringView trim_chars,
                         TrimPositions positions,
                         StringView* output);

// TrimString with kWhitespaceASCII.
TrimPositions TrimWhitespaceASCII(StringView input, TrimPositions positions, std::string* output);
TrimPositions TrimWhitespaceASCII(StringView input, TrimPositions positions, StringView* output);

// Copies |input| to |output| with every byte that occurs in |replace_chars|
// replaced by |replacement| (which may be empty or longer than one byte).
// Answers whether anything was replaced.
bool ReplaceChars(StringView input,
                  StringView replace_chars,
                  StringView replacement,
                  std::string* output);

// Shell-style wildcard match (*, ?, [...]) of the whole of |text| against
// |pattern|, where "/" and a leading "." match like any other character. Both are cut
// at an embedded NUL.
bool MatchFilePattern(StringView pattern, StringView text);

}  // namespace base

#endif  // BASE_STRINGS_STRING_UTIL_H_
