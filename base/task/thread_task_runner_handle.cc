/*
 * Keeps one pointer per thread to the handle constructed there last, and the static lookups read
 * it back.
 */
#include "base/task/thread_task_runner_handle.h"

#include <utility>

#include "base/logging.h"
#include "base/threading/thread_local_slot.h"

namespace base {

namespace {

// The thread's current handle; not owned (the handle lives in its creator).
ThreadLocalSlot g_current_handle_slot;

ThreadTaskRunnerHandle* CurrentHandle() {
  return static_cast<ThreadTaskRunnerHandle*>(g_current_handle_slot.Get());
}

}  // namespace

// The second initializer reads the member, since the parameter has been moved from; task_runner_
// must therefore stay declared before sequenced_handle_.
ThreadTaskRunnerHandle::ThreadTaskRunnerHandle(scoped_refptr<SequencedTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)), sequenced_handle_(task_runner_) {
  g_current_handle_slot.Set(this);
}

ThreadTaskRunnerHandle::~ThreadTaskRunnerHandle() {
  // Runs before the members are destroyed, so Get() cannot reach a handle whose runner is gone.
  g_current_handle_slot.Set(nullptr);
}

// static
scoped_refptr<SequencedTaskRunner> ThreadTaskRunnerHandle::Get() {
  ThreadTaskRunnerHandle* handle = CurrentHandle();
  CHECK(handle) << "no ThreadTaskRunnerHandle on this thread";
  return handle->task_runner_;
}

// static
bool ThreadTaskRunnerHandle::IsSet() {
  return CurrentHandle() != nullptr;
}

}  // namespace base
