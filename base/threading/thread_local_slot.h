// A handle to one thread-local slot: each thread sees its own value.
//
//   void DestroyCache(void* cache) { delete static_cast<Cache*>(cache); }
//   ThreadLocalSlot g_cache_slot(&DestroyCache);   // static storage
//   auto* cache = static_cast<Cache*>(g_cache_slot.Get());
//
// The handle is constant-initialised and has no destructor, so it can live in
// static storage without ordering problems; it takes a slot number on first
// use (Get, Set or Initialize). Get and Set may be called from any thread at
// the same time. Free must not race with other uses of the same handle: after
// it, every thread's value reads null, and values still stored are neither
// returned nor destroyed by this handle.
//
// Values are opaque pointers owned by the storing thread's slot when the
// handle has a destructor (it runs at that thread's exit, also for values
// stored by another destructor during exit). Set on a thread whose storage is
// already destroyed is ignored, so an owned value stored that late is not
// destroyed: check ThreadLocalStorage::HasBeenDestroyed first when it
// matters.
#ifndef BASE_THREADING_THREAD_LOCAL_SLOT_H_
#define BASE_THREADING_THREAD_LOCAL_SLOT_H_

#include <stdint.h>

#include <atomic>

#include "base/threading/thread_local_storage.h"

namespace base {

class ThreadLocalSlot {
 public:
  using Destructor = ThreadLocalStorage::SlotDestructor;

  constexpr ThreadLocalSlot() = default;
  constexpr explicit ThreadLocalSlot(Destructor destructor) : destructor_(destructor) {}

  ThreadLocalSlot(const ThreadLocalSlot&) = delete;
  ThreadLocalSlot& operator=(const ThreadLocalSlot&) = delete;

  // Takes a slot number with |destructor| (may be null) unless the handle
  // already has one.
  void Initialize(Destructor destructor);
  // Gives the slot number back; the handle may be used again afterwards and
  // then takes a new number.
  void Free();

  // The calling thread's value; null when it stored none under this slot.
  void* Get();
  void Set(void* value);

  bool initialized() const { return index_.load(std::memory_order_acquire) >= 0; }

 private:
  void EnsureInitialized();

  // -1 while no slot number is held. Published with release order after
  // |version_|, so a reader that sees the index also sees its version.
  std::atomic<int32_t> index_{-1};
  int32_t version_ = 0;
  Destructor destructor_ = nullptr;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_SLOT_H_
