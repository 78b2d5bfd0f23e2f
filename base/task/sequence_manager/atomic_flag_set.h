// A set of flags that any thread may raise and the owning thread collects,
// running one callback per raised flag.
#ifndef BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_
#define BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/callback.h"

namespace base {

// Flags live in groups of 64 that share one atomic word, so raising a flag is
// a single atomic OR and collecting a group is a single atomic exchange. The
// sequence manager keeps one set; each task queue holds one flag meaning "my
// incoming queue has tasks for an empty work queue".
//
// Threads: AddFlag, releasing a flag and RunActiveCallbacks run on the owning
// thread (the scheduler's, or its creator before it is bound); AtomicFlag::SetActive may run on any
// thread while the flag exists. Every flag must be released before the set is destroyed.
class AtomicFlagSet {
 private:
  struct Group;

 public:
  // A handle on one flag; releases it when destroyed. Move-only.
  class AtomicFlag {
   public:
    AtomicFlag() = default;
    AtomicFlag(AtomicFlag&& other) noexcept;
    AtomicFlag& operator=(AtomicFlag&& other) noexcept;
    AtomicFlag(const AtomicFlag&) = delete;
    AtomicFlag& operator=(const AtomicFlag&) = delete;
    ~AtomicFlag();

    // Raises or lowers the flag. Any thread.
    void SetActive(bool active);

    // Gives the flag back to its set (owning thread). The handle becomes empty.
    void ReleaseAtomicFlag();

   private:
    friend class AtomicFlagSet;
    AtomicFlag(AtomicFlagSet* set, Group* group, uint64_t bit)
        : set_(set), group_(group), bit_(bit) {}

    AtomicFlagSet* set_ = nullptr;
    Group* group_ = nullptr;
    uint64_t bit_ = 0;
  };

  AtomicFlagSet();
  AtomicFlagSet(const AtomicFlagSet&) = delete;
  AtomicFlagSet& operator=(const AtomicFlagSet&) = delete;
  ~AtomicFlagSet();

  // A new, lowered flag whose raising makes RunActiveCallbacks call |callback|.
  AtomicFlag AddFlag(RepeatableClosure callback);

  // Lowers every raised flag and runs its callback: groups newest first, and
  // within a group the lowest flag first. A flag raised while its callback
  // runs is collected by the next call.
  void RunActiveCallbacks() const;

 private:
  static constexpr int kFlagsPerGroup = 64;

  struct Group {
    Group();
    ~Group();
    bool IsFull() const { return allocated_flags == ~uint64_t{0}; }
    bool IsEmpty() const { return allocated_flags == 0; }
    int FindFirstUnallocatedFlag() const;

    std::atomic<uint64_t> flags{0};
    uint64_t allocated_flags = 0;
    RepeatableClosure flag_callbacks[kFlagsPerGroup];
    Group* prev = nullptr;
    Group* next = nullptr;
    Group* partially_free_prev = nullptr;
    Group* partially_free_next = nullptr;
  };

  void AddToAllocList(Group* group);
  void RemoveFromAllocList(Group* group);
  void AddToPartiallyFreeList(Group* group);
  void RemoveFromPartiallyFreeList(Group* group);
  bool IsInPartiallyFreeList(const Group* group) const;
  void ReleaseFlag(Group* group, uint64_t bit);

  // Every group, newest first; owned.
  Group* alloc_list_head_ = nullptr;
  // Groups with at least one unallocated flag.
  Group* partially_free_list_head_ = nullptr;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_
