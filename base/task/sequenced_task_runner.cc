#include "base/task/sequenced_task_runner.h"

#include <utility>

namespace base {

bool SequencedTaskRunner::PostNonNestableTask(const Location& from_here, OneShotClosure task) {
  return PostNonNestableDelayedTask(from_here, std::move(task), TimeDelta());
}

}  // namespace base
