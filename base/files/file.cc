/*
 * Opens files by translating the flag set into open() flags, then runs the other operations on the
 * descriptor held in file_. Initialize drops the old descriptor and resets the recorded state, and
 * DoInitialize stores a descriptor only after the open succeeded, with error_ telling the outcome.
 * Calls that a signal may interrupt go through RetryOnEintr. Failures that are reported as a
 * File::Error are translated by ErrorFromErrno.
 */
#include "base/files/file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <utility>

#include "base/files/internal/eintr.h"

namespace base {

using files_internal::RetryOnEintr;

namespace {

// Indexed by the negated error value, so the order must match File::Error: FILE_ERROR_NOT_FOUND is
// -4 and its name is at index 4. A new error needs its name at the same place here.
constexpr const char* kErrorNames[] = {
    "FILE_OK",
    "FILE_ERROR_FAILED",
    "FILE_ERROR_IN_USE",
    "FILE_ERROR_EXISTS",
    "FILE_ERROR_NOT_FOUND",
    "FILE_ERROR_ACCESS_DENIED",
    "FILE_ERROR_TOO_MANY_OPENED",
    "FILE_ERROR_NO_MEMORY",
    "FILE_ERROR_NO_SPACE",
    "FILE_ERROR_NOT_A_DIRECTORY",
    "FILE_ERROR_INVALID_OPERATION",
    "FILE_ERROR_SECURITY",
    "FILE_ERROR_ABORT",
    "FILE_ERROR_NOT_A_FILE",
    "FILE_ERROR_NOT_EMPTY",
    "FILE_ERROR_INVALID_URL",
    "FILE_ERROR_IO",
};

// Permission bits of files that an open creates: owner and group may read
// and write; the process umask may narrow them further.
constexpr mode_t kCreateMode = 0660;

}  // namespace

File::File() = default;

File::File(const FilePath& path, uint32_t flags) : error_(FILE_OK) {
  Initialize(path, flags);
}

File::File(ScopedFile platform_file)
    : file_(std::move(platform_file)), error_(file_.is_valid() ? FILE_OK : FILE_ERROR_FAILED) {}

// error_, created_ and async_ are copied, not reset, so a moved-from File can still report
// FILE_OK; its error does not tell whether it holds a descriptor.
File::File(File&& other) noexcept
    : file_(std::move(other.file_)),
      error_(other.error_),
      created_(other.created_),
      async_(other.async_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    file_ = std::move(other.file_);
    error_ = other.error_;
    created_ = other.created_;
    async_ = other.async_;
  }
  return *this;
}

File::~File() = default;

void File::Initialize(const FilePath& path, uint32_t flags) {
  // Closing comes first, so a refused path or a failed open also loses the file held before.
  Close();
  created_ = false;
  async_ = false;
  if (path.ReferencesParent()) {
    errno = EACCES;
    error_ = FILE_ERROR_ACCESS_DENIED;
    return;
  }
  DoInitialize(path, flags);
}

void File::DoInitialize(const FilePath& path, uint32_t flags) {
  int open_flags = 0;
  // These tests assign rather than combine, so the last matching mode sets the bits; the access
  // bits are added to them further down.
  if (flags & kFileCreate)
    open_flags = O_CREAT | O_EXCL;
  if (flags & kFileCreateAlways)
    open_flags = O_CREAT | O_TRUNC;
  if (flags & kFileOpenTruncated)
    open_flags = O_TRUNC;

  // kFileOpen and kFileOpenAlways add no bits at this point, so they are checked by name; only a
  // call with none of the five modes is refused.
  if (!open_flags && !(flags & kFileOpen) && !(flags & kFileOpenAlways)) {
    errno = EOPNOTSUPP;
    error_ = FILE_ERROR_FAILED;
    return;
  }

  // Read-only access needs no branch, since O_RDONLY is what remains when neither O_WRONLY nor
  // O_RDWR is set.
  if ((flags & kFileWrite) && (flags & kFileRead)) {
    open_flags |= O_RDWR;
  } else if (flags & kFileWrite) {
    open_flags |= O_WRONLY;
  }
  if (flags & kFileTerminalDevice)
    open_flags |= O_NOCTTY | O_NDELAY;
  // Append implies writing: kFileAppend alone opens with O_WRONLY, and with kFileRead it opens
  // with O_RDWR.
  if (flags & kFileAppend)
    open_flags |= O_APPEND | ((flags & kFileRead) ? O_RDWR : O_WRONLY);

  const char* name = path.value().c_str();
  int descriptor = RetryOnEintr([&] { return open(name, open_flags, kCreateMode); });

  // The first try had no O_CREAT, so its success means the file already existed and created_ stays
  // false. Any failure leads to the second try, whose errno is the one reported.
  if (descriptor < 0 && (flags & kFileOpenAlways)) {
    open_flags |= O_CREAT;
    // With O_EXCL, a file that appeared between the two tries makes the second one fail with
    // EEXIST instead of being opened.
    if (flags & (kFileExclusiveRead | kFileExclusiveWrite))
      open_flags |= O_EXCL;
    descriptor = RetryOnEintr([&] { return open(name, open_flags, kCreateMode); });
    if (descriptor >= 0)
      created_ = true;
  }

  if (descriptor < 0) {
    error_ = ErrorFromErrno(errno);
    return;
  }

  // kFileCreateAlways counts as created even when it truncated an existing file.
  if (flags & (kFileCreate | kFileCreateAlways))
    created_ = true;
  // The name goes away now, but the data stays usable through the descriptor until the last one is
  // closed.
  if (flags & kFileDeleteOnClose)
    unlink(name);
  async_ = (flags & kFileAsync) != 0;
  error_ = FILE_OK;
  file_.reset(descriptor);
}

int File::TakePlatformFile() {
  return file_.release();
}

void File::Close() {
  file_.reset();
}

int64_t File::Seek(Whence whence, int64_t offset) {
  return lseek(file_.get(), static_cast<off_t>(offset), static_cast<int>(whence));
}

int File::ReadAtCurrentPos(char* data, int size) {
  if (size < 0)
    return -1;
  int bytes_read = 0;
  ssize_t result;
  // One call may transfer less than asked, so the loop goes on from where it stopped: for size 10,
  // reads of 4 and 6 bytes answer 10, and a read of 4 followed by end of file answers 4. A size of
  // 0 still makes one call.
  do {
    result = RetryOnEintr([&] { return read(file_.get(), data + bytes_read, size - bytes_read); });
    if (result <= 0)
      break;
    bytes_read += static_cast<int>(result);
  } while (bytes_read < size);
  // An error after some bytes were read is not reported here; the caller sees only the short
  // count.
  return bytes_read ? bytes_read : static_cast<int>(result);
}

int File::WriteAtCurrentPos(const char* data, int size) {
  if (size < 0)
    return -1;
  int bytes_written = 0;
  ssize_t result;
  // As in reading, a failure after a partial write shows up only as a count below size.
  do {
    result = RetryOnEintr(
        [&] { return write(file_.get(), data + bytes_written, size - bytes_written); });
    if (result <= 0)
      break;
    bytes_written += static_cast<int>(result);
  } while (bytes_written < size);
  return bytes_written ? bytes_written : static_cast<int>(result);
}

bool File::WriteAtCurrentPosChecked(const char* data, size_t size) {
  // The length has to fit the int that WriteAtCurrentPos takes. On a false answer from the write
  // itself, part of the data may already be in the file.
  if (size > static_cast<size_t>(INT_MAX))
    return false;
  const int length = static_cast<int>(size);
  return WriteAtCurrentPos(data, length) == length;
}

int64_t File::GetLength() {
  struct stat file_stat;
  if (fstat(file_.get(), &file_stat) != 0)
    return -1;
  return file_stat.st_size;
}

bool File::SetLength(int64_t length) {
  return RetryOnEintr([&] { return ftruncate(file_.get(), static_cast<off_t>(length)); }) == 0;
}

bool File::Flush() {
  return RetryOnEintr([&] { return fdatasync(file_.get()); }) == 0;
}

bool File::SetTimes(Time last_access_time, Time last_modified_time) {
  // futimes expects the access time first and the modification time second.
  const struct timeval times[2] = {last_access_time.ToTimeval(), last_modified_time.ToTimeval()};
  return futimes(file_.get(), times) == 0;
}

File::Error File::Lock(LockMode mode) {
  struct flock lock = {};
  lock.l_type = mode == LockMode::kShared ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however the file grows
  // F_SETLK fails at once with EACCES or EAGAIN when another process holds a conflicting lock. The
  // caller then gets FILE_ERROR_ACCESS_DENIED or FILE_ERROR_FAILED, not FILE_ERROR_IN_USE.
  if (RetryOnEintr([&] { return fcntl(file_.get(), F_SETLK, &lock); }) == -1) {
    return ErrorFromErrno(errno);
  }
  return FILE_OK;
}

File::Error File::Unlock() {
  // Start and length stay zero, which covers the same whole-file range that Lock takes.
  struct flock lock = {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  if (RetryOnEintr([&] { return fcntl(file_.get(), F_SETLK, &lock); }) == -1) {
    return ErrorFromErrno(errno);
  }
  return FILE_OK;
}

// static
std::string File::ErrorToString(int error) {
  // Checking the range first keeps the negated index within 0 to 16.
  if (error > FILE_OK || error < FILE_ERROR_IO)
    return std::string();
  return kErrorNames[-error];
}

// static
File::Error File::ErrorFromErrno(int saved_errno) {
  // Several causes share one result, so the exact reason is only in errno; opening a directory for
  // writing (EISDIR), for example, reads as access denied.
  switch (saved_errno) {
    case EPERM:
    case EACCES:
    case EISDIR:
    case EROFS:
      return FILE_ERROR_ACCESS_DENIED;
    case ENOENT:
      return FILE_ERROR_NOT_FOUND;
    case EIO:
      return FILE_ERROR_IO;
    case ENOMEM:
      return FILE_ERROR_NO_MEMORY;
    case EBUSY:
    case ETXTBSY:
      return FILE_ERROR_IN_USE;
    case EEXIST:
      return FILE_ERROR_EXISTS;
    case ENOTDIR:
      return FILE_ERROR_NOT_A_DIRECTORY;
    case ENFILE:
    case EMFILE:
      return FILE_ERROR_TOO_MANY_OPENED;
    case ENOSPC:
      return FILE_ERROR_NO_SPACE;
    default:
      return FILE_ERROR_FAILED;
  }
}

}  // namespace base
