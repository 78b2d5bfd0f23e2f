// The record that tells code on a scheduler thread which sequence manager
// and default runner the thread has.
//
// Departures from the documented behaviour:
// - Destruction order. Described: the executor's destructor restores the
//   previous executor. Here destroying it while it is not the thread's current
//   one stops the process. Why: restoring out of order would leave the thread's
//   slot pointing at a destroyed executor.
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_TASK_EXECUTOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_TASK_EXECUTOR_H_

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"

namespace base {

class SequenceManager;

// Installed by the thread layer once its sequence manager is bound: creating
// one makes it the calling thread's current executor, destroying it restores
// the one that was current before. Create and destroy it on that thread, in
// nested order. Holds references to the runner; the sequence manager (may be
// null) must outlive it.
class ThreadTaskExecutor {
 public:
  ThreadTaskExecutor(SequenceManager* sequence_manager,
                     scoped_refptr<SequencedTaskRunner> task_runner);
  ThreadTaskExecutor(const ThreadTaskExecutor&) = delete;
  ThreadTaskExecutor& operator=(const ThreadTaskExecutor&) = delete;
  virtual ~ThreadTaskExecutor();

  // The calling thread's executor, or null.
  static ThreadTaskExecutor* GetCurrent();

  // Posts to the default runner.
  virtual bool PostDelayedTask(const Location& from_here, OneShotClosure task, TimeDelta delay);
  // The default runner, seen as each kind of runner (all run on this thread).
  virtual scoped_refptr<TaskRunner> GetTaskRunner();
  virtual scoped_refptr<SequencedTaskRunner> GetSequencedTaskRunner();
  virtual scoped_refptr<SequencedTaskRunner> GetSingleThreadTaskRunner();
  // The runner of the running task, so follow-up work stays in its queue;
  // the default runner without a sequence manager.
  virtual scoped_refptr<SequencedTaskRunner> GetContinuationTaskRunner();

 private:
  SequenceManager* const sequence_manager_;
  const scoped_refptr<SequencedTaskRunner> sequenced_task_runner_;
  const scoped_refptr<TaskRunner> task_runner_;
  ThreadTaskExecutor* const previous_executor_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_TASK_EXECUTOR_H_
