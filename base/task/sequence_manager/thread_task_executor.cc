#include "base/task/sequence_manager/thread_task_executor.h"

#include <utility>

#include "base/logging.h"
#include "base/task/sequence_manager/sequence_manager.h"

namespace base {

namespace {

thread_local ThreadTaskExecutor* g_current_executor = nullptr;

}  // namespace

ThreadTaskExecutor::ThreadTaskExecutor(SequenceManager* sequence_manager,
                                       scoped_refptr<SequencedTaskRunner> task_runner)
    : sequence_manager_(sequence_manager),
      sequenced_task_runner_(std::move(task_runner)),
      task_runner_(sequenced_task_runner_),
      previous_executor_(g_current_executor) {
  g_current_executor = this;
}

ThreadTaskExecutor::~ThreadTaskExecutor() {
  CHECK(g_current_executor == this) << "ThreadTaskExecutor destroyed out of order";
  g_current_executor = previous_executor_;
}

// static
ThreadTaskExecutor* ThreadTaskExecutor::GetCurrent() {
  return g_current_executor;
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
  if (!sequence_manager_)
    return sequenced_task_runner_;
  return sequence_manager_->GetTaskRunnerForCurrentTask();
}

}  // namespace base
