// Where work is posted: the interface every task runner implements.
//
// Departures from the documented behaviour:
// - Empty task or reply. Described: PostTaskAndReply posts what it is given.
//   Here an empty task or reply stops the process. Why: either would be run
//   later as an empty callback, which stops the process far from the post that
//   was wrong.
#ifndef BASE_TASK_TASK_RUNNER_H_
#define BASE_TASK_TASK_RUNNER_H_

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"

namespace base {

// A reference-counted destination for tasks. Posting may happen on any thread;
// implementations must make PostDelayedTask and RunsTasksInCurrentSequence
// thread-safe. When the last reference goes, OnDestruct() runs on the thread
// that released it (by default it deletes the runner).
class TaskRunner : public RefCountedThreadSafe<TaskRunner> {
 public:
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues |task| to run no earlier than |delay| from now (zero or negative:
  // as soon as possible). True when the runner accepted it; false when it no
  // longer accepts tasks, in which case |task| is destroyed before returning.
  virtual bool PostDelayedTask(const Location& from_here, OneShotClosure task, TimeDelta delay) = 0;

  // Whether tasks posted here run in the caller's sequence (and so may touch
  // the caller's sequence-bound state directly).
  virtual bool RunsTasksInCurrentSequence() const = 0;

  // PostDelayedTask without delay.
  bool PostTask(const Location& from_here, OneShotClosure task);

  // Runs |task| here, then |reply| (posted from |from_here|) on the calling
  // sequence, whose runner (SequencedTaskRunnerHandle) must be set: calling
  // it elsewhere is a programming error that stops the process. Answers
  // whether |task| was accepted; when it was not, neither runs. |reply| is
  // always destroyed on the calling sequence, also when it never runs,
  // unless that sequence no longer accepts tasks (it is then destroyed
  // wherever the relay ends).
  bool PostTaskAndReply(const Location& from_here, OneShotClosure task, OneShotClosure reply);

 protected:
  friend class RefCountedThreadSafe<TaskRunner>;

  TaskRunner() = default;
  virtual ~TaskRunner() = default;

  // The destruct hook: called once when the count drops to zero.
  virtual void OnDestruct() const;
};

}  // namespace base

#endif  // BASE_TASK_TASK_RUNNER_H_
