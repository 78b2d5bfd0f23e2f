// Which code points a JSON string may hold, for the reader and the escaper.
#ifndef BASE_JSON_INTERNAL_ALLOWED_CODE_POINT_H_
#define BASE_JSON_INTERNAL_ALLOWED_CODE_POINT_H_

#include <stdint.h>

namespace base {
namespace internal {

// A Unicode scalar value that is not a noncharacter: below U+D800, U+E000 to
// U+FDCF, or U+FDF0 to U+10FFFF except the last two code points of each
// plane (low 16 bits FFFE or FFFF). Noncharacters are kept out of the values
// read and of the text written.
constexpr bool IsAllowedCodePoint(uint32_t code_point) {
  return code_point < 0xD800 || (code_point >= 0xE000 && code_point < 0xFDD0) ||
         (code_point > 0xFDEF && code_point <= 0x10FFFF && (code_point & 0xFFFE) != 0xFFFE);
}

}  // namespace internal
}  // namespace base

#endif  // BASE_JSON_INTERNAL_ALLOWED_CODE_POINT_H_
