/*
 * Turns each post into one PostedTask, nestable or not, and hands it to the shared task poster,
 * whose answer goes back to the caller unchanged. The runner holds counted references to the
 * poster and the thread id, and no pointer to the queue itself.
 */
#include "base/task/sequence_manager/task_queue_task_runner.h"

#include <utility>

namespace base {

TaskQueueTaskRunner::TaskQueueTaskRunner(
    scoped_refptr<TaskQueueImpl::GuardedTaskPoster> task_poster,
    scoped_refptr<AssociatedThreadId> associated_thread,
    int32_t task_type)
    : task_poster_(std::move(task_poster)),
      associated_thread_(std::move(associated_thread)),
      task_type_(task_type) {}

TaskQueueTaskRunner::~TaskQueueTaskRunner() = default;

bool TaskQueueTaskRunner::PostDelayedTask(const Location& from_here,
                                          OneShotClosure task,
                                          TimeDelta delay) {
  return PostTaskImpl(from_here, std::move(task), delay, /*nestable=*/true);
}

bool TaskQueueTaskRunner::PostNonNestableDelayedTask(const Location& from_here,
                                                     OneShotClosure task,
                                                     TimeDelta delay) {
  return PostTaskImpl(from_here, std::move(task), delay, /*nestable=*/false);
}

bool TaskQueueTaskRunner::RunsTasksInCurrentSequence() const {
  return associated_thread_->IsBoundToCurrentThread();
}

bool TaskQueueTaskRunner::PostTaskImpl(const Location& from_here,
                                       OneShotClosure task,
                                       TimeDelta delay,
                                       bool nestable) {
  // Wrapping |this| takes a new reference, so the runner must already be held by a scoped_refptr;
  // otherwise releasing this one could delete it. The cast keeps the low eight bits: a type of 257
  // would arrive as 1.
  return task_poster_->PostTask(PostedTask(scoped_refptr<SequencedTaskRunner>(this),
                                           std::move(task), from_here, delay, nestable,
                                           static_cast<uint8_t>(task_type_)));
}

}  // namespace base
