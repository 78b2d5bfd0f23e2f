// Hooks on the posting activity of one task queue.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_OBSERVER_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_OBSERVER_H_

#include "base/location.h"
#include "base/time/time.h"

namespace base {

// Set on a task queue with TaskQueue::SetObserver; it must stay alive until
// it is replaced or the queue is shut down.
class TaskQueueObserver {
 public:
  virtual ~TaskQueueObserver() = default;

  // A task is being posted (delay zero for immediate tasks). Called on the
  // posting thread, under the queue's lock: it must not post to the queue.
  virtual void OnPostTask(const Location& from_here, TimeDelta delay) = 0;

  // The queue's next wake-up changed to |next_wake_up| (null: the queue has
  // immediate work). Scheduler thread.
  virtual void OnQueueNextWakeUpChanged(MonotonicTime next_wake_up) = 0;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_OBSERVER_H_
