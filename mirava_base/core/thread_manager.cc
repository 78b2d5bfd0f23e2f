#include "mirava_base/core/thread_manager.h"

#include <inttypes.h>

#include <limits>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/process/process_wind_down.h"
#include "base/strings/stringprintf.h"
#include "base/synchronization/sync_event.h"
#include "base/sys_info.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "mirava_base/core/default_dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/core/internal/memory_figures.h"
#include "mirava_base/core/internal/task_figures.h"
#include "mirava_base/core/repeating_timer.h"
#include "mirava_base/core/thread_watchdog.h"
#include "mirava_base/core/worker_thread.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// A pooled thread's recent load counts the assignments of this long.
constexpr int64_t kRecentAssignmentMs = 2000;
// A thread whose load with the new request would be 46 or more gets none.
constexpr int32_t kMaxReuseLoad = 45;
constexpr int32_t kThreadCountWarningThrottleMs = 30000;

// The begin (3) or end (4) of an ANR, for the observers on the main queue.
void AnnounceOnMainQueue(PlatformEvent event, DispatchQueue* queue) {
  GetMainDispatchQueue()->PostTask(
      FROM_HERE, base::BindOnce(&NotifyEvent, 0, event,
                                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(queue))));
}

void StopSweepTimer(std::unique_ptr<base::PeriodicTimer> timer) {
  if (timer)
    timer->Stop();
}

// The process-wide manager's wait at process end for its threads to finish
// the tasks they run. Every task of the SDK is short by design; those that
// wait for the network (a download, a join of a WebSocket client's thread)
// have their answer by then, since the network winds down first; the long
// one, loading an offline voice on its dedicated queue, stops before its
// next model file once the process is ending, so that what is left of it is
// the file it loads. Beyond this the process ends anyway.
constexpr int64_t kProcessWindDownTimeoutMs = 5000;

// The last task of a parked thread: tells |parked| and blocks for the rest
// of the process.
void ParkThread(std::shared_ptr<base::SyncEvent> parked) {
  parked->Signal();
  static base::SyncEvent* const never = new base::SyncEvent();
  for (;;)
    never->Wait();
}

// Queues the parking task on |queue|; answers the event it signals, or null
// when |queue| runs on the calling thread (which cannot wait for itself).
std::shared_ptr<base::SyncEvent> ParkQueue(DispatchQueue* queue) {
  // A queue whose thread did not start has nothing to park.
  if (queue->RunsTasksOnCurrentThread() || !queue->GetTaskRunner())
    return nullptr;
  auto parked = std::make_shared<base::SyncEvent>();
  queue->PostTask(FROM_HERE, base::BindOnce(&ParkThread, parked));
  return parked;
}

}  // namespace

ThreadManager::ThreadRecord::ThreadRecord() = default;
ThreadManager::ThreadRecord::ThreadRecord(ThreadRecord&&) noexcept = default;
ThreadManager::ThreadRecord::~ThreadRecord() = default;

int32_t ThreadManager::ThreadRecord::LiveQueueCount() const {
  int32_t live = 0;
  for (const auto& entry : queue_refs) {
    if (entry.second.use_count() >= 2)
      ++live;
  }
  return live;
}

// static
ThreadManager* ThreadManager::GetInstance() {
  static ThreadManager* const instance = [] {
    auto* manager = new ThreadManager();
    // Every pooled worker of the process is watched.
    manager->SetWatchdogFactory(ThreadWatchdog::MakeFactory());
    // After the network has wound down (a task may wait for a transfer,
    // which then ends), and before the files are closed.
    base::ProcessWindDown::Add(
        base::ProcessWindDown::Stage::kTasks,
        base::BindOnce(
            [](ThreadManager* pool) {
              pool->WindDown(base::TimeDelta::FromMilliseconds(kProcessWindDownTimeoutMs));
            },
            manager));
    return manager;
  }();
  return instance;
}

ThreadManager::ThreadManager(int32_t sweep_period_ms, const base::TickClock* clock)
    : sweep_period_ms_(sweep_period_ms),
      clock_(clock),
      exception_log_limiter_(kExceptionLogIntervalMs, clock),
      recovery_log_limiter_(kExceptionLogIntervalMs, clock),
      stats_log_limiter_(kExceptionLogIntervalMs, clock) {
  LogPrintf(0, __FILE__, __LINE__, "cores num:%d", base::GetProcessorCount());
}

ThreadManager::~ThreadManager() {
  std::map<std::string, std::list<ThreadRecord>> groups;
  std::shared_ptr<DispatchQueue> watchdog_queue;
  std::unique_ptr<base::PeriodicTimer> sweep_timer;
  {
    base::AutoLock hold(lock_);
    for (auto& group : groups_) {
      for (ThreadRecord& record : group.second)
        record.worker->Stop();
    }
    groups = std::move(groups_);
    queues_.clear();
    watchdog_queue = std::move(watchdog_queue_);
    sweep_timer = std::move(sweep_timer_);
  }
  groups.clear();
  if (!watchdog_queue || !watchdog_queue->GetTaskRunner())
    return;
  // The timer belongs to the watchdog thread, and its runs (and a pending
  // start) call this object: end it there, after them, before going.
  base::SyncEvent timer_gone;
  watchdog_queue->PostTaskDirect(
      FROM_HERE, base::BindOnce(
                     [](std::unique_ptr<base::PeriodicTimer> timer, base::SyncEvent* done) {
                       timer.reset();
                       done->Signal();
                     },
                     std::move(sweep_timer), &timer_gone));
  timer_gone.Wait();
}

std::shared_ptr<DispatchQueue> ThreadManager::GetDispatchQueue(int64_t instance,
                                                               ThreadBizId biz_id,
                                                               const WorkerThreadOptions& options) {
  const std::string group_key = ThreadGroupKey(options);
  const std::string dispatch_key =
      base::StringFormat("%lld_%d_%s", static_cast<long long>(instance), biz_id, group_key.c_str());

  base::AutoLock hold(lock_);
  auto known = queues_.find(dispatch_key);
  std::shared_ptr<DispatchQueue> queue =
      known != queues_.end() ? known->second.lock() : std::shared_ptr<DispatchQueue>();
  if (!queue) {
    queue = FindReusableThreadLocked(group_key, biz_id, options, dispatch_key);
    if (!queue)
      queue = CreateWorkerThreadLocked(biz_id, options, group_key, dispatch_key);
    queues_[dispatch_key] = queue;
  }
  return queue;
}

std::shared_ptr<DispatchQueue> ThreadManager::CreateDedicatedQueue(
    const std::string& name,
    base::ThreadStartOptions options) {
  DefaultDispatchQueue* queue = nullptr;
  {
    base::AutoLock hold(lock_);
    // Under the lock that WindDown takes: a queue is either in the set when
    // WindDown parks the set, or made without a thread.
    if (winding_down_ || base::ProcessWindDown::IsWindingDown())
      return std::shared_ptr<DispatchQueue>(DefaultDispatchQueue::CreateWithoutThread());
    queue = new DefaultDispatchQueue(name, std::move(options), nullptr);
    dedicated_queues_.insert(queue);
  }
  OnThreadCreated();
  return std::shared_ptr<DispatchQueue>(
      queue, [this](DispatchQueue* doomed) { DestroyDedicatedQueue(doomed); });
}

void ThreadManager::DestroyDedicatedQueue(DispatchQueue* queue) {
  {
    base::AutoLock hold(lock_);
    dedicated_queues_.erase(queue);
  }
  // Stops the thread on a stopper thread of its own (see
  // DefaultDispatchQueue), so this may run on the queue's thread.
  delete queue;
  OnThreadDestroyed();
}

std::shared_ptr<DispatchQueue> ThreadManager::FindReusableThreadLocked(
    const std::string& group_key,
    ThreadBizId biz_id,
    const WorkerThreadOptions& options,
    const std::string& dispatch_key) {
  auto group = groups_.find(group_key);
  if (group == groups_.end())
    return nullptr;

  const int64_t now_ms = core_internal::NowMs(clock_);
  const int32_t weight = LoadWeightForLevel(options.load_level);
  const int32_t limit = LiveQueueLimitForBizId(biz_id);

  ThreadRecord* best = nullptr;
  int32_t best_load = std::numeric_limits<int32_t>::max();
  int32_t best_live = 0;
  for (ThreadRecord& record : group->second) {
    std::list<RecentAssignment>& recent = record.recent_assignments;
    while (!recent.empty() && recent.front().time_ms < now_ms - kRecentAssignmentMs)
      recent.pop_front();
    int32_t load = record.worker->LoadRate() + weight;
    for (const RecentAssignment& assignment : recent)
      load += assignment.weight;
    const int32_t live = record.LiveQueueCount();
    const bool better = load < best_load || (load == best_load && best && live < best_live);
    if (better && live < limit) {
      best = &record;
      best_load = load;
      best_live = live;
    }
  }
  if (!best || best_load > kMaxReuseLoad)
    return nullptr;

  best->biz_ids.insert(biz_id);
  best->recent_assignments.push_back({now_ms, weight});
  // A handle of its own: the worker owns the queue.
  std::shared_ptr<DispatchQueue> handle(best->worker->queue(), [](DispatchQueue*) {});
  best->queue_refs[dispatch_key] = handle;
  return handle;
}

std::shared_ptr<DispatchQueue> ThreadManager::CreateWorkerThreadLocked(
    ThreadBizId biz_id,
    const WorkerThreadOptions& options,
    const std::string& group_key,
    const std::string& dispatch_key) {
  if (!watchdog_queue_) {
    // Not counted: the pool's own thread.
    watchdog_queue_ = std::make_shared<DefaultDispatchQueue>("thread_watchdog",
                                                             base::ThreadStartOptions(), nullptr);
    sweep_timer_ = std::make_unique<base::PeriodicTimer>();
    watchdog_queue_->PostTaskDirect(
        FROM_HERE, base::BindOnce(&ThreadManager::StartSweepTimer, this, sweep_timer_.get(),
                                  static_cast<int64_t>(sweep_period_ms_) * 1000));
    if (winding_down_)
      ParkQueue(watchdog_queue_.get());
  }

  ThreadRecord record;
  record.biz_ids.insert(biz_id);
  record.recent_assignments.push_back(
      {core_internal::NowMs(clock_), LoadWeightForLevel(options.load_level)});

  base::ThreadStartOptions start_options;
  start_options.message_pump_type = static_cast<base::MessagePumpType>(options.pump_kind);
  start_options.priority = options.priority;
  record.worker = std::make_shared<WorkerThread>(ThreadNameForBizId(biz_id), watchdog_queue_,
                                                 std::move(start_options), biz_id, this,
                                                 watchdog_factory_, clock_);
  record.worker->Start();
  if (winding_down_)
    ParkQueue(record.worker->queue());

  std::shared_ptr<DispatchQueue> handle(record.worker->queue(), [](DispatchQueue*) {});
  record.queue_refs[dispatch_key] = handle;
  groups_[group_key].push_back(std::move(record));
  OnThreadCreated();
  return handle;
}

void ThreadManager::WindDown(base::TimeDelta timeout) {
  const base::MonotonicTime deadline = base::MonotonicTime::Now() + timeout;
  std::vector<std::shared_ptr<base::SyncEvent>> parked;
  {
    base::AutoLock hold(lock_);
    if (winding_down_)
      return;
    winding_down_ = true;
    // The watchdog thread first: it would take a parked worker for a stalled
    // one, and it stops recycled workers.
    if (watchdog_queue_)
      parked.push_back(ParkQueue(watchdog_queue_.get()));
    for (auto& group : groups_) {
      for (ThreadRecord& record : group.second) {
        if (DispatchQueue* queue = record.worker->queue())
          parked.push_back(ParkQueue(queue));
      }
    }
    // Under the lock, which a dedicated queue's deleter takes before the
    // queue goes.
    for (DispatchQueue* queue : dedicated_queues_)
      parked.push_back(ParkQueue(queue));
  }
  for (const std::shared_ptr<base::SyncEvent>& event : parked) {
    if (event && !event->TimedWait(deadline - base::MonotonicTime::Now())) {
      LogPrintfPlain(1, __FILE__, __LINE__, "WindDown: a pooled thread is still busy after %lld ms",
                     static_cast<long long>(timeout.InMilliseconds()));
      return;
    }
  }
}

void ThreadManager::OnThreadCreated() {
  const int32_t count = thread_count_.fetch_add(1) + 1;
  if (count < kThreadCountWarningLevel)
    return;
  const core_internal::MemoryFigures figures = core_internal::CurrentMemoryFigures();
  LogPrintfThrottled(1, __FILE__, __LINE__, kThreadCountWarningThrottleMs,
                     "sdk total thread size:%d, app total thread size:%d, sys total memory:%dMB, "
                     "sys memory usage:%dMB, app memory usage:%dMB",
                     count, figures.app_thread_count, figures.system_total_mb,
                     figures.system_used_mb, figures.app_memory_mb);
}

void ThreadManager::OnThreadDestroyed() {
  thread_count_.fetch_sub(1);
}

void ThreadManager::SetWatchdogFactory(WorkerWatchdog::Factory factory) {
  base::AutoLock hold(lock_);
  watchdog_factory_ = std::move(factory);
}

void ThreadManager::SetSweepUnlockedHookForTesting(base::RepeatableClosure hook) {
  base::AutoLock hold(lock_);
  sweep_unlocked_hook_ = std::move(hook);
}

// static
void ThreadManager::StartSweepTimer(ThreadManager* manager,
                                    base::PeriodicTimer* timer,
                                    int64_t delay_us) {
  StartBaseTimer(timer, FROM_HERE, delay_us, manager, &ThreadManager::Sweep);
}

void ThreadManager::Sweep() {
  std::string recycled_text;
  std::string unrecycled_text;
  int32_t recycled = 0;
  int32_t unrecycled = 0;
  std::shared_ptr<DispatchQueue> released_watchdog_queue;
  std::list<ThreadRecord> released_records;
  base::RepeatableClosure hook;
  {
    base::AutoLock hold(lock_);
    for (auto group = groups_.begin(); group != groups_.end();) {
      std::list<ThreadRecord>& records = group->second;
      for (auto record = records.begin(); record != records.end();) {
        std::string text = group->first + "=>{bizids=";
        bool recyclable = true;
        for (ThreadBizId biz_id : record->biz_ids) {
          text += base::StringFormat("%d,", biz_id);
          recyclable = recyclable && IsRecyclableBizId(biz_id);
        }
        const int32_t live = record->LiveQueueCount();
        if (recyclable && live == 0 && record->worker->IsIdle()) {
          recycled_text += text + "}| ";
          record->worker->Stop();
          // The stopped worker's queue is gone: no request may resolve
          // its key to it once the pool is unlocked.
          for (const auto& ref : record->queue_refs)
            queues_.erase(ref.first);
          // Released after unlocking: the worker may go with it.
          released_records.splice(released_records.end(), records, record++);
          thread_count_.fetch_sub(1);
          ++recycled;
        } else {
          unrecycled_text += base::StringFormat(
              "%s dispatch_queue_ref_count=%d, task_runner_ref_count=%d, unexcuted_size=%d}| ",
              text.c_str(), live, record->worker->TaskRunnerRefCount(),
              record->worker->PendingTaskCount());
          ++unrecycled;
          ++record;
        }
      }
      if (records.empty())
        group = groups_.erase(group);
      else
        ++group;
    }

    for (auto queue = queues_.begin(); queue != queues_.end();) {
      if (queue->second.expired())
        queue = queues_.erase(queue);
      else
        ++queue;
    }

    if (groups_.empty() && watchdog_queue_) {
      // Runs at once when the sweep runs on the watchdog thread, inside the
      // timer's own run, which a timer allows.
      watchdog_queue_->PostTask(FROM_HERE,
                                base::BindOnce(&StopSweepTimer, std::move(sweep_timer_)));
      released_watchdog_queue = std::move(watchdog_queue_);
    }
    hook = sweep_unlocked_hook_;
  }
  if (hook)
    hook.Run();
  released_records.clear();
  released_watchdog_queue.reset();

  if (recycled > 0 && unrecycled > 0) {
    LogPrintfPlain(1, __FILE__, __LINE__,
                   "Total thread size:%d, %d unrecycled threads:%s, %d recycled threads:%s",
                   recycled + unrecycled, unrecycled, unrecycled_text.c_str(), recycled,
                   recycled_text.c_str());
  } else if (unrecycled == 0) {
    LogPrintfPlain(0, __FILE__, __LINE__, "Total thread size:%d, all threads has been recycled:%s",
                   recycled, recycled_text.c_str());
  }
}

std::optional<ThreadManager::ReportedThread> ThreadManager::FindReportedThread(
    const DispatchQueue* queue,
    ThreadExceptionType type,
    IntervalLimiter* limiter) {
  base::AutoLock hold(lock_);
  for (const auto& group : groups_) {
    for (const ThreadRecord& record : group.second) {
      if (record.worker->queue() && record.worker->queue() == queue) {
        ReportedThread found;
        found.name = ThreadNameForBizId(*record.biz_ids.begin());
        found.log = type == kThreadExceptionAnr || limiter->Check();
        return found;
      }
    }
  }
  return std::nullopt;
}

void ThreadManager::OnException(ThreadExceptionType type,
                                DispatchQueue* queue,
                                const ThreadExceptionInfo& info) {
  const std::optional<ReportedThread> thread =
      FindReportedThread(queue, type, &exception_log_limiter_);
  if (!thread)
    return;
  if (thread->log) {
    LogPrintfPlain(1, __FILE__, __LINE__,
                   "%s exception occurs. bizid=%s, queue=%p, value=%u, location=%s",
                   ThreadExceptionTypeName(type), thread->name.c_str(), static_cast<void*>(queue),
                   info.value, info.site.ToString().c_str());
  }
  LogThreadStats();
  if (type == kThreadExceptionAnr)
    AnnounceOnMainQueue(kEventThreadAnrBegin, queue);
}

void ThreadManager::OnRecovered(ThreadExceptionType type, DispatchQueue* queue) {
  const std::optional<ReportedThread> thread =
      FindReportedThread(queue, type, &recovery_log_limiter_);
  if (!thread)
    return;
  if (thread->log) {
    LogPrintfPlain(1, __FILE__, __LINE__, "%s exception has been recovered. bizid=%s, queue=%p",
                   ThreadExceptionTypeName(type), thread->name.c_str(), static_cast<void*>(queue));
  }
  LogThreadStats();
  if (type == kThreadExceptionAnr)
    AnnounceOnMainQueue(kEventThreadAnrEnd, queue);
}

void ThreadManager::LogThreadStats() {
  std::string text;
  bool log;
  {
    base::AutoLock hold(lock_);
    for (const auto& group : groups_) {
      text += group.first + "=>\n";
      for (const ThreadRecord& record : group.second) {
        const TaskWindowStats s = record.worker->StatsSnapshot();
        text += "{";
        for (ThreadBizId biz_id : record.biz_ids)
          text += base::StringFormat("%d:", biz_id);
        text += base::StringFormat(
            ", %" PRId64 "%%, %" PRId64 "ms, %" PRId64 "ms, %u, %d, %ums, %ums}\n",
            s.window_length_ms == 0 ? int64_t{0} : s.busy_ms * 100 / s.window_length_ms,
            core_internal::Average(s.busy_ms, s.task_count),
            core_internal::Average(s.total_delay_ms, s.task_count), s.task_count,
            record.LiveQueueCount(), s.max_cost_ms, s.max_delay_ms);
      }
    }
    log = stats_log_limiter_.Check();
  }
  if (log) {
    LogPrintf(0, __FILE__, __LINE__,
              "Threads stats\n{bizids, load_rate, avg_task_cost, avg_task_delay, task_count, "
              "reuse_count, max_task_cost, max_task_delay}:\n%s",
              text.c_str());
  }
}

}  // namespace mirava
