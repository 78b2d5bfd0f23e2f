// A task runner whose tasks run one at a time, in posting order.
#ifndef BASE_TASK_SEQUENCED_TASK_RUNNER_H_
#define BASE_TASK_SEQUENCED_TASK_RUNNER_H_

#include "base/task/task_runner.h"

namespace base {

// Tasks posted here never run concurrently with each other; tasks due at the
// same time run in the order they were posted. Thread-safety as TaskRunner.
class SequencedTaskRunner : public TaskRunner {
 public:
  // As PostDelayedTask, but the task never runs inside a nested run loop; it
  // waits until the loop it was posted to runs it at the outer level.
  virtual bool PostNonNestableDelayedTask(const Location& from_here,
                                          OneShotClosure task,
                                          TimeDelta delay) = 0;

  // PostNonNestableDelayedTask without delay.
  bool PostNonNestableTask(const Location& from_here, OneShotClosure task);

  // Destroys |object| (with delete) on this runner's sequence, after the
  // tasks posted before. The task does not own it: when the runner refuses
  // the post (answer false) the object is left to the caller.
  template <class T>
  bool DeleteSoon(const Location& from_here, const T* object) {
    return DeleteSoonInternal(from_here, &DeleteObject<T>, object);
  }

 protected:
  SequencedTaskRunner() = default;
  ~SequencedTaskRunner() override = default;

 private:
  template <class T>
  static void DeleteObject(const void* object) {
    delete static_cast<const T*>(object);
  }

  bool DeleteSoonInternal(const Location& from_here,
                          void (*deleter)(const void*),
                          const void* object);
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCED_TASK_RUNNER_H_
