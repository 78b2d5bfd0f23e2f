// One step of strict UTF-8 decoding, shared by the UTF-8 readers.
//
// Accepts exactly the well-formed sequences of the Unicode standard: no
// overlong forms, no surrogates, nothing above U+10FFFF. An ill-formed
// sequence is consumed up to the end of its longest well-formed prefix (the
// "maximal subpart"), so each one maps to exactly one replacement character
// and a valid character after it is never swallowed.
#ifndef BASE_STRINGS_INTERNAL_UTF8_DECODER_H_
#define BASE_STRINGS_INTERNAL_UTF8_DECODER_H_

#include <stddef.h>
#include <stdint.h>

namespace base {
namespace internal {

// Returned by DecodeNextUTF8 for an ill-formed sequence.
constexpr int32_t kIllFormedUTF8 = -1;

constexpr bool IsUTF8Trail(uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the sequence at |*index| (which must be below |length|) and moves
// |*index| past the bytes it consumed. Answers the code point, or
// kIllFormedUTF8.
inline int32_t DecodeNextUTF8(const uint8_t* text, size_t* index, size_t length) {
  size_t i = *index;
  const uint8_t lead = text[i++];
  if (lead < 0x80) {
    *index = i;
    return lead;
  }

  // The number of trail bytes, and the range allowed for the first of them:
  // narrower after E0 (no overlong forms), ED (no surrogates), F0 (no
  // overlong forms) and F4 (nothing above U+10FFFF).
  int trail_count;
  uint8_t first_min = 0x80;
  uint8_t first_max = 0xBF;
  int32_t code_point;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail_count = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail_count = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0)
      first_min = 0xA0;
    else if (lead == 0xED)
      first_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail_count = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0)
      first_min = 0x90;
    else if (lead == 0xF4)
      first_max = 0x8F;
  } else {
    // A trail byte, C0, C1 or F5-FF: never part of a well-formed sequence.
    *index = i;
    return kIllFormedUTF8;
  }

  if (i == length || text[i] < first_min || text[i] > first_max) {
    *index = i;
    return kIllFormedUTF8;
  }
  code_point = (code_point << 6) | (text[i++] & 0x3F);
  for (int n = 1; n < trail_count; ++n) {
    if (i == length || !IsUTF8Trail(text[i])) {
      *index = i;
      return kIllFormedUTF8;
    }
    code_point = (code_point << 6) | (text[i++] & 0x3F);
  }
  *index = i;
  return code_point;
}

}  // namespace internal
}  // namespace base

#endif  // BASE_STRINGS_INTERNAL_UTF8_DECODER_H_
