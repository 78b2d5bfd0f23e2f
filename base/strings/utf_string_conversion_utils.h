// Reading and writing one Unicode code point at a time in UTF-8 and UTF-16.
//
// Pure functions; any thread.
//
// Departures from the documented behaviour:
// - Code points that are no scalar values. Described: WriteUnicodeCharacter
//   appends the UTF-8 of the code point given. Here a surrogate or a value
//   above U+10FFFF is written as U+FFFD. Why: the documented form writes ED A0
//   80 and the like: ill-formed UTF-8.
// - Ill-formed input. Described: ReadUnicodeCharacter answers the decoder's
//   value for an ill-formed sequence. Here it answers U+FFFD (with false) and
//   refuses an index at or past the end. Why: callers see the same false; a
//   negative value and a read past the end had no use.
#ifndef BASE_STRINGS_UTF_STRING_CONVERSION_UTILS_H_
#define BASE_STRINGS_UTF_STRING_CONVERSION_UTILS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace base {

constexpr uint32_t kUnicodeReplacementCharacter = 0xFFFD;

// A Unicode scalar value: below U+D800, or U+E000 to U+10FFFF.
constexpr bool IsValidCodepoint(uint32_t code_point) {
  return code_point < 0xD800 || (code_point >= 0xE000 && code_point <= 0x10FFFF);
}

// Decodes the code point that starts at |*index| in |text| (|length| units)
// and leaves |*index| on the last unit it consumed, so that a loop's ++index
// moves to the next character. Answers whether a valid code point was read.
//
// UTF-8: only well-formed sequences are accepted; an ill-formed one is
// consumed up to the end of its longest well-formed prefix (at least one
// byte) and gives U+FFFD with false. UTF-16: a lead surrogate followed by a
// trail surrogate forms one code point; a lone surrogate is consumed alone
// and gives its own value with false. An |*index| at or past |length| gives
// U+FFFD and false and is left alone.
bool ReadUnicodeCharacter(const char* text, size_t length, size_t* index, uint32_t* code_point);
bool ReadUnicodeCharacter(const char16_t* text, size_t length, size_t* index, uint32_t* code_point);

// Appends |code_point| as UTF-8 (1 to 4 bytes) or UTF-16 (1 or 2 units) and
// answers the number of units written. A value that is not a valid code point
// is written as U+FFFD.
size_t WriteUnicodeCharacter(uint32_t code_point, std::string* output);
size_t WriteUnicodeCharacter(uint32_t code_point, std::u16string* output);

}  // namespace base

#endif  // BASE_STRINGS_UTF_STRING_CONVERSION_UTILS_H_
