/*
 * Chooses the task runner for the logging front end: an override kept in one lock-guarded,
 * process-wide slot wins, and otherwise the log settings are asked on each call.
 */
#include "mirava_base/logger/internal/logging_task_runner.h"

#include <utility>

#include "base/synchronization/lock.h"
#include "mirava_base/logger/log_setting.h"

namespace mirava {
namespace logger_internal {

namespace {

struct RunnerOverride {
  base::Lock lock;
  base::scoped_refptr<base::TaskRunner> runner;  // guarded by |lock|
};

RunnerOverride& GetOverride() {
  // Deliberately never deleted, so the lock stays usable for threads still logging during process
  // exit.
  static RunnerOverride* const instance = new RunnerOverride();
  return *instance;
}

}  // namespace

base::scoped_refptr<base::TaskRunner> GetFrontEndLoggingTaskRunner() {
  {
    // The inner scope releases the lock before the log settings are consulted, so their code never
    // runs under it.
    RunnerOverride& state = GetOverride();
    base::AutoLock hold(state.lock);
    if (state.runner)
      return state.runner;
  }
  return GetLoggingTaskRunner();
}

void SetFrontEndLoggingTaskRunnerForTesting(base::scoped_refptr<base::TaskRunner> runner) {
  RunnerOverride& state = GetOverride();
  base::AutoLock hold(state.lock);
  state.runner = std::move(runner);
}

}  // namespace logger_internal
}  // namespace mirava
