#include "base/threading/thread_mark.h"

#include <stdint.h>

#include "base/threading/thread_local_slot.h"

namespace base {
namespace {

// The value is the tagged mark itself, stored as an integer: no destructor.
ThreadLocalSlot g_thread_mark_slot;

uint32_t LoadTaggedMark() {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_thread_mark_slot.Get()));
}

}  // namespace

void SetCurrentThreadMark(uint16_t mark) {
  const uint32_t tagged = mark | (kThreadMarkTag << 16);
  g_thread_mark_slot.Set(reinterpret_cast<void*>(static_cast<uintptr_t>(tagged)));
}

bool IsCurrentThreadMarked() {
  return (LoadTaggedMark() >> 16) == kThreadMarkTag;
}

int32_t GetCurrentThreadMark() {
  uint32_t tagged = LoadTaggedMark();
  if ((tagged >> 16) != kThreadMarkTag)
    return -1;
  return static_cast<int32_t>(tagged & 0xffffu);
}

}  // namespace base
