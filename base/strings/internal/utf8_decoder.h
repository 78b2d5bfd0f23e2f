// One step of strict UTF-8 decoding, shared by the UTF-8 readers.
//
// Accepts exactly the well-formed sequences of the Unicode standard: no
// overlong forms, no surrogates, nothing above U+10FFFF. Well-formed two- and
// three-byte sequences, the bulk of non-ASCII text, are decoded inline; every
// other sequence (four bytes, or anything ill-formed) goes through ICU's safe
// step, U8_NEXT. That step consumes an ill-formed sequence up to the end of
// its longest well-formed prefix (the "maximal subpart", at least one byte),
// so each one maps to exactly one replacement character and a valid
// character after it is never swallowed.
#ifndef BASE_STRINGS_INTERNAL_UTF8_DECODER_H_
#define BASE_STRINGS_INTERNAL_UTF8_DECODER_H_

#include <stddef.h>
#include <stdint.h>
#include <unicode/utf8.h>

namespace base {
namespace internal {

constexpr bool IsUTF8Trail(uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the sequence at |*index| (which must be below |length|) and moves
// |*index| past the bytes it consumed. Answers the code point, or a negative
// value for an ill-formed sequence.
inline int32_t DecodeNextUTF8(const uint8_t* text, size_t* index, size_t length) {
  size_t i = *index;
  const uint8_t lead = text[i];
  if (lead < 0x80) {
    *index = i + 1;
    return lead;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (i + 1 < length && IsUTF8Trail(text[i + 1])) {
      *index = i + 2;
      return ((lead & 0x1F) << 6) | (text[i + 1] & 0x3F);
    }
  } else if (lead >= 0xE0 && lead <= 0xEF && i + 2 < length) {
    // The second byte is narrower after E0 (no overlong forms) and after ED
    // (no surrogates).
    const uint8_t second = text[i + 1];
    const uint8_t second_min = lead == 0xE0 ? 0xA0 : 0x80;
    const uint8_t second_max = lead == 0xED ? 0x9F : 0xBF;
    if (second >= second_min && second <= second_max && IsUTF8Trail(text[i + 2])) {
      *index = i + 3;
      return ((lead & 0x0F) << 12) | ((second & 0x3F) << 6) | (text[i + 2] & 0x3F);
    }
  }
  UChar32 code_point;
  U8_NEXT(text, i, length, code_point);
  *index = i;
  return code_point;
}

}  // namespace internal
}  // namespace base

#endif  // BASE_STRINGS_INTERNAL_UTF8_DECODER_H_
