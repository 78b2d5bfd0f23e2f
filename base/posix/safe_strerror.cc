#include "base/posix/safe_strerror.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace base {

namespace {

void FormatStrErrorFailure(char* buffer, size_t size, int reason, int error) {
  snprintf(buffer, size, "Error %d while retrieving error %d", reason, error);
}

// The POSIX form of strerror_r: 0 with the text in the buffer, or an error
// number. glibc declares its own form under _GNU_SOURCE (which C++ builds
// define) and keeps the POSIX one under this name.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
extern "C" int __xpg_strerror_r(int error, char* buffer, size_t size);
int PosixStrError(int error, char* buffer, size_t size) {
  return __xpg_strerror_r(error, buffer, size);
}
#else
int PosixStrError(int error, char* buffer, size_t size) {
  return strerror_r(error, buffer, size);
}
#endif

}  // namespace

void SafeStrErrorToBuffer(int error, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return;
  const int saved_errno = errno;
  const int result = PosixStrError(error, buffer, size);
  if (result == 0) {
    buffer[size - 1] = '\0';
  } else {
    // Older C libraries report the failure through errno and return -1.
    const int reason = errno != saved_errno ? errno : result;
    FormatStrErrorFailure(buffer, size, reason, error);
  }
  errno = saved_errno;
}

std::string SafeStrError(int error) {
  char buffer[256];
  SafeStrErrorToBuffer(error, buffer, sizeof(buffer));
  return std::string(buffer);
}

}  // namespace base
