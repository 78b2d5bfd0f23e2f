// WorkerWatchdog: what a pooled worker thread asks of the checker that
// watches its task statistics from the thread manager's watchdog thread.
#ifndef MIRAVA_BASE_CORE_WORKER_WATCHDOG_H_
#define MIRAVA_BASE_CORE_WORKER_WATCHDOG_H_

#include <memory>

#include "base/callback.h"

namespace mirava {

class DispatchQueue;
class ThreadManager;
class ThreadTaskStats;

// Made by the thread manager's watchdog factory for each new worker (see
// ThreadManager::SetWatchdogFactory); owned by the worker. A worker without
// one is simply not watched.
//
// Threads: the worker calls SetQueue and Start when it starts and Stop when
// the manager stops it, always under the manager's lock; implementations do
// their checks on the watchdog queue they were made with.
class WorkerWatchdog {
 public:
  // Makes the watchdog of a new worker: |observer| is the manager that gets
  // the reports, |watchdog_queue| the queue the checks run on, |stats| the
  // worker's statistics (shared with the worker).
  using Factory = base::RepeatableCallback<std::shared_ptr<WorkerWatchdog>(
      ThreadManager* observer,
      const std::shared_ptr<DispatchQueue>& watchdog_queue,
      const std::shared_ptr<ThreadTaskStats>& stats)>;

  virtual ~WorkerWatchdog() = default;

  // The watched worker's queue, used as its identity in reports. Not owned;
  // valid until Stop.
  virtual void SetQueue(DispatchQueue* queue) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_WORKER_WATCHDOG_H_
