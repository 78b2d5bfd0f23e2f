/*
 * Splits the setup of a sequence manager between two threads. The constructors prepare the manager
 * and its default runner, so posting works before any pump exists; BindToCurrentThread later
 * supplies the pump and installs the executor. The runner is always read back from the manager,
 * which makes the constructors' SetDefaultTaskRunner call a precondition for both other methods.
 */
#include "base/threading/sequence_manager_thread_delegate.h"

#include <utility>

#include "base/logging.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/thread_task_executor.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

SequenceManagerThreadDelegate::SequenceManagerThreadDelegate(
    MessagePumpType message_pump_type,
    MessagePumpFactory message_pump_factory)
    : message_pump_factory_(std::move(message_pump_factory)) {
  SequenceManagerSettings settings;
  // Only the kind of pump is recorded here; the pump itself comes from the factory at binding.
  settings.message_pump_type = static_cast<int32_t>(message_pump_type);
  sequence_manager_ = CreateUnboundSequenceManager(settings);
  default_task_queue_ = sequence_manager_->CreateTaskQueue(TaskQueueSpec("default_tq"));
  sequence_manager_->SetDefaultTaskRunner(default_task_queue_->task_runner());
}

SequenceManagerThreadDelegate::SequenceManagerThreadDelegate(
    std::unique_ptr<SequenceManager> sequence_manager,
    scoped_refptr<TaskQueue> default_task_queue,
    MessagePumpFactory message_pump_factory)
    : sequence_manager_(std::move(sequence_manager)),
      default_task_queue_(std::move(default_task_queue)),
      message_pump_factory_(std::move(message_pump_factory)) {
  // Tests the members, because the parameters were emptied by the moves above.
  CHECK(sequence_manager_ && default_task_queue_) << "delegate without a sequence manager";
  sequence_manager_->SetDefaultTaskRunner(default_task_queue_->task_runner());
}

SequenceManagerThreadDelegate::~SequenceManagerThreadDelegate() {
  // Reverse order of installation: the executor refers to the manager.
  task_executor_.reset();
  message_pump_factory_ = MessagePumpFactory();
  // Gives up this object's queue reference while the manager that created the queue still exists.
  default_task_queue_ = nullptr;
  sequence_manager_.reset();
}

scoped_refptr<SequencedTaskRunner> SequenceManagerThreadDelegate::GetDefaultTaskRunner() {
  return sequence_manager_->GetDefaultTaskRunner();
}

void SequenceManagerThreadDelegate::BindToCurrentThread(int32_t timer_slack) {
  CHECK(message_pump_factory_) << "thread started without a way to make its message pump";
  // Run here and not in a constructor, so that the pump is made on the thread that will use it.
  std::unique_ptr<MessagePump> pump = message_pump_factory_.Run();
  CHECK(pump) << "no message pump for the thread's pump kind";
  // The manager takes over the pump, so the delegate keeps no pointer to it.
  sequence_manager_->BindToMessagePump(std::move(pump));
  sequence_manager_->SetTimerSlack(timer_slack);
  // Reset first: the executor being replaced must be gone before the new one
  // records the thread's current executor as its previous one.
  task_executor_.reset();
  // The executor gets a bare pointer to the manager, so it must be destroyed before the manager
  // is.
  task_executor_ = std::make_unique<ThreadTaskExecutor>(sequence_manager_.get(),
                                                        sequence_manager_->GetDefaultTaskRunner());
}

}  // namespace base
