// Chooses which work queue supplies the next task of a sequence manager.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "base/memory/scoped_refptr.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/internal/active_priority_list.h"
#include "base/task/sequence_manager/task_queue_priority.h"
#include "base/task/sequence_manager/work_queue_sets.h"

namespace base {

class TaskQueueImpl;
class WorkQueue;

// Between priorities it serves the one with the lowest sort key: control
// first, best effort last, and the levels in between by a tolerance plus the
// number of selections so far, so that a busy high priority cannot starve a
// lower one forever. Within a priority it serves the oldest front task
// (lowest enqueue order) of any work queue, immediate or delayed, except that
// after three delayed tasks in a row were preferred over a waiting immediate
// task, the oldest immediate task goes next.
//
// Threads: the sequence manager's thread only. Does not own the queues.
class TaskQueueSelector : public WorkQueueSets::Observer {
 public:
  // Told when a disabled queue is enabled again (queues here never are
  // disabled; the hook is kept for the scheduler's sake).
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnTaskQueueEnabled(TaskQueueImpl* queue) = 0;
  };

  // Selections in a row that may favour delayed over immediate work.
  static constexpr int64_t kMaxDelayedStarvationTasks = 3;

  TaskQueueSelector(scoped_refptr<AssociatedThreadId> associated_thread,
                    bool anti_starvation_disabled);
  TaskQueueSelector(const TaskQueueSelector&) = delete;
  TaskQueueSelector& operator=(const TaskQueueSelector&) = delete;
  ~TaskQueueSelector() override;

  // Adds both work queues of |queue| at |priority| (the scheduler uses the
  // normal priority for every queue).
  void AddQueue(TaskQueueImpl* queue, TaskQueuePriority priority = kNormalPriority);
  // Removes both work queues of |queue|.
  void RemoveQueue(TaskQueueImpl* queue);

  // The work queue to take the next task from, or null when nothing is
  // pending. Counts as one selection.
  WorkQueue* SelectWorkQueueToService();

  // The priority that would be served next, if any.
  std::optional<TaskQueuePriority> GetHighestPendingPriority() const;

  // |observer| (or null) must outlive its registration.
  void SetTaskQueueSelectorObserver(Observer* observer) {
    task_queue_selector_observer_ = observer;
  }

  // WorkQueueSets::Observer:
  void WorkQueueSetBecameEmpty(size_t set_index) override;
  void WorkQueueSetBecameNonEmpty(size_t set_index) override;

  WorkQueueSets* delayed_work_queue_sets() { return &delayed_work_queue_sets_; }
  WorkQueueSets* immediate_work_queue_sets() { return &immediate_work_queue_sets_; }

 private:
  // The sort key of |priority| at the current selection count.
  int64_t GetSortKeyForPriority(TaskQueuePriority priority) const;

  // The queue to serve within |priority|; sets |*chose_delayed_over_immediate|
  // when a delayed queue won against an immediate one.
  WorkQueue* ChooseWithPriority(TaskQueuePriority priority, bool* chose_delayed_over_immediate);

  const scoped_refptr<AssociatedThreadId> associated_thread_;
  const bool anti_starvation_disabled_;
  // How many of the two sets have a non-empty heap at each priority.
  int32_t non_empty_set_counts_[kQueuePriorityCount] = {};
  sequence_manager_internal::ActivePriorityList active_priorities_;
  int64_t selection_count_ = 0;
  WorkQueueSets delayed_work_queue_sets_;
  WorkQueueSets immediate_work_queue_sets_;
  int64_t immediate_starvation_count_ = 0;
  Observer* task_queue_selector_observer_ = nullptr;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_
