/*
 * Keeps keys and priorities in parallel sorted arrays, with positions_ as the reverse index from
 * priority to slot. Place writes all three together, so they stay in step while entries shift.
 */
#include "base/task/sequence_manager/internal/active_priority_list.h"

#include "base/logging.h"

namespace base {
namespace sequence_manager_internal {

ActivePriorityList::ActivePriorityList() {
  for (uint8_t& position : positions_)
    position = kNotActive;
}

TaskQueuePriority ActivePriorityList::highest_active_priority() const {
  DCHECK(count_ > 0);
  return priorities_[0];
}

void ActivePriorityList::Place(size_t position, int64_t key, TaskQueuePriority priority) {
  keys_[position] = key;
  priorities_[position] = priority;
  positions_[priority] = static_cast<uint8_t>(position);
}

void ActivePriorityList::Insert(int64_t key, TaskQueuePriority priority) {
  DCHECK(priority < kQueuePriorityCount);
  DCHECK(!IsActive(priority));
  size_t position = count_;
  // Only greater keys shift: a new 20 added to 10, 20, 30 lands at position 2, behind its equal.
  while (position > 0 && keys_[position - 1] > key) {
    Place(position, keys_[position - 1], priorities_[position - 1]);
    --position;
  }
  Place(position, key, priority);
  ++count_;
}

void ActivePriorityList::Remove(TaskQueuePriority priority) {
  DCHECK(IsActive(priority));
  // Lowered first so that position + 1 below stays within the old entries.
  --count_;
  for (size_t position = positions_[priority]; position < count_; ++position)
    Place(position, keys_[position + 1], priorities_[position + 1]);
  positions_[priority] = kNotActive;
}

void ActivePriorityList::ChangeFirstKey(int64_t new_key) {
  DCHECK(count_ > 0);
  const TaskQueuePriority priority = priorities_[0];
  size_t position = 0;
  // Stops at an equal key: changing 5 to 20 in 5, 10, 20 puts the entry at position 1, ahead of
  // the other 20.
  while (position + 1 < count_ && keys_[position + 1] < new_key) {
    Place(position, keys_[position + 1], priorities_[position + 1]);
    ++position;
  }
  Place(position, new_key, priority);
}

}  // namespace sequence_manager_internal
}  // namespace base
