/*
 * Ties the thread's current-runner slot to the life of the delegate. Binding fills the slot and
 * destruction empties it, before the base class part is torn down.
 */
#include "mirava_base/core/internal/worker_thread_delegate.h"

#include <utility>

#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/queue_task_runner.h"

namespace mirava {
namespace core_internal {

WorkerThreadDelegate::WorkerThreadDelegate(std::unique_ptr<base::SequenceManager> sequence_manager,
                                           base::scoped_refptr<base::TaskQueue> default_task_queue,
                                           MessagePumpFactory message_pump_factory,
                                           std::shared_ptr<TaskRunnerHolder> holder)
    : base::SequenceManagerThreadDelegate(std::move(sequence_manager),
                                          std::move(default_task_queue),
                                          std::move(message_pump_factory)),
      holder_(std::move(holder)) {}

WorkerThreadDelegate::~WorkerThreadDelegate() {
  // The slot belongs to the calling thread, so a bound delegate must be destroyed on the thread it
  // was bound on.
  if (bound_)
    ClearCurrentRunnerHolder();
}

void WorkerThreadDelegate::BindToCurrentThread(int32_t timer_slack) {
  // The base class binds first, so the runner is published only once the thread's sequence manager
  // is bound.
  base::SequenceManagerThreadDelegate::BindToCurrentThread(timer_slack);
  SetCurrentRunnerHolder(holder_);
  bound_ = true;
}

}  // namespace core_internal
}  // namespace mirava
