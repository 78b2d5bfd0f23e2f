/*
 * Builds a thread with its own task queue, counts and times the tasks that pass through it, and
 * takes it down again. Start creates the queue and posts InitializeOnThread, which registers the
 * worker as observer; from then on the task queue's callbacks feed pending_count_ and stats_. Stop
 * posts the removal of the observers and then drops the queue, whose destroy hook hands the thread
 * to the watchdog queue. IsIdle combines the pending count with the reference counts of queue and
 * runner.
 */
#include "mirava_base/core/worker_thread.h"

#include <utility>

#include "base/bind.h"
#include "base/message_loop/current_io_context.h"
#include "base/message_loop/message_pump.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/threading/thread_mark.h"
#include "base/time/time.h"
#include "mirava_base/core/internal/worker_thread_delegate.h"
#include "mirava_base/core/queue_task_runner.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// Stops above this log their cost.
constexpr int64_t kSlowStopMs = 100;

// Stop blocks until the thread has ended, so this runs on the watchdog queue and not on the thread
// that released the worker's queue.
void StopAndDestroyThread(std::unique_ptr<base::Thread> thread) {
  const int64_t start_ms = base::MonotonicTime::NowInMilliseconds();
  thread->Stop();
  const int64_t cost_ms = base::MonotonicTime::NowInMilliseconds() - start_ms;
  if (cost_ms > kSlowStopMs)
    LogPrintf(1, __FILE__, __LINE__, "Thread stop cost %ld ms", static_cast<long>(cost_ms));
  thread.reset();
}

}  // namespace

// The initializers depend on the order of the fields: pump_kind_ reads options_ after the move
// into it, and the watchdog factory needs watchdog_queue_ and stats_ already set.
WorkerThread::WorkerThread(const std::string& name,
                           std::shared_ptr<DispatchQueue> watchdog_queue,
                           base::ThreadStartOptions options,
                           ThreadBizId biz_id,
                           ThreadManager* observer,
                           const WorkerWatchdog::Factory& watchdog_factory,
                           const base::TickClock* clock)
    : name_(name),
      watchdog_queue_(std::move(watchdog_queue)),
      options_(std::move(options)),
      pump_kind_(static_cast<int32_t>(options_.message_pump_type)),
      biz_id_(biz_id),
      stats_(std::make_shared<ThreadTaskStats>(clock)),
      watchdog_(watchdog_factory ? watchdog_factory.Run(observer, watchdog_queue_, stats_)
                                 : nullptr) {}

WorkerThread::~WorkerThread() = default;

void WorkerThread::Start() {
  if (queue_)
    return;
  base::SequenceManagerSettings settings;
  settings.message_pump_type = pump_kind_;
  std::unique_ptr<base::SequenceManager> sequence_manager =
      base::CreateUnboundSequenceManager(settings);
  base::TaskQueueSpec spec("default_tq");
  spec.should_monitor_quiescence = false;
  spec.time_domain = nullptr;  // the real time domain
  spec.should_notify_observers = true;
  spec.delayed_fence_allowed = false;
  base::scoped_refptr<base::TaskQueue> task_queue = sequence_manager->CreateTaskQueue(spec);
  // The reference itself moves into the delegate below, so a plain pointer is kept for the
  // observer calls.
  task_queue_ = task_queue.get();

  holder_ = std::make_shared<TaskRunnerHolder>(
      base::MakeRefCounted<QueueTaskRunner>(task_queue->task_runner()));
  options_.delegate = std::make_unique<core_internal::WorkerThreadDelegate>(
      std::move(sequence_manager), std::move(task_queue),
      base::BindOnce(&base::MessagePump::Create, static_cast<base::MessagePumpType>(pump_kind_)),
      holder_);
  queue_ = std::make_shared<DefaultDispatchQueue>(
      name_, base::BindOnce(&StopThreadOnWatchdogQueue, watchdog_queue_), std::move(options_),
      holder_);

  // The first task is queued before the queue observer exists, so it is
  // counted here.
  pending_count_.fetch_add(1, std::memory_order_relaxed);
  // The bound shared_from_this keeps the worker alive until the task has run, so the worker must
  // already be owned by a shared_ptr.
  queue_->GetTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(&WorkerThread::InitializeOnThread, shared_from_this()));

  if (watchdog_) {
    watchdog_->SetQueue(queue_.get());
    watchdog_->Start();
  }
}

void WorkerThread::InitializeOnThread() {
  // Queue times are what the statistics measure a task's delay from.
  base::CurrentIoContext::Get().SetAddQueueTimeToTasks(true);
  task_queue_->AddTaskObserver(this);
  task_queue_->SetObserver(this);
  base::SetCurrentThreadMark(static_cast<uint16_t>(biz_id_));
}

void WorkerThread::Stop() {
  // The removal has to be posted while queue_ still exists, because the reset below can end the
  // thread.
  if (queue_) {
    queue_->GetTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(&WorkerThread::DetachObserversOnThread, shared_from_this()));
  }
  // The last reference to the queue: its destroy hook takes the OS thread.
  queue_.reset();
  holder_.reset();
  if (watchdog_)
    watchdog_->Stop();
}

void WorkerThread::DetachObserversOnThread() {
  task_queue_->RemoveTaskObserver(this);
  task_queue_->SetObserver(nullptr);
}

// A pending count other than 0 answers false but also asks for a recount, so a stale count clears
// for a later call.
bool WorkerThread::IsIdle() {
  if (!queue_)
    return true;
  if (PendingTaskCount() != 0)
    return false;
  if (queue_.use_count() > 1)
    return false;
  return TaskRunnerRefCount() == 0;
}

int32_t WorkerThread::PendingTaskCount() {
  // Read before the recount is posted, so the answer leaves that task out. With a stale 1 and an
  // empty queue, this call returns 1, the post raises the count to 2, the recount stores 0, and
  // the next call returns 0.
  const int32_t count = pending_count_.load(std::memory_order_relaxed);
  if (count != 0 && queue_) {
    queue_->GetTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(&WorkerThread::RecountPendingTasksOnThread, shared_from_this()));
  }
  return count;
}

void WorkerThread::RecountPendingTasksOnThread() {
  pending_count_.store(static_cast<int32_t>(task_queue_->GetNumberOfPendingTasks()),
                       std::memory_order_relaxed);
}

int32_t WorkerThread::TaskRunnerRefCount() const {
  if (!holder_)
    return 0;
  // With two runners handed out the count is 3, less 1 gives 2.
  return holder_->RunnerRefCount() - 1;  // less the holder's own reference
}

void WorkerThread::WillProcessTask(const base::PendingTask& task) {
  stats_->WillProcessTask(task);
}

// Storing the queue's real length replaces the sum of the increments made by OnPostTask, so the
// count cannot drift upwards.
void WorkerThread::DidProcessTask(const base::PendingTask& /*task*/) {
  pending_count_.store(static_cast<int32_t>(task_queue_->GetNumberOfPendingTasks()),
                       std::memory_order_relaxed);
  stats_->DidProcessTask();
}

void WorkerThread::OnPostTask(const base::Location& /*from_here*/, base::TimeDelta /*delay*/) {
  pending_count_.fetch_add(1, std::memory_order_relaxed);
}

void WorkerThread::OnQueueNextWakeUpChanged(base::MonotonicTime /*next_wake_up*/) {}

void StopThreadOnWatchdogQueue(const std::shared_ptr<DispatchQueue>& watchdog_queue,
                               std::unique_ptr<base::Thread>* thread) {
  if (!watchdog_queue || !*thread)
    return;
  // The move leaves the caller's pointer null, so ownership passes to the task and the caller does
  // not wait for the stop.
  watchdog_queue->PostTaskDirect(FROM_HERE,
                                 base::BindOnce(&StopAndDestroyThread, std::move(*thread)));
}

}  // namespace mirava
