#include "base/files/file_enumerator.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"

namespace base {
namespace {

using files_test::MakeDir;
using files_test::TempDir;
using files_test::WriteText;

constexpr int kFiles = FileEnumerator::kEnumFiles;
constexpr int kDirs = FileEnumerator::kEnumDirectories;

// Every path the walk returns, relative to |root|, in walk order. Stops after
// a bound so that a walk that loops fails instead of hanging.
std::vector<std::string> Walk(FileEnumerator* enumerator, const FilePath& root) {
  std::vector<std::string> paths;
  for (FilePath path = enumerator->Next(); !path.empty(); path = enumerator->Next()) {
    FilePath relative;
    EXPECT_TRUE(root.AppendRelativePath(path, &relative)) << path << " is outside " << root;
    paths.push_back(relative.value());
    if (paths.size() > 1000) {
      ADD_FAILURE() << "the walk does not end";
      break;
    }
  }
  return paths;
}

std::set<std::string> WalkSet(
    const FilePath& root,
    bool recursive,
    int types,
    const std::string& pattern = std::string(),
    FileEnumerator::FolderSearchPolicy policy = FileEnumerator::kMatchOnly) {
  FileEnumerator enumerator(root, recursive, types, pattern, policy);
  const std::vector<std::string> paths = Walk(&enumerator, root);
  return std::set<std::string>(paths.begin(), paths.end());
}

TEST(FileEnumeratorTest, WalksFilesAndDirectories) {
  TempDir dir;
  WriteText(dir.Child("a"), "");
  WriteText(dir.Child("b"), "");
  MakeDir(dir.Child("d"));
  WriteText(dir.Child("d/c"), "");
  MakeDir(dir.Child("d/e"));

  struct Case {
    bool recursive;
    int types;
    std::set<std::string> expected;
  };
  const Case kCases[] = {
      {true, kFiles, {"a", "b", "d/c"}},
      {true, kFiles | kDirs, {"a", "b", "d", "d/c", "d/e"}},
      {true, kDirs, {"d", "d/e"}},
      {false, kFiles, {"a", "b"}},
      {false, kFiles | kDirs, {"a", "b", "d"}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(WalkSet(dir.path(), c.recursive, c.types), c.expected)
        << "recursive " << c.recursive << " types " << c.types;
  }

  // A folder is returned before anything below it; a trailing separator on
  // the root does not double up.
  FileEnumerator enumerator(FilePath(dir.path().value() + "/"), true, kFiles | kDirs);
  const std::vector<std::string> order = Walk(&enumerator, dir.path());
  const auto position = [&](const std::string& name) {
    return std::find(order.begin(), order.end(), name) - order.begin();
  };
  EXPECT_LT(position("d"), position("d/c"));

  FileEnumerator missing(dir.Child("missing"), true, kFiles | kDirs);
  EXPECT_TRUE(missing.Next().empty());
}

TEST(FileEnumeratorTest, PatternsAndFolderSearchPolicy) {
  TempDir dir;
  WriteText(dir.Child("x.log"), "");
  WriteText(dir.Child("y.txt"), "");
  MakeDir(dir.Child("logs.log"));
  WriteText(dir.Child("logs.log/inner.txt"), "");
  MakeDir(dir.Child("sub"));
  WriteText(dir.Child("sub/z.log"), "");
  MakeDir(dir.Child("sub/deeper.log"));
  WriteText(dir.Child("sub/deeper.log/w.txt"), "");

  constexpr auto kOnly = FileEnumerator::kMatchOnly;
  constexpr auto kAll = FileEnumerator::kMatchAll;
  struct Case {
    bool recursive;
    int types;
    FileEnumerator::FolderSearchPolicy policy;
    std::set<std::string> expected;
  };
  const Case kCases[] = {
      {false, kFiles, kOnly, {"x.log"}},
      {false, kFiles | kDirs, kOnly, {"x.log", "logs.log"}},
      {false, kFiles, kAll, {"x.log"}},
      // Only matching folders are entered, and everything below them counts.
      {true, kFiles, kOnly, {"x.log", "logs.log/inner.txt"}},
      {true, kFiles | kDirs, kOnly, {"x.log", "logs.log", "logs.log/inner.txt"}},
      // Every folder is entered; only matching names count, at every depth.
      {true, kFiles, kAll, {"x.log", "sub/z.log"}},
      {true, kFiles | kDirs, kAll, {"x.log", "logs.log", "sub/z.log", "sub/deeper.log"}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(WalkSet(dir.path(), c.recursive, c.types, "*.log", c.policy), c.expected)
        << "recursive " << c.recursive << " types " << c.types << " policy " << c.policy;
  }
}

TEST(FileEnumeratorTest, LinkBackToAncestorIsWalkedOnce) {
  TempDir dir;
  MakeDir(dir.Child("d"));
  WriteText(dir.Child("d/f"), "");
  ASSERT_EQ(symlink(dir.path().value().c_str(), dir.Child("d/up").value().c_str()), 0);
  ASSERT_EQ(symlink(dir.Child("d").value().c_str(), dir.Child("again").value().c_str()), 0);

  // Followed: "up" and "again" are folders, each folder is entered once.
  const std::set<std::string> followed = WalkSet(dir.path(), true, kFiles | kDirs);
  EXPECT_EQ(followed.count("d/f") + followed.count("again/f"), 1u);
  EXPECT_EQ(followed.count("d/up") + followed.count("again/up"), 1u);
  EXPECT_EQ(followed.size(), 4u);

  // Not followed: links are reported as themselves.
  FileEnumerator enumerator(dir.path(), true, kFiles | FileEnumerator::kEnumShowSymLinks);
  std::set<std::string> links;
  for (FilePath path = enumerator.Next(); !path.empty(); path = enumerator.Next()) {
    if (S_ISLNK(enumerator.GetInfo().stat().st_mode))
      links.insert(path.BaseName().value());
    ASSERT_LT(links.size(), 10u);
  }
  EXPECT_EQ(links, (std::set<std::string>{"up", "again"}));
}

// ".." entries are reported but never entered, so the walk stays below its
// root (entering them would list the whole parent folder, and, with links
// shown, never end).
TEST(FileEnumeratorTest, DotDotIsReportedButNotEntered) {
  TempDir dir;
  MakeDir(dir.Child("d"));
  WriteText(dir.Child("d/f"), "");
  const int kDotDot = FileEnumerator::kEnumIncludeDotDot;
  EXPECT_EQ(WalkSet(dir.path(), true, kFiles | kDirs | kDotDot),
            (std::set<std::string>{"..", "d", "d/..", "d/f"}));
  EXPECT_EQ(WalkSet(dir.path(), true, kDirs | kDotDot | FileEnumerator::kEnumShowSymLinks),
            (std::set<std::string>{"..", "d", "d/.."}));
  EXPECT_EQ(WalkSet(dir.path(), false, kDirs | kDotDot), (std::set<std::string>{"..", "d"}));
}

TEST(FileEnumeratorTest, InfoOfTheLastReturnedPath) {
  TempDir dir;
  WriteText(dir.Child("f"), "12345");
  const struct timespec times[2] = {{1500000000, 0}, {1600000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.Child("f").value().c_str(), times, 0), 0);
  MakeDir(dir.Child("d"));

  FileEnumerator enumerator(dir.path(), false, kFiles | kDirs);
  EXPECT_EQ(enumerator.GetInfo().GetSize(), 0);  // nothing returned yet
  int seen = 0;
  for (FilePath path = enumerator.Next(); !path.empty(); path = enumerator.Next()) {
    const FileEnumerator::FileInfo info = enumerator.GetInfo();
    EXPECT_EQ(info.GetName(), path.BaseName());
    if (info.GetName().value() == "f") {
      EXPECT_FALSE(info.IsDirectory());
      EXPECT_EQ(info.GetSize(), 5);
      EXPECT_EQ(info.GetLastModifiedTime(), Time::FromTimeT(1600000000));  // whole seconds
    } else {
      EXPECT_TRUE(info.IsDirectory());
    }
    ++seen;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(enumerator.GetInfo().IsDirectory());  // after the end
  EXPECT_EQ(enumerator.GetInfo().GetSize(), 0);
}

// Inode numbers repeat across file systems; two different folders that share
// one must both be walked. Mount roots of two pseudo file systems usually
// share inode 1; the test needs such a pair and skips without one.
TEST(FileEnumeratorTest, FoldersOnDifferentDevicesWithTheSameInodeAreBothWalked) {
  const char* kFirst = "/dev/shm";
  const char* kSecond = "/dev/pts";
  struct stat first, second;
  if (stat(kFirst, &first) != 0 || stat(kSecond, &second) != 0 || !S_ISDIR(first.st_mode) ||
      !S_ISDIR(second.st_mode) || first.st_dev == second.st_dev || first.st_ino != second.st_ino ||
      access("/dev/pts/ptmx", F_OK) != 0) {
    GTEST_SKIP() << "no two folders on different devices with the same inode";
  }
  // The one file a test makes outside its temporary folder: the mount root
  // itself is what is walked. It goes whichever way the test ends.
  char marker[] = "/dev/shm/mirava_enum_XXXXXX";
  const int fd = mkstemp(marker);
  ASSERT_GE(fd, 0);
  close(fd);
  struct RemoveMarker {
    const char* path;
    ~RemoveMarker() { unlink(path); }
  } remove_marker{marker};

  TempDir dir;
  ASSERT_EQ(symlink(kFirst, dir.Child("first").value().c_str()), 0);
  ASSERT_EQ(symlink(kSecond, dir.Child("second").value().c_str()), 0);
  FileEnumerator enumerator(dir.path(), true, kFiles);
  bool saw_marker = false;
  bool saw_ptmx = false;
  const std::string marker_path = "first/" + FilePath(marker).BaseName().value();
  for (FilePath path = enumerator.Next(); !path.empty(); path = enumerator.Next()) {
    FilePath relative;
    dir.path().AppendRelativePath(path, &relative);
    saw_marker |= relative.value() == marker_path;
    saw_ptmx |= relative.value() == "second/ptmx";
  }
  EXPECT_TRUE(saw_marker);
  EXPECT_TRUE(saw_ptmx);
}

}  // namespace
}  // namespace base
