// Conversion between UTF-8 and UTF-16 text.
//
// Pure functions; any thread. Ill-formed input is not an error that stops the
// conversion: each ill-formed UTF-8 sequence (up to the end of its longest
// well-formed prefix) and each lone surrogate becomes U+FFFD, the rest is
// converted, and the answer is false.
#ifndef BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
#define BASE_STRINGS_UTF_STRING_CONVERSIONS_H_

#include <stddef.h>

#include <string>

#include "base/strings/string_view.h"

namespace base {

// |output| is replaced by the converted text.
bool UTF8ToUTF16(const char* text, size_t length, std::u16string* output);
bool UTF16ToUTF8(const char16_t* text, size_t length, std::string* output);

// Convenience forms that drop the answer.
std::u16string UTF8ToUTF16(StringView text);
std::string UTF16ToUTF8(StringView16 text);

}  // namespace base

#endif  // BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
