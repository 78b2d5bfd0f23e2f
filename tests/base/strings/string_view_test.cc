#include "base/strings/string_view.h"

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringViewTest, NullPointerGivesEmptyView) {
  EXPECT_TRUE(MakeStringView(nullptr).empty());
  EXPECT_TRUE(MakeStringView16(nullptr).empty());
  EXPECT_EQ(MakeStringView("ab\0c"), "ab");
}

TEST(StringViewTest, SubstrClampsToTheView) {
  struct Case {
    size_t pos;
    size_t count;
    const char* expected;
  };
  const Case kCases[] = {
      {0, StringView::npos, "hello"}, {1, 3, "ell"}, {3, 10, "lo"}, {5, 1, ""}, {6, 1, ""},
      {StringView::npos, 2, ""},      {2, 0, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SubstrClamped("hello", c.pos, c.count), c.expected) << c.pos << "," << c.count;
  }
  EXPECT_EQ(SubstrClamped(StringView16(u"hello"), 9), u"");
}

}  // namespace
}  // namespace base
