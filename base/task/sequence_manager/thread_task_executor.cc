/*
 * Gives code on a thread access to its task runners through a thread-local slot. Construction
 * installs the executor in the slot and destruction puts the previous one back, so executors on
 * one thread nest.
 */
#include "base/task/sequence_manager/thread_task_executor.h"

#include <utility>

#include "base/logging.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/threading/thread_local_slot.h"

namespace base {

namespace {

// The thread's current executor; not owned.
ThreadLocalSlot g_current_executor_slot;

}  // namespace

// previous_executor_ is read before the slot is overwritten. task_runner_ copies
// sequenced_task_runner_, not the moved-from parameter, so that member must be declared first.
ThreadTaskExecutor::ThreadTaskExecutor(SequenceManager* sequence_manager,
                                       scoped_refptr<SequencedTaskRunner> task_runner)
    : sequence_manager_(sequence_manager),
      sequenced_task_runner_(std::move(task_runner)),
      task_runner_(sequenced_task_runner_),
      previous_executor_(GetCurrent()) {
  g_current_executor_slot.Set(this);
}

ThreadTaskExecutor::~ThreadTaskExecutor() {
  // If A was created before B, B must go first and puts A back; destroying A first would leave B's
  // saved pointer dangling.
  CHECK(GetCurrent() == this) << "ThreadTaskExecutor destroyed out of order";
  g_current_executor_slot.Set(previous_executor_);
}

// static
ThreadTaskExecutor* ThreadTaskExecutor::GetCurrent() {
  return static_cast<ThreadTaskExecutor*>(g_current_executor_slot.Get());
}

bool ThreadTaskExecutor::PostDelayedTask(const Location& from_here,
                                         OneShotClosure task,
                                         TimeDelta delay) {
  return sequenced_task_runner_->PostDelayedTask(from_here, std::move(task), delay);
}

scoped_refptr<TaskRunner> ThreadTaskExecutor::GetTaskRunner() {
  return task_runner_;
}

scoped_refptr<SequencedTaskRunner> ThreadTaskExecutor::GetSequencedTaskRunner() {
  return sequenced_task_runner_;
}

scoped_refptr<SequencedTaskRunner> ThreadTaskExecutor::GetSingleThreadTaskRunner() {
  return sequenced_task_runner_;
}

scoped_refptr<SequencedTaskRunner> ThreadTaskExecutor::GetContinuationTaskRunner() {
  // Without a manager there is no current task to ask about, so the executor's own runner serves.
  if (!sequence_manager_)
    return sequenced_task_runner_;
  return sequence_manager_->GetTaskRunnerForCurrentTask();
}

}  // namespace base
