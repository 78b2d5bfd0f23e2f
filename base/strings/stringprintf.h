// printf-style formatting into std::string.
//
// Any thread. errno is the same after each call as before it. A text that
// cannot be formatted (an encoding error, or longer than 32 MiB) gives an
// empty result, or leaves the string untouched for the append forms.
#ifndef BASE_STRINGS_STRINGPRINTF_H_
#define BASE_STRINGS_STRINGPRINTF_H_

#include <stdarg.h>

#include <string>

#define BASE_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))

namespace base {

std::string StringFormat(const char* format, ...) BASE_PRINTF_FORMAT(1, 2);
// The same operation as StringFormat, kept as a separate entry point for its
// callers.
std::string StringFormatLocal(const char* format, ...) BASE_PRINTF_FORMAT(1, 2);
std::string StringFormatV(const char* format, va_list args) BASE_PRINTF_FORMAT(1, 0);

// Append the formatted text to |dst|. The arguments may point into |dst|.
void StringAppendF(std::string* dst, const char* format, ...) BASE_PRINTF_FORMAT(2, 3);
void StringAppendV(std::string* dst, const char* format, va_list args) BASE_PRINTF_FORMAT(2, 0);

}  // namespace base

#endif  // BASE_STRINGS_STRINGPRINTF_H_
