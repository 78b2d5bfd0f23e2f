#include "base/task/common/task_annotator.h"

#include <stdint.h>

#include "base/logging.h"
#include "base/task/common/pending_task.h"
#include "base/threading/thread_local_slot.h"

namespace base {

namespace {

// The task running on this thread (innermost when run loops nest); not owned.
ThreadLocalSlot g_current_task_slot;
// Whether that task marked itself long-running: non-null when it did (the
// value is an integer, not a pointer).
ThreadLocalSlot g_current_task_runs_long_slot;

const PendingTask* CurrentTask() {
  return static_cast<const PendingTask*>(g_current_task_slot.Get());
}

void* const kRunsLong = reinterpret_cast<void*>(uintptr_t{1});

// Markers around the record kept on the stack while a task runs, so that a
// crash dump shows where the task came from.
constexpr uint64_t kStackRecordHead = 0xc001c0ded017d00dull;
constexpr uint64_t kStackRecordTail = 0xd00d1d1d178119ull;

}  // namespace

void TaskAnnotator::WillQueueTask(const char* /*trace_name*/, PendingTask* task) {
  if (task->task_backtrace[0])
    return;  // already linked (a re-posted task keeps its chain)
  const PendingTask* parent = CurrentTask();
  if (!parent)
    return;

  task->hash = parent->hash;
  task->task_backtrace[0] = parent->posted_from.program_counter();
  for (size_t i = 1; i < PendingTask::kTaskBacktraceLength; ++i)
    task->task_backtrace[i] = parent->task_backtrace[i - 1];
  task->task_backtrace_overflow =
      parent->task_backtrace_overflow ||
      parent->task_backtrace[PendingTask::kTaskBacktraceLength - 1] != nullptr;
}

void TaskAnnotator::RunTask(const char* /*trace_name*/, PendingTask* task) {
  const MonotonicTime start = MonotonicTime::Now();

  volatile uint64_t stack_record[8] = {
      kStackRecordHead,
      reinterpret_cast<uintptr_t>(task->posted_from.program_counter()),
      reinterpret_cast<uintptr_t>(task->task_backtrace[0]),
      reinterpret_cast<uintptr_t>(task->task_backtrace[1]),
      reinterpret_cast<uintptr_t>(task->task_backtrace[2]),
      reinterpret_cast<uintptr_t>(task->task_backtrace[3]),
      task->hash,
      kStackRecordTail,
  };

  void* const previous = g_current_task_slot.Get();
  void* const previous_runs_long = g_current_task_runs_long_slot.Get();
  g_current_task_slot.Set(task);
  g_current_task_runs_long_slot.Set(nullptr);
  task->task.Run();
  const bool runs_long = g_current_task_runs_long_slot.Get() != nullptr;
  g_current_task_slot.Set(previous);
  g_current_task_runs_long_slot.Set(previous_runs_long);

  // Keeps the record alive until the task has returned.
  asm volatile("" : : "r"(stack_record) : "memory");

  const TimeDelta elapsed = MonotonicTime::Now() - start;
  const LogSeverity severity = runs_long ? LOGGING_INFO : LOGGING_WARNING;
  if (elapsed > kSlowTaskThreshold && IsLogSeverityEnabled(severity)) {
    LogMessage("../../base/task/common/task_annotator", 138, "RunTask", severity).stream()
        << "posted_from: " << task->posted_from.ToString()
        << " RunTask took(ms): " << elapsed.InMilliseconds();
  }
}

// static
void TaskAnnotator::MarkCurrentTaskLongRunning() {
  if (CurrentTask())
    g_current_task_runs_long_slot.Set(kRunsLong);
}

}  // namespace base
