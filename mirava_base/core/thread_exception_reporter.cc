/*
 * Receives watchdog reports and turns them into log lines, a statistics table and main-queue
 * events. A report first has its queue resolved to a thread name, then passes a rate limit, then
 * triggers the table, and for an ANR ends with an announcement. The lock covers only the limiters:
 * calls to the manager and the logging happen outside it.
 */
#include "mirava_base/core/thread_exception_reporter.h"

#include <inttypes.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/strings/stringprintf.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/core/thread_manager.h"
#include "mirava_base/core/thread_watchdog.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// The queue travels as a plain number, so the posted task does not keep it alive; receivers can
// compare the value but must not rely on the queue still existing.
void AnnounceOnMainQueue(PlatformEvent event, DispatchQueue* queue) {
  GetMainDispatchQueue()->PostTask(
      FROM_HERE, base::BindOnce(&NotifyEvent, 0, event,
                                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(queue))));
}

// A window without tasks gives 0 instead of a division by zero; otherwise the result is truncated,
// so 250 ms over 3 tasks is 83.
int64_t Average(int64_t total, uint32_t count) {
  return count == 0 ? 0 : total / count;
}

}  // namespace

ThreadExceptionReporter::ThreadExceptionReporter(ThreadManager* manager,
                                                 const base::TickClock* clock)
    : manager_(manager),
      exception_limiter_(kLogIntervalMs, clock),
      recovery_limiter_(kLogIntervalMs, clock),
      stats_limiter_(kLogIntervalMs, clock) {}

void ThreadExceptionReporter::OnException(ThreadExceptionType type,
                                          DispatchQueue* queue,
                                          const ThreadExceptionInfo& info) {
  const std::optional<std::string> name = manager_->ThreadNameForQueue(queue);
  if (!name)
    return;
  bool log;
  {
    base::AutoLock hold(lock_);
    // The ANR test comes first, so an ANR does not consult the limiter at all.
    log = type == kThreadExceptionAnr || exception_limiter_.Check();
  }
  if (log) {
    LogPrintfPlain(1, __FILE__, __LINE__,
                   "%s exception occurs. bizid=%s, queue=%p, value=%u, location=%s",
                   ThreadExceptionTypeName(type), name->c_str(), static_cast<void*>(queue),
                   info.value, info.site.ToString().c_str());
  }
  LogThreadStats();
  if (type == kThreadExceptionAnr)
    AnnounceOnMainQueue(kEventThreadAnrBegin, queue);
}

void ThreadExceptionReporter::OnRecovered(ThreadExceptionType type, DispatchQueue* queue) {
  const std::optional<std::string> name = manager_->ThreadNameForQueue(queue);
  if (!name)
    return;
  bool log;
  {
    base::AutoLock hold(lock_);
    // A limiter of its own, so a burst of "occurs" lines cannot suppress the recovery line.
    log = type == kThreadExceptionAnr || recovery_limiter_.Check();
  }
  if (log) {
    LogPrintfPlain(1, __FILE__, __LINE__, "%s exception has been recovered. bizid=%s, queue=%p",
                   ThreadExceptionTypeName(type), name->c_str(), static_cast<void*>(queue));
  }
  LogThreadStats();
  if (type == kThreadExceptionAnr)
    AnnounceOnMainQueue(kEventThreadAnrEnd, queue);
}

void ThreadExceptionReporter::LogThreadStats() {
  {
    // Asked first: collecting closes every thread's statistics window.
    base::AutoLock hold(lock_);
    if (!stats_limiter_.Check())
      return;
  }
  std::string text;
  const std::string* group = nullptr;
  const std::vector<ThreadManager::PooledThreadStats> threads = manager_->CollectThreadStats();
  for (const ThreadManager::PooledThreadStats& thread : threads) {
    // Starts a heading whenever the key changes, so a group gets a single heading only if its
    // threads are adjacent in the vector. The pointer refers into that vector, which outlives the
    // loop.
    if (group == nullptr || *group != thread.group_key) {
      group = &thread.group_key;
      text += thread.group_key + "=>\n";
    }
    const TaskWindowStats& s = thread.stats;
    text += "{";
    for (ThreadBizId biz_id : thread.biz_ids)
      text += base::StringFormat("%d:", biz_id);
    // A 2000 ms window with 500 ms busy over 4 tasks prints 25% load and 125 ms average cost. The
    // zero test covers a window that has no length yet.
    text += base::StringFormat(
        ", %" PRId64 "%%, %" PRId64 "ms, %" PRId64 "ms, %u, %d, %ums, %ums}\n",
        s.window_length_ms == 0 ? int64_t{0} : s.busy_ms * 100 / s.window_length_ms,
        Average(s.busy_ms, s.task_count), Average(s.total_delay_ms, s.task_count), s.task_count,
        thread.live_queue_count, s.max_cost_ms, s.max_delay_ms);
  }
  LogPrintf(0, __FILE__, __LINE__,
            "Threads stats\n{bizids, load_rate, avg_task_cost, avg_task_delay, task_count, "
            "reuse_count, max_task_cost, max_task_delay}:\n%s",
            text.c_str());
}

void InstallThreadWatchdogs(ThreadManager* manager) {
  // The reporter keeps the bare manager pointer, so the manager must outlive whatever still holds
  // this factory.
  manager->SetWatchdogFactory(
      ThreadWatchdog::MakeFactory(std::make_shared<ThreadExceptionReporter>(manager)));
}

}  // namespace mirava
