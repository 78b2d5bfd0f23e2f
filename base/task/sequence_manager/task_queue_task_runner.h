// The task runner through which code posts to one task queue.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_TASK_RUNNER_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_TASK_RUNNER_H_

#include <stdint.h>

#include "base/memory/scoped_refptr.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

// Posts through the queue's gate: a post answers true once the queue holds
// the task, false (task destroyed on the calling thread) after the queue was
// unregistered. The runner may outlive its queue and its sequence manager.
//
// Threads: every method may be called on any thread.
class TaskQueueTaskRunner : public SequencedTaskRunner {
 public:
  TaskQueueTaskRunner(scoped_refptr<TaskQueueImpl::GuardedTaskPoster> task_poster,
                      scoped_refptr<AssociatedThreadId> associated_thread,
                      int32_t task_type);

  bool PostDelayedTask(const Location& from_here, OneShotClosure task, TimeDelta delay) override;
  bool PostNonNestableDelayedTask(const Location& from_here,
                                  OneShotClosure task,
                                  TimeDelta delay) override;
  // Whether the caller is the thread the sequence manager is bound to.
  bool RunsTasksInCurrentSequence() const override;

 private:
  ~TaskQueueTaskRunner() override;

  bool PostTaskImpl(const Location& from_here, OneShotClosure task, TimeDelta delay, bool nestable);

  const scoped_refptr<TaskQueueImpl::GuardedTaskPoster> task_poster_;
  const scoped_refptr<AssociatedThreadId> associated_thread_;
  // Always 0 in this system; tasks carry it as one byte.
  const int32_t task_type_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_TASK_RUNNER_H_
