/*
 * Measures how busy a thread is and how long its tasks wait. WillProcessTask and DidProcessTask
 * bracket each task and must nest like calls; when the outermost task ends, its record enters a
 * sliding list, from which LoadRate derives a percentage, and two accumulating windows. Each
 * window has its own snapshot method, so closing one leaves the other untouched. One lock guards
 * records and windows, and a task still running counts in the results.
 */
#include "mirava_base/core/thread_task_stats.h"

#include <algorithm>
#include <utility>

#include "base/task/common/pending_task.h"
#include "base/time/time.h"
#include "mirava_base/core/internal/task_figures.h"

namespace mirava {

ThreadTaskStats::ThreadTaskStats(const base::TickClock* clock) : clock_(clock) {}

int64_t ThreadTaskStats::NowMs() const {
  return core_internal::NowMs(clock_);
}

void ThreadTaskStats::WillProcessTask(const base::PendingTask& task) {
  const int64_t now_ms = NowMs();
  TaskRecord record;
  record.site = task.posted_from;
  record.start_ms = now_ms;
  if (task.queue_time.is_null()) {
    record.posted_ms = now_ms;
  } else {
    // A delayed task waits by design until its delay runs out; only the time
    // after that is queueing delay.
    base::MonotonicTime due = task.queue_time;
    // Posted at 1000 ms with a 500 ms delay and started at 1530, a task waited 30 ms, not 530.
    if (!task.delayed_run_time.is_null() && task.delayed_run_time > due)
      due = task.delayed_run_time;
    record.posted_ms = std::min(due.ToInternalValue() / 1000, now_ms);
  }
  base::AutoLock hold(lock_);
  running_records_.push_back(record);
}

void ThreadTaskStats::DidProcessTask() {
  const int64_t now_ms = NowMs();
  base::AutoLock hold(lock_);
  // The innermost task ends first; a task of a nested loop leaves the task
  // that runs the loop in the list and is accounted as part of it.
  if (running_records_.empty())
    return;
  TaskRecord record = running_records_.back();
  running_records_.pop_back();
  if (!running_records_.empty())
    return;
  record.end_ms = now_ms;

  // Records arrive in order of their end, so expiry only has to look at the front.
  DropExpiredRecordsLocked(now_ms);
  recent_busy_ms_ += record.end_ms - record.start_ms;
  recent_records_.push_back(record);

  AddToWindow(record, &manager_window_);
  AddToWindow(record, &watchdog_window_);
}

void ThreadTaskStats::DropExpiredRecordsLocked(int64_t now_ms) {
  while (!recent_records_.empty() && recent_records_.front().end_ms <= now_ms - kLoadWindowMs) {
    const TaskRecord& expired = recent_records_.front();
    recent_busy_ms_ -= expired.end_ms - expired.start_ms;
    recent_records_.pop_front();
  }
}

// static
void ThreadTaskStats::AddToWindow(const TaskRecord& record, Window* window) {
  if (window->start_ms == 0)
    window->start_ms = record.start_ms;
  TaskWindowStats& stats = window->accumulator;
  const int64_t cost = record.end_ms - record.start_ms;
  const int64_t delay = std::max<int64_t>(0, record.start_ms - record.posted_ms);
  if (static_cast<uint32_t>(cost) > stats.max_cost_ms) {
    stats.max_cost_ms = static_cast<uint32_t>(cost);
    stats.max_cost_site = record.site;
  }
  if (static_cast<uint32_t>(delay) > stats.max_delay_ms) {
    stats.max_delay_ms = static_cast<uint32_t>(delay);
    stats.max_delay_site = record.site;
  }
  // Only the part inside the window counts as busy. If a snapshot closed the window at 5000 during
  // a task running from 4000 to 5600, the new window gets 600 ms, though its maximum cost sees the
  // full 1600.
  stats.busy_ms +=
      std::max<int64_t>(0, record.end_ms - std::max(window->start_ms, record.start_ms));
  stats.total_delay_ms += delay;
  stats.task_count += 1;
}

int32_t ThreadTaskStats::LoadRate() {
  const int64_t now_ms = NowMs();
  const int64_t window_start_ms = now_ms - kLoadWindowMs;
  int64_t busy_ms;
  {
    base::AutoLock hold(lock_);
    DropExpiredRecordsLocked(now_ms);
    busy_ms = recent_busy_ms_;
    if (!recent_records_.empty()) {
      // Outermost tasks never overlap, so only the oldest record can straddle the window start.
      // With the window starting at 10000, a record from 9700 to 10200 loses 300 ms and
      // contributes 200.
      const int64_t before_window = window_start_ms - recent_records_.front().start_ms;
      if (before_window > 0)
        busy_ms -= before_window;
    }
    if (!running_records_.empty())
      busy_ms += now_ms - running_records_.front().start_ms;
  }
  // A task running since before the window would exceed it; one begun after the clock was read
  // would count negative.
  busy_ms = std::clamp<int64_t>(busy_ms, 0, kLoadWindowMs);
  // Adding half the window before dividing rounds to the nearest percent.
  return static_cast<int32_t>((busy_ms * 100 + kLoadWindowMs / 2) / kLoadWindowMs);
}

TaskWindowStats ThreadTaskStats::ManagerSnapshot() {
  base::AutoLock hold(lock_);
  return SnapshotLocked(&manager_window_);
}

TaskWindowStats ThreadTaskStats::WatchdogSnapshot() {
  base::AutoLock hold(lock_);
  return SnapshotLocked(&watchdog_window_);
}

// Requires the lock. A call before the minimum length has passed returns the previous snapshot and
// leaves the window accumulating.
TaskWindowStats ThreadTaskStats::SnapshotLocked(Window* window) {
  const int64_t now_ms = NowMs();
  int64_t start_ms = window->start_ms;
  if (start_ms == 0) {
    // No task finished since the accumulator was made: its window begins
    // with the task still running, or not yet.
    start_ms = running_records_.empty() ? now_ms : running_records_.front().start_ms;
  }
  if (now_ms >= start_ms + kMinSnapshotWindowMs) {
    TaskWindowStats snapshot = window->accumulator;
    snapshot.window_length_ms = now_ms - start_ms;
    // The running task goes into the copy only, since DidProcessTask adds it to the accumulator
    // later.
    if (!running_records_.empty()) {
      const TaskRecord& running = running_records_.front();
      const int64_t cost = now_ms - running.start_ms;
      const int64_t delay = std::max<int64_t>(0, running.start_ms - running.posted_ms);
      snapshot.busy_ms += cost;
      if (static_cast<uint32_t>(cost) > snapshot.max_cost_ms) {
        snapshot.max_cost_ms = static_cast<uint32_t>(cost);
        snapshot.max_cost_site = running.site;
      }
      if (static_cast<uint32_t>(delay) > snapshot.max_delay_ms) {
        snapshot.max_delay_ms = static_cast<uint32_t>(delay);
        snapshot.max_delay_site = running.site;
      }
      snapshot.total_delay_ms += delay;
      snapshot.task_count += 1;
    }
    // A task running since 4000 in a window from 5000 to 8000 added 4000 ms; the cap leaves 3000.
    snapshot.busy_ms = std::min(snapshot.busy_ms, snapshot.window_length_ms);
    window->last_snapshot = snapshot;
    window->accumulator = TaskWindowStats();
    window->start_ms = now_ms;
  }
  return window->last_snapshot;
}

// Copies the outermost running task; when idle, returns false and leaves the output untouched.
bool ThreadTaskStats::GetFirstRunningTask(TaskRecord* record) {
  base::AutoLock hold(lock_);
  if (running_records_.empty())
    return false;
  *record = running_records_.front();
  return true;
}

}  // namespace mirava
