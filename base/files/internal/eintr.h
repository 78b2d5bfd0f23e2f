// Retrying system calls that a signal may interrupt.
#ifndef BASE_FILES_INTERNAL_EINTR_H_
#define BASE_FILES_INTERNAL_EINTR_H_

#include <errno.h>

namespace base {
namespace files_internal {

// Calls |call| until it does not fail with EINTR and answers its last result.
// Only for calls that report failure as -1 and may simply be repeated (not
// close(), whose descriptor is gone after an interrupted call on Linux).
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace files_internal
}  // namespace base

#endif  // BASE_FILES_INTERNAL_EINTR_H_
