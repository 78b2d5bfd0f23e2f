#include "base/posix/safe_strerror.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace base {

namespace {

void FormatStrErrorFailure(char* buffer, size_t size, int reason, int error) {
  snprintf(buffer, size, "Error %d while retrieving error %d", reason, error);
}

// strerror_r comes in two shapes: the POSIX one returns 0 or an error number
// and always writes into the buffer; the GNU one returns the text, which may
// live elsewhere. Overloading on the return type handles whichever the C
// library declares.
[[maybe_unused]] void HandleStrErrorResult(int result,
                                           int errno_before,
                                           char* buffer,
                                           size_t size,
                                           int error) {
  if (result == 0) {
    buffer[size - 1] = '\0';
    return;
  }
  // Older C libraries report the failure through errno and return -1.
  const int reason = errno != errno_before ? errno : result;
  FormatStrErrorFailure(buffer, size, reason, error);
}

[[maybe_unused]] void HandleStrErrorResult(const char* result,
                                           int /*errno_before*/,
                                           char* buffer,
                                           size_t size,
                                           int /*error*/) {
  if (result != buffer) {
    // The text is static; bring it into the caller's buffer, cut to fit.
    snprintf(buffer, size, "%s", result);
  }
  buffer[size - 1] = '\0';
}

}  // namespace

void SafeStrErrorToBuffer(int error, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return;
  const int saved_errno = errno;
  HandleStrErrorResult(strerror_r(error, buffer, size), saved_errno, buffer, size, error);
  errno = saved_errno;
}

std::string SafeStrError(int error) {
  char buffer[256];
  SafeStrErrorToBuffer(error, buffer, sizeof(buffer));
  return std::string(buffer);
}

}  // namespace base
