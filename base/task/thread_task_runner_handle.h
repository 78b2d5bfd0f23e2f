// The task runner of the thread that is running now.
#ifndef BASE_TASK_THREAD_TASK_RUNNER_HANDLE_H_
#define BASE_TASK_THREAD_TASK_RUNNER_HANDLE_H_

#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/sequenced_task_runner_handle.h"

namespace base {

// While a handle exists on a thread, Get() on that thread answers its runner,
// whose tasks all run on this thread; SequencedTaskRunnerHandle::Get() answers
// the same runner. The thread controller creates one when it binds to its
// thread; creation and destruction happen on that thread. The handle is kept
// in a thread-local slot: creating one replaces the thread's current handle,
// destroying one leaves the thread without a handle (handles do not nest).
class ThreadTaskRunnerHandle {
 public:
  // |task_runner| must not be null.
  explicit ThreadTaskRunnerHandle(scoped_refptr<SequencedTaskRunner> task_runner);
  ~ThreadTaskRunnerHandle();

  ThreadTaskRunnerHandle(const ThreadTaskRunnerHandle&) = delete;
  ThreadTaskRunnerHandle& operator=(const ThreadTaskRunnerHandle&) = delete;

  // The current thread's runner. Calling it where IsSet() is false is a
  // programming error that stops the process.
  static scoped_refptr<SequencedTaskRunner> Get();
  static bool IsSet();

 private:
  const scoped_refptr<SequencedTaskRunner> task_runner_;
  SequencedTaskRunnerHandle sequenced_handle_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_TASK_RUNNER_HANDLE_H_
