/*
 * Checks the string views on the edges where a plain pointer and length go wrong: null pointers,
 * embedded NULs, positions past the end and bytes above 0x7F. The search functions have no
 * hand-written answers; the same call on std::string_view supplies them. The remaining tests
 * compare against literal results.
 */
#include "base/strings/string_view.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringViewTest, NullPointerGivesEmptyView) {
  const char* no_text = nullptr;
  const char16_t* no_text16 = nullptr;
  EXPECT_TRUE(StringView(no_text).empty());
  EXPECT_TRUE(StringView16(no_text16).empty());
  // A literal is measured as a C string and ends at its first NUL, while a std::string brings its
  // own size, so the next line still counts 3.
  EXPECT_EQ(StringView("ab\0c"), "ab");
  EXPECT_EQ(StringView(std::string("a\0b", 3)).size(), 3u);
}

TEST(StringViewTest, SubstrClampsToTheView) {
  struct Case {
    size_t pos;
    size_t count;
    const char* expected;
  };
  // A position past the end gives an empty view, where std::string_view::substr would throw. A
  // count that is too large is cut: {3, 10} leaves "lo".
  const Case kCases[] = {
      {0, StringView::npos, "hello"}, {1, 3, "ell"}, {3, 10, "lo"}, {5, 1, ""}, {6, 1, ""},
      {StringView::npos, 2, ""},      {2, 0, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(StringView("hello").substr(c.pos, c.count), c.expected) << c.pos << "," << c.count;
  }
  EXPECT_EQ(StringView16(u"hello").substr(9), u"");
}

// The searches answer what the standard library's view answers; sets of one
// character and longer sets take different paths.
TEST(StringViewTest, SearchesMatchTheStandardView) {
  struct Case {
    const char* text;
    const char* needle;
    size_t pos;
  };
  // Position 99 lies past "abc": forward searches find nothing from there, while backward ones
  // start at the last character and find "c" at 2.
  const Case kCases[] = {
      {"a,b;c,d", ",", 0}, {"a,b;c,d", ",;", 2},
      {"a,b;c,d", ",", 6}, {"a,b;c,d", "xyz", 0},
      {"aaab", "a", 1},    {"aaab", "ab", 0},
      {"", "a", 0},        {"abc", "", 1},
      {"abc", "c", 99},    {"\xff\x80z", "\xff\x80", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle + " @ " + std::to_string(c.pos));
    const StringView ours(c.text);
    const std::string_view theirs(c.text);
    EXPECT_EQ(ours.find(StringView(c.needle), c.pos), theirs.find(c.needle, c.pos));
    // From here the needle is a set of characters, not a sequence. A failed search must also
    // return the same value as the standard npos.
    EXPECT_EQ(ours.find_first_of(StringView(c.needle), c.pos),
              theirs.find_first_of(c.needle, c.pos));
    EXPECT_EQ(ours.find_first_not_of(StringView(c.needle), c.pos),
              theirs.find_first_not_of(c.needle, c.pos));
    EXPECT_EQ(ours.find_last_of(StringView(c.needle), c.pos), theirs.find_last_of(c.needle, c.pos));
    EXPECT_EQ(ours.find_last_not_of(StringView(c.needle), c.pos),
              theirs.find_last_not_of(c.needle, c.pos));
    // An empty needle has no first character to search for.
    if (c.needle[0] != '\0') {
      EXPECT_EQ(ours.find(c.needle[0], c.pos), theirs.find(c.needle[0], c.pos));
      EXPECT_EQ(ours.rfind(c.needle[0], c.pos), theirs.rfind(c.needle[0], c.pos));
    }
  }
}

TEST(StringViewTest, CompareEndsWithAndCopies) {
  EXPECT_LT(StringView("ab").compare("abc"), 0);
  EXPECT_GT(StringView("b").compare("abc"), 0);
  EXPECT_EQ(StringView("abc").compare("abc"), 0);
  EXPECT_LT(StringView("\x7f"), StringView("\x80"));  // Bytes compare unsigned.
  EXPECT_TRUE(StringView("file.tar.gz").ends_with(".gz"));
  // The suffix is longer than the view, so the length has to be checked before the tail is
  // compared.
  EXPECT_FALSE(StringView("gz").ends_with(".gz"));

  std::string text = "x";
  StringView("yz").AppendToString(&text);
  EXPECT_EQ(text, "xyz");
  StringView("q").CopyToString(&text);
  EXPECT_EQ(text, "q");
}

}  // namespace
}  // namespace base
