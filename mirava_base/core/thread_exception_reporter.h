// ThreadExceptionReporter: the thread manager's side of the watchdog reports.
// It turns them into rate-limited log lines and a statistics table of all
// pooled threads, and announces the begin and end of an ANR on the main
// queue (events 3 and 4 of family 0 of the EventNotifier, with the queue's
// address as value).
//
//   InstallThreadWatchdogs(ThreadManager::GetInstance());
//
// Threads: the reports arrive on the manager's watchdog thread; the methods
// are also safe from any other thread (the limiters have a lock).
#ifndef MIRAVA_BASE_CORE_THREAD_EXCEPTION_REPORTER_H_
#define MIRAVA_BASE_CORE_THREAD_EXCEPTION_REPORTER_H_

#include "base/synchronization/lock.h"
#include "base/time/tick_clock.h"
#include "mirava_base/core/interval_limiter.h"
#include "mirava_base/core/thread_exception_observer.h"

namespace mirava {

class ThreadManager;

class ThreadExceptionReporter : public ThreadExceptionObserver {
 public:
  static constexpr int64_t kLogIntervalMs = 20000;

  // |manager| (not owned) must outlive the reporter; |clock| (not owned,
  // null = the monotonic clock) times the log limiters.
  explicit ThreadExceptionReporter(ThreadManager* manager, const base::TickClock* clock = nullptr);

  ThreadExceptionReporter(const ThreadExceptionReporter&) = delete;
  ThreadExceptionReporter& operator=(const ThreadExceptionReporter&) = delete;

  // A report about a queue the manager no longer knows is ignored. "occurs"
  // and "recovered" lines are each logged at most once per 20 s across all
  // threads and kinds, except ANR lines, which are never suppressed. Every
  // report also logs the statistics table (at most once per 20 s).
  void OnException(ThreadExceptionType type,
                   DispatchQueue* queue,
                   const ThreadExceptionInfo& info) override;
  void OnRecovered(ThreadExceptionType type, DispatchQueue* queue) override;

  // The statistics table of every pooled thread, when its limiter allows.
  void LogThreadStats();

 private:
  ThreadManager* const manager_;

  base::Lock lock_;
  // Guarded by |lock_|.
  IntervalLimiter exception_limiter_;
  IntervalLimiter recovery_limiter_;
  IntervalLimiter stats_limiter_;
};

// Makes every worker that |manager| creates from now on watched by a
// ThreadWatchdog reporting to a ThreadExceptionReporter of |manager|.
void InstallThreadWatchdogs(ThreadManager* manager);

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_THREAD_EXCEPTION_REPORTER_H_
