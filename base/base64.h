// Decoding of padded base64 text in the standard alphabet ("A"-"Z", "a"-"z",
// "0"-"9", "+", "/", "=" as the pad character).
//
// Strict: the length must be a multiple of 4, and white space, line breaks
// and the URL-safe characters "-" and "_" are invalid. The bits of the last
// data character that fall outside the output are ignored.
//
// Pure functions; any thread. Nothing is logged.
#ifndef BASE_BASE64_H_
#define BASE_BASE64_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/strings/string_view.h"

namespace base {

// Decodes |length| characters of |input| into |output|, which must hold
// (length / 4) * 3 bytes. Answers the number of bytes written, or -1 for bad
// input; after -1 the output buffer may hold partial data and must not be
// used. Never reads beyond |length|.
int64_t Base64DecodeBlocks(uint8_t* output, const char* input, size_t length);

// Replaces |output| with the bytes that |input| decodes to and answers true;
// answers false and leaves |output| unchanged when |input| is bad.
bool Base64Decode(StringView input, std::string* output);

}  // namespace base

#endif  // BASE_BASE64_H_
