/*
 * Converts whole texts between UTF-8 and UTF-16 by decoding one code point at a time and appending
 * it with WriteUnicodeCharacter, after a shortcut that copies pure ASCII unit by unit. Ill-formed
 * input turns the answer false, but the loop still runs to the end of the text. The forms that
 * return a string call the pointer forms.
 */
#include "base/strings/utf_string_conversions.h"

#include <stdint.h>

#include "base/strings/internal/utf8_decoder.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base {

bool UTF8ToUTF16(const char* text, size_t length, std::u16string* output) {
  if (IsStringASCII(StringView(text, length))) {
    output->assign(text, text + length);
    return true;
  }
  output->clear();
  // Enough for any input: a sequence never gives more UTF-16 units than it has bytes (four bytes
  // give two), and each U+FFFD stands for at least one byte.
  output->reserve(length);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
  bool success = true;
  size_t i = 0;
  while (i < length) {
    if (bytes[i] < 0x80) {
      output->push_back(bytes[i++]);
      continue;
    }
    const int32_t code_point = internal::DecodeNextUTF8(bytes, &i, length);
    if (code_point < 0) {
      output->push_back(static_cast<char16_t>(kUnicodeReplacementCharacter));
      success = false;
    } else {
      WriteUnicodeCharacter(static_cast<uint32_t>(code_point), output);
    }
  }
  output->shrink_to_fit();
  return success;
}

bool UTF16ToUTF8(const char16_t* text, size_t length, std::string* output) {
  if (IsStringASCII(StringView16(text, length))) {
    output->assign(text, text + length);
    return true;
  }
  output->clear();
  // Each unit becomes at most three bytes (a surrogate pair: four for two).
  output->reserve(length * 3);
  bool success = true;
  for (size_t i = 0; i < length; ++i) {
    uint32_t code_point;
    // A lone surrogate comes back as its own value, hence the replacement here. After a pair, i is
    // on the trail unit and the loop's ++i steps past it.
    if (!ReadUnicodeCharacter(text, length, &i, &code_point)) {
      code_point = kUnicodeReplacementCharacter;
      success = false;
    }
    WriteUnicodeCharacter(code_point, output);
  }
  output->shrink_to_fit();
  return success;
}

std::u16string UTF8ToUTF16(StringView text) {
  std::u16string output;
  UTF8ToUTF16(text.data(), text.size(), &output);
  return output;
}

std::string UTF16ToUTF8(StringView16 text) {
  std::string output;
  UTF16ToUTF8(text.data(), text.size(), &output);
  return output;
}

}  // namespace base
