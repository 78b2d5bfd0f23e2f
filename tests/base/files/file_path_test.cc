/*
 * Checks the textual side of FilePath: cutting, joining and comparing path strings. Most tests are
 * tables whose rows hold an input and the exact string expected back, walked by one loop that
 * prints the failing input. All paths are plain literals, so the results depend on the spelling of
 * a path and not on what is on disk.
 */
#include "base/files/file_path.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

struct UnaryCase {
  const char* input;
  const char* expected;
};

TEST(FilePathTest, TextIsCutAtFirstNul) {
  // The length is passed explicitly because building the string from a bare literal would stop at
  // the NUL and lose the "c".
  const std::string with_nul("a/b\0c", 5);
  EXPECT_EQ(FilePath(with_nul).value(), "a/b");
  EXPECT_EQ(FilePath(with_nul.data(), with_nul.size()).value(), "a/b");
  EXPECT_EQ(FilePath("x").Append(StringView("y\0z", 3)).value(), "x/y");
  // U+00E9 becomes the two UTF-8 bytes C3 A9. The "t" ends the hex escape before it; a letter from
  // a to f would be read as part of the escape.
  EXPECT_EQ(FilePath::FromUtf16(u"dir/\u00e9t\u00e9").value(), "dir/\xc3\xa9t\xc3\xa9");
}

TEST(FilePathTest, StripTrailingSeparators) {
  // Exactly two leading slashes form a root of their own and stay, while three or more shrink to
  // one: "//" is kept, "///" becomes "/".
  const UnaryCase kCases[] = {
      {"", ""},     {"/", "/"},     {"//", "//"},    {"///", "/"},    {"////", "/"}, {"a/", "a"},
      {"a//", "a"}, {"/a//", "/a"}, {"//a/", "//a"}, {"a/b/", "a/b"}, {"a", "a"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FilePath(c.input).StripTrailingSeparators().value(), c.expected) << c.input;
  }
}

TEST(FilePathTest, DirName) {
  // Trailing separators go first, so "a/b/" yields "a" and not "a/b". A path without any directory
  // part yields ".", and a root is its own parent.
  const UnaryCase kCases[] = {
      {"", "."},    {"a", "."},     {"/a", "/"}, {"a/b/", "a"},    {"//a", "//"},
      {"//", "//"}, {"///", "/"},   {"/", "/"},  {"a/b/c", "a/b"}, {"/a//b", "/a"},
      {"./a", "."}, {"../a", ".."}, {"a/", "."},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FilePath(c.input).DirName().value(), c.expected) << c.input;
  }
}

TEST(FilePathTest, BaseName) {
  // A root is its own base name, and the empty path stays empty instead of turning into ".".
  const UnaryCase kCases[] = {
      {"/a/b/", "b"}, {"/", "/"},   {"a", "a"},   {"//", "//"},        {"", ""},
      {"a/b", "b"},   {"//a", "a"}, {"a//", "a"}, {"/a.txt", "a.txt"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FilePath(c.input).BaseName().value(), c.expected) << c.input;
  }
}

TEST(FilePathTest, Append) {
  struct Case {
    const char* path;
    const char* component;
    const char* expected;
  };
  // A path that is just "." is replaced by the component, but a "." at the end of a longer path
  // stays: "a/." plus "b" is "a/./b". An empty component changes nothing.
  const Case kCases[] = {
      {".", "x", "x"},     {"", "x", "x"},        {"/", "x", "/x"},
      {"a//", "b", "a/b"}, {"a", "b/c", "a/b/c"}, {"a", "", "a"},
      {".", "", "."},      {"//", "x", "//x"},    {"a/.", "b", "a/./b"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FilePath(c.path).Append(c.component).value(), c.expected)
        << c.path << " + " << c.component;
    EXPECT_EQ(FilePath(c.path).Append(FilePath(c.component)).value(), c.expected);
  }
}

TEST(FilePathTest, GetComponents) {
  struct Case {
    const char* path;
    std::vector<std::string> expected;
  };
  // The root counts as a component, a leading "." is dropped, ".." is kept, and doubled slashes
  // give no empty entry.
  const Case kCases[] = {
      {"", {}},
      {"/a/b", {"/", "a", "b"}},
      {"a/b", {"a", "b"}},
      {"./a", {"a"}},
      {"//a/b/", {"//", "a", "b"}},
      {"/", {"/"}},
      {"a/../b", {"a", "..", "b"}},
      {"a//b", {"a", "b"}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FilePath(c.path).GetComponents(), c.expected) << c.path;
  }
}

TEST(FilePathTest, IsParentAndAppendRelativePath) {
  struct Case {
    const char* parent;
    const char* child;
    bool is_parent;
  };
  // The comparison goes by whole components, so "/a" is no parent of "/ab", and it is strict, so a
  // path is not its own parent.
  const Case kCases[] = {
      {"/a", "/a/b", true}, {"/a", "/a", false},     {"/a", "/ab", false},
      {"/", "/a", true},    {"/a/", "/a/b/c", true}, {"a", "/a/b", false},
      {"", "a", false},     {"/a/b", "/a", false},   {"a/b", "a/b/c/d", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FilePath(c.parent).IsParent(FilePath(c.child)), c.is_parent)
        << c.parent << " / " << c.child;
  }

  // The output is extended, not replaced: what "/a/b/c" has beyond "/a" is "b/c", which lands
  // behind "base". On failure the output keeps its old value.
  FilePath out("base");
  EXPECT_TRUE(FilePath("/a").AppendRelativePath(FilePath("/a/b/c"), &out));
  EXPECT_EQ(out.value(), "base/b/c");
  FilePath untouched("base");
  EXPECT_FALSE(FilePath("/a").AppendRelativePath(FilePath("/ab/c"), &untouched));
  EXPECT_EQ(untouched.value(), "base");
}

TEST(FilePathTest, ReferencesParent) {
  struct Case {
    const char* path;
    bool expected;
  };
  // Dots mixed with whitespace count as a parent reference too, as in "... " or "..\t", but any
  // other character makes it an ordinary name, as in "..b".
  const Case kCases[] = {
      {"a/../b", true},   {"a/ ../b", true}, {"a/... /b", true}, {"a/..b/c", false},
      {"..", true},       {"a/..", true},    {"a/b", false},     {"a..b", false},
      {"a/..\t/b", true}, {"/..", true},     {"a/.../b", true},  {"", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FilePath(c.path).ReferencesParent(), c.expected) << c.path;
  }
}

TEST(FilePathTest, ExtensionAndRemoveExtension) {
  struct Case {
    const char* path;
    const char* extension;
    const char* without_extension;
  };
  // In "a.longname.gz" the dots are 9 apart, so just ".gz" counts; "x.user.js" sits at the upper
  // limit of 5 and "a.b.bz2" at the lower limit of 2. A dot in a directory name is ignored.
  const Case kCases[] = {
      {"a.tar.gz", ".tar.gz", "a"},
      {"a.longname.gz", ".gz", "a.longname"},
      {"x.user.js", ".user.js", "x"},
      {"a.TAR.GZ", ".TAR.GZ", "a"},
      {"x.USER.JS", ".USER.JS", "x"},
      {"a.b.bz2", ".b.bz2", "a"},
      {"a..gz", ".gz", "a."},  // the dots must be 2 to 5 apart
      {"/x.y/z", "", "/x.y/z"},
      {".bashrc", ".bashrc", ""},
      {"/dir/.bashrc", ".bashrc", "/dir/"},
      {"a.txt", ".txt", "a"},
      {"a", "", "a"},
      {".", "", "."},
      {"..", "", ".."},
      {"dir/a.txt/", ".txt", "dir/a"},
      {"a.x/b.gz", ".gz", "a.x/b"},
  };
  for (const auto& c : kCases) {
    const FilePath path(c.path);
    EXPECT_EQ(path.Extension(), c.extension) << c.path;
    EXPECT_EQ(path.RemoveExtension().value(), c.without_extension) << c.path;
  }
}

TEST(FilePathTest, InsertBeforeAndAddExtension) {
  struct Case {
    const char* path;
    const char* argument;
    const char* inserted;  // InsertBeforeExtension(argument)
    const char* added;     // AddExtension(argument)
  };
  // Inserting takes the argument as it is, while adding puts exactly one dot between the parts.
  // Names that are empty, "." or ".." have nothing to extend and give an empty path from both.
  const Case kCases[] = {
      {"a", "txt", "atxt", "a.txt"},
      {"a.", "txt", "atxt.", "a.txt"},
      {"a", ".txt", "a.txt", "a.txt"},
      {"dir/b.tar.gz", "_1", "dir/b_1.tar.gz", "dir/b.tar.gz._1"},
      {"a", "", "a", "a"},
      {"a", ".", "a.", "a"},
      {"..", "txt", "", ""},
      {".", "txt", "", ""},
      {"", "txt", "", ""},
      {"dir/..", "txt", "", ""},
  };
  for (const auto& c : kCases) {
    const FilePath path(c.path);
    EXPECT_EQ(path.InsertBeforeExtension(c.argument).value(), c.inserted)
        << c.path << " insert " << c.argument;
    EXPECT_EQ(path.AddExtension(c.argument).value(), c.added) << c.path << " add " << c.argument;
  }
}

TEST(FilePathTest, MatchesExtensionAndCompareIgnoreCase) {
  EXPECT_TRUE(FilePath("a/B.TXT").MatchesExtension(".txt"));
  EXPECT_TRUE(FilePath("a.Tar.gz").MatchesExtension(".TAR.GZ"));
  // The whole extension is compared, here ".tar.gz", so its last part alone does not match.
  EXPECT_FALSE(FilePath("a.tar.gz").MatchesExtension(".gz"));
  EXPECT_FALSE(FilePath("a.txt").MatchesExtension("txt"));

  EXPECT_EQ(FilePath::CompareIgnoreCase("ABC", "abc"), 0);
  EXPECT_EQ(FilePath::CompareIgnoreCase("abc", "ABD"), -1);
  EXPECT_EQ(FilePath::CompareIgnoreCase("abd", "ABC"), 1);
  EXPECT_EQ(FilePath::CompareIgnoreCase("ab", "abc"), -1);
}

}  // namespace
}  // namespace base
