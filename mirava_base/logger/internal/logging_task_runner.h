// Where the front end finds the logging thread.
#ifndef MIRAVA_BASE_LOGGER_INTERNAL_LOGGING_TASK_RUNNER_H_
#define MIRAVA_BASE_LOGGER_INTERNAL_LOGGING_TASK_RUNNER_H_

#include "base/memory/scoped_refptr.h"
#include "base/task/task_runner.h"

namespace mirava {
namespace logger_internal {

// The logging thread's runner (GetLoggingTaskRunner of the log settings), or
// null while logging is not initialised (messages are then filtered and
// emitted on the caller's thread). Any thread.
base::scoped_refptr<base::TaskRunner> GetFrontEndLoggingTaskRunner();

// Makes |runner| the answer above in place of the log settings' logging
// thread; null restores the log settings' answer. For tests.
void SetFrontEndLoggingTaskRunnerForTesting(base::scoped_refptr<base::TaskRunner> runner);

}  // namespace logger_internal
}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_INTERNAL_LOGGING_TASK_RUNNER_H_
