// DispatchQueue: a shared handle to one worker thread's task queue, and the
// program-wide functions through which components reach queues by purpose.
//
//   std::shared_ptr<DispatchQueue> queue = GetDispatchQueue(kThreadBizIdCommon);
//   queue->PostTaskDirect(FROM_HERE, base::BindOnce(&Store::DoSave, store));
//
// Components ask for a thread by purpose (ThreadBizId). Pooled purposes are
// served by the ThreadManager, which may let several queues share one worker
// thread; dedicated queues and named threads belong to their caller alone.
#ifndef MIRAVA_BASE_CORE_DISPATCH_QUEUE_H_
#define MIRAVA_BASE_CORE_DISPATCH_QUEUE_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/thread.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/core/worker_thread_options.h"

namespace mirava {

class TaskRunnerHolder;

// Handles are shared (std::shared_ptr); the queue lives while any handle
// does. Every operation may be called from any thread. Tasks of one queue run
// one at a time in posting order (delayed ones when due).
//
// Errors: a queue whose thread failed to start drops every task it is given
// and answers false to RunsTasksOnCurrentThread.
class DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;

  // Runs |task| at once, inside this call, when called on the queue's own
  // thread; otherwise as PostTaskDirect. Code that must not re-enter uses
  // PostTaskDirect.
  virtual void PostTask(const base::Location& from_here, base::OneShotClosure task) = 0;
  // Queues |task|: it always runs later, after the tasks already queued.
  virtual void PostTaskDirect(const base::Location& from_here, base::OneShotClosure task) = 0;
  // Queues |task| to run no earlier than |delay_us| microseconds from now.
  virtual void PostDelayedTask(const base::Location& from_here,
                               base::OneShotClosure task,
                               int64_t delay_us) = 0;
  virtual bool RunsTasksOnCurrentThread() const = 0;
  // A new reference to the runner that posts to this queue (null when the
  // thread failed to start and the queue has no pooled runner either).
  virtual base::scoped_refptr<base::SequencedTaskRunner> GetTaskRunner() = 0;
};

// The queue for |biz_id| from the thread manager: the caller's |options|, or
// the purpose's defaults (DefaultWorkerThreadOptions). The same (instance,
// biz id, options) gives the same queue while the manager keeps it. Callers
// pass |instance| -1 unless a purpose keeps one queue per object (purpose
// 103 passes the object's address). Never empty.
std::shared_ptr<DispatchQueue> GetDispatchQueue(
    ThreadBizId biz_id,
    int64_t instance = -1,
    const std::optional<WorkerThreadOptions>& options = std::nullopt);

// The main queue (purpose 0) and the low-priority queue (purpose 700).
std::shared_ptr<DispatchQueue> GetMainDispatchQueue();
std::shared_ptr<DispatchQueue> GetLowPriorityDispatchQueue();

// DispatchQueue::PostTask of the main queue: runs at once on the main thread.
void PostTaskToMainQueue(const base::Location& from_here, base::OneShotClosure task);
// DispatchQueue::PostTaskDirect of the main queue: always later.
void PostTaskToMainQueueDirect(const base::Location& from_here, base::OneShotClosure task);
void PostDelayedTaskToMainQueue(const base::Location& from_here,
                                base::OneShotClosure task,
                                int64_t delay_us);
base::scoped_refptr<base::SequencedTaskRunner> GetMainQueueTaskRunner();

// A thread named |name| (ThreadNameForBizId when empty) that carries |biz_id|
// as thread mark. It is not started: the caller starts and stops it.
// Counted by the thread manager until the last handle goes, which destroys
// the thread (stopping and joining it): release it off that thread.
std::shared_ptr<base::Thread> CreateNamedThread(ThreadBizId biz_id, const std::string& name);

// A dedicated queue on its own started thread (named as for
// CreateNamedThread), whose tasks run under the thread mark |biz_id|.
// |options| default to base::ThreadStartOptions(). Counted by the thread
// manager until the last handle goes; the handle may be released anywhere,
// also from a task running on the queue (the thread is then stopped and
// joined on a separate stopper thread). At process end the thread manager
// parks the thread with its pooled ones; a queue made once the process is
// winding down has no thread and drops its tasks
// (ThreadManager::CreateDedicatedQueue).
std::shared_ptr<DispatchQueue> CreateDispatchQueueWithOptions(
    ThreadBizId biz_id,
    const std::string& name,
    std::optional<base::ThreadStartOptions> options = std::nullopt);

// The calling thread's runner: a worker thread's pooled runner (the one its
// queue's GetTaskRunner gives), else the thread's own runner. Only call it
// where IsOnDispatchQueue() holds; elsewhere the process stops.
base::scoped_refptr<base::SequencedTaskRunner> CurrentDispatchQueue();
bool IsOnDispatchQueue();

// Publish and withdraw the calling thread's pooled runner (worker threads
// only; they do it when they bind and when their body ends).
void SetCurrentRunnerHolder(std::shared_ptr<TaskRunnerHolder> holder);
void ClearCurrentRunnerHolder();

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_DISPATCH_QUEUE_H_
