#include "base/threading/thread_local_storage.h"

#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include "base/logging.h"
#include "base/synchronization/lock.h"

namespace base {
namespace {

// The value of the key while it is not created. pthread keys are small
// numbers, so a real key with this value only happens in theory; it is
// handled anyway because the published key must never look unset.
constexpr int32_t kKeyNotCreated = 0x7FFFFFFF;

// The key's per-thread value is a pointer to the thread's array with a state
// in its two low bits (the array is at least 8-byte aligned).
enum ThreadState : uintptr_t {
  kNoArray = 0,
  kExiting = 1,    // points at a copy of the array on the exiting stack
  kDestroyed = 2,  // the value is exactly 2
  kLive = 3,       // points at the thread's heap array
};
constexpr uintptr_t kStateMask = 3;

// Destructors may store new values while the thread exits; each pass destroys
// what the previous one left, up to one pass per slot.
constexpr int kMaxDestructorPasses = ThreadLocalStorage::kSlotCount;

struct SlotInfo {
  bool in_use = false;
  ThreadLocalStorage::SlotDestructor destructor = nullptr;
  int32_t version = 0;
};

struct ThreadEntry {
  void* value;
  int32_t version;
};

struct ThreadArray {
  ThreadEntry entries[ThreadLocalStorage::kSlotCount];
};
static_assert(alignof(ThreadArray) >= 4, "the low two bits of the pointer carry the state");

std::atomic<int32_t> g_key{kKeyNotCreated};

// Guarded by SlotTableLock().
SlotInfo g_slot_table[ThreadLocalStorage::kSlotCount];
uint8_t g_last_allocated = ThreadLocalStorage::kSlotCount - 1;

Lock& SlotTableLock() {
  // Never destroyed: threads may exit (and copy the table) during process
  // shutdown.
  static Lock* const lock = new Lock();
  return *lock;
}

void OnThreadExit(void* key_value);

pthread_key_t CreateOsKey() {
  pthread_key_t key;
  CHECK(pthread_key_create(&key, &OnThreadExit) == 0) << "no thread-local key left";
  if (static_cast<int32_t>(key) == kKeyNotCreated) {
    pthread_key_t other;
    CHECK(pthread_key_create(&other, &OnThreadExit) == 0) << "no thread-local key left";
    CHECK(static_cast<int32_t>(other) != kKeyNotCreated);
    pthread_key_delete(key);
    key = other;
  }
  return key;
}

pthread_key_t GetOrCreateKey() {
  int32_t key = g_key.load(std::memory_order_acquire);
  if (key != kKeyNotCreated)
    return static_cast<pthread_key_t>(key);
  pthread_key_t created = CreateOsKey();
  int32_t expected = kKeyNotCreated;
  if (g_key.compare_exchange_strong(expected, static_cast<int32_t>(created),
                                    std::memory_order_acq_rel)) {
    return created;
  }
  // Another thread published its key first.
  pthread_key_delete(created);
  return static_cast<pthread_key_t>(expected);
}

uintptr_t LoadKeyValue(pthread_key_t key) {
  return reinterpret_cast<uintptr_t>(pthread_getspecific(key));
}

void StoreKeyValue(pthread_key_t key, uintptr_t value) {
  pthread_setspecific(key, reinterpret_cast<void*>(value));
}

ThreadArray* ArrayOf(uintptr_t key_value) {
  return reinterpret_cast<ThreadArray*>(key_value & ~kStateMask);
}

uintptr_t Tagged(ThreadArray* array, ThreadState state) {
  return reinterpret_cast<uintptr_t>(array) | state;
}

// The calling thread's array (live or exiting), or null.
ThreadArray* CurrentArray() {
  int32_t key = g_key.load(std::memory_order_acquire);
  if (key == kKeyNotCreated)
    return nullptr;
  uintptr_t value = LoadKeyValue(static_cast<pthread_key_t>(key));
  uintptr_t state = value & kStateMask;
  if (state == kLive || state == kExiting)
    return ArrayOf(value);
  return nullptr;
}

ThreadArray* CreateArrayForCurrentThread(pthread_key_t key) {
  CHECK((LoadKeyValue(key) & kStateMask) == kNoArray)
      << "thread-local array created twice or after the thread's storage was destroyed";
  // The heap allocation below may itself use slots (an allocator with
  // per-thread caches): serve it from a zeroed array on the stack meanwhile.
  ThreadArray stack_array;
  memset(&stack_array, 0, sizeof(stack_array));
  StoreKeyValue(key, Tagged(&stack_array, kLive));
  ThreadArray* heap_array = new ThreadArray;
  memcpy(heap_array, &stack_array, sizeof(stack_array));
  StoreKeyValue(key, Tagged(heap_array, kLive));
  return heap_array;
}

void OnThreadExit(void* key_value_pointer) {
  pthread_key_t key = static_cast<pthread_key_t>(g_key.load(std::memory_order_acquire));
  uintptr_t key_value = reinterpret_cast<uintptr_t>(key_value_pointer);
  if (key_value == kDestroyed) {
    // The OS calls again while the value is not null; this ends it.
    StoreKeyValue(key, 0);
    return;
  }

  // Destructors below may read and write slots: they see the stack copy.
  ThreadArray* heap_array = ArrayOf(key_value);
  ThreadArray stack_array;
  memcpy(&stack_array, heap_array, sizeof(stack_array));
  StoreKeyValue(key, Tagged(&stack_array, kExiting));
  delete heap_array;

  SlotInfo table[ThreadLocalStorage::kSlotCount];
  for (int pass = 0; pass < kMaxDestructorPasses; ++pass) {
    // Copied per pass so that slots a destructor allocated are covered too;
    // destructors run without the lock.
    {
      AutoLock lock(SlotTableLock());
      memcpy(static_cast<void*>(table), g_slot_table, sizeof(table));
    }
    bool ran_destructor = false;
    for (int i = 0; i < ThreadLocalStorage::kSlotCount; ++i) {
      ThreadEntry& entry = stack_array.entries[i];
      void* value = entry.value;
      if (!value || !table[i].in_use || table[i].version != entry.version || !table[i].destructor) {
        continue;
      }
      entry.value = nullptr;
      table[i].destructor(value);
      ran_destructor = true;
    }
    if (!ran_destructor)
      break;
  }

  // Later Set calls on this thread are ignored.
  StoreKeyValue(key, kDestroyed);
}

}  // namespace

bool ThreadLocalStorage::HasBeenDestroyed() {
  int32_t key = g_key.load(std::memory_order_acquire);
  if (key == kKeyNotCreated)
    return false;
  uintptr_t value = LoadKeyValue(static_cast<pthread_key_t>(key));
  return value == kDestroyed || (value & kStateMask) == kExiting;
}

void ThreadLocalStorage::AllocateSlot(SlotDestructor destructor,
                                      std::atomic<int32_t>* index,
                                      int32_t* version) {
  // The caller's thread gets its array first, so that the key exists before
  // any value can be stored.
  pthread_key_t key = GetOrCreateKey();
  if (LoadKeyValue(key) == kNoArray)
    CreateArrayForCurrentThread(key);

  AutoLock lock(SlotTableLock());
  if (index->load(std::memory_order_relaxed) >= 0)
    return;  // Another thread initialised the handle first.
  int slot = -1;
  for (int step = 1; step <= kSlotCount; ++step) {
    int candidate = (g_last_allocated + step) % kSlotCount;
    if (!g_slot_table[candidate].in_use) {
      slot = candidate;
      break;
    }
  }
  CHECK(slot >= 0) << "all " << kSlotCount << " thread-local slots are in use";
  g_slot_table[slot].in_use = true;
  g_slot_table[slot].destructor = destructor;
  g_last_allocated = static_cast<uint8_t>(slot);
  *version = g_slot_table[slot].version;
  index->store(slot, std::memory_order_release);
}

void ThreadLocalStorage::FreeSlot(std::atomic<int32_t>* index) {
  AutoLock lock(SlotTableLock());
  int32_t slot = index->load(std::memory_order_relaxed);
  if (slot < 0)
    return;
  g_slot_table[slot].in_use = false;
  g_slot_table[slot].destructor = nullptr;
  ++g_slot_table[slot].version;
  index->store(-1, std::memory_order_release);
}

void* ThreadLocalStorage::GetValue(int32_t index, int32_t version) {
  ThreadArray* array = CurrentArray();
  if (!array || index < 0)
    return nullptr;
  const ThreadEntry& entry = array->entries[index];
  return entry.version == version ? entry.value : nullptr;
}

void ThreadLocalStorage::SetValue(int32_t index, int32_t version, void* value) {
  if (index < 0)
    return;
  pthread_key_t key = GetOrCreateKey();
  uintptr_t key_value = LoadKeyValue(key);
  if (key_value == kDestroyed)
    return;
  ThreadArray* array;
  if ((key_value & kStateMask) == kNoArray) {
    if (!value)
      return;
    array = CreateArrayForCurrentThread(key);
  } else {
    array = ArrayOf(key_value);
  }
  array->entries[index].value = value;
  array->entries[index].version = version;
}

}  // namespace base
