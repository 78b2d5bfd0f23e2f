// A task runner that accepts nothing.
#ifndef BASE_TASK_SEQUENCE_MANAGER_NULL_TASK_RUNNER_H_
#define BASE_TASK_SEQUENCE_MANAGER_NULL_TASK_RUNNER_H_

#include "base/task/sequenced_task_runner.h"
#include "base/threading/thread_checker.h"

namespace base {

// The default runner of a TaskQueue handle that has no queue behind it:
// every post answers false and destroys the task. It "runs tasks" on the
// thread that created it. Any thread may call it.
class NullTaskRunner : public SequencedTaskRunner {
 public:
  NullTaskRunner() = default;

  bool PostDelayedTask(const Location& from_here, OneShotClosure task, TimeDelta delay) override;
  bool PostNonNestableDelayedTask(const Location& from_here,
                                  OneShotClosure task,
                                  TimeDelta delay) override;
  bool RunsTasksInCurrentSequence() const override;

 private:
  ~NullTaskRunner() override = default;

  const ThreadChecker thread_checker_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_NULL_TASK_RUNNER_H_
