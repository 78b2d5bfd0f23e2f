#include "base/sys_info.h"

#include <unistd.h>

namespace base {

int GetProcessorCount() {
  static const int count = [] {
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    // sysconf answers -1 when it cannot tell; one processor is always there.
    return configured < 1 ? 1 : static_cast<int>(configured);
  }();
  return count;
}

}  // namespace base
