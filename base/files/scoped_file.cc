#include "base/files/scoped_file.h"

#include <errno.h>
#include <unistd.h>

#include "base/logging.h"

namespace base {

ScopedFile& ScopedFile::operator=(ScopedFile&& other) noexcept {
  if (this != &other)
    reset(other.release());
  return *this;
}

void ScopedFile::reset(int fd) {
  CHECK(fd == -1 || fd != fd_) << "descriptor " << fd << " is already owned";
  const int old_fd = fd_;
  fd_ = fd;
  if (old_fd != -1)
    Free(old_fd);
}

int ScopedFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// static
void ScopedFile::Free(int fd) {
  // Not retried on EINTR: the descriptor is released even then, and retrying
  // could close a number that another thread has just been given.
  if (close(fd) == 0 || errno != EBADF)
    return;
  // Crash reports are grouped by this location; it stays the same however the
  // source moves.
  ErrnoLogMessage("../../base/files/scoped_file", 43, "Free", LOGGING_FATAL, errno).message()
      << "Check failed: close(" << fd << ") did not find an open descriptor. ";
}

}  // namespace base
