#include "base/task/task_runner.h"

#include <utility>

namespace base {

bool TaskRunner::PostTask(const Location& from_here, OneShotClosure task) {
  return PostDelayedTask(from_here, std::move(task), TimeDelta());
}

void TaskRunner::OnDestruct() const {
  delete this;
}

}  // namespace base
