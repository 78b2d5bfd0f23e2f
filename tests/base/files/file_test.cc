/*
 * Runs File against real files and a pipe: opening with flag combinations, reading and writing at
 * the current position, changing length and times, locking, and passing the descriptor between
 * owners. Results are mostly confirmed from outside the object, through stat, access, fcntl, a
 * reread of the file or a second process. That way a File that merely reports success does not
 * pass.
 */
#include "base/files/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"
#include "tests/support/command_output.h"

namespace base {
namespace {

using files_test::CurrentUmask;
using files_test::ReadText;
using files_test::TempDir;
using files_test::WriteText;

TEST(FileTest, OpenFlags) {
  constexpr uint32_t kReadWrite = File::kFileRead | File::kFileWrite;
  // One attempt to open a file. The expected error also decides whether the object must be valid.
  struct Case {
    const char* name;
    uint32_t flags;
    bool exists;  // the file holds "hello" before the open
    File::Error error;
    bool created;
    int64_t length;  // after the open; -1 when it fails
  };
  // The created mark depends on the mode and not just on whether the file was missing. Over the
  // existing five bytes, kFileCreateAlways reports true and kFileOpenTruncated reports false,
  // though both leave a length of 0.
  const Case kCases[] = {
      {"open missing", File::kFileOpen | File::kFileRead, false, File::FILE_ERROR_NOT_FOUND, false,
       -1},
      {"open existing", File::kFileOpen | File::kFileRead, true, File::FILE_OK, false, 5},
      {"create missing", File::kFileCreate | File::kFileWrite, false, File::FILE_OK, true, 0},
      {"create existing", File::kFileCreate | File::kFileWrite, true, File::FILE_ERROR_EXISTS,
       false, -1},
      {"open always missing", File::kFileOpenAlways | File::kFileWrite, false, File::FILE_OK, true,
       0},
      {"open always existing", File::kFileOpenAlways | File::kFileWrite, true, File::FILE_OK, false,
       5},
      {"open always exclusive", File::kFileOpenAlways | File::kFileExclusiveWrite | kReadWrite,
       false, File::FILE_OK, true, 0},
      {"create always existing", File::kFileCreateAlways | File::kFileWrite, true, File::FILE_OK,
       true, 0},
      {"open truncated existing", File::kFileOpenTruncated | File::kFileWrite, true, File::FILE_OK,
       false, 0},
      {"open truncated missing", File::kFileOpenTruncated | File::kFileWrite, false,
       File::FILE_ERROR_NOT_FOUND, false, -1},
      {"no open mode", File::kFileRead, true, File::FILE_ERROR_FAILED, false, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own directory, because a file left by one row would turn a later "missing"
    // row into an "existing" one.
    TempDir dir;
    const FilePath path = dir.Child("f");
    if (c.exists)
      WriteText(path, "hello");
    // Cleared so that the value checked below must have been set by this constructor.
    errno = 0;
    File file(path, c.flags);
    // Just the "no open mode" row has exactly these flags. errno is looked at first, before later
    // calls can overwrite it.
    if (c.flags == File::kFileRead) {
      EXPECT_EQ(errno, EOPNOTSUPP);
    }
    EXPECT_EQ(file.error_details(), c.error);
    EXPECT_EQ(file.IsValid(), c.error == File::FILE_OK);
    EXPECT_EQ(file.created(), c.created);
    EXPECT_EQ(file.GetLength(), c.length);
    // A new file gets 0660 less the umask, for example 0640 under a umask of 022. The row that
    // reports created over an existing file is left out, since WriteText made that file first.
    if (c.created && !c.exists) {
      struct stat info;
      ASSERT_EQ(stat(path.value().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0660u & ~CurrentUmask());
    }
  }
}

TEST(FileTest, ParentReferenceIsRefusedWithoutTouchingTheFileSystem) {
  TempDir dir;
  files_test::MakeDir(dir.Child("sub"));
  WriteText(dir.Child("existing"), "x");
  // Both paths would open if ".." were followed, because "sub" exists and kFileOpenAlways creates
  // what is missing. The refusal therefore has to come from the spelling of the path.
  const FilePath paths[] = {dir.Child("sub/../existing"), dir.Child("sub/../new")};
  for (const FilePath& path : paths) {
    errno = 0;
    File file(path, File::kFileOpenAlways | File::kFileWrite);
    EXPECT_FALSE(file.IsValid());
    EXPECT_EQ(file.error_details(), File::FILE_ERROR_ACCESS_DENIED);
    EXPECT_EQ(errno, EACCES);
  }
  EXPECT_NE(access(dir.Child("new").value().c_str(), F_OK), 0);
}

TEST(FileTest, MarksAndSideEffectsOfFlags) {
  TempDir dir;
  const FilePath path = dir.Child("f");

  // This open also puts "f" on disk. Close leaves it there, and the next open needs it because
  // kFileOpen does not create.
  File async_file(path, File::kFileCreate | File::kFileWrite | File::kFileAsync);
  EXPECT_TRUE(async_file.async());
  async_file.Close();
  EXPECT_FALSE(async_file.IsValid());

  // Unlinked at once, still usable through the descriptor.
  File temporary(path,
                 File::kFileOpen | File::kFileRead | File::kFileWrite | File::kFileDeleteOnClose);
  ASSERT_TRUE(temporary.IsValid());
  EXPECT_NE(access(path.value().c_str(), F_OK), 0);
  EXPECT_EQ(temporary.WriteAtCurrentPos("abc", 3), 3);
  EXPECT_EQ(temporary.GetLength(), 3);

  // Appending writes land at the end whatever the position.
  WriteText(path, "12345");
  // kFileAppend is enough to permit writing; kFileWrite is not given here.
  File appending(path, File::kFileOpen | File::kFileAppend | File::kFileRead);
  ASSERT_TRUE(appending.IsValid());
  // Without append mode, writing "678" after this seek would give "67845".
  EXPECT_EQ(appending.Seek(File::Whence::kFromBegin, 0), 0);
  EXPECT_EQ(appending.WriteAtCurrentPos("678", 3), 3);
  EXPECT_EQ(ReadText(path), "12345678");
}

TEST(FileTest, ReadAndWriteAtCurrentPosition) {
  TempDir dir;
  File file(dir.Child("f"), File::kFileCreate | File::kFileRead | File::kFileWrite);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.WriteAtCurrentPos("0123456789", 10), 10);
  EXPECT_TRUE(file.WriteAtCurrentPosChecked("ab", 2));
  // Seeking by 0 from the current place just reports the position: 10 bytes plus 2 is 12. Four
  // back from the end is 8, which leaves "89ab" to read.
  EXPECT_EQ(file.Seek(File::Whence::kFromCurrent, 0), 12);
  EXPECT_EQ(file.Seek(File::Whence::kFromEnd, -4), 8);

  char buffer[16] = {};
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, sizeof(buffer)), 4);  // short: end of file
  EXPECT_EQ(std::string(buffer, 4), "89ab");
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, sizeof(buffer)), 0);
  // A negative size is refused with -1 even though the file is valid, which sets it apart from the
  // 0 that marks the end of the file.
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, -1), -1);
  EXPECT_EQ(file.WriteAtCurrentPos("x", -1), -1);

  // A File that was never opened reports a general failure, and each operation tried on it fails
  // instead of acting on some descriptor.
  File invalid;
  EXPECT_EQ(invalid.error_details(), File::FILE_ERROR_FAILED);
  EXPECT_EQ(invalid.ReadAtCurrentPos(buffer, 4), -1);
  EXPECT_EQ(invalid.WriteAtCurrentPos("x", 1), -1);
  EXPECT_FALSE(invalid.WriteAtCurrentPosChecked("x", 1));
  EXPECT_EQ(invalid.GetLength(), -1);
  EXPECT_EQ(invalid.Seek(File::Whence::kFromBegin, 0), -1);
}

TEST(FileTest, ReadGathersPiecesUntilFullOrEndOfStream) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Braces are needed here: with parentheses this line would be parsed as the declaration of a
  // function.
  File reader{ScopedFile(fds[0])};
  File writer{ScopedFile(fds[1])};
  ASSERT_EQ(writer.WriteAtCurrentPos("abc", 3), 3);
  ASSERT_EQ(writer.WriteAtCurrentPos("def", 3), 3);
  // The write end must be closed before the read. A pipe reports its end once no writer is left,
  // so a read that gathers up to 8 bytes would otherwise wait for two more after the first 6.
  writer.Close();
  char buffer[8];
  EXPECT_EQ(reader.ReadAtCurrentPos(buffer, 8), 6);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

TEST(FileTest, LengthFlushAndTimes) {
  TempDir dir;
  const FilePath path = dir.Child("f");
  File file(path, File::kFileCreate | File::kFileRead | File::kFileWrite);
  ASSERT_TRUE(file.IsValid());
  // Covers both directions, growing an empty file to 4096 bytes and then cutting it to 10.
  EXPECT_TRUE(file.SetLength(4096));
  EXPECT_EQ(file.GetLength(), 4096);
  EXPECT_TRUE(file.SetLength(10));
  EXPECT_EQ(file.GetLength(), 10);
  EXPECT_TRUE(file.Flush());

  // The two times differ in seconds and in fraction, so swapped arguments would show. 123456
  // microseconds must come back from stat as 123456000 nanoseconds.
  const Time access_time = Time::FromTimeT(1600000000) + TimeDelta::FromMicroseconds(250000);
  const Time modified_time = Time::FromTimeT(1500000000) + TimeDelta::FromMicroseconds(123456);
  ASSERT_TRUE(file.SetTimes(access_time, modified_time));
  struct stat info;
  ASSERT_EQ(stat(path.value().c_str(), &info), 0);
  EXPECT_EQ(info.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(info.st_atim.tv_nsec, 250000000);
  EXPECT_EQ(info.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123456000);
}

// Record locks belong to the process, so another process checks them.
TEST(FileTest, LockConflictsWithOtherProcesses) {
  TempDir dir;
  const FilePath path = dir.Child("lock");
  // Both kinds of access are asked for because a shared record lock needs a readable descriptor
  // and an exclusive one needs a writable descriptor.
  File file(path, File::kFileOpenAlways | File::kFileRead | File::kFileWrite);
  ASSERT_TRUE(file.IsValid());

  // The script tries each mode without waiting, so a conflict raises OSError instead of hanging
  // the test. It unlocks after every success, so that its own shared lock plays no part in the
  // exclusive attempt.
  const std::string probe =
      "import fcntl\n"
      "f = open('" +
      path.value() +
      "', 'r+')\n"
      "for name, mode in (('shared', fcntl.LOCK_SH), ('exclusive', fcntl.LOCK_EX)):\n"
      "    try:\n"
      "        fcntl.lockf(f, mode | fcntl.LOCK_NB)\n"
      "        fcntl.lockf(f, fcntl.LOCK_UN)\n"
      "        print(name, 'free')\n"
      "    except OSError:\n"
      "        print(name, 'held')\n";

  EXPECT_EQ(test_support::RunPython(probe), "shared free\nexclusive free\n");
  ASSERT_EQ(file.Lock(File::LockMode::kShared), File::FILE_OK);
  EXPECT_EQ(test_support::RunPython(probe), "shared free\nexclusive held\n");
  // Locking again converts the shared lock in place with no unlock in between, and the single
  // Unlock below then releases everything.
  ASSERT_EQ(file.Lock(File::LockMode::kExclusive), File::FILE_OK);
  EXPECT_EQ(test_support::RunPython(probe), "shared held\nexclusive held\n");
  ASSERT_EQ(file.Unlock(), File::FILE_OK);
  EXPECT_EQ(test_support::RunPython(probe), "shared free\nexclusive free\n");

  File invalid;
  EXPECT_EQ(invalid.Lock(File::LockMode::kExclusive), File::FILE_ERROR_FAILED);  // EBADF
}

TEST(FileTest, MoveAndTakeTransferOwnership) {
  TempDir dir;
  File source(dir.Child("a"), File::kFileCreate | File::kFileWrite | File::kFileAsync);
  ASSERT_TRUE(source.IsValid());
  const int fd = source.GetPlatformFile();

  // The source is looked at after the move on purpose: it must have given up the descriptor, or
  // two objects would close the same one. The created and async marks travel along.
  File moved(std::move(source));
  EXPECT_FALSE(source.IsValid());
  EXPECT_EQ(moved.GetPlatformFile(), fd);
  EXPECT_TRUE(moved.created());
  EXPECT_TRUE(moved.async());
  EXPECT_EQ(moved.error_details(), File::FILE_OK);

  // Assignment closes the target's own descriptor.
  File target(dir.Child("b"), File::kFileCreate | File::kFileWrite);
  // Remembered before the assignment, since afterwards the target reports the other number.
  // F_GETFD gives -1 for a descriptor that is not open.
  const int replaced_fd = target.GetPlatformFile();
  target = std::move(moved);
  EXPECT_EQ(target.GetPlatformFile(), fd);
  EXPECT_EQ(fcntl(replaced_fd, F_GETFD), -1);

  // Taking hands the open descriptor to the test, which is why the test closes it itself.
  const int taken = target.TakePlatformFile();
  EXPECT_EQ(taken, fd);
  EXPECT_FALSE(target.IsValid());
  EXPECT_NE(fcntl(taken, F_GETFD), -1);  // still open: the caller owns it now
  close(taken);
}

TEST(FileTest, ErrorNamesAndErrnoMapping) {
  struct NameCase {
    int error;
    const char* name;
  };
  // Plain integers are used so that values outside the range can be tried. Names exist from 0 down
  // to -16; one step beyond either end gives an empty string.
  const NameCase kNames[] = {
      {0, "FILE_OK"},
      {-1, "FILE_ERROR_FAILED"},
      {-4, "FILE_ERROR_NOT_FOUND"},
      {-10, "FILE_ERROR_INVALID_OPERATION"},
      {-16, "FILE_ERROR_IO"},
      {-17, ""},
      {1, ""},
  };
  for (const auto& c : kNames)
    EXPECT_EQ(File::ErrorToString(c.error), c.name) << c.error;

  struct ErrnoCase {
    int errno_value;
    File::Error error;
  };
  // Several errno values share one error, and those without a counterpart become
  // FILE_ERROR_FAILED. That includes 0, which is not turned into FILE_OK.
  const ErrnoCase kErrnos[] = {
      {EISDIR, File::FILE_ERROR_ACCESS_DENIED},
      {EROFS, File::FILE_ERROR_ACCESS_DENIED},
      {ETXTBSY, File::FILE_ERROR_IN_USE},
      {ENFILE, File::FILE_ERROR_TOO_MANY_OPENED},
      {ENOSPC, File::FILE_ERROR_NO_SPACE},
      {EAGAIN, File::FILE_ERROR_FAILED},
      {0, File::FILE_ERROR_FAILED},
  };
  for (const auto& c : kErrnos) {
    EXPECT_EQ(File::ErrorFromErrno(c.errno_value), c.error) << c.errno_value;
  }
}

}  // namespace
}  // namespace base
