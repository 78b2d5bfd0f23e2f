/*
 * Converts integers to decimal text and decimal or hexadecimal text back to integers, and writes
 * bytes as hexadecimal pairs. The text-to-number functions are thin instantiations of one
 * template, ParseInteger, which walks the input once with a single index: whitespace, sign,
 * prefix, digits. A failed conversion still stores a defined value in the output, so callers must
 * test the returned bool rather than the number.
 */
#include "base/strings/string_number_conversions.h"

#include <limits>
#include <type_traits>

namespace base {

namespace {

// isspace in the C locale, without its undefined behaviour for negative chars.
constexpr bool IsCSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The value of |c| as a digit of |base| (10 or 16), or -1.
constexpr int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (base == 16) {
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
  }
  return -1;
}

template <typename Int, int kBase>
bool ParseInteger(StringView input, Int* output) {
  using Limits = std::numeric_limits<Int>;
  *output = 0;
  bool valid = true;
  size_t i = 0;
  while (i < input.size() && IsCSpace(input[i])) {
    // Whitespace does not stop the parse but settles the answer: " 42" stores 42 and returns
    // false.
    valid = false;
    ++i;
  }
  if (i == input.size())
    return false;

  bool negative = false;
  if (input[i] == '-') {
    if (!std::is_signed<Int>::value)
      return false;
    negative = true;
    ++i;
  } else if (input[i] == '+') {
    ++i;
  }
  if (kBase == 16 && input.size() - i > 2 && input[i] == '0' &&
      (input[i + 1] == 'x' || input[i + 1] == 'X')) {
    i += 2;
  }
  if (i == input.size())
    return false;

  Int value = 0;
  for (; i < input.size(); ++i) {
    const int digit = DigitValue(input[i], kBase);
    if (digit < 0) {
      *output = value;
      return false;
    }
    // Negative input is accumulated downwards, because the minimum of a signed type has no
    // positive counterpart: -2147483648 fits a 32-bit int, 2147483648 does not.
    if (negative) {
      // Division truncates toward zero, which rounds this bound up.
      if (value < (Limits::min() + digit) / kBase) {
        *output = Limits::min();
        return false;
      }
      value = static_cast<Int>(value * kBase - digit);
    } else {
      // Tested before multiplying, so the arithmetic below cannot overflow. For a 32-bit int in
      // base 10 with value 214748364, a digit 7 gives the bound 214748364 and passes, while 8
      // gives 214748363 and fails.
      if (value > (Limits::max() - digit) / kBase) {
        *output = Limits::max();
        return false;
      }
      value = static_cast<Int>(value * kBase + digit);
    }
  }
  *output = value;
  return valid;
}

}  // namespace

std::string NumberToString(int value) {
  return std::to_string(value);
}
std::string NumberToString(unsigned int value) {
  return std::to_string(value);
}
std::string NumberToString(long value) {
  return std::to_string(value);
}
std::string NumberToString(unsigned long value) {
  return std::to_string(value);
}
std::string NumberToString(long long value) {
  return std::to_string(value);
}
std::string NumberToString(unsigned long long value) {
  return std::to_string(value);
}

bool StringToInt(StringView input, int* output) {
  return ParseInteger<int, 10>(input, output);
}

bool StringToUint(StringView input, unsigned* output) {
  return ParseInteger<unsigned, 10>(input, output);
}

bool StringToInt64(StringView input, int64_t* output) {
  return ParseInteger<int64_t, 10>(input, output);
}

bool StringToUint64(StringView input, uint64_t* output) {
  return ParseInteger<uint64_t, 10>(input, output);
}

bool HexStringToInt(StringView input, int* output) {
  return ParseInteger<int, 16>(input, output);
}

std::string HexEncode(const void* bytes, size_t size) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  // Unsigned bytes keep the shift below from sign-extending: 0xAF must index 10 and then 15.
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  std::string encoded(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    encoded[2 * i] = kHexDigits[in[i] >> 4];
    encoded[2 * i + 1] = kHexDigits[in[i] & 0x0F];
  }
  return encoded;
}

std::string HexEncode(StringView bytes) {
  return HexEncode(bytes.data(), bytes.size());
}

}  // namespace base
