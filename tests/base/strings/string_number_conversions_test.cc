/*
 * Table-driven checks of conversion between numbers and text in both directions, and of hex
 * encoding. A failed parse still writes its output: the value read before a stray character, the
 * nearest limit on overflow, or 0 when no digit was read. The checks therefore compare both the
 * returned flag and the value.
 */
#include "base/strings/string_number_conversions.h"

#include <stdint.h>

#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringNumberConversionsTest, NumberToStringAtTheLimits) {
  EXPECT_EQ(NumberToString(0), "0");
  // The minimum has no positive counterpart in its own type, so a conversion that simply negated
  // it first would overflow.
  EXPECT_EQ(NumberToString(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(NumberToString(std::numeric_limits<uint32_t>::max()), "4294967295");
  EXPECT_EQ(NumberToString(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(NumberToString(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(NumberToString(size_t{42}), "42");
}

// The signed 32-bit rules; every other conversion shares the same parser and
// is checked below only where it differs.
TEST(StringNumberConversionsTest, StringToInt) {
  struct Case {
    const char* input;
    int value;
    bool success;
  };
  // Parsing stops at the first character that is not a digit: "12a3" gives 1 * 10 + 2 = 12 and
  // fails at the a. "0x10" is decimal here, so it stops at the x with 0. One past either limit
  // clamps to that limit.
  const Case kCases[] = {
      {"42", 42, true},
      {"+42", 42, true},
      {"-42", -42, true},
      {"0", 0, true},
      {"-0", 0, true},
      {"007", 7, true},
      {" 42", 42, false},  // Leading whitespace is skipped but fails.
      {"\t\n\v\f\r42", 42, false},
      {"42 ", 42, false},  // The value so far is kept.
      {"12a3", 12, false},
      {"a", 0, false},
      {"", 0, false},
      {"   ", 0, false},
      {"+", 0, false},
      {"-", 0, false},
      {"+-1", 0, false},
      {" -", 0, false},
      {"2147483647", 2147483647, true},
      {"2147483648", 2147483647, false},
      {"-2147483648", std::numeric_limits<int>::min(), true},
      {"-2147483649", std::numeric_limits<int>::min(), false},
      {"99999999999999999999", 2147483647, false},
      {"0x10", 0, false},
      {"1\xC2\xB2", 1, false},  // A non-ASCII digit is not a digit.
  };
  for (const Case& c : kCases) {
    // No row expects -1234, so a parser that left the output alone on failure would be caught.
    int value = -1234;
    EXPECT_EQ(StringToInt(c.input, &value), c.success) << '"' << c.input << '"';
    EXPECT_EQ(value, c.value) << '"' << c.input << '"';
  }
  // Text is taken by length, not up to a NUL.
  int value = -1;
  // The literal is split because "\03" would be read as a single octal escape. Length 4 covers 1,
  // 2, NUL and 3; the NUL is a stray character, so parsing fails with 12 kept.
  EXPECT_FALSE(StringToInt(StringView("12\0"
                                      "3",
                                      4),
                           &value));
  EXPECT_EQ(value, 12);
}

TEST(StringNumberConversionsTest, OtherWidthsAndUnsigned) {
  int64_t i64 = -1;
  EXPECT_TRUE(StringToInt64("-9223372036854775808", &i64));
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(StringToInt64("9223372036854775808", &i64));
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::max());
  // The previous call left the maximum in i64, so finding the minimum proves a fresh write.
  EXPECT_FALSE(StringToInt64("-9223372036854775809", &i64));
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());

  struct Case {
    const char* input;
    uint64_t value;
    bool success;
  };
  const Case kUnsignedCases[] = {
      {"4294967295", 4294967295u, true},
      {"+7", 7, true},
      {"-1", 0, false},  // Any minus sign fails with 0.
      {"-0", 0, false},
      {" -1", 0, false},
      {"4294967296", 4294967295u, false},
  };
  for (const Case& c : kUnsignedCases) {
    unsigned value = 99;
    EXPECT_EQ(StringToUint(c.input, &value), c.success) << c.input;
    EXPECT_EQ(value, c.value) << c.input;
  }
  uint64_t u64 = 99;
  EXPECT_TRUE(StringToUint64("18446744073709551615", &u64));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(StringToUint64("18446744073709551616", &u64));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(StringToUint64("-5", &u64));
  EXPECT_EQ(u64, 0u);
}

// The sign comes before the optional prefix: "-0x10" is -(1 * 16 + 0) = -16. Digits are a
// magnitude, not a bit pattern, so 0x80000000 is one too large and clamps, while -80000000 just
// fits.
TEST(StringNumberConversionsTest, HexStringToInt) {
  struct Case {
    const char* input;
    int value;
    bool success;
  };
  const Case kCases[] = {
      {"ff", 255, true},
      {"0xFF", 255, true},
      {"0XaB", 171, true},
      {"-0x10", -16, true},
      {"+0x10", 16, true},
      {"7fffffff", 0x7FFFFFFF, true},
      {"0x80000000", 0x7FFFFFFF, false},
      {"-80000000", std::numeric_limits<int>::min(), true},
      {"-0x80000001", std::numeric_limits<int>::min(), false},
      {"0x", 0, false},  // A bare prefix is not recognised: "0" then a stray x.
      {"-0x", 0, false},
      {"0x1", 1, true},  // Three characters after the sign: the prefix counts.
      {"0xx1", 0, false},
      {"1g", 1, false},
      {" 1f", 31, false},
      {"1f ", 31, false},
      {"", 0, false},
      {"-", 0, false},
  };
  for (const Case& c : kCases) {
    int value = -1234;
    EXPECT_EQ(HexStringToInt(c.input, &value), c.success) << c.input;
    EXPECT_EQ(value, c.value) << c.input;
  }
}

TEST(StringNumberConversionsTest, HexEncode) {
  // Small bytes must keep their leading zero, and those from 0x80 up must not be sign-extended
  // into more than two digits.
  const uint8_t bytes[] = {0x00, 0x01, 0x7F, 0x80, 0xAB, 0xFF};
  EXPECT_EQ(HexEncode(bytes, sizeof(bytes)), "00017F80ABFF");
  EXPECT_EQ(HexEncode(StringView("\x12\xEF", 2)), "12EF");
  EXPECT_EQ(HexEncode(nullptr, 0), "");
}

}  // namespace
}  // namespace base
