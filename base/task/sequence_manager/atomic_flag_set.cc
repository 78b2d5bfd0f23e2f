/*
 * Hands out flags as single bits of 64-bit group words and runs the callbacks of the raised ones.
 * AddFlag takes a slot from the first group with room, allocating a group when there is none.
 * SetActive then touches only that group's atomic word, which RunActiveCallbacks swaps for zero
 * before calling back. Releasing a handle frees its slot and deletes a group left with none in
 * use. Every group is on the owning list, and on a second list while it has a free slot.
 */
#include "base/task/sequence_manager/atomic_flag_set.h"

#include <utility>

#include "base/logging.h"

namespace base {

AtomicFlagSet::AtomicFlag::AtomicFlag(AtomicFlag&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)),
      group_(std::exchange(other.group_, nullptr)),
      bit_(std::exchange(other.bit_, 0)) {}

AtomicFlagSet::AtomicFlag& AtomicFlagSet::AtomicFlag::operator=(AtomicFlag&& other) noexcept {
  // The flag held so far is released first, since overwriting the fields would leave its slot
  // allocated. A self-move must not release anything.
  if (this != &other) {
    ReleaseAtomicFlag();
    set_ = std::exchange(other.set_, nullptr);
    group_ = std::exchange(other.group_, nullptr);
    bit_ = std::exchange(other.bit_, 0);
  }
  return *this;
}

AtomicFlagSet::AtomicFlag::~AtomicFlag() {
  ReleaseAtomicFlag();
}

// Release order pairs with the acquire exchange in RunActiveCallbacks: what a thread wrote before
// raising the flag is visible to the callback.
void AtomicFlagSet::AtomicFlag::SetActive(bool active) {
  DCHECK(group_);
  if (active)
    group_->flags.fetch_or(bit_, std::memory_order_release);
  else
    group_->flags.fetch_and(~bit_, std::memory_order_release);
}

void AtomicFlagSet::AtomicFlag::ReleaseAtomicFlag() {
  if (!group_)
    return;
  set_->ReleaseFlag(group_, bit_);
  set_ = nullptr;
  group_ = nullptr;
  bit_ = 0;
}

AtomicFlagSet::Group::Group() = default;

AtomicFlagSet::Group::~Group() {
  DCHECK(IsEmpty());
}

int AtomicFlagSet::Group::FindFirstUnallocatedFlag() const {
  // Finds the lowest zero bit: allocated_flags 0b1011 gives index 2. The group must not be full,
  // because __builtin_ctzll(0) is undefined.
  return __builtin_ctzll(~allocated_flags);
}

AtomicFlagSet::AtomicFlagSet() = default;

AtomicFlagSet::~AtomicFlagSet() {
  // A group outliving the set would leave a flag handle pointing at freed
  // memory.
  CHECK(!alloc_list_head_) << "AtomicFlagSet destroyed with flags still allocated";
  DCHECK(!partially_free_list_head_);
}

AtomicFlagSet::AtomicFlag AtomicFlagSet::AddFlag(RepeatableClosure callback) {
  if (!partially_free_list_head_) {
    Group* group = new Group();
    AddToAllocList(group);
    AddToPartiallyFreeList(group);
  }
  Group* group = partially_free_list_head_;
  const int index = group->FindFirstUnallocatedFlag();
  const uint64_t bit = uint64_t{1} << index;
  group->flag_callbacks[index] = std::move(callback);
  group->allocated_flags |= bit;
  if (group->IsFull())
    RemoveFromPartiallyFreeList(group);
  return AtomicFlag(this, group, bit);
}

void AtomicFlagSet::ReleaseFlag(Group* group, uint64_t bit) {
  // Lowers a flag that is still raised, so the next one given this slot starts lowered.
  group->flags.fetch_and(~bit, std::memory_order_acquire);
  // Tested before the allocated bit is cleared: a full group is off the partially free list and
  // regains a slot now.
  if (group->IsFull())
    AddToPartiallyFreeList(group);
  const int index = __builtin_ctzll(bit);
  group->flag_callbacks[index] = RepeatableClosure();
  group->allocated_flags &= ~bit;
  if (group->IsEmpty()) {
    RemoveFromPartiallyFreeList(group);
    RemoveFromAllocList(group);
    delete group;
  }
}

void AtomicFlagSet::RunActiveCallbacks() const {
  for (Group* group = alloc_list_head_; group; group = group->next) {
    uint64_t active = group->flags.exchange(0, std::memory_order_acquire);
    while (active) {
      const int index = __builtin_ctzll(active);
      // Drops the lowest set bit: 0b1100 & 0b1011 = 0b1000, so bit 2 runs, then bit 3.
      active &= active - 1;
      // A callback may not release its own group's flags, so |group| stays.
      group->flag_callbacks[index].Run();
    }
  }
}

void AtomicFlagSet::AddToAllocList(Group* group) {
  group->next = alloc_list_head_;
  if (alloc_list_head_)
    alloc_list_head_->prev = group;
  alloc_list_head_ = group;
}

void AtomicFlagSet::RemoveFromAllocList(Group* group) {
  if (group->prev)
    group->prev->next = group->next;
  else
    alloc_list_head_ = group->next;
  if (group->next)
    group->next->prev = group->prev;
  group->prev = group->next = nullptr;
}

// The head has no predecessor, so a null partially_free_prev alone does not mean the group is off
// the list.
bool AtomicFlagSet::IsInPartiallyFreeList(const Group* group) const {
  return group->partially_free_prev || partially_free_list_head_ == group;
}

void AtomicFlagSet::AddToPartiallyFreeList(Group* group) {
  DCHECK(!IsInPartiallyFreeList(group));
  group->partially_free_next = partially_free_list_head_;
  if (partially_free_list_head_)
    partially_free_list_head_->partially_free_prev = group;
  partially_free_list_head_ = group;
}

void AtomicFlagSet::RemoveFromPartiallyFreeList(Group* group) {
  if (!IsInPartiallyFreeList(group))
    return;
  if (group->partially_free_prev)
    group->partially_free_prev->partially_free_next = group->partially_free_next;
  else
    partially_free_list_head_ = group->partially_free_next;
  if (group->partially_free_next)
    group->partially_free_next->partially_free_prev = group->partially_free_prev;
  group->partially_free_prev = group->partially_free_next = nullptr;
}

}  // namespace base
