// What the thread controller asks of the scheduler that feeds it.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCED_TASK_SOURCE_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCED_TASK_SOURCE_H_

#include "base/time/time.h"

namespace base {

class LazyNow;
struct PendingTask;

// The source of tasks of one thread (the sequence manager). The thread
// controller calls it from the message pump, one task at a time:
//   TakeTask() -> run the task -> DidRunTask() -> ... -> DelayTillNextTask().
//
// Threads: every call is made on the thread the controller is bound to.
class SequencedTaskSource {
 public:
  virtual ~SequencedTaskSource() = default;

  // The next task to run, or null when there is none or none may run now
  // (the caller then asks DelayTillNextTask). The source keeps ownership; the
  // task stays valid until the matching DidRunTask(), and the caller consumes
  // its callback in between. An implementation may answer a record derived
  // from PendingTask.
  virtual PendingTask* TakeTask() = 0;

  // The task answered by the last TakeTask() has run (its callback is spent).
  virtual void DidRunTask() = 0;

  // Time until the next task may run: zero when one may run now,
  // TimeDelta::Max() when nothing is pending. Reads "now" through |lazy_now|
  // at most once.
  virtual TimeDelta DelayTillNextTask(LazyNow* lazy_now) = 0;

  // Whether a pending delayed task asked for a precise wake-up.
  virtual bool HasPendingHighResolutionTasks() = 0;

  // Called when the pump is about to sleep. Answers true when it found work
  // to do, in which case the controller schedules another pass at once.
  virtual bool OnSystemIdle() = 0;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCED_TASK_SOURCE_H_
