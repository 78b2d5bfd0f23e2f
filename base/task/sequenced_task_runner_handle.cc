#include "base/task/sequenced_task_runner_handle.h"

#include <utility>

#include "base/logging.h"

namespace base {

namespace {

thread_local SequencedTaskRunnerHandle* current_handle = nullptr;

}  // namespace

SequencedTaskRunnerHandle::SequencedTaskRunnerHandle(scoped_refptr<SequencedTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)), previous_(current_handle) {
  CHECK(task_runner_) << "SequencedTaskRunnerHandle needs a runner";
  current_handle = this;
}

SequencedTaskRunnerHandle::~SequencedTaskRunnerHandle() {
  CHECK(current_handle == this) << "SequencedTaskRunnerHandle destroyed out of order";
  current_handle = previous_;
}

// static
scoped_refptr<SequencedTaskRunner> SequencedTaskRunnerHandle::Get() {
  CHECK(current_handle) << "no SequencedTaskRunnerHandle on this thread";
  return current_handle->task_runner_;
}

// static
bool SequencedTaskRunnerHandle::IsSet() {
  return current_handle != nullptr;
}

}  // namespace base
