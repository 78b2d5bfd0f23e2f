// Conversions between integers and decimal or hexadecimal text.
//
// Pure functions; any thread.
//
// Text-to-number rules, shared by every StringTo* and HexStringToInt:
//  - Leading whitespace (as C isspace) is skipped but makes the answer false;
//    the value is still converted. An empty or all-whitespace text gives 0.
//  - An optional "+" (and "-" for the signed and hexadecimal forms) must be
//    followed by a digit. The unsigned forms fail on "-" with the value 0.
//  - Every remaining character must be a digit. The first one that is not
//    stops the conversion with false, leaving the value converted so far in
//    |output|; so trailing whitespace fails too.
//  - On overflow |output| is the type's maximum (or minimum for negative
//    input) and the answer is false.
#ifndef BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
#define BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/strings/string_view.h"

namespace base {

// Decimal text, with "-" for negative values. One overload per standard
// integer type so that every integer converts without ambiguity.
std::string NumberToString(int value);
std::string NumberToString(unsigned int value);
std::string NumberToString(long value);
std::string NumberToString(unsigned long value);
std::string NumberToString(long long value);
std::string NumberToString(unsigned long long value);

bool StringToInt(StringView input, int* output);
bool StringToUint(StringView input, unsigned* output);
bool StringToInt64(StringView input, int64_t* output);
bool StringToUint64(StringView input, uint64_t* output);

// Hexadecimal digits (either case) with an optional sign and an optional
// "0x" / "0X" prefix after it. The prefix is recognised only when more than
// two characters follow the sign, so "0x" alone fails. Values above
// 0x7FFFFFFF give INT_MAX and false.
bool HexStringToInt(StringView input, int* output);

// Two upper-case hexadecimal digits per byte.
std::string HexEncode(const void* bytes, size_t size);
std::string HexEncode(StringView bytes);

}  // namespace base

#endif  // BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
