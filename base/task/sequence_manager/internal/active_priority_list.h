// The priorities that have pending work, ordered by their sort keys.
#ifndef BASE_TASK_SEQUENCE_MANAGER_INTERNAL_ACTIVE_PRIORITY_LIST_H_
#define BASE_TASK_SEQUENCE_MANAGER_INTERNAL_ACTIVE_PRIORITY_LIST_H_

#include <stddef.h>
#include <stdint.h>

#include "base/task/sequence_manager/task_queue_priority.h"

namespace base {
namespace sequence_manager_internal {

// At most one entry per priority, kept in ascending key order in fixed
// arrays; position 0 is served next. Equal keys keep their insertion order.
// Main thread of the sequence manager only.
class ActivePriorityList {
 public:
  ActivePriorityList();

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  bool IsActive(TaskQueuePriority priority) const { return positions_[priority] != kNotActive; }

  // The priority at position 0; the list must not be empty.
  TaskQueuePriority highest_active_priority() const;

  void Insert(int64_t key, TaskQueuePriority priority);
  void Remove(TaskQueuePriority priority);

  // Gives the entry at position 0 |new_key| and moves it right past every
  // entry whose key is strictly smaller.
  void ChangeFirstKey(int64_t new_key);

 private:
  static constexpr uint8_t kNotActive = 255;

  void Place(size_t position, int64_t key, TaskQueuePriority priority);

  size_t count_ = 0;
  int64_t keys_[kQueuePriorityCount] = {};
  uint8_t positions_[kQueuePriorityCount];
  TaskQueuePriority priorities_[kQueuePriorityCount] = {};
};

}  // namespace sequence_manager_internal
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_INTERNAL_ACTIVE_PRIORITY_LIST_H_
