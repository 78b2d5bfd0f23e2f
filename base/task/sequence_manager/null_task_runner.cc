/*
 * Turns down every post by answering false, and answers the sequence question from a thread
 * checker built with the runner.
 */
#include "base/task/sequence_manager/null_task_runner.h"

namespace base {

bool NullTaskRunner::PostDelayedTask(const Location&, OneShotClosure, TimeDelta) {
  return false;
}

bool NullTaskRunner::PostNonNestableDelayedTask(const Location&, OneShotClosure, TimeDelta) {
  return false;
}

bool NullTaskRunner::RunsTasksInCurrentSequence() const {
  return thread_checker_.CalledOnValidThread();
}

}  // namespace base
