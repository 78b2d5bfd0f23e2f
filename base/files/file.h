// File: an owned POSIX descriptor with the flags it was opened with and the
// error of that open.
#ifndef BASE_FILES_FILE_H_
#define BASE_FILES_FILE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "base/files/file_path.h"
#include "base/files/scoped_file.h"
#include "base/time/time.h"

namespace base {

// Owns one descriptor (closed on destruction or Close) and remembers the
// result of the open that produced it. Move-only. A File is used by one thread
// at a time; separate File objects may be used from separate threads.
//
// Errors: opening never throws; an open that fails leaves the File invalid
// with error_details() telling why (errno is also left as the system set it).
// The other operations report failure as -1 or false with errno set, or as a
// File::Error for Lock/Unlock.
class File {
 public:
  // The result of an open, also the mapping of errno values (ErrorFromErrno).
  enum Error {
    FILE_OK = 0,
    FILE_ERROR_FAILED = -1,
    FILE_ERROR_IN_USE = -2,
    FILE_ERROR_EXISTS = -3,
    FILE_ERROR_NOT_FOUND = -4,
    FILE_ERROR_ACCESS_DENIED = -5,
    FILE_ERROR_TOO_MANY_OPENED = -6,
    FILE_ERROR_NO_MEMORY = -7,
    FILE_ERROR_NO_SPACE = -8,
    FILE_ERROR_NOT_A_DIRECTORY = -9,
    FILE_ERROR_INVALID_OPERATION = -10,
    FILE_ERROR_SECURITY = -11,
    FILE_ERROR_ABORT = -12,
    FILE_ERROR_NOT_A_FILE = -13,
    FILE_ERROR_NOT_EMPTY = -14,
    FILE_ERROR_INVALID_URL = -15,
    FILE_ERROR_IO = -16,
  };

  // Open flags. Exactly one of the first five says how to open; the rest
  // combine.
  enum Flags : uint32_t {
    kFileOpen = 0x1,            // an existing file
    kFileCreate = 0x2,          // a new file; fails when it exists
    kFileOpenAlways = 0x4,      // open, or create when missing
    kFileCreateAlways = 0x8,    // create, or truncate an existing file
    kFileOpenTruncated = 0x10,  // truncate an existing file
    kFileRead = 0x20,
    kFileWrite = 0x40,
    kFileAppend = 0x80,
    kFileExclusiveRead = 0x100,   // with kFileOpenAlways: the create step is exclusive
    kFileExclusiveWrite = 0x200,  // as kFileExclusiveRead
    kFileAsync = 0x400,           // only recorded (async())
    kFileDeleteOnClose = 0x2000,  // the path is unlinked right after the open
    kFileTerminalDevice = 0x10000,
  };

  enum class Whence { kFromBegin = SEEK_SET, kFromCurrent = SEEK_CUR, kFromEnd = SEEK_END };

  enum class LockMode { kShared, kExclusive };

  // An invalid file with error FILE_ERROR_FAILED.
  File();
  // Opens |path| (see Initialize).
  File(const FilePath& path, uint32_t flags);
  // Takes ownership of an open descriptor (error FILE_OK when it is valid).
  explicit File(ScopedFile platform_file);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  virtual ~File();

  // Opens |path| with |flags|, closing what this File held before. A path
  // with a ".." component is refused (FILE_ERROR_ACCESS_DENIED, errno EACCES)
  // without touching the file system. New files get mode 0660 before the
  // process umask.
  void Initialize(const FilePath& path, uint32_t flags);

  bool IsValid() const { return file_.is_valid(); }
  int GetPlatformFile() const { return file_.get(); }
  // Gives up the descriptor without closing it; the File becomes invalid.
  int TakePlatformFile();
  void Close();

  Error error_details() const { return error_; }
  // The open created the file.
  bool created() const { return created_; }
  bool async() const { return async_; }

  // The new position, or -1.
  int64_t Seek(Whence whence, int64_t offset);

  // Reads until |size| bytes are in, end of file, or an error. Answers the
  // bytes read; -1 when the first read fails or |size| is negative; 0 at end
  // of file.
  int ReadAtCurrentPos(char* data, int size);
  // Writes until |size| bytes are out or an error. Answers the bytes written;
  // -1 when the first write fails or |size| is negative.
  int WriteAtCurrentPos(const char* data, int size);
  // True when all |size| bytes were written (|size| must be below 2^31).
  bool WriteAtCurrentPosChecked(const char* data, size_t size);

  // The size in bytes, or -1.
  int64_t GetLength();
  bool SetLength(int64_t length);
  // Pushes the data (not necessarily the metadata) to the device.
  bool Flush();
  bool SetTimes(Time last_access_time, Time last_modified_time);

  // Advisory record lock over the whole file; never waits. The lock belongs
  // to the process (fcntl semantics): a second File of the same process on
  // the same file does not conflict, and closing any descriptor of the file
  // releases it.
  Error Lock(LockMode mode);
  Error Unlock();

  // "FILE_OK" ... "FILE_ERROR_IO"; empty for values outside -16..0.
  static std::string ErrorToString(int error);
  static Error ErrorFromErrno(int saved_errno);

 private:
  void DoInitialize(const FilePath& path, uint32_t flags);

  ScopedFile file_;
  Error error_ = FILE_ERROR_FAILED;
  bool created_ = false;
  bool async_ = false;
};

}  // namespace base

#endif  // BASE_FILES_FILE_H_
