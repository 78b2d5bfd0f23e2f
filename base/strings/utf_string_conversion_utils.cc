/*
 * Steps through UTF-8 or UTF-16 text one code point at a time and encodes single code points back.
 * The UTF-8 reader leaves the decoding to internal::DecodeNextUTF8, while the UTF-16 reader joins
 * surrogate pairs itself. Both writers first swap an invalid value for U+FFFD and then pick the
 * number of units from the size of the value. Nothing is kept between calls.
 */
#include "base/strings/utf_string_conversion_utils.h"

#include "base/strings/internal/utf8_decoder.h"

namespace base {

namespace {

constexpr bool IsLeadSurrogate(uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

constexpr bool IsTrailSurrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

bool ReadUnicodeCharacter(const char* text, size_t length, size_t* index, uint32_t* code_point) {
  if (*index >= length) {
    *code_point = kUnicodeReplacementCharacter;
    return false;
  }
  size_t next = *index;
  // The decoder advances |next| past what it consumed, so next - 1 is the last byte taken: E2 82
  // AC at index 0 moves |next| to 3 and leaves |*index| at 2.
  const int32_t decoded =
      internal::DecodeNextUTF8(reinterpret_cast<const uint8_t*>(text), &next, length);
  *index = next - 1;
  if (decoded < 0) {
    *code_point = kUnicodeReplacementCharacter;
    return false;
  }
  *code_point = static_cast<uint32_t>(decoded);
  return IsValidCodepoint(*code_point);
}

bool ReadUnicodeCharacter(const char16_t* text,
                          size_t length,
                          size_t* index,
                          uint32_t* code_point) {
  if (*index >= length) {
    *code_point = kUnicodeReplacementCharacter;
    return false;
  }
  const uint32_t unit = text[*index];
  // The bound is tested before the second unit is read, so a lead surrogate at the end of the text
  // stays alone. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
  if (IsLeadSurrogate(unit) && *index + 1 < length && IsTrailSurrogate(text[*index + 1])) {
    *code_point = 0x10000 + ((unit - 0xD800) << 10) + (text[*index + 1] - 0xDC00);
    ++*index;
  } else {
    *code_point = unit;
  }
  return IsValidCodepoint(*code_point);
}

size_t WriteUnicodeCharacter(uint32_t code_point, std::string* output) {
  if (!IsValidCodepoint(code_point))
    code_point = kUnicodeReplacementCharacter;
  if (code_point < 0x80) {
    output->push_back(static_cast<char>(code_point));
    return 1;
  }
  if (code_point < 0x800) {
    output->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    output->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    return 2;
  }
  // U+20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC. Surrogates cannot get here, as they
  // were replaced above.
  if (code_point < 0x10000) {
    output->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    output->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    output->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    return 3;
  }
  output->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
  output->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
  output->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
  output->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  return 4;
}

size_t WriteUnicodeCharacter(uint32_t code_point, std::u16string* output) {
  if (!IsValidCodepoint(code_point))
    code_point = kUnicodeReplacementCharacter;
  if (code_point < 0x10000) {
    output->push_back(static_cast<char16_t>(code_point));
    return 1;
  }
  // The subtraction leaves 20 bits, ten for each surrogate: U+1F600 becomes 0xF600, which gives
  // D83D and DE00.
  code_point -= 0x10000;
  output->push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
  output->push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
  return 2;
}

}  // namespace base
