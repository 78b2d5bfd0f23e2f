#include "base/memory/weak_ptr.h"

#include "base/logging.h"

namespace base {
namespace weak_ptr_internal {

void DieOnInvalidDereference() {
  LOG(FATAL) << "dereferencing an invalid WeakPtr";
  __builtin_trap();  // Not reached: a fatal line stops the process.
}

}  // namespace weak_ptr_internal
}  // namespace base
