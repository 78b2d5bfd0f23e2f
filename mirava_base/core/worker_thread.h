// WorkerThread: one pooled thread of the thread manager. A base::Thread with
// its own sequence manager and task queue "default_tq", wrapped in the
// DefaultDispatchQueue that every queue handle of the thread refers to, and
// measured around every task.
#ifndef MIRAVA_BASE_CORE_WORKER_THREAD_H_
#define MIRAVA_BASE_CORE_WORKER_THREAD_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/task/sequence_manager/task_observer.h"
#include "base/task/sequence_manager/task_queue_observer.h"
#include "base/threading/thread.h"
#include "base/time/tick_clock.h"
#include "mirava_base/core/default_dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/core/thread_task_stats.h"
#include "mirava_base/core/worker_watchdog.h"

namespace base {
class TaskQueue;
}  // namespace base

namespace mirava {

class DispatchQueue;
class TaskRunnerHolder;
class ThreadManager;

// Held by shared handles (the manager's record holds one; tasks that touch
// the worker from its thread hold one until they have run).
//
// Lifecycle: created → Start (queue, runner holder and OS thread; the
// thread's first task registers the observers and sets the thread mark to
// the biz id) → serving → Stop (observers removed on the thread, the queue
// released: its destroy hook stops and joins the OS thread on the watchdog
// queue) → destroyed with the last handle. Started once; call Stop before
// the last handle goes, or the observers stay registered with a dead
// worker.
//
// Threads: Start, Stop, IsIdle, PendingTaskCount, TaskRunnerRefCount and
// queue() by one caller at a time (the manager calls them under its lock).
// LoadRate, StatsSnapshot and stats() on any thread. The observer
// operations are called by the task queue: OnPostTask on posting threads,
// the others on the worker thread.
//
// Errors: when the OS thread fails to start (logged by the queue), the
// worker keeps a queue that drops its tasks; its first task never runs.
class WorkerThread : public base::TaskObserver,
                     public base::TaskQueueObserver,
                     public std::enable_shared_from_this<WorkerThread> {
 public:
  // |name| names the OS thread; |watchdog_queue| (may be null: the thread is
  // then stopped wherever its queue is released) runs the stop of the OS
  // thread; |options| give the pump kind and the priority; |biz_id| becomes
  // the thread mark. A non-empty |watchdog_factory| makes the worker's
  // watchdog with |observer|. |clock| (not owned) replaces the monotonic
  // clock of the statistics in tests.
  WorkerThread(const std::string& name,
               std::shared_ptr<DispatchQueue> watchdog_queue,
               base::ThreadStartOptions options,
               ThreadBizId biz_id,
               ThreadManager* observer,
               const WorkerWatchdog::Factory& watchdog_factory,
               const base::TickClock* clock = nullptr);
  ~WorkerThread() override;

  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Makes the queue and starts the OS thread, then the watchdog. Does
  // nothing when already started.
  void Start();
  // Removes the observers (on the thread), releases the queue and the
  // runner holder, and stops the watchdog. Does nothing when not started.
  void Stop();

  // True when there is no queue; otherwise when nothing is pending, nobody
  // but the worker holds the DefaultDispatchQueue, and nobody holds the
  // runner handed out by GetTaskRunner or CurrentDispatchQueue.
  bool IsIdle();
  // Tasks posted and not yet run, as last counted; when not 0, also asks
  // the thread to recount (the answer shows on the next call).
  int32_t PendingTaskCount();
  // How many references to its runner are held besides the worker's own
  // holder (the runners handed out by GetTaskRunner and CurrentDispatchQueue
  // and not yet released): 0 when none, and 0 before Start and after Stop.
  int32_t TaskRunnerRefCount() const;

  // Percentage of the last 2000 ms spent in tasks.
  int32_t LoadRate() { return stats_->LoadRate(); }
  // The manager's window of the statistics.
  TaskWindowStats StatsSnapshot() { return stats_->ManagerSnapshot(); }

  // The worker's queue; null before Start and after Stop. Not owned.
  DispatchQueue* queue() const { return queue_.get(); }
  const std::shared_ptr<ThreadTaskStats>& stats() const { return stats_; }
  const std::string& name() const { return name_; }
  ThreadBizId biz_id() const { return biz_id_; }

  // base::TaskObserver:
  void WillProcessTask(const base::PendingTask& task) override;
  void DidProcessTask(const base::PendingTask& task) override;

  // base::TaskQueueObserver:
  void OnPostTask(const base::Location& from_here, base::TimeDelta delay) override;
  void OnQueueNextWakeUpChanged(base::MonotonicTime next_wake_up) override;

 private:
  // On the worker thread.
  void InitializeOnThread();
  void DetachObserversOnThread();
  void RecountPendingTasksOnThread();

  const std::string name_;
  const std::shared_ptr<DispatchQueue> watchdog_queue_;
  // Moved into the thread at Start.
  base::ThreadStartOptions options_;
  const int32_t pump_kind_;
  const ThreadBizId biz_id_;

  std::shared_ptr<DefaultDispatchQueue> queue_;
  std::shared_ptr<TaskRunnerHolder> holder_;
  // Owned by the thread's delegate; used on the worker thread only, while
  // the thread runs.
  base::TaskQueue* task_queue_ = nullptr;

  std::atomic<int32_t> pending_count_{0};
  const std::shared_ptr<ThreadTaskStats> stats_;
  const std::shared_ptr<WorkerWatchdog> watchdog_;
};

// The destroy hook of a pooled worker's DefaultDispatchQueue: takes |thread|
// and stops and destroys it in a task on |watchdog_queue| (after the tasks
// already queued there), logging a warning when the stop took more than
// 100 ms. With no watchdog queue it leaves the thread to the caller.
void StopThreadOnWatchdogQueue(const std::shared_ptr<DispatchQueue>& watchdog_queue,
                               std::unique_ptr<base::Thread>* thread);

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_WORKER_THREAD_H_
