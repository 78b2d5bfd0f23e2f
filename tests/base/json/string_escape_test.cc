/*
 * Runs a table of inputs through EscapeJsonString and checks both the escaped text and the
 * returned flag. Each row goes through twice, once appended to existing text and once with
 * surrounding quotes. Rows marked invalid still expect complete output, with U+FFFD in place of
 * the bad input.
 */
#include "base/json/string_escape.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringEscapeTest, EscapesAndReplacements) {
  struct Case {
    // A std::string, not a char pointer, because one row starts with a NUL byte and needs its
    // explicit length of 4.
    std::string text;
    const char* expected;
    bool valid;
  };
  const Case kCases[] = {
      {"plain / > ~\x7F", "plain / > ~\x7F", true},
      {"\b\t\n\f\r\"\\", R"(\b\t\n\f\r\"\\)", true},
      {std::string("\0\x01\x0B\x1F", 4), R"(\u0000\u0001\u000B\u001F)", true},
      {"</script>", R"(\u003C/script>)", true},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA", "\\u2028\\u2029\xE2\x80\xAA", true},
      {"\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xB7\x8F\xEF\xB7\xB0\xF4\x8F\xBF\xBD",
       "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xB7\x8F\xEF\xB7\xB0\xF4\x8F\xBF\xBD", true},
      // Noncharacters: U+FFFF, U+FFFE, U+FDD0, U+FDEF, U+1FFFE, U+10FFFF.
      {"\xEF\xBF\xBF", "\xEF\xBF\xBD", false},
      {"a\xEF\xBF\xBE", "a\xEF\xBF\xBD", false},
      {"\xEF\xB7\x90\xEF\xB7\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
      {"\xF0\x9F\xBF\xBE", "\xEF\xBF\xBD", false},
      {"\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD", false},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"\xC3", "\xEF\xBF\xBD", false},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // Encoded surrogate.
  };
  for (const Case& c : kCases) {
    std::string output = "prefix:";
    EXPECT_EQ(EscapeJsonString(c.text, false, &output), c.valid) << c.expected;
    EXPECT_EQ(output, std::string("prefix:") + c.expected);
    // The call appends, so the unquoted result has to go before the quoted run.
    output.clear();
    EXPECT_EQ(EscapeJsonString(c.text, true, &output), c.valid) << c.expected;
    EXPECT_EQ(output, std::string("\"") + c.expected + "\"");
  }
}

}  // namespace
}  // namespace base
