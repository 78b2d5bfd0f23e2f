/*
 * Keeps the priorities with pending work in a list ordered by sort key and, for each selection,
 * picks a work queue within the lowest-keyed one. The two work queue sets report when a priority
 * gains or loses pending work, which enters it into the list or takes it out. Each selection
 * re-keys the level it served, so a busy level drifts behind those waiting with older keys.
 */
#include "base/task/sequence_manager/task_queue_selector.h"

#include <limits>
#include <utility>

#include "base/logging.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base {

namespace {

// How many selections a priority may wait behind busier ones, by priority;
// control and best effort have fixed keys instead.
constexpr int64_t kStarvationTolerance[kQueuePriorityCount] = {0, 0, 3, 5, 10, 15, 0};

}  // namespace

TaskQueueSelector::TaskQueueSelector(scoped_refptr<AssociatedThreadId> associated_thread,
                                     bool anti_starvation_disabled)
    : associated_thread_(std::move(associated_thread)),
      anti_starvation_disabled_(anti_starvation_disabled),
      delayed_work_queue_sets_("delayed", this),
      immediate_work_queue_sets_("immediate", this) {}

TaskQueueSelector::~TaskQueueSelector() = default;

void TaskQueueSelector::AddQueue(TaskQueueImpl* queue, TaskQueuePriority priority) {
  DCHECK(priority < kQueuePriorityCount);
  delayed_work_queue_sets_.AddQueue(queue->delayed_work_queue(), priority);
  immediate_work_queue_sets_.AddQueue(queue->immediate_work_queue(), priority);
}

void TaskQueueSelector::RemoveQueue(TaskQueueImpl* queue) {
  if (queue->delayed_work_queue()->work_queue_sets())
    delayed_work_queue_sets_.RemoveQueue(queue->delayed_work_queue());
  if (queue->immediate_work_queue()->work_queue_sets())
    immediate_work_queue_sets_.RemoveQueue(queue->immediate_work_queue());
}

int64_t TaskQueueSelector::GetSortKeyForPriority(TaskQueuePriority priority) const {
  if (priority == kControlPriority)
    return std::numeric_limits<int64_t>::min();
  if (priority == kBestEffortPriority)
    return std::numeric_limits<int64_t>::max();
  if (anti_starvation_disabled_)
    return kStarvationTolerance[priority];
  // Stored keys stay put while the count grows. Normal work that became pending at count 10 keeps
  // key 20; a busy highest priority re-keyed at count 21 gets 21 and now sorts behind it.
  return kStarvationTolerance[priority] + selection_count_;
}

void TaskQueueSelector::WorkQueueSetBecameEmpty(size_t set_index) {
  DCHECK(non_empty_set_counts_[set_index] > 0);
  if (--non_empty_set_counts_[set_index] == 0)
    active_priorities_.Remove(static_cast<TaskQueuePriority>(set_index));
}

void TaskQueueSelector::WorkQueueSetBecameNonEmpty(size_t set_index) {
  DCHECK(non_empty_set_counts_[set_index] < 2);
  // Only the first of the two sets to fill inserts the priority. When the other follows, the count
  // goes from 1 to 2 and the key already held stands.
  if (non_empty_set_counts_[set_index]++ == 0) {
    const auto priority = static_cast<TaskQueuePriority>(set_index);
    active_priorities_.Insert(GetSortKeyForPriority(priority), priority);
  }
}

WorkQueue* TaskQueueSelector::ChooseWithPriority(TaskQueuePriority priority,
                                                 bool* chose_delayed_over_immediate) {
  // With an immediate front of order 20 and delayed fronts 5, 6, 7 and 8, three selections serve
  // 5, 6 and 7; the fourth serves 20 ahead of 8. Delayed work remains the fallback when this
  // priority has no immediate task.
  if (immediate_starvation_count_ >= kMaxDelayedStarvationTasks) {
    WorkQueue* queue = immediate_work_queue_sets_.GetOldestQueueInSet(priority);
    return queue ? queue : delayed_work_queue_sets_.GetOldestQueueInSet(priority);
  }

  EnqueueOrder immediate_order;
  WorkQueue* immediate_queue =
      immediate_work_queue_sets_.GetOldestQueueAndEnqueueOrderInSet(priority, &immediate_order);
  if (!immediate_queue)
    return delayed_work_queue_sets_.GetOldestQueueInSet(priority);

  EnqueueOrder delayed_order;
  WorkQueue* delayed_queue =
      delayed_work_queue_sets_.GetOldestQueueAndEnqueueOrderInSet(priority, &delayed_order);
  if (!delayed_queue || immediate_order < delayed_order)
    return immediate_queue;

  *chose_delayed_over_immediate = true;
  return delayed_queue;
}

WorkQueue* TaskQueueSelector::SelectWorkQueueToService() {
  DCHECK(associated_thread_->IsBoundToCurrentThread());
  if (active_priorities_.empty())
    return nullptr;

  const TaskQueuePriority priority = active_priorities_.highest_active_priority();
  if (priority != kControlPriority)
    ++selection_count_;

  bool chose_delayed_over_immediate = false;
  WorkQueue* queue = ChooseWithPriority(priority, &chose_delayed_over_immediate);

  // The count was raised first, so the new key includes this selection. ChangeFirstKey relies on
  // the chosen priority still being the first entry.
  if (active_priorities_.IsActive(priority))
    active_priorities_.ChangeFirstKey(GetSortKeyForPriority(priority));

  // A selection that did not prefer delayed work over a waiting immediate task restarts the run at
  // zero.
  immediate_starvation_count_ = chose_delayed_over_immediate ? immediate_starvation_count_ + 1 : 0;
  return queue;
}

std::optional<TaskQueuePriority> TaskQueueSelector::GetHighestPendingPriority() const {
  if (active_priorities_.empty())
    return std::nullopt;
  return active_priorities_.highest_active_priority();
}

}  // namespace base
