/*
 * Tests the free functions that query, read, write, create, link and delete files, each on a small
 * tree built in a TempDir. Setup goes through the shared helpers, and results are checked with
 * direct system calls or by reading the files back. Failure cases matter as much as successes:
 * many checks pin down what an output argument holds, or what is left on disk, after a call
 * returns false. Some tests reach beyond their directory, forking writers for a FIFO or changing
 * HOME and the application folders for the whole process.
 */
#include "base/files/file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <string>

#include "base/files/internal/file_region.h"
#include "gtest/gtest.h"
#include "tests/base/app_directories.h"
#include "tests/base/files/temp_dir.h"

namespace base {
namespace {

using files_test::MakeDir;
using files_test::CurrentUmask;
using files_test::ReadText;
using files_test::TempDir;
using files_test::WriteText;

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The result still
// carries the file type bits, which callers mask off or test with S_ISDIR.
mode_t ModeOf(const FilePath& path) {
  struct stat info;
  EXPECT_EQ(lstat(path.value().c_str(), &info), 0) << path;
  return info.st_mode;
}

TEST(FileUtilTest, ExistenceAndInfo) {
  TempDir dir;
  const FilePath file = dir.Child("f");
  WriteText(file, "12345");
  // utimensat takes the access time first and the modification time second.
  const struct timespec times[2] = {{1400000000, 999}, {1500000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.value().c_str(), times, 0), 0);

  EXPECT_TRUE(PathExists(file));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_TRUE(DirectoryExists(dir.path()));
  EXPECT_FALSE(PathExists(dir.Child("missing")));

  FileInfo info;
  ASSERT_TRUE(GetFileInfo(file, &info));
  EXPECT_EQ(info.size, 5);
  EXPECT_FALSE(info.is_directory);
  // Nanoseconds become whole microseconds.
  EXPECT_EQ(info.last_modified, Time::FromTimeT(1500000000) + TimeDelta::FromMicroseconds(123456));
  // The 999 nanoseconds set above are less than one microsecond and disappear.
  EXPECT_EQ(info.last_accessed, Time::FromTimeT(1400000000));

  int64_t size = -1;
  EXPECT_TRUE(GetFileSize(file, &size));
  EXPECT_EQ(size, 5);
  EXPECT_FALSE(GetFileSize(dir.Child("missing"), &size));
  // The same struct is used again, so is_directory has to be overwritten from the false of the
  // first call.
  ASSERT_TRUE(GetFileInfo(dir.path(), &info));
  EXPECT_TRUE(info.is_directory);
}

TEST(FileUtilTest, ReadFileToStringWithMaxSize) {
  TempDir dir;
  const std::string twenty = "abcdefghijklmnopqrst";
  const std::string large(200000, 'x');
  // One read with a limit. The kept field is the number of leading bytes that must be in the
  // output, even when the result is false.
  struct Case {
    const std::string* text;
    size_t max_size;
    bool result;
    size_t kept;
  };
  // A file exactly as long as the limit succeeds, as with 20 bytes and a limit of 20. One byte
  // less and the call fails, yet still delivers the first 19 bytes.
  const Case kCases[] = {
      {&twenty, 10, false, 10}, {&twenty, 20, true, 20},        {&twenty, 19, false, 19},
      {&twenty, 0, false, 0},   {&large, 200000, true, 200000}, {&large, 150000, false, 150000},
  };
  const FilePath path = dir.Child("f");
  for (const Case& c : kCases) {
    WriteText(path, *c.text);
    // Starting from other text shows that the output is replaced and not appended to; with a limit
    // of 0 it must end up empty.
    std::string contents = "stale";
    EXPECT_EQ(ReadFileToStringWithMaxSize(path, &contents, c.max_size), c.result)
        << c.text->size() << " max " << c.max_size;
    EXPECT_EQ(contents, c.text->substr(0, c.kept));
  }

  WriteText(path, "");
  std::string contents = "stale";
  EXPECT_TRUE(ReadFileToString(path, &contents));
  EXPECT_EQ(contents, "");
  // A null output is allowed and turns the call into a check that the file can be read.
  EXPECT_TRUE(ReadFileToString(path, nullptr));
  EXPECT_FALSE(ReadFileToString(dir.Child("missing"), &contents));
}

TEST(FileUtilTest, ReadFileToStringRefusesParentReferences) {
  TempDir dir;
  MakeDir(dir.Child("sub"));
  WriteText(dir.Child("f"), "secret");
  std::string contents = "stale";
  // The file exists and "sub" is a real directory, so the ".." in the path is the reason for the
  // refusal. The output is cleared even then.
  EXPECT_FALSE(ReadFileToString(dir.Child("sub/../f"), &contents));
  EXPECT_EQ(contents, "");
}

// Files whose size reads as 0 or is unknown are read in chunks to the end.
TEST(FileUtilTest, ReadFileToStringWithoutKnownSize) {
  // Files under /proc report a size of 0 although they have content. Checking the first field and
  // the final newline shows that the text was read from its start through to the end of a line.
  std::string status;
  ASSERT_TRUE(ReadFileToString(FilePath("/proc/self/status"), &status));
  EXPECT_EQ(status.compare(0, 5, "Name:"), 0);
  EXPECT_EQ(status.back(), '\n');

  TempDir dir;
  const FilePath fifo = dir.Child("fifo");
  // A FIFO has no size to ask for, and opening one end waits for the other. The child's open for
  // writing therefore pairs up with the open inside ReadFileToString.
  ASSERT_EQ(mkfifo(fifo.value().c_str(), 0600), 0);
  // More than a pipe usually holds at once, so the writer can finish only while somebody reads.
  // That is why it runs in a second process.
  const std::string expected(300000, 'q');
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // The child makes system calls and leaves with _exit, so that it neither goes on running tests
  // nor flushes output buffers copied from the parent.
  if (child == 0) {
    const int fd = open(fifo.value().c_str(), O_WRONLY);
    size_t written = 0;
    // One write may accept just a part of the data, so the loop continues from the first unwritten
    // byte.
    while (fd >= 0 && written < expected.size()) {
      const ssize_t n = write(fd, expected.data() + written, expected.size() - written);
      if (n <= 0)
        break;
      written += static_cast<size_t>(n);
    }
    _exit(written == expected.size() ? 0 : 1);
  }
  std::string contents;
  EXPECT_TRUE(ReadFileToString(fifo, &contents));
  int status_code = 0;
  // The child is collected after the read, not before: it cannot exit until its data has been
  // drained, so waiting first would block both processes.
  ASSERT_EQ(waitpid(child, &status_code, 0), child);
  EXPECT_EQ(contents.size(), expected.size());
  EXPECT_EQ(contents, expected);

  const pid_t limited_child = fork();
  ASSERT_NE(limited_child, -1);
  if (limited_child == 0) {
    const int fd = open(fifo.value().c_str(), O_WRONLY);
    // The reader may stop early; a broken pipe is expected then.
    signal(SIGPIPE, SIG_IGN);
    // The negation makes use of the result, because GCC warns about an ignored write even when it
    // is cast to void.
    if (fd >= 0)
      (void)!write(fd, expected.data(), expected.size());
    _exit(0);
  }
  // The writer offers up to 300000 bytes. With no known size to compare, the excess can be noticed
  // only by reading, and exactly the first 100000 bytes are kept.
  EXPECT_FALSE(ReadFileToStringWithMaxSize(fifo, &contents, 100000));
  EXPECT_EQ(contents.size(), 100000u);
  ASSERT_EQ(waitpid(limited_child, &status_code, 0), limited_child);
}

TEST(FileUtilTest, ReadFileAndWriteFile) {
  TempDir dir;
  const FilePath path = dir.Child("f");
  // The old text is longer than the new one, so a write without truncation would leave its tail
  // behind "hello".
  WriteText(path, "old contents that are longer");
  EXPECT_EQ(WriteFile(path, "hello", 5), 5);
  EXPECT_EQ(ReadText(path), "hello");  // truncated

  const FilePath fresh = dir.Child("g");
  EXPECT_EQ(WriteFile(fresh, "x", 1), 1);
  // A new file gets 0666 less the umask, for example 0644 under a umask of 022.
  EXPECT_EQ(ModeOf(fresh) & 0777, 0666u & ~CurrentUmask());

  char buffer[16];
  // The count returned is the number of bytes placed in the buffer, so the string is built from
  // that count and does not rely on a terminator.
  EXPECT_EQ(ReadFile(path, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "hel");
  EXPECT_EQ(ReadFile(path, buffer, sizeof(buffer)), 5);
  EXPECT_EQ(ReadFile(dir.Child("missing"), buffer, sizeof(buffer)), -1);
  EXPECT_EQ(ReadFile(dir.path(), buffer, sizeof(buffer)), -1);  // a directory cannot be read
  EXPECT_EQ(WriteFile(dir.path(), "x", 1), -1);
  // Missing parent directories are not created on the way.
  EXPECT_EQ(WriteFile(dir.Child("missing/f"), "x", 1), -1);
}

TEST(FileUtilTest, WriteFileDescriptorWritesEverythingOrFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Six bytes fit into an empty pipe, so writing before anyone reads does not block.
  EXPECT_TRUE(WriteFileDescriptor(fds[1], "abcdef", 6));
  char buffer[8];
  EXPECT_EQ(read(fds[0], buffer, sizeof(buffer)), 6);
  close(fds[1]);
  close(fds[0]);
  // The number now belongs to no open descriptor, which makes the write fail. No descriptor may be
  // opened between the close and this call, as it could receive the same number.
  EXPECT_FALSE(WriteFileDescriptor(fds[1], "a", 1));
}

TEST(FileUtilTest, OpenFileIsCloseOnExec) {
  TempDir dir;
  const FilePath path = dir.Child("f");
  WriteText(path, "text");
  // Covers a mode with a "b" and one with a "+", so the close-on-exec flag must be set whatever
  // letters the mode string has.
  const char* kModes[] = {"rb", "a+"};
  for (const char* mode : kModes) {
    FILE* stream = OpenFile(path, mode);
    ASSERT_NE(stream, nullptr) << mode;
    EXPECT_TRUE(fcntl(fileno(stream), F_GETFD) & FD_CLOEXEC) << mode;
    fclose(stream);
  }
  EXPECT_EQ(OpenFile(dir.Child("missing"), "rb"), nullptr);
}

TEST(FileUtilTest, CreateDirectoryAndGetError) {
  TempDir dir;
  MakeDir(dir.Child("a"));
  File::Error error = File::FILE_OK;
  // Only "a" exists at this point, so both "b" and "c" have to be made. The intermediate "b" gets
  // 0755 less the umask.
  EXPECT_TRUE(CreateDirectoryAndGetError(dir.Child("a/b/c"), &error));
  EXPECT_TRUE(DirectoryExists(dir.Child("a/b/c")));
  EXPECT_EQ(ModeOf(dir.Child("a/b")) & 0777, 0755u & ~CurrentUmask());
  EXPECT_TRUE(CreateDirectory(dir.Child("a/b/c")));  // already there
  EXPECT_TRUE(CreateDirectory(dir.Child("a/b/c/")));

  WriteText(dir.Child("a/file"), "");
  // A plain file in the middle of the path stops the call with the same error as a plain file at
  // its end, and nothing is created below it.
  EXPECT_FALSE(CreateDirectoryAndGetError(dir.Child("a/file/x/y"), &error));
  EXPECT_EQ(error, File::FILE_ERROR_EXISTS);
  EXPECT_FALSE(CreateDirectoryAndGetError(dir.Child("a/file"), &error));
  EXPECT_EQ(error, File::FILE_ERROR_EXISTS);
  EXPECT_FALSE(PathExists(dir.Child("a/file/x")));
}

TEST(FileUtilTest, AbsolutePaths) {
  TempDir dir;
  MakeDir(dir.Child("real"));
  ASSERT_TRUE(CreateSymbolicLink(dir.Child("real"), dir.Child("link")));
  // The temporary directory may itself be reached through a link, so the expected value is built
  // from its resolved form.
  const FilePath canonical_dir = MakeAbsoluteFilePath(dir.path());
  // Links are followed here: "link" leads to "real", ".." goes back up to the directory, and the
  // second "link" leads to "real" again.
  EXPECT_EQ(MakeAbsoluteFilePath(dir.Child("link/../link/.")), canonical_dir.Append("real"));
  EXPECT_TRUE(MakeAbsoluteFilePath(dir.Child("missing")).empty());

  FilePath cwd;
  ASSERT_TRUE(GetCurrentDirectory(&cwd));
  struct Case {
    const char* input;
    std::string expected;
  };
  // This variant works on the text alone, so "x" need not exist for "x/../y" to become "y" under
  // the current directory. A ".." at the root is dropped, and a root of two slashes is kept.
  const Case kCases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/..", "/"},
      {"//a/../b", "//b"},
      {"/a/b/", "/a/b"},
      {"x/../y", cwd.Append("y").value()},
      {".", cwd.value()},
  };
  for (const Case& c : kCases) {
    const std::optional<FilePath> result = MakeAbsoluteFilePathNoResolve(FilePath(c.input));
    ASSERT_TRUE(result.has_value()) << c.input;
    EXPECT_EQ(result->value(), c.expected) << c.input;
  }
  // Links are left alone: "link/.." is the folder holding the link.
  EXPECT_EQ(MakeAbsoluteFilePathNoResolve(dir.Child("link/../x"))->value(), dir.Child("x").value());
  // An empty path has no absolute form and gives no value, instead of the current directory.
  EXPECT_FALSE(MakeAbsoluteFilePathNoResolve(FilePath()).has_value());
}

TEST(FileUtilTest, SymbolicLinks) {
  TempDir dir;
  const FilePath link = dir.Child("link");
  // The target is stored as written: it is relative, does not exist, and must read back unchanged.
  ASSERT_TRUE(CreateSymbolicLink(FilePath("some/target"), link));
  FilePath target;
  EXPECT_TRUE(ReadSymbolicLink(link, &target));
  EXPECT_EQ(target.value(), "some/target");
  EXPECT_FALSE(CreateSymbolicLink(FilePath("other"), link));  // exists

  WriteText(dir.Child("plain"), "");
  EXPECT_FALSE(ReadSymbolicLink(dir.Child("plain"), &target));
  // The failed call cleared the variable, which still held "some/target" from the read above.
  EXPECT_TRUE(target.empty());
}

TEST(FileUtilTest, SetPosixFilePermissionsKeepsOtherModeBits) {
  TempDir dir;
  const FilePath sticky = dir.Child("sticky");
  MakeDir(sticky);
  // The leading 1 is the sticky bit, which lies outside the nine permission bits. Setting 0700
  // must therefore give 01700.
  ASSERT_EQ(chmod(sticky.value().c_str(), 01777), 0);
  EXPECT_TRUE(SetPosixFilePermissions(sticky, 0700));
  EXPECT_EQ(ModeOf(sticky) & 07777, 01700u);
  EXPECT_TRUE(S_ISDIR(ModeOf(sticky)));

  const FilePath file = dir.Child("f");
  WriteText(file, "");
  EXPECT_TRUE(SetPosixFilePermissions(file, 0100640));  // only the nine bits count
  EXPECT_EQ(ModeOf(file) & 07777, 0640u);
  EXPECT_FALSE(SetPosixFilePermissions(dir.Child("missing"), 0600));
}

TEST(FileUtilTest, NonBlockingDescriptors) {
  int fds[2];
  ASSERT_TRUE(CreateNonBlockingPipe(fds));
  for (int fd : fds) {
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  close(fds[0]);
  close(fds[1]);

  // An ordinary pipe starts out blocking, so the flag seen below comes from SetNonBlocking.
  // Calling it a second time must succeed as well.
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_TRUE(SetNonBlocking(fds[0]));
  EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(SetNonBlocking(fds[0]));
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(SetNonBlocking(fds[0]));
}

TEST(FileUtilTest, HomeFolderFallsBackToTmp) {
  const char* saved = getenv("HOME");
  // The value is copied at once because the setenv calls below may invalidate the pointer from
  // getenv. Afterwards the pointer itself is only tested for null.
  const std::string saved_home = saved ? saved : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(GetHomeFolder().value(), "/home/someone");
  // An empty HOME is treated like a missing one.
  setenv("HOME", "", 1);
  EXPECT_EQ(GetHomeFolder().value(), "/tmp");
  unsetenv("HOME");
  EXPECT_EQ(GetHomeFolder().value(), "/tmp");
  // Once the application's folders are known, its cache folder stands in.
  TempDir app;
  // This has to come after the /tmp checks, since from here on the fallback is the cache folder.
  // HOME is still unset at this point.
  files_test::SetApplicationFolders(app.path());
  EXPECT_EQ(GetHomeFolder().value(), app.Child("cache").value());
  // If HOME was not set to begin with, the unsetenv above has already restored that state.
  if (saved)
    setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(GetCurrentProcessId(), getpid());
}

TEST(FileUtilTest, DeleteFile) {
  TempDir dir;
  // Deleting something that is not there counts as success, with or without recursion.
  EXPECT_TRUE(DeleteFile(dir.Child("missing"), false));
  WriteText(dir.Child("plain"), "");
  EXPECT_TRUE(DeleteFile(dir.Child("plain/below"), true));  // ENOTDIR counts as gone
  EXPECT_TRUE(DeleteFile(dir.Child("plain"), false));
  EXPECT_FALSE(PathExists(dir.Child("plain")));

  MakeDir(dir.Child("tree"));
  WriteText(dir.Child("tree/f"), "");
  // Without recursion a folder that has content is refused and its content stays; an empty folder,
  // as below, may go.
  EXPECT_FALSE(DeleteFile(dir.Child("tree"), false));
  EXPECT_TRUE(PathExists(dir.Child("tree/f")));

  MakeDir(dir.Child("empty"));
  EXPECT_TRUE(DeleteFile(dir.Child("empty"), false));
  EXPECT_FALSE(PathExists(dir.Child("empty")));
}

TEST(FileUtilTest, DeleteTreeRemovesLinksNotTheirTargets) {
  TempDir dir;
  MakeDir(dir.Child("outside"));
  WriteText(dir.Child("outside/keep"), "keep");
  MakeDir(dir.Child("tree"));
  MakeDir(dir.Child("tree/a"));
  MakeDir(dir.Child("tree/a/b"));
  WriteText(dir.Child("tree/a/b/deep"), "");
  WriteText(dir.Child("tree/top"), "");
  // Three links that must not be followed: one leads out of the tree, one back to its root, and
  // one nowhere. Following the first would delete "keep", and following the second would never
  // reach a bottom.
  ASSERT_TRUE(CreateSymbolicLink(dir.Child("outside"), dir.Child("tree/a/to_outside")));
  ASSERT_TRUE(CreateSymbolicLink(dir.Child("tree"), dir.Child("tree/a/b/loop")));
  ASSERT_TRUE(CreateSymbolicLink(dir.Child("nowhere"), dir.Child("tree/dangling")));

  EXPECT_TRUE(DeletePathRecursively(dir.Child("tree")));
  EXPECT_FALSE(PathExists(dir.Child("tree")));
  EXPECT_EQ(ReadText(dir.Child("outside/keep")), "keep");

  // A link to a folder is removed itself, even recursively.
  ASSERT_TRUE(CreateSymbolicLink(dir.Child("outside"), dir.Child("link")));
  EXPECT_TRUE(DeletePathRecursively(dir.Child("link")));
  EXPECT_FALSE(PathExists(dir.Child("link")));
  EXPECT_TRUE(PathExists(dir.Child("outside/keep")));
}

TEST(FileUtilTest, AllocateFileRegion) {
  TempDir dir;
  const FilePath path = dir.Child("f");
  WriteText(path, "data");
  File file(path, File::kFileOpen | File::kFileRead | File::kFileWrite);
  ASSERT_TRUE(file.IsValid());
  // The region ends at 100 + 50000 = 50100, which becomes the length of the file.
  EXPECT_TRUE(AllocateFileRegion(&file, 100, 50000));
  EXPECT_EQ(file.GetLength(), 50100);
  EXPECT_TRUE(AllocateFileRegion(&file, 0, 10));  // never shrinks
  EXPECT_EQ(file.GetLength(), 50100);
  EXPECT_FALSE(AllocateFileRegion(&file, -1, 10));
  // The start plus the length would exceed the range of int64_t, so the request is refused like
  // the negative offset before it.
  EXPECT_FALSE(AllocateFileRegion(&file, 1, std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(ReadText(path).substr(0, 4), "data");
}

// The fallback for file systems without fallocate: a sparse tail becomes
// allocated blocks of zeros; bytes already there stay.
TEST(FileUtilTest, AllocateFileRegionByWritingFillsHoles) {
  TempDir dir;
  const FilePath path = dir.Child("f");
  WriteText(path, "data");
  File file(path, File::kFileOpen | File::kFileRead | File::kFileWrite);
  ASSERT_TRUE(file.IsValid());
  constexpr int64_t kEnd = 1 << 20;
  // Extending the file from 4 bytes to 1 MiB this way leaves a hole, which the block count taken
  // next records.
  ASSERT_TRUE(file.SetLength(kEnd));
  struct stat before;
  ASSERT_EQ(fstat(file.GetPlatformFile(), &before), 0);

  // The last argument is the end of the region and not its length: with a start of 4 the file size
  // has to stay at kEnd.
  EXPECT_TRUE(files_internal::AllocateFileRegionByWriting(file.GetPlatformFile(), 4, kEnd));
  struct stat after;
  ASSERT_EQ(fstat(file.GetPlatformFile(), &after), 0);
  EXPECT_EQ(after.st_size, kEnd);
  // st_blocks counts 512-byte units.
  EXPECT_GE(after.st_blocks * 512, kEnd);
  // Confirms that there was a hole to fill; without it the check above would prove nothing.
  EXPECT_LT(before.st_blocks * 512, kEnd);
  const std::string contents = ReadText(path);
  EXPECT_EQ(contents.substr(0, 4), "data");
  EXPECT_EQ(contents.find_first_not_of('\0', 4), std::string::npos);
}

}  // namespace
}  // namespace base
