/*
 * Passes each call on to the wrapped runner, so tasks posted through either object share one
 * queue. The object's own reference count stays apart from that of the wrapped runner.
 */
#include "mirava_base/core/queue_task_runner.h"

#include <utility>

namespace mirava {

// The runner must not be null, since the methods use it unchecked.
QueueTaskRunner::QueueTaskRunner(base::scoped_refptr<base::SequencedTaskRunner> queue_runner)
    : queue_runner_(std::move(queue_runner)) {}

QueueTaskRunner::~QueueTaskRunner() = default;

bool QueueTaskRunner::PostDelayedTask(const base::Location& from_here,
                                      base::OneShotClosure task,
                                      base::TimeDelta delay) {
  return queue_runner_->PostDelayedTask(from_here, std::move(task), delay);
}

bool QueueTaskRunner::PostNonNestableDelayedTask(const base::Location& from_here,
                                                 base::OneShotClosure task,
                                                 base::TimeDelta delay) {
  // Forwarded to its own counterpart, because PostDelayedTask would allow the task to run inside a
  // nested loop.
  return queue_runner_->PostNonNestableDelayedTask(from_here, std::move(task), delay);
}

bool QueueTaskRunner::RunsTasksInCurrentSequence() const {
  return queue_runner_->RunsTasksInCurrentSequence();
}

}  // namespace mirava
