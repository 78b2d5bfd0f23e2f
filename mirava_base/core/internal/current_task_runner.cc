/*
 * Asks whether the thread has a runner before fetching it, because CurrentDispatchQueue stops the
 * process on a thread without one.
 */
#include "mirava_base/core/internal/current_task_runner.h"

#include "mirava_base/core/dispatch_queue.h"

namespace mirava {
namespace core_internal {

base::scoped_refptr<base::TaskRunner> CurrentTaskRunnerOrNull() {
  if (!IsOnDispatchQueue())
    return nullptr;
  return CurrentDispatchQueue();
}

}  // namespace core_internal
}  // namespace mirava
