/*
 * Runs the ASCII string helpers over tables of inputs and expected answers: case folding, prefix
 * and suffix tests, trimming, character replacement and wildcard matching. Helpers that write
 * through a pointer get a target holding "old", so a result that was not written shows up.
 * Trimming and replacing are then repeated with the input string as its own target. The ASCII scan
 * builds its inputs in aligned buffers instead of a table.
 */
#include "base/strings/string_util.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringUtilTest, CaseInsensitiveComparison) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case kCases[] = {
      {"", "", 0},
      {"abc", "ABC", 0},
      {"aBc", "abd", -1},
      {"abd", "ABC", 1},
      {"ab", "abc", -1},
      {"ABC", "ab", 1},
      // "[" sits between "Z" and "a": lower-casing happens before comparing.
      {"[", "A", -1},
      // Non-ASCII bytes are compared as they are, unsigned.
      {"\xE9", "\xC9", 1},
      {"a", "\x80", -1},
  };
  for (const Case& c : kCases) {
    // The result is matched exactly against -1, 0 or 1, not by sign. A raw byte difference would
    // fail on "[" against "A", which after folding is 0x5B minus 0x61, or -6.
    EXPECT_EQ(CompareCaseInsensitiveASCII(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualsCaseInsensitiveASCII(c.a, c.b), c.expected == 0) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(ToLowerASCII("MiXeD 123 \xC9"), "mixed 123 \xC9");
  EXPECT_TRUE(LowerCaseEqualsASCII("Content-Type", "content-type"));
  // Just the first argument is folded, so an upper-case letter in the second cannot match.
  EXPECT_FALSE(LowerCaseEqualsASCII("content-type", "Content-Type"));
  EXPECT_FALSE(LowerCaseEqualsASCII("abc", "ab"));
}

TEST(StringUtilTest, StartsWithAndEndsWith) {
  struct Case {
    const char* text;
    const char* affix;
    CompareCase sensitivity;
    bool starts;
    bool ends;
  };
  // An empty affix matches at both ends, and an affix longer than the text at neither. The last
  // row casts 2 to the enum and expects no match, although text and affix are equal.
  const Case kCases[] = {
      {"Hello World", "hello", CompareCase::kSensitive, false, false},
      {"Hello World", "hello", CompareCase::kInsensitiveASCII, true, false},
      {"Hello World", "WORLD", CompareCase::kInsensitiveASCII, false, true},
      {"Hello World", "World", CompareCase::kSensitive, false, true},
      {"ab", "abc", CompareCase::kInsensitiveASCII, false, false},
      {"abc", "", CompareCase::kSensitive, true, true},
      {"", "", CompareCase::kInsensitiveASCII, true, true},
      {"abc", "abc", static_cast<CompareCase>(2), false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.affix);
    EXPECT_EQ(StartsWith(c.text, c.affix, c.sensitivity), c.starts);
    EXPECT_EQ(EndsWith(c.text, c.affix, c.sensitivity), c.ends);
    // The 16-bit forms agree on ASCII text.
    const std::u16string text16(c.text, c.text + std::char_traits<char>::length(c.text));
    const std::u16string affix16(c.affix, c.affix + std::char_traits<char>::length(c.affix));
    EXPECT_EQ(StartsWith(text16, affix16, c.sensitivity), c.starts);
    EXPECT_EQ(EndsWith(text16, affix16, c.sensitivity), c.ends);
  }
  // Case folding is ASCII only.
  EXPECT_FALSE(StartsWith(u"\u00C9t\u00E9", u"\u00E9", CompareCase::kInsensitiveASCII));
}

// The word-at-a-time scan must see a non-ASCII unit at any offset from the
// word boundary, in the unaligned head, the word body and the tail.
TEST(StringUtilTest, IsStringASCIIFindsEveryPosition) {
  // With the buffers aligned to 16 bytes, start values 0 to 7 put the first byte at every offset
  // within an 8-byte word.
  alignas(16) char bytes[64];
  alignas(16) char16_t units[64];
  for (size_t start = 0; start < 8; ++start) {
    for (size_t length = 0; length + start <= 40; ++length) {
      // -1 stands for no bad unit. The cast keeps the comparison signed; against a size_t, -1
      // would turn into the largest value and the loop would not run.
      for (int bad = -1; bad < static_cast<int>(length); ++bad) {
        // Both buffers are refilled because the previous round left its bad unit and end marker
        // behind.
        for (size_t i = 0; i < 64; ++i) {
          bytes[i] = 'a';
          units[i] = u'a';
        }
        // A non-ASCII unit just outside the range must not count.
        bytes[start + length] = '\x80';
        units[start + length] = 0x80;
        if (bad >= 0) {
          bytes[start + bad] = '\xFF';
          // 0x100 has a zero low byte, so a scan that looked at low bytes alone would miss it;
          // 0x80 is the smallest non-ASCII value.
          units[start + bad] = bad % 2 ? 0x100 : 0x80;
        }
        ASSERT_EQ(IsStringASCII(StringView(bytes + start, length)), bad < 0)
            << start << " " << length << " " << bad;
        ASSERT_EQ(IsStringASCII(StringView16(units + start, length)), bad < 0)
            << start << " " << length << " " << bad;
      }
    }
  }
}

TEST(StringUtilTest, TrimString) {
  struct Case {
    const char* input;
    TrimPositions positions;
    const char* expected;
    // The ends that really lost characters, which may be fewer than requested: "a b  " with
    // kTrimAll answers kTrimTrailing.
    TrimPositions answer;
  };
  const Case kCases[] = {
      {"  a b  ", kTrimAll, "a b", kTrimAll},
      {"  a b  ", kTrimLeading, "a b  ", kTrimLeading},
      {"  a b  ", kTrimTrailing, "  a b", kTrimTrailing},
      {"a b  ", kTrimAll, "a b", kTrimTrailing},
      {"a b", kTrimAll, "a b", kTrimNone},
      {"  a", kTrimNone, "  a", kTrimNone},
      {"", kTrimAll, "", kTrimNone},
      // Only trimmed characters: empty, and the requested ends are answered.
      {" \t\n", kTrimAll, "", kTrimAll},
      {" \t\n", kTrimLeading, "", kTrimLeading},
      {" \t\n", kTrimTrailing, "", kTrimTrailing},
      {"\v\f\r x \r\f\v", kTrimAll, "x", kTrimAll},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    std::string out = "old";
    EXPECT_EQ(TrimWhitespaceASCII(c.input, c.positions, &out), c.answer);
    EXPECT_EQ(out, c.expected);
    StringView view_out = "old";
    EXPECT_EQ(TrimWhitespaceASCII(c.input, c.positions, &view_out), c.answer);
    EXPECT_EQ(view_out, c.expected);
  }
  std::string in_place = "xxhixx";
  EXPECT_EQ(TrimString(in_place, "x", kTrimAll, &in_place), kTrimAll);
  EXPECT_EQ(in_place, "hi");
}

TEST(StringUtilTest, ReplaceChars) {
  struct Case {
    const char* input;
    const char* chars;
    const char* replacement;
    const char* expected;
    bool replaced;
  };
  // Each listed character is replaced separately, so ".." becomes "[dot][dot]", and an empty
  // replacement deletes. When nothing matches, the answer is false but the input is still copied
  // to the output.
  const Case kCases[] = {
      {"a/b\\c", "/\\", "_", "a_b_c", true},
      {"abc", "xyz", "_", "abc", false},
      {"a.b.", ".", "", "ab", true},
      {"..", ".", "[dot]", "[dot][dot]", true},
      {"", ".", "_", "", false},
      {"abc", "", "_", "abc", false},
  };
  for (const Case& c : kCases) {
    std::string out = "old";
    EXPECT_EQ(ReplaceChars(c.input, c.chars, c.replacement, &out), c.replaced) << c.input;
    EXPECT_EQ(out, c.expected) << c.input;
  }
  std::string in_place = "a:b";
  // The text grows in place and the replacement contains the searched character, so inserted text
  // must not be scanned again.
  EXPECT_TRUE(ReplaceChars(in_place, ":", "::", &in_place));
  EXPECT_EQ(in_place, "a::b");
}

TEST(StringUtilTest, MatchFilePattern) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // A pattern has to cover the whole text: "*.clog" rejects "x.clog.tmp". "?" takes exactly one
  // character, so it fails on empty text.
  const Case kCases[] = {
      {"*.clog", "MiraVA_C_20240101-42.clog", true},
      {"*.clog", "x.clog.tmp", false},
      {"MiraVA_?_*", "MiraVA_R_1", true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"*", ".hidden", true},  // A leading dot and
      {"a*c", "a/b/c", true},  // a "/" match like other characters.
      {"a\\*", "a*", true},    // Backslash quotes.
      {"a\\*", "ab", false},
      {"", "", true},
      {"?", "", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MatchFilePattern(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
  }
}

}  // namespace
}  // namespace base
