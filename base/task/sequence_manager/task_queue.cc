/*
 * Forwards a creator's calls to the TaskQueueImpl it owns, until ShutdownTaskQueue or the
 * destructor gives that up. Both take the impl out through TakeTaskQueueImpl and hand a still
 * registered queue to the sequence manager. Once it is taken, the forwarding calls do nothing and
 * the pending count is 0.
 */
#include "base/task/sequence_manager/task_queue.h"

#include <utility>

#include "base/logging.h"
#include "base/task/sequence_manager/null_task_runner.h"
#include "base/task/sequence_manager/sequence_manager.h"

namespace base {

// The later initializers test the member |impl_|, since the parameter has been moved from by then;
// this relies on |impl_| being declared ahead of them.
TaskQueue::TaskQueue(std::unique_ptr<TaskQueueImpl> impl, WeakPtr<SequenceManager> sequence_manager)
    : impl_(std::move(impl)),
      sequence_manager_(std::move(sequence_manager)),
      associated_thread_(impl_ ? impl_->associated_thread() : AssociatedThreadId::CreateBound()),
      default_task_runner_(impl_ ? impl_->CreateTaskRunner(/*task_type=*/0)
                                 : scoped_refptr<SequencedTaskRunner>(new NullTaskRunner())),
      name_(impl_ ? impl_->GetName() : "") {}

TaskQueue::~TaskQueue() {
  std::unique_ptr<TaskQueueImpl> impl = TakeTaskQueueImpl();
  if (!impl || impl->IsUnregistered())
    return;
  // A registered queue means a live manager: its destruction unregisters
  // every queue.
  CHECK(!associated_thread_->IsBound() || associated_thread_->IsBoundToCurrentThread())
      << "last reference to task queue " << name_ << " dropped off its thread";
  SequenceManager* sequence_manager = sequence_manager_.Get();
  CHECK(sequence_manager) << "registered task queue without a sequence manager";
  // The queue can outlive this handle while its remaining tasks run, so the observer is detached
  // first.
  impl->SetObserver(nullptr);
  sequence_manager->ShutdownTaskQueueGracefully(std::move(impl));
}

std::unique_ptr<TaskQueueImpl> TaskQueue::TakeTaskQueueImpl() {
  AutoLock lock(impl_lock_);
  return std::move(impl_);
}

void TaskQueue::ShutdownTaskQueue() {
  {
    // Scoped so that the lock is free again when TakeTaskQueueImpl acquires it below.
    AutoLock lock(impl_lock_);
    if (!impl_)
      return;
  }
  SequenceManager* sequence_manager = sequence_manager_.Get();
  if (!sequence_manager) {
    // The manager already unregistered the queue when it went.
    TakeTaskQueueImpl();
    return;
  }
  std::unique_ptr<TaskQueueImpl> impl = TakeTaskQueueImpl();
  impl->SetOnTaskStartedHandler(TaskQueueImpl::OnTaskStartedHandler());
  impl->SetOnTaskCompletedHandler(TaskQueueImpl::OnTaskCompletedHandler());
  sequence_manager->UnregisterTaskQueueImpl(std::move(impl));
}

const char* TaskQueue::GetName() const {
  return name_;
}

size_t TaskQueue::GetNumberOfPendingTasks() const {
  AutoLock lock(impl_lock_);
  return impl_ ? impl_->GetNumberOfPendingTasks() : 0;
}

void TaskQueue::AddTaskObserver(TaskObserver* task_observer) {
  AutoLock lock(impl_lock_);
  if (impl_)
    impl_->AddTaskObserver(task_observer);
}

void TaskQueue::RemoveTaskObserver(TaskObserver* task_observer) {
  AutoLock lock(impl_lock_);
  if (impl_)
    impl_->RemoveTaskObserver(task_observer);
}

void TaskQueue::SetObserver(TaskQueueObserver* observer) {
  // Lock order: |impl_lock_| first, then the |any_thread_lock_| that the impl takes inside this
  // call.
  AutoLock lock(impl_lock_);
  if (impl_)
    impl_->SetObserver(observer);
}

}  // namespace base
