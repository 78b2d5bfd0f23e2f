#include "base/threading/per_thread_counter.h"

#include "base/threading/thread_local_slot.h"

namespace base {
namespace {

void DeleteCounter(void* counter) {
  delete static_cast<int32_t*>(counter);
}

ThreadLocalSlot g_counter_slot(&DeleteCounter);

}  // namespace

int32_t* GetPerThreadCounter() {
  auto* counter = static_cast<int32_t*>(g_counter_slot.Get());
  if (counter)
    return counter;
  counter = new int32_t(0);
  g_counter_slot.Set(counter);
  if (g_counter_slot.Get() != counter) {
    // The thread's storage is already destroyed: nothing would free it.
    delete counter;
    return nullptr;
  }
  return counter;
}

void IncrementSkippingZero(int32_t* counter) {
  // Unsigned arithmetic: the wrap from the maximum is defined.
  int32_t next = static_cast<int32_t>(static_cast<uint32_t>(*counter) + 1u);
  *counter = next == 0 ? 1 : next;
}

}  // namespace base
