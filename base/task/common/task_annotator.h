// Runs tasks with their posting chain recorded, and links new tasks to the
// task that posts them.
#ifndef BASE_TASK_COMMON_TASK_ANNOTATOR_H_
#define BASE_TASK_COMMON_TASK_ANNOTATOR_H_

#include "base/time/time.h"

namespace base {

struct PendingTask;

// Stateless; the per-thread state is the running task, kept in a
// thread-local slot. All methods act on the calling thread's slot.
//
// Departure from the documented behaviour: every task over
// kSlowTaskThreshold was to be logged at WARNING. A task that declared
// itself long-running (MarkCurrentTaskLongRunning) is logged at INFO, with
// the same text. Why: a service loop that has its thread to itself (the
// WebSocket client's, for the life of its connection) runs as one task by
// design; the warning, meant for a task that holds up its queue, came at
// the end of every connection longer than a second.
class TaskAnnotator {
 public:
  // A task that runs longer than this is logged at WARNING after it returns
  // (at INFO when it marked itself long-running).
  static constexpr TimeDelta kSlowTaskThreshold = TimeDelta::FromSeconds(1);

  // Called from within a task that is meant to run long: its duration is
  // then logged at INFO instead of as a slow task. Outside RunTask it does
  // nothing.
  static void MarkCurrentTaskLongRunning();

  TaskAnnotator() = default;
  TaskAnnotator(const TaskAnnotator&) = delete;
  TaskAnnotator& operator=(const TaskAnnotator&) = delete;

  // Called just before |task| is queued, on the posting thread. When a task
  // is running on this thread and |task| has no posting chain yet, |task|
  // inherits the running task's hash and posting chain, headed by the running
  // task's own posting site. |trace_name| only names the event.
  void WillQueueTask(const char* trace_name, PendingTask* task);

  // Runs (consumes) |task|'s callback with |task| as the thread's running
  // task, and logs the posting site of a task that took more than
  // kSlowTaskThreshold. |trace_name| only names the event.
  void RunTask(const char* trace_name, PendingTask* task);
};

}  // namespace base

#endif  // BASE_TASK_COMMON_TASK_ANNOTATOR_H_
