// Hooks that receive the start and end times of top-level tasks.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_TIME_OBSERVER_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_TIME_OBSERVER_H_

#include "base/time/time.h"

namespace base {

// Called on the scheduler's thread for tasks that run outside nested run
// loops, with times from the sequence manager's clock. Must stay alive until
// removed from the sequence manager.
class TaskTimeObserver {
 public:
  virtual void WillProcessTask(MonotonicTime start_time) = 0;
  virtual void DidProcessTask(MonotonicTime start_time, MonotonicTime end_time) = 0;

 protected:
  virtual ~TaskTimeObserver() = default;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_TIME_OBSERVER_H_
