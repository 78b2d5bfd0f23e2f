// QueueTaskRunner: the runner a worker thread hands out for its queue, and
// TaskRunnerHolder, which keeps the worker's own reference to it.
#ifndef MIRAVA_BASE_CORE_QUEUE_TASK_RUNNER_H_
#define MIRAVA_BASE_CORE_QUEUE_TASK_RUNNER_H_

#include <stdint.h>

#include <utility>

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"

namespace mirava {

// Forwards every post to the worker's "default_tq" runner and answers what it
// answers. It exists as a separate object so that whether anyone besides the
// worker still holds it tells the thread manager that the worker is in use.
// Any thread.
class QueueTaskRunner : public base::SequencedTaskRunner {
 public:
  explicit QueueTaskRunner(base::scoped_refptr<base::SequencedTaskRunner> queue_runner);

  bool PostDelayedTask(const base::Location& from_here,
                       base::OneShotClosure task,
                       base::TimeDelta delay) override;
  bool PostNonNestableDelayedTask(const base::Location& from_here,
                                  base::OneShotClosure task,
                                  base::TimeDelta delay) override;
  bool RunsTasksInCurrentSequence() const override;

 private:
  ~QueueTaskRunner() override;

  const base::scoped_refptr<base::SequencedTaskRunner> queue_runner_;
};

// One reference to a worker's QueueTaskRunner, shared (std::shared_ptr) by
// the worker, its DefaultDispatchQueue and the worker thread's current-runner
// slot. Immutable; any thread.
class TaskRunnerHolder {
 public:
  explicit TaskRunnerHolder(base::scoped_refptr<QueueTaskRunner> runner)
      : runner_(std::move(runner)) {}

  TaskRunnerHolder(const TaskRunnerHolder&) = delete;
  TaskRunnerHolder& operator=(const TaskRunnerHolder&) = delete;

  // A new reference to the runner.
  base::scoped_refptr<QueueTaskRunner> runner() const { return runner_; }
  // The runner's reference count, this holder's own reference included.
  int32_t RunnerRefCount() const { return runner_->RefCount(); }

 private:
  const base::scoped_refptr<QueueTaskRunner> runner_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_QUEUE_TASK_RUNNER_H_
