/*
 * Leads callers to queues by purpose and tells a thread which runner it serves. Pooled queues come
 * from the ThreadManager; named threads are built here and counted with it, and dedicated queues
 * are requested from it. A thread-local slot, filled through SetCurrentRunnerHolder, holds the
 * pooled runner, and CurrentDispatchQueue and IsOnDispatchQueue consult it before the thread's own
 * runner handle. The main-queue helpers look the queue up on each call and store no handle.
 */
#include "mirava_base/core/dispatch_queue.h"

#include <utility>

#include "base/bind.h"
#include "base/task/thread_task_runner_handle.h"
#include "base/threading/thread_local_slot.h"
#include "base/threading/thread_mark.h"
#include "mirava_base/core/default_dispatch_queue.h"
#include "mirava_base/core/queue_task_runner.h"
#include "mirava_base/core/thread_manager.h"

namespace mirava {

namespace {

// Frees the heap copy, not necessarily the holder, which lives while other shared pointers to it
// exist. The cast must match the type that SetCurrentRunnerHolder allocates.
void DeleteHolder(void* value) {
  delete static_cast<std::shared_ptr<TaskRunnerHolder>*>(value);
}

// Per thread: a heap copy of the worker's shared holder, owned by the slot.
base::ThreadLocalSlot g_current_runner_slot(&DeleteHolder);

// Returns a copy, so the caller's holder stays alive if the slot is replaced afterwards.
std::shared_ptr<TaskRunnerHolder> CurrentRunnerHolder() {
  auto* holder = static_cast<std::shared_ptr<TaskRunnerHolder>*>(g_current_runner_slot.Get());
  return holder ? *holder : nullptr;
}

std::string QueueName(ThreadBizId biz_id, const std::string& name) {
  return name.empty() ? ThreadNameForBizId(biz_id) : name;
}

}  // namespace

std::shared_ptr<DispatchQueue> GetDispatchQueue(ThreadBizId biz_id,
                                                int64_t instance,
                                                const std::optional<WorkerThreadOptions>& options) {
  WorkerThreadOptions chosen = options ? *options : DefaultWorkerThreadOptions(biz_id);
  // The argument overrides any purpose set in the caller's |options|, so the two values given to
  // the manager agree.
  chosen.biz_id = biz_id;
  return ThreadManager::GetInstance()->GetDispatchQueue(instance, biz_id, chosen);
}

std::shared_ptr<DispatchQueue> GetMainDispatchQueue() {
  return GetDispatchQueue(kThreadBizIdMain);
}

std::shared_ptr<DispatchQueue> GetLowPriorityDispatchQueue() {
  return GetDispatchQueue(kThreadBizIdLowPriority);
}

void PostTaskToMainQueue(const base::Location& from_here, base::OneShotClosure task) {
  GetMainDispatchQueue()->PostTask(from_here, std::move(task));
}

void PostTaskToMainQueueDirect(const base::Location& from_here, base::OneShotClosure task) {
  GetMainDispatchQueue()->PostTaskDirect(from_here, std::move(task));
}

void PostDelayedTaskToMainQueue(const base::Location& from_here,
                                base::OneShotClosure task,
                                int64_t delay_us) {
  GetMainDispatchQueue()->PostDelayedTask(from_here, std::move(task), delay_us);
}

base::scoped_refptr<base::SequencedTaskRunner> GetMainQueueTaskRunner() {
  return GetMainDispatchQueue()->GetTaskRunner();
}

std::shared_ptr<base::Thread> CreateNamedThread(ThreadBizId biz_id, const std::string& name) {
  ThreadManager* manager = ThreadManager::GetInstance();
  // Counted before the thread exists and uncounted only after the deleter has destroyed it, so the
  // count also covers the time spent joining. The deleter keeps a plain pointer, so the manager
  // must outlive every handle.
  manager->OnThreadCreated();
  return std::shared_ptr<base::Thread>(new base::Thread(QueueName(biz_id, name), biz_id),
                                       [manager](base::Thread* thread) {
                                         delete thread;
                                         manager->OnThreadDestroyed();
                                       });
}

std::shared_ptr<DispatchQueue> CreateDispatchQueueWithOptions(
    ThreadBizId biz_id,
    const std::string& name,
    std::optional<base::ThreadStartOptions> options) {
  std::shared_ptr<DispatchQueue> queue = ThreadManager::GetInstance()->CreateDedicatedQueue(
      QueueName(biz_id, name), options ? std::move(*options) : base::ThreadStartOptions());
  // Posted before the handle is returned, so the mark is in place ahead of the caller's first
  // task. A queue without a thread simply drops it.
  queue->PostTask(FROM_HERE,
                  base::BindOnce(&base::SetCurrentThreadMark, static_cast<uint16_t>(biz_id)));
  return queue;
}

base::scoped_refptr<base::SequencedTaskRunner> CurrentDispatchQueue() {
  if (std::shared_ptr<TaskRunnerHolder> holder = CurrentRunnerHolder())
    return holder->runner();
  return base::ThreadTaskRunnerHandle::Get();
}

bool IsOnDispatchQueue() {
  // Must test the same two sources as CurrentDispatchQueue, since a true answer is what permits
  // calling that function.
  return CurrentRunnerHolder() != nullptr || base::ThreadTaskRunnerHandle::IsSet();
}

void SetCurrentRunnerHolder(std::shared_ptr<TaskRunnerHolder> holder) {
  // The previous copy is deleted by hand before the slot is overwritten, so rebinding a thread
  // does not leak it. An empty holder is stored as null, which is how ClearCurrentRunnerHolder
  // works.
  delete static_cast<std::shared_ptr<TaskRunnerHolder>*>(g_current_runner_slot.Get());
  g_current_runner_slot.Set(holder ? new std::shared_ptr<TaskRunnerHolder>(std::move(holder))
                                   : nullptr);
}

void ClearCurrentRunnerHolder() {
  SetCurrentRunnerHolder(nullptr);
}

}  // namespace mirava
