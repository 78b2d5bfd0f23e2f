/*
 * Checks how the two verbose-logging switches become a minimum level and a list of file patterns,
 * and how a file name is then given its level. The filter writes the global level into an atomic
 * that the test owns and passes by pointer, and it reads the same atomic again on lookup. Pattern
 * levels are held in the filter itself, in the order given. The matcher is also tested alone.
 */
#include "base/vlog.h"

#include <limits.h>

#include <atomic>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(VerboseLogFilterTest, LevelsPerFile) {
  std::atomic<int32_t> min_level{0};
  // The first switch is stored negated: "1" moves the minimum level from 0 to -1. Files that match
  // no pattern then report 1.
  const VerboseLogFilter filter("1", "foo=2,bar/*=3,baz=x,*/deep/?.cc=4", &min_level);
  EXPECT_EQ(min_level.load(), -1);

  // A pattern without a slash is compared with the module name: folders, the extension and a
  // trailing "-inl" are dropped, so "foo" matches a/b/foo-inl.h but not a/b/foobar.cc.
  struct Case {
    const char* file;
    int level;
  } const kCases[] = {
      {"a/b/foo.cc", 2},   {"a\\b\\foo.h", 2}, {"foo", 2},          {"a/b/foo-inl.h", 2},
      {"bar/x.cc", 3},     {"bar\\x.cc", 3},   {"src/bar/x.cc", 1},  // whole path must match
      {"baz.cc", 0},       {"x/deep/q.cc", 4}, {"x/deep/qq.cc", 1}, {"a/b/foobar.cc", 1},
      {"a/b/other.cc", 1}, {"foo.tar.gz", 1},  // module "foo.tar"
  };
  for (const Case& c : kCases)
    EXPECT_EQ(filter.GetLevel(c.file), c.level) << c.file;

  // The global level follows later changes of the minimum level.
  min_level.store(-5);
  EXPECT_EQ(filter.GetLevel("a/b/other.cc"), 5);
  EXPECT_EQ(filter.GetLevel("a/b/foo.cc"), 2);
}

TEST(VerboseLogFilterTest, VSwitchSetsMinimumLevel) {
  struct Case {
    const char* v;
    int32_t min_level;  // starting at 0
  } const kCases[] = {
      {"", 0},
      {"3", -3},
      {"-2", 2},
      {"+3", 0},
      {" 3", 0},
      {"3x", 0},
      {"-", 0},
      {"0", 0},
      {"99999999999", 0},  // out of int range
      // Clamped so that fatal lines stay enabled; INT_MIN must not overflow.
      {"-7", 3},
      {"-2147483648", 3},
      {"2147483647", -INT_MAX},
  };
  // Text that is not a plain int, such as "+3" or "3x", leaves the starting 0 in place.
  for (const Case& c : kCases) {
    std::atomic<int32_t> min_level{0};
    const VerboseLogFilter filter(c.v, "", &min_level);
    EXPECT_EQ(min_level.load(), c.min_level) << c.v;
    EXPECT_TRUE(filter.patterns().empty());
  }
}

TEST(VerboseLogFilterTest, PatternsKeepOrderAndTarget) {
  std::atomic<int32_t> min_level{0};
  // A slash or backslash in a pattern makes it match the whole path instead of the module name.
  const VerboseLogFilter filter("", "a*=1,a/b=2,a\\c=-3,a=4", &min_level);
  ASSERT_EQ(filter.patterns().size(), 4u);
  EXPECT_EQ(filter.patterns()[0].pattern, "a*");
  EXPECT_EQ(filter.patterns()[0].match_target, VerboseLogPattern::kMatchModule);
  EXPECT_EQ(filter.patterns()[1].pattern, "a/b");
  EXPECT_EQ(filter.patterns()[1].verbose_level, 2);
  EXPECT_EQ(filter.patterns()[1].match_target, VerboseLogPattern::kMatchFile);
  EXPECT_EQ(filter.patterns()[2].verbose_level, -3);
  EXPECT_EQ(filter.patterns()[2].match_target, VerboseLogPattern::kMatchFile);
  // First match wins even when a later pattern is more specific.
  EXPECT_EQ(filter.GetLevel("x/a.cc"), 1);
  // An empty first switch does not touch the minimum level, whatever the patterns say.
  EXPECT_EQ(min_level.load(), 0);
}

// In "m*iss*ppi" the first star can take nothing and the second "issi". A question mark takes
// exactly one character, which may be a slash.
TEST(VerboseLogFilterTest, MatchPattern) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } const kCases[] = {
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"ac", "a*c", true},
      {"abbc", "a*c", true},
      {"abcd", "a*c", false},
      {"a\\b", "a/b", true},
      {"a/b", "a\\b", true},
      {"a/b", "a?b", true},
      {"ab", "a/b", false},
      {"", "", true},
      {"", "*", true},
      {"", "**", true},
      {"a", "", false},
      {"", "a", false},
      {"abc", "*", true},
      {"abc", "a**", true},
      {"abc", "*c", true},
      {"abc", "*b", false},
      {"aXbXc", "a*b*c", true},
      {"abcabd", "*abd", true},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*x", false},
      {"abc", "abc*", true},
      {"ab", "abc*", false},
      {"a*b", "a*b", true},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(MatchVerboseLogPattern(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;

  // Many stars against a long non-matching text stay fast.
  const std::string text(20000, 'a');
  // The text holds no b, so the match must fail; trying each placement of the nine stars in turn
  // would not end in reasonable time.
  EXPECT_FALSE(MatchVerboseLogPattern(text, "*a*a*a*a*a*a*a*a*b"));
}

}  // namespace
}  // namespace base
