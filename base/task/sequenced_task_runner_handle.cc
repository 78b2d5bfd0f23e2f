/*
 * Publishes a task runner to the code on one thread through a thread-local pointer to the handle.
 * The constructor sets the pointer, Get() and IsSet() read it, and the destructor clears it.
 */
#include "base/task/sequenced_task_runner_handle.h"

#include <utility>

#include "base/logging.h"
#include "base/threading/thread_local_slot.h"

namespace base {

namespace {

// The thread's current handle; not owned (the handle lives in its creator).
ThreadLocalSlot g_current_handle_slot;

SequencedTaskRunnerHandle* CurrentHandle() {
  return static_cast<SequencedTaskRunnerHandle*>(g_current_handle_slot.Get());
}

}  // namespace

SequencedTaskRunnerHandle::SequencedTaskRunnerHandle(scoped_refptr<SequencedTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)) {
  // Checked before the handle is published, so Get() cannot answer a null runner.
  CHECK(task_runner_) << "SequencedTaskRunnerHandle needs a runner";
  g_current_handle_slot.Set(this);
}

SequencedTaskRunnerHandle::~SequencedTaskRunnerHandle() {
  // Clears the slot whichever handle it holds.
  g_current_handle_slot.Set(nullptr);
}

// static
scoped_refptr<SequencedTaskRunner> SequencedTaskRunnerHandle::Get() {
  SequencedTaskRunnerHandle* handle = CurrentHandle();
  CHECK(handle) << "no SequencedTaskRunnerHandle on this thread";
  return handle->task_runner_;
}

// static
bool SequencedTaskRunnerHandle::IsSet() {
  return CurrentHandle() != nullptr;
}

}  // namespace base
