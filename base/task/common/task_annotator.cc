#include "base/task/common/task_annotator.h"

#include <stdint.h>

#include "base/logging.h"
#include "base/task/common/pending_task.h"

namespace base {

namespace {

thread_local const PendingTask* current_pending_task = nullptr;
// Whether the task that runs on this thread marked itself long-running.
thread_local bool current_task_runs_long = false;

// Markers around the record kept on the stack while a task runs, so that a
// crash dump shows where the task came from.
constexpr uint64_t kStackRecordHead = 0xc001c0ded017d00dull;
constexpr uint64_t kStackRecordTail = 0xd00d1d1d178119ull;

}  // namespace

void TaskAnnotator::WillQueueTask(const char* /*trace_name*/, PendingTask* task) {
  if (task->task_backtrace[0])
    return;  // already linked (a re-posted task keeps its chain)
  const PendingTask* parent = current_pending_task;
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

  const PendingTask* previous = current_pending_task;
  const bool previous_runs_long = current_task_runs_long;
  current_pending_task = task;
  current_task_runs_long = false;
  task->task.Run();
  const bool runs_long = current_task_runs_long;
  current_pending_task = previous;
  current_task_runs_long = previous_runs_long;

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
  if (current_pending_task)
    current_task_runs_long = true;
}

}  // namespace base
