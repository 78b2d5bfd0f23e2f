// Hooks around every task a sequence manager runs.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_OBSERVER_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_OBSERVER_H_

namespace base {

struct PendingTask;

// Called on the scheduler's thread just before and just after a task runs
// (the callback is already spent in DidProcessTask). Registered with the
// sequence manager (every task) or with one task queue (its tasks only); the
// observer must stay alive until it is removed.
class TaskObserver {
 public:
  virtual void WillProcessTask(const PendingTask& task) = 0;
  virtual void DidProcessTask(const PendingTask& task) = 0;

 protected:
  virtual ~TaskObserver() = default;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_OBSERVER_H_
