// Per-thread values in numbered slots over one operating-system key.
//
// The process has 256 slot numbers. Each thread that stores anything gets an
// array of 256 (value, version) entries, reached through the one OS key. A
// slot number that is freed and allocated again gets a new version, so values
// stored under the old version read as null on every thread. Values stored in
// a slot that has a destructor are destroyed when their thread exits.
//
// Users hold a ThreadLocalSlot (thread_local_slot.h); this class is the
// engine behind it and answers the one question other code asks directly.
//
// Departures from the documented behaviour:
// - Table copied every pass. Described: thread exit copies the slot table once,
//   under its lock, before the destructor passes. Here every pass copies it
//   again. Why: a slot that a destructor allocates during exit (a handle's
//   first use there) was missing from the single copy: its value was never
//   destroyed.
// - Handles with their destructor. Described: a handle is a slot index and
//   version, initialised once on first use. Here the handle also keeps its
//   destructor, and a second initialisation (a lost first-use race) keeps the
//   first one silently. Why: first use is lazy and may race; both racers must
//   end with the same slot.
#ifndef BASE_THREADING_THREAD_LOCAL_STORAGE_H_
#define BASE_THREADING_THREAD_LOCAL_STORAGE_H_

#include <stdint.h>

#include <atomic>

namespace base {

class ThreadLocalSlot;

class ThreadLocalStorage {
 public:
  // Called with the value when its thread exits (never with null).
  using SlotDestructor = void (*)(void* value);

  static constexpr int kSlotCount = 256;

  ThreadLocalStorage() = delete;

  // True on the calling thread once its exit handling has begun: slot
  // destructors are running or have finished. Any thread may ask.
  static bool HasBeenDestroyed();

 private:
  friend class ThreadLocalSlot;

  // Unless |*index| already holds a slot number, takes a free one and stores
  // its version in |*version|, then its number in |*index| (release order).
  // All 256 in use is a programming error that stops the process.
  static void AllocateSlot(SlotDestructor destructor,
                           std::atomic<int32_t>* index,
                           int32_t* version);
  // Gives |*index| back and stores -1 in it.
  static void FreeSlot(std::atomic<int32_t>* index);
  static void* GetValue(int32_t index, int32_t version);
  static void SetValue(int32_t index, int32_t version, void* value);
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_STORAGE_H_
