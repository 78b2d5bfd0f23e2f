// The sequenced task runner of the code that is running now.
#ifndef BASE_TASK_SEQUENCED_TASK_RUNNER_HANDLE_H_
#define BASE_TASK_SEQUENCED_TASK_RUNNER_HANDLE_H_

#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

// While a handle exists on a thread, Get() on that thread answers its runner.
// The thread that runs a sequence's tasks creates one (a scoped object) before
// running them and destroys it on the same thread afterwards. The handle is
// kept in a thread-local slot: creating one replaces the thread's current
// handle, destroying one leaves the thread without a handle (handles do not
// nest).
class SequencedTaskRunnerHandle {
 public:
  explicit SequencedTaskRunnerHandle(scoped_refptr<SequencedTaskRunner> task_runner);
  ~SequencedTaskRunnerHandle();

  SequencedTaskRunnerHandle(const SequencedTaskRunnerHandle&) = delete;
  SequencedTaskRunnerHandle& operator=(const SequencedTaskRunnerHandle&) = delete;

  // The current runner. Calling it where IsSet() is false is a programming
  // error that stops the process.
  static scoped_refptr<SequencedTaskRunner> Get();
  static bool IsSet();

 private:
  const scoped_refptr<SequencedTaskRunner> task_runner_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCED_TASK_RUNNER_HANDLE_H_
