// Parsing IP address literals into bytes, and writing addresses back as
// canonical text.
//
// Pure functions over the caller's text and buffers; any thread. Parsing
// answers failure by its return value and may leave the output bytes partly
// written.
#ifndef BASE_URL_IP_ADDRESS_LITERAL_H_
#define BASE_URL_IP_ADDRESS_LITERAL_H_

#include <stdint.h>

#include "base/url/canon_output.h"
#include "base/url/url_parsed.h"

namespace base {

// What ParseIPv4Address found. Callers that need an address accept only
// kIPv4.
enum class HostKind : int {
  kNotAnAddress = 0,
  // Looks like an IPv4 address but a number is out of range.
  kBroken = 1,
  kIPv4 = 2,
};

// Parses the range |host| of |text| as an IPv4 address of one to four
// "."-separated numbers, each decimal, octal (leading "0") or hexadecimal
// ("0x"), with an optional final "."; the last number fills all remaining
// bytes, so "0x7f.1" and "2130706433" both give 127.0.0.1. On kIPv4 the four
// bytes are in |address| (network order) and the number of numbers in
// |component_count| (optional).
HostKind ParseIPv4Address(const char* text,
                          const UrlComponent& host,
                          uint8_t address[4],
                          int* component_count);

// Parses the range |host| of |text|, brackets included ("[::1]"), as an IPv6
// address with at most one "::" and an optional trailing IPv4 part. On true
// the 16 bytes are in |address| (network order).
bool ParseIPv6Address(const char* text, const UrlComponent& host, uint8_t address[16]);

// Appends "a.b.c.d".
void FormatIPv4Address(const uint8_t address[4], CanonOutput* output);

// Appends the address as eight lower-case hexadecimal groups without leading
// zeros, the first longest run of two or more zero groups written as "::".
// IPv4-mapped addresses get no dotted form: they are written in groups too.
void FormatIPv6Address(const uint8_t address[16], CanonOutput* output);

}  // namespace base

#endif  // BASE_URL_IP_ADDRESS_LITERAL_H_
