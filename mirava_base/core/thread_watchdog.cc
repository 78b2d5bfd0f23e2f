/*
 * Checks one worker's task statistics at intervals and tells an observer when a figure crosses its
 * threshold and when it comes back. Start and Stop post to the watchdog queue, where the timer is
 * started and stopped, and the timer calls Check. Check first updates two health counters that
 * decide can_notify_, then turns the figures from stats_ into one yes-or-no per kind for Update,
 * which compares it with the stored state and calls the observer.
 */
#include "mirava_base/core/thread_watchdog.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/internal/task_figures.h"
#include "mirava_base/core/thread_manager.h"
#include "mirava_base/core/thread_task_stats.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/ohos/system_info.h"

namespace mirava {

namespace {

// A check more than this long after the previous one means the system (or
// the watchdog thread) hung, and the figures may be its fault.
constexpr int64_t kMaxOnTimeGapMs = 3999;
constexpr int32_t kOnTimeChecksNeeded = 3;
// Above this system CPU use (%) the worker's figures may be the system's
// fault.
constexpr int32_t kHighCpuPercent = 94;
constexpr int32_t kCalmCpuChecksNeeded = 2;

uint32_t AverageMs(int64_t total_ms, uint32_t count) {
  return static_cast<uint32_t>(core_internal::Average(total_ms, count));
}

}  // namespace

ThreadWatchdog::ThreadWatchdog(ThreadExceptionObserver* observer,
                               std::shared_ptr<DispatchQueue> watchdog_queue,
                               std::shared_ptr<ThreadTaskStats> stats,
                               const ThreadWatchdogThresholds& thresholds,
                               CpuUsageSource cpu_usage,
                               const base::TickClock* clock)
    : observer_(observer),
      thresholds_(thresholds),
      watchdog_queue_(std::move(watchdog_queue)),
      stats_(std::move(stats)),
      cpu_usage_(std::move(cpu_usage)),
      clock_(clock) {}

ThreadWatchdog::~ThreadWatchdog() = default;

// static
WorkerWatchdog::Factory ThreadWatchdog::MakeFactory() {
  return base::BindRepeating(
      [](ThreadManager* manager, const std::shared_ptr<DispatchQueue>& watchdog_queue,
         const std::shared_ptr<ThreadTaskStats>& stats) -> std::shared_ptr<WorkerWatchdog> {
        // The manager serves as the observer. The object must be owned by a shared_ptr, since
        // Start and Stop call shared_from_this.
        return std::make_shared<ThreadWatchdog>(manager, watchdog_queue, stats);
      });
}

void ThreadWatchdog::SetQueue(DispatchQueue* queue) {
  watched_queue_ = queue;
}

void ThreadWatchdog::Start() {
  if (!watchdog_queue_)
    return;
  // The task holds the watchdog; the timer's runs only refer to it weakly.
  watchdog_queue_->PostTask(
      FROM_HERE, base::BindOnce(
                     [](const std::shared_ptr<ThreadWatchdog>& self) {
                       self->check_timer_.Start(
                           FROM_HERE, base::TimeDelta::FromMicroseconds(kCheckIntervalUs),
                           base::BindRepeating(
                               [](const std::weak_ptr<ThreadWatchdog>& weak_self) {
                                 // The timer is a member of the watchdog, so a strong reference in
                                 // its callback would keep the watchdog alive as long as the timer
                                 // runs. Once the last owner is gone, lock gives null and the run
                                 // does nothing.
                                 if (const std::shared_ptr<ThreadWatchdog> self = weak_self.lock())
                                   self->Check();
                               },
                               std::weak_ptr<ThreadWatchdog>(self)));
                     },
                     shared_from_this()));
}

void ThreadWatchdog::Stop() {
  if (!watchdog_queue_)
    return;
  watchdog_queue_->PostTask(
      FROM_HERE,
      base::BindOnce([](const std::shared_ptr<ThreadWatchdog>& self) { self->check_timer_.Stop(); },
                     shared_from_this()));
}

void ThreadWatchdog::Check() {
  const int64_t now_ms = NowMs();
  // The first check has no predecessor and counts 0. Checks at 2000, 4000, 6000 and 8000 ms give
  // 0, 1, 2 and 3; one at 12000 ms, a gap of 4000, sets the count back to 0.
  if (last_check_ms_ != 0 && now_ms - last_check_ms_ <= kMaxOnTimeGapMs)
    on_time_checks_ = std::min(on_time_checks_ + 1, kOnTimeChecksNeeded);
  else
    on_time_checks_ = 0;
  last_check_ms_ = now_ms;

  const float cpu = cpu_usage_ ? cpu_usage_.Run() : SystemInfo::GetInstance()->GetCpuUsage().system;
  // The cast cuts off decimals: 0.949 becomes 94 and counts as calm, 0.96 becomes 96 and resets
  // the counter.
  if (static_cast<int32_t>(cpu * 100) > kHighCpuPercent)
    calm_cpu_checks_ = 0;
  else
    calm_cpu_checks_ = std::min(calm_cpu_checks_ + 1, kCalmCpuChecksNeeded);

  const bool can =
      calm_cpu_checks_ >= kCalmCpuChecksNeeded && on_time_checks_ >= kOnTimeChecksNeeded;
  if (can != can_notify_) {
    can_notify_ = can;
    LogPrintf(0, __FILE__, __LINE__, "can_notify_exception:%d, system_hangs:%d, high_cpu:%d", can,
              on_time_checks_ < kOnTimeChecksNeeded, calm_cpu_checks_ < kCalmCpuChecksNeeded);
  }

  const int32_t load = stats_->LoadRate();
  Update(kLoad, kThreadExceptionLoadRate, load >= thresholds_.load_rate,
         static_cast<uint32_t>(load), base::Location());

  TaskRecord running;
  // With the default of 5000 ms, a task started at 1000 is no ANR at 6000 but is one at 6001. Both
  // times must come from the same clock for the difference to mean anything.
  const bool anr = stats_->GetFirstRunningTask(&running) && running.end_ms == 0 &&
                   now_ms - running.start_ms > thresholds_.anr_ms;
  Update(kAnr, kThreadExceptionAnr, anr, 0, anr ? running.site : base::Location());

  // Taken once, because asking may close the window; the four figures below then describe the same
  // window.
  const TaskWindowStats window = stats_->WatchdogSnapshot();
  const uint32_t avg_delay = AverageMs(window.total_delay_ms, window.task_count);
  Update(kAvgDelay, kThreadExceptionAvgTaskDelay,
         avg_delay >= static_cast<uint32_t>(thresholds_.avg_task_delay_ms), avg_delay,
         base::Location());
  Update(kMaxDelay, kThreadExceptionMaxTaskDelay,
         window.max_delay_ms >= static_cast<uint32_t>(thresholds_.max_task_delay_ms),
         window.max_delay_ms, window.max_delay_site);
  const uint32_t avg_cost = AverageMs(window.busy_ms, window.task_count);
  Update(kAvgCost, kThreadExceptionAvgTaskCost,
         avg_cost >= static_cast<uint32_t>(thresholds_.avg_task_cost_ms), avg_cost,
         base::Location());
  Update(kMaxCost, kThreadExceptionMaxTaskCost,
         window.max_cost_ms >= static_cast<uint32_t>(thresholds_.max_task_cost_ms),
         window.max_cost_ms, window.max_cost_site);
}

void ThreadWatchdog::Update(Kind kind,
                            ThreadExceptionType type,
                            bool exceeded,
                            uint32_t value,
                            const base::Location& site) {
  // While reports are barred the stored state stays as it is, so a change that still holds when
  // they are allowed again is reported then, and one that came and went in between is not. This
  // keeps OnException and OnRecovered strictly alternating for each kind.
  if (exceeded == exceeded_[kind] || !can_notify_)
    return;
  exceeded_[kind] = exceeded;
  if (exceeded)
    observer_->OnException(type, watched_queue_, ThreadExceptionInfo{value, site});
  else
    observer_->OnRecovered(type, watched_queue_);
}

int64_t ThreadWatchdog::NowMs() const {
  return core_internal::NowMs(clock_);
}

}  // namespace mirava
