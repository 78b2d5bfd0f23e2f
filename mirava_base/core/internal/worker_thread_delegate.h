// The thread delegate of a worker thread: the worker's own sequence manager
// and queue, and the publication of its pooled runner on the thread.
#ifndef MIRAVA_BASE_CORE_INTERNAL_WORKER_THREAD_DELEGATE_H_
#define MIRAVA_BASE_CORE_INTERNAL_WORKER_THREAD_DELEGATE_H_

#include <stdint.h>

#include <memory>

#include "base/memory/scoped_refptr.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/threading/sequence_manager_thread_delegate.h"

namespace mirava {

class TaskRunnerHolder;

namespace core_internal {

// Made by the worker on the starting thread, then owned by its base::Thread.
// Binding (on the new thread) also makes |holder| the thread's current
// runner holder; destruction at the end of the thread body withdraws it.
class WorkerThreadDelegate : public base::SequenceManagerThreadDelegate {
 public:
  WorkerThreadDelegate(std::unique_ptr<base::SequenceManager> sequence_manager,
                       base::scoped_refptr<base::TaskQueue> default_task_queue,
                       MessagePumpFactory message_pump_factory,
                       std::shared_ptr<TaskRunnerHolder> holder);
  ~WorkerThreadDelegate() override;

  void BindToCurrentThread(int32_t timer_slack) override;

 private:
  std::shared_ptr<TaskRunnerHolder> holder_;
  // Set on the thread when bound; a delegate of a thread that never started
  // is destroyed elsewhere and must not touch that thread's slot.
  bool bound_ = false;
};

}  // namespace core_internal
}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_INTERNAL_WORKER_THREAD_DELEGATE_H_
