/*
 * Checks splitting at a set of characters, at a whole separator text, and into key-value pairs.
 * Rows of the first two tables go through both the string and the view variant with one expected
 * result, so the two must agree. Empty input gives no fields even with kAll, whereas a lone
 * separator gives two empty ones.
 */
#include "base/strings/string_split.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

using Fields = std::vector<std::string>;

// Copies the viewed text so that view results compare directly with the expected Fields; order and
// empty entries are kept.
std::vector<std::string> ToStrings(const std::vector<StringView>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

TEST(StringSplitTest, SplitAtCharacters) {
  struct Case {
    const char* input;
    const char* separators;
    WhitespaceHandling whitespace;
    SplitResult result;
    Fields expected;
  };
  const auto kKeep = WhitespaceHandling::kKeep;
  const auto kTrim = WhitespaceHandling::kTrim;
  const auto kAll = SplitResult::kAll;
  const auto kNonEmpty = SplitResult::kNonEmpty;
  // Trimming comes before the test for emptiness: the last field of " a , b ,\t" trims to "",
  // which kNonEmpty drops, while with kKeep the tab counts as content.
  const Case kCases[] = {
      {"a,,b", ",", kKeep, kNonEmpty, {"a", "b"}},
      {"a,,b", ",", kKeep, kAll, {"a", "", "b"}},
      {"", ",", kKeep, kAll, {}},
      {",", ",", kKeep, kAll, {"", ""}},
      {",", ",", kKeep, kNonEmpty, {}},
      {"abc", ",", kKeep, kAll, {"abc"}},
      {" a , b ,\t", ",", kTrim, kAll, {"a", "b", ""}},
      {" a , b ,\t", ",", kTrim, kNonEmpty, {"a", "b"}},
      {" a , b ,\t", ",", kKeep, kNonEmpty, {" a ", " b ", "\t"}},
      {"a;b,c", ",;", kKeep, kAll, {"a", "b", "c"}},
      {"a,b", "", kKeep, kAll, {"a,b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(SplitString(c.input, c.separators, c.whitespace, c.result), c.expected);
    EXPECT_EQ(ToStrings(SplitStringToViews(c.input, c.separators, c.whitespace, c.result)),
              c.expected);
  }
}

TEST(StringSplitTest, SplitAtText) {
  struct Case {
    const char* input;
    const char* separator;
    WhitespaceHandling whitespace;
    SplitResult result;
    Fields expected;
  };
  const auto kKeep = WhitespaceHandling::kKeep;
  const auto kTrim = WhitespaceHandling::kTrim;
  const auto kAll = SplitResult::kAll;
  const auto kNonEmpty = SplitResult::kNonEmpty;
  // Separators match from the left without overlapping: "a:::b" is cut at the first two colons,
  // leaving ":b".
  const Case kCases[] = {
      {"a::b::::c", "::", kKeep, kAll, {"a", "b", "", "c"}},
      {"a::b::::c", "::", kKeep, kNonEmpty, {"a", "b", "c"}},
      {"a:::b", "::", kKeep, kAll, {"a", ":b"}},
      {"::", "::", kKeep, kAll, {"", ""}},
      {"", "::", kKeep, kAll, {}},
      {" x --  y ", "--", kTrim, kAll, {"x", "y"}},
      // An empty separator must not loop: the input is the one field.
      {"abc", "", kKeep, kAll, {"abc"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(SplitStringUsingSubstr(c.input, c.separator, c.whitespace, c.result), c.expected);
    EXPECT_EQ(
        ToStrings(SplitStringUsingSubstrToViews(c.input, c.separator, c.whitespace, c.result)),
        c.expected);
  }
}

TEST(StringSplitTest, KeyValuePairs) {
  struct Case {
    const char* input;
    bool success;
    StringPairs expected;
  };
  // Blank fields are skipped. The key ends at the first '=', and a run of them counts as one, so
  // "b==2" gives 2 but "a=1=2" keeps "1=2". A missing value fails; an empty key does not.
  const Case kCases[] = {
      {"foo=2,bar*=3", true, {{"foo", "2"}, {"bar*", "3"}}},
      {" a=1 , ,b==2 ", true, {{"a", "1"}, {"b", "2"}}},
      {"", true, {}},
      {"a=1=2", true, {{"a", "1=2"}}},
      {"a= b", true, {{"a", " b"}}},
      // Bad fields still add a pair, and the rest is parsed.
      {"key,b=2", false, {{"", ""}, {"b", "2"}}},
      {"a=,b=2", false, {{"a", ""}, {"b", "2"}}},
      {"a==", false, {{"a", ""}}},
      {"=v", true, {{"", "v"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    // Starts non-empty to show that old pairs are cleared, even for empty input.
    StringPairs pairs = {{"stale", "pair"}};
    EXPECT_EQ(SplitStringIntoKeyValuePairs(c.input, '=', ',', &pairs), c.success);
    EXPECT_EQ(pairs, c.expected);
  }
}

}  // namespace
}  // namespace base
