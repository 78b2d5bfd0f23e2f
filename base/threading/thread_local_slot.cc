/*
 * Forwards handle operations to ThreadLocalStorage; Get and Set first take a slot number if none
 * is held.
 */
#include "base/threading/thread_local_slot.h"

namespace base {

void ThreadLocalSlot::Initialize(Destructor destructor) {
  ThreadLocalStorage::AllocateSlot(destructor, &index_, &version_);
}

void ThreadLocalSlot::Free() {
  ThreadLocalStorage::FreeSlot(&index_);
}

void ThreadLocalSlot::EnsureInitialized() {
  if (index_.load(std::memory_order_acquire) < 0)
    Initialize(destructor_);
}

void* ThreadLocalSlot::Get() {
  EnsureInitialized();
  // Relaxed is enough here: EnsureInitialized has already synchronised with the store that
  // published index_ after version_.
  return ThreadLocalStorage::GetValue(index_.load(std::memory_order_relaxed), version_);
}

void ThreadLocalSlot::Set(void* value) {
  EnsureInitialized();
  ThreadLocalStorage::SetValue(index_.load(std::memory_order_relaxed), version_, value);
}

}  // namespace base
