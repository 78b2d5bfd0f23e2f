#include "base/task/thread_task_runner_handle.h"

#include <utility>

#include "base/logging.h"

namespace base {

namespace {

thread_local ThreadTaskRunnerHandle* current_handle = nullptr;

}  // namespace

ThreadTaskRunnerHandle::ThreadTaskRunnerHandle(scoped_refptr<SequencedTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)),
      sequenced_handle_(task_runner_),
      previous_(current_handle) {
  current_handle = this;
}

ThreadTaskRunnerHandle::~ThreadTaskRunnerHandle() {
  CHECK(current_handle == this) << "ThreadTaskRunnerHandle destroyed out of order";
  current_handle = previous_;
}

// static
scoped_refptr<SequencedTaskRunner> ThreadTaskRunnerHandle::Get() {
  CHECK(current_handle) << "no ThreadTaskRunnerHandle on this thread";
  return current_handle->task_runner_;
}

// static
bool ThreadTaskRunnerHandle::IsSet() {
  return current_handle != nullptr;
}

}  // namespace base
