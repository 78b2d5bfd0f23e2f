// ThreadManager: the pool of worker threads behind GetDispatchQueue.
//
// For each request it returns the queue it already made for the same
// request, lets an existing worker of the same group serve one more queue, or
// creates a new WorkerThread. It counts every thread the platform services
// create, warns when there are too many, and sweeps every 30 s on its own
// "thread_watchdog" thread: idle workers of recyclable purposes are stopped
// and queues nobody holds any more are forgotten. It also receives the
// reports of the workers' watchdogs (ThreadWatchdog) and turns them into
// rate-limited log lines, a statistics table of all pooled threads, and, for
// an ANR, events 3 and 4 of family 0 of the EventNotifier on the main queue
// (the queue's address as value).
#ifndef MIRAVA_BASE_CORE_THREAD_MANAGER_H_
#define MIRAVA_BASE_CORE_THREAD_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/callback.h"
#include "base/synchronization/lock.h"
#include "base/time/tick_clock.h"
#include "base/timer/periodic_timer.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/interval_limiter.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/core/thread_exception_observer.h"
#include "mirava_base/core/worker_thread_options.h"
#include "mirava_base/core/worker_watchdog.h"

namespace mirava {

class WorkerThread;

// One process-wide instance (GetInstance), created on first use with the
// thread watchdogs installed, and kept until the process ends. Other
// instances exist only in tests; destroy one only when no queue handle it
// gave out is still held.
//
// Queue handles of pooled threads all refer to the worker's one queue, each
// with a reference count of its own. The pool keeps one handle per request
// key; a queue is "live" while anyone else also holds that handle. A worker
// serves a new request only while its group's live-queue limit allows, and
// is recycled only when none of its queues is live, so a handle never
// outlives its worker.
//
// Threads: every method on any thread; the watchdog reports arrive on the
// watchdog thread. One lock guards the pool and the three log limiters;
// worker threads are created, started and counted under it, so a failed
// thread start and the thread-count warning are logged under it. The thread
// count is atomic, since the handles of named threads and dedicated queues
// are released anywhere.
//
// Departures from the documented behaviour:
// - Sweep's release of the recycled records. Described: under the lock each
//   recycled record is removed (which releases its worker), then the queue
//   map drops the entries that no longer resolve. Here the stopped workers'
//   keys leave the queue map under the lock, and the records, with the
//   watchdog thread's queue when no worker is left, are released after
//   unlocking. Why: the last release of the watchdog thread's queue ends that
//   thread, which may be waiting for this lock with a watchdog report; and
//   with the records released after unlocking, the weak entries of a stopped
//   worker still resolved, so a request in between got the stopped worker's
//   freed queue.
// - The sweep timer's start. Described: StartSweepTimer takes the lock and
//   starts the sweep timer when one exists. Here the task starts the timer
//   it was posted with, without the lock or the manager. Why: a direct
//   Sweep off the watchdog thread can release that queue while its start is
//   still waiting there; the start then ran after the manager could be gone
//   (a use after free) or started the next queue's timer on the old thread.
//   The timer stays alive: the task that ends it is queued behind the start.
// - Process wind-down (WindDown, CreateDedicatedQueue). Described: the pool
//   and its threads are kept until the process ends, and a dedicated queue is
//   a started DefaultDispatchQueue. Here the process wind-down parks every
//   pooled thread, every dedicated queue's thread and the watchdog thread
//   after the task each runs, and queues made after it get no thread. Why:
//   exit() tears down the TLS library and the statics that tasks use while
//   those threads still run them (crashes at process end).
class ThreadManager : public ThreadExceptionObserver {
 public:
  static constexpr int32_t kDefaultSweepPeriodMs = 30000;
  // From this many live threads on, creations log a warning (at most one
  // per 30 s).
  static constexpr int32_t kThreadCountWarningLevel = 101;
  // The "occurs", "recovered" and statistics lines each come at most once
  // per this many milliseconds (ANR lines always).
  static constexpr int64_t kExceptionLogIntervalMs = 20000;

  // Created with the thread watchdogs installed.
  static ThreadManager* GetInstance();

  // |sweep_period_ms| other than 30000 and |clock| (not owned, null: the
  // monotonic clock) are for tests; the clock times the recent assignments,
  // the log limiters and the workers' statistics (a manager with one
  // installs no watchdogs, which time with the real clock). Logs the number
  // of configured processors.
  explicit ThreadManager(int32_t sweep_period_ms = kDefaultSweepPeriodMs,
                         const base::TickClock* clock = nullptr);
  // Stops every worker and the watchdog thread (tests only; see the class).
  ~ThreadManager() override;

  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;

  // The queue for (|instance|, |biz_id|, |options|); never empty.
  std::shared_ptr<DispatchQueue> GetDispatchQueue(int64_t instance,
                                                  ThreadBizId biz_id,
                                                  const WorkerThreadOptions& options);

  // A dedicated queue (CreateDispatchQueueWithOptions): a thread of its own
  // named |name|, counted as a thread of the platform services until its
  // last handle goes, and parked by WindDown with the pooled threads. Once
  // the process is winding down (base::ProcessWindDown) or this manager has
  // wound down, the queue gets no thread: it drops every task. Never empty;
  // the manager must outlive the queue.
  std::shared_ptr<DispatchQueue> CreateDedicatedQueue(const std::string& name,
                                                      base::ThreadStartOptions options);

  // One more, or one less, thread of the platform services alive.
  void OnThreadCreated();
  void OnThreadDestroyed();
  int32_t thread_count() const { return thread_count_.load(); }

  // Makes the watchdog of every worker created from now on (none by
  // default: workers are then not watched). GetInstance installs
  // ThreadWatchdog's.
  void SetWatchdogFactory(WorkerWatchdog::Factory factory);

  // Stops idle workers of recyclable purposes and forgets dead queues; when
  // no worker is left, also ends the sweep timer and releases the watchdog
  // thread, which the next worker creation makes again. Run by the sweep
  // timer every sweep period on the watchdog thread; callable directly.
  void Sweep();
  // Run by Sweep after it unlocks the pool and before it releases the
  // workers it stopped (tests hold the sweep there).
  void SetSweepUnlockedHookForTesting(base::RepeatableClosure hook);

  // Parks every pooled thread, every dedicated queue's thread and the
  // watchdog thread for the rest of the process: each finishes the tasks
  // queued before (the one it runs among them) and then blocks for good, so
  // that none runs anything while the process tears down the libraries and
  // statics that tasks use (the TLS library's ciphers and digests among
  // them). Pooled threads created later are parked at once, dedicated
  // queues made later get no thread; queues keep taking tasks, which never
  // run. Returns once every thread is parked, or after |timeout| (a thread
  // stuck in a task must not hold up the end of the process); the calling
  // thread's own queue is not waited for. Once per manager; the
  // process-wide manager runs it as its ProcessWindDown step. A manager
  // that has wound down must not be destroyed.
  void WindDown(base::TimeDelta timeout);

  // ThreadExceptionObserver, on the watchdog thread (or any other): a
  // report about a queue the pool does not know is ignored. Otherwise one
  // warning names the kind, the thread (of its smallest biz id), the queue,
  // and for OnException the value and the site; it is held back by its
  // limiter unless the kind is ANR. The statistics table follows, and for an
  // ANR the event on the main queue.
  void OnException(ThreadExceptionType type,
                   DispatchQueue* queue,
                   const ThreadExceptionInfo& info) override;
  void OnRecovered(ThreadExceptionType type, DispatchQueue* queue) override;

  // Closes each pooled thread's statistics window (see ThreadTaskStats) and
  // logs them as one table, when the statistics limiter allows.
  void LogThreadStats();

 private:
  struct RecentAssignment {
    int64_t time_ms;
    int32_t weight;
  };

  struct ThreadRecord {
    ThreadRecord();
    ThreadRecord(ThreadRecord&&) noexcept;
    ~ThreadRecord();

    // Handles held by someone besides this record.
    int32_t LiveQueueCount() const;

    std::shared_ptr<WorkerThread> worker;
    // Every purpose that has been given a queue on this thread.
    std::set<ThreadBizId> biz_ids;
    // Assignments of the last 2000 ms, oldest first.
    std::list<RecentAssignment> recent_assignments;
    // One handle of the worker's queue per DispatchKey.
    std::map<std::string, std::shared_ptr<DispatchQueue>> queue_refs;
  };

  // The name of the thread whose worker runs |queue|, when the pool has it,
  // and whether |limiter| lets its report line through (always for an ANR).
  struct ReportedThread {
    std::string name;
    bool log = false;
  };
  std::optional<ReportedThread> FindReportedThread(const DispatchQueue* queue,
                                                   ThreadExceptionType type,
                                                   IntervalLimiter* limiter);

  std::shared_ptr<DispatchQueue> FindReusableThreadLocked(const std::string& group_key,
                                                          ThreadBizId biz_id,
                                                          const WorkerThreadOptions& options,
                                                          const std::string& dispatch_key);
  std::shared_ptr<DispatchQueue> CreateWorkerThreadLocked(ThreadBizId biz_id,
                                                          const WorkerThreadOptions& options,
                                                          const std::string& group_key,
                                                          const std::string& dispatch_key);
  // On the watchdog thread: starts |timer|, the sweep timer made with the
  // watchdog queue this runs on, to run |manager|'s sweep. Touches neither
  // the manager nor its lock (see the departures above).
  static void StartSweepTimer(ThreadManager* manager, base::PeriodicTimer* timer, int64_t delay_us);
  // The deleter of a dedicated queue's last handle.
  void DestroyDedicatedQueue(DispatchQueue* queue);

  const int32_t sweep_period_ms_;
  const base::TickClock* const clock_;
  std::atomic<int32_t> thread_count_{0};

  base::Lock lock_;
  // Guarded by |lock_|:
  // The queue made for each request key, weakly.
  std::map<std::string, std::weak_ptr<DispatchQueue>> queues_;
  std::map<std::string, std::list<ThreadRecord>> groups_;
  // The dedicated "thread_watchdog" queue; empty while no worker exists.
  std::shared_ptr<DispatchQueue> watchdog_queue_;
  // Made with the watchdog queue; started, stopped and destroyed on it.
  std::unique_ptr<base::PeriodicTimer> sweep_timer_;
  WorkerWatchdog::Factory watchdog_factory_;
  base::RepeatableClosure sweep_unlocked_hook_;
  // The dedicated queues that have a thread, until their last handle goes.
  std::set<DispatchQueue*> dedicated_queues_;
  // Set by WindDown; from then on every new thread is parked at once.
  bool winding_down_ = false;
  IntervalLimiter exception_log_limiter_;
  IntervalLimiter recovery_log_limiter_;
  IntervalLimiter stats_log_limiter_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_THREAD_MANAGER_H_
