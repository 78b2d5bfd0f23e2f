#include "mirava_base/core/internal/current_task_runner.h"

#include "base/task/thread_task_runner_handle.h"
#include "mirava_base/core/dispatch_queue.h"

namespace mirava {
namespace core_internal {

base::scoped_refptr<base::TaskRunner> CurrentTaskRunnerOrNull() {
  // Worker threads answer with their dispatch queue's runner; other threads
  // that run a task system answer with their own runner.
  if (IsOnDispatchQueue())
    return CurrentDispatchQueue();
  if (!base::ThreadTaskRunnerHandle::IsSet())
    return nullptr;
  return base::ThreadTaskRunnerHandle::Get();
}

}  // namespace core_internal
}  // namespace mirava
