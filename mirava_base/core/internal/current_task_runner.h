// The calling thread's own task runner, as the rate limiters see it.
#ifndef MIRAVA_BASE_CORE_INTERNAL_CURRENT_TASK_RUNNER_H_
#define MIRAVA_BASE_CORE_INTERNAL_CURRENT_TASK_RUNNER_H_

#include "base/memory/scoped_refptr.h"
#include "base/task/task_runner.h"

namespace mirava {
namespace core_internal {

// CurrentDispatchQueue where IsOnDispatchQueue holds (a worker's pooled
// runner, else the thread's own runner), otherwise null. Any thread.
base::scoped_refptr<base::TaskRunner> CurrentTaskRunnerOrNull();

}  // namespace core_internal
}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_INTERNAL_CURRENT_TASK_RUNNER_H_
