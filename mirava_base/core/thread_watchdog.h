// ThreadWatchdog: watches one pooled worker thread's task statistics every
// 2 s on the thread manager's "thread_watchdog" thread and reports six kinds
// of trouble when they begin and when they end: a task running too long
// (ANR), a high load rate, and average or maximum task cost and queueing
// delay above their thresholds.
//
// Reports are only made while the system itself looks healthy: the last
// three checks came on time (at most 3999 ms apart) and the last two saw the
// system CPU use at 94 % or below. Each kind is a two-state machine (normal,
// exceeded) that only moves while reports may be made, so every move is one
// report; the earliest report comes with the fourth check, about 8 s after
// the start.
//
// Ownership: shared; the worker owns it (tasks on the watchdog queue hold it
// while they run). The observer (the thread manager) is not owned and must
// outlive the checks: the manager stops its workers, and so their
// watchdogs, before it goes.
//
// Threads: SetQueue, Start and Stop by the worker or the manager, from any
// thread; the checks and the reports run on the watchdog queue. Check may
// also be called directly, one caller at a time (tests drive it that way).
#ifndef MIRAVA_BASE_CORE_THREAD_WATCHDOG_H_
#define MIRAVA_BASE_CORE_THREAD_WATCHDOG_H_

#include <stdint.h>

#include <memory>

#include "base/callback.h"
#include "base/time/tick_clock.h"
#include "base/timer/periodic_timer.h"
#include "mirava_base/core/thread_exception_observer.h"
#include "mirava_base/core/worker_watchdog.h"

namespace mirava {

class DispatchQueue;
class ThreadManager;
class ThreadTaskStats;

// The same for every worker, in milliseconds except the load rate (%).
struct ThreadWatchdogThresholds {
  int32_t load_rate = 80;
  int32_t anr_ms = 5000;
  int32_t avg_task_delay_ms = 10;
  int32_t max_task_delay_ms = 1000;
  int32_t avg_task_cost_ms = 50;
  int32_t max_task_cost_ms = 1000;
};

class ThreadWatchdog : public WorkerWatchdog, public std::enable_shared_from_this<ThreadWatchdog> {
 public:
  static constexpr int64_t kCheckIntervalUs = 2000000;

  // The system CPU use as a fraction of all processors' time.
  using CpuUsageSource = base::RepeatableCallback<float()>;

  // |cpu_usage| empty reads SystemInfo; |clock| (not owned, null = the
  // monotonic clock) must be the clock of |stats| too.
  ThreadWatchdog(ThreadExceptionObserver* observer,
                 std::shared_ptr<DispatchQueue> watchdog_queue,
                 std::shared_ptr<ThreadTaskStats> stats,
                 const ThreadWatchdogThresholds& thresholds = ThreadWatchdogThresholds(),
                 CpuUsageSource cpu_usage = CpuUsageSource(),
                 const base::TickClock* clock = nullptr);
  ~ThreadWatchdog() override;

  ThreadWatchdog(const ThreadWatchdog&) = delete;
  ThreadWatchdog& operator=(const ThreadWatchdog&) = delete;

  // A factory for ThreadManager::SetWatchdogFactory whose watchdogs report
  // to the manager that makes them.
  static Factory MakeFactory();

  // WorkerWatchdog:
  void SetQueue(DispatchQueue* queue) override;
  // Starts the 2 s checks on the watchdog queue.
  void Start() override;
  // Stops them; a check already running finishes.
  void Stop() override;

  // One check: the health of the system, then the six kinds in the order
  // load rate, ANR, average delay, maximum delay, average cost, maximum cost.
  void Check();

 private:
  enum Kind { kLoad, kAnr, kAvgDelay, kMaxDelay, kAvgCost, kMaxCost, kKindCount };

  // Reports a change of |kind| when reports may be made.
  void Update(Kind kind,
              ThreadExceptionType type,
              bool exceeded,
              uint32_t value,
              const base::Location& site);
  int64_t NowMs() const;

  ThreadExceptionObserver* const observer_;
  const ThreadWatchdogThresholds thresholds_;
  const std::shared_ptr<DispatchQueue> watchdog_queue_;
  const std::shared_ptr<ThreadTaskStats> stats_;
  const CpuUsageSource cpu_usage_;
  const base::TickClock* const clock_;

  // Set before Start; read by the checks.
  DispatchQueue* watched_queue_ = nullptr;

  // On the watchdog thread (or the one caller of Check).
  base::PeriodicTimer check_timer_;
  bool exceeded_[kKindCount] = {};
  int64_t last_check_ms_ = 0;
  int32_t on_time_checks_ = 0;   // 0..3
  int32_t calm_cpu_checks_ = 0;  // 0..2
  bool can_notify_ = false;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_THREAD_WATCHDOG_H_
