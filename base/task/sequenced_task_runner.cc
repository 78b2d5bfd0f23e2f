/*
 * Builds the undelayed and deleting posts on PostNonNestableDelayedTask.
 */
#include "base/task/sequenced_task_runner.h"

#include <utility>

#include "base/bind.h"

namespace base {

bool SequencedTaskRunner::PostNonNestableTask(const Location& from_here, OneShotClosure task) {
  return PostNonNestableDelayedTask(from_here, std::move(task), TimeDelta());
}

// The task is non-nestable, so a nested run loop cannot destroy the object while outer code on the
// sequence still uses it.
bool SequencedTaskRunner::DeleteSoonInternal(const Location& from_here,
                                             void (*deleter)(const void*),
                                             const void* object) {
  return PostNonNestableTask(from_here, BindOnce(deleter, object));
}

}  // namespace base
