// ThreadTaskStats: how busy a worker thread is and how long its tasks wait
// and run, as its load rate and as statistics over consecutive windows.
//
// Departures from the documented behaviour:
// - Delay of a delayed task. Described: a task's delay is counted from its
//   queue time (or now without one). Here a delayed task's delay is counted
//   from its due time. Why: the queue time is stamped at posting, so every task
//   delayed by 1 s or more had a delay of 1000 ms or more, and the watchdog's
//   1000 ms threshold reported a false exception for any thread with a timer.
// - Nested runs. Described: the end of a task takes the first running record
//   out; with others still running it stops without accounting. Here it takes
//   the innermost record out. Why: the inner task's end took the outer record:
//   the outer task was accounted with the inner one's site and times, and the
//   load read an ended task as running.
// - A window never started. Described: the window closes when now reaches its
//   start + 800 ms, its length now - start. Here a window that never started
//   (start 0) does not close; its start is the running task's or now. Why: with
//   start 0 it closed at once with the time since boot as its length, which the
//   statistics table divides by.
#ifndef MIRAVA_BASE_CORE_THREAD_TASK_STATS_H_
#define MIRAVA_BASE_CORE_THREAD_TASK_STATS_H_

#include <stdint.h>

#include <list>

#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/time/tick_clock.h"

namespace base {
struct PendingTask;
}  // namespace base

namespace mirava {

// One task, times in milliseconds of the monotonic clock.
struct TaskRecord {
  base::Location site;
  // When the task became due to run: its queue time, or for a delayed task
  // the time its delay ran out.
  int64_t posted_ms = 0;
  int64_t start_ms = 0;
  int64_t end_ms = 0;  // 0 while it runs
};

// Figures of one window. Cost = end - start; delay = start - posted.
struct TaskWindowStats {
  uint32_t max_cost_ms = 0;
  base::Location max_cost_site;
  uint32_t max_delay_ms = 0;
  base::Location max_delay_site;
  // Task running time inside the window.
  int64_t busy_ms = 0;
  int64_t window_length_ms = 0;
  int64_t total_delay_ms = 0;
  uint32_t task_count = 0;
};

// Fed by the worker thread's task observer around every task; read by the
// thread manager and the watchdog from their own threads. Two independent
// window accumulators (the manager's and the watchdog's) close a window of at
// least 800 ms whenever they are asked for a snapshot; the load rate covers
// the last 2000 ms.
//
// Threads: every method on any thread; one lock (a leaf) guards the records
// and accumulators.
class ThreadTaskStats {
 public:
  static constexpr int64_t kLoadWindowMs = 2000;
  static constexpr int64_t kMinSnapshotWindowMs = 800;

  // |clock| (not owned, must outlive this) replaces the monotonic clock in
  // tests; null uses the real one.
  explicit ThreadTaskStats(const base::TickClock* clock = nullptr);

  ThreadTaskStats(const ThreadTaskStats&) = delete;
  ThreadTaskStats& operator=(const ThreadTaskStats&) = delete;

  // Around every task of the worker, on its thread. Tasks run inside a
  // nested run loop are not accounted separately: their time counts in the
  // task that runs the loop.
  void WillProcessTask(const base::PendingTask& task);
  void DidProcessTask();

  // Percentage (0..100, rounded half up) of the last 2000 ms spent in tasks,
  // a task still running included.
  int32_t LoadRate();

  // The thread manager's and the watchdog's windows: each closes its window
  // when it is at least 800 ms long (a running task counts as if it ended
  // now) and answers the last closed window.
  TaskWindowStats ManagerSnapshot();
  TaskWindowStats WatchdogSnapshot();

  // The oldest task still running, when there is one.
  bool GetFirstRunningTask(TaskRecord* record);

 private:
  struct Window {
    TaskWindowStats accumulator;
    int64_t start_ms = 0;  // 0: no task seen since the last reset
    TaskWindowStats last_snapshot;
  };

  int64_t NowMs() const;
  // Drops the recent records that ended at or before |now_ms| - 2000.
  void DropExpiredRecordsLocked(int64_t now_ms);
  static void AddToWindow(const TaskRecord& record, Window* window);
  TaskWindowStats SnapshotLocked(Window* window);

  const base::TickClock* const clock_;

  base::Lock lock_;
  // Summed cost of |recent_records_|.
  int64_t recent_busy_ms_ = 0;
  // Finished tasks that ended in the last 2000 ms, oldest first.
  std::list<TaskRecord> recent_records_;
  // In start order; more than one only inside nested run loops.
  std::list<TaskRecord> running_records_;
  Window manager_window_;
  Window watchdog_window_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_THREAD_TASK_STATS_H_
