/*
 * Holds one user task and relies on TimerBase for the posting and timing that end in RunUserTask.
 */
#include "base/timer/one_shot_timer.h"

#include <utility>

namespace base {

OneShotTimer::~OneShotTimer() = default;

void OneShotTimer::Start(const Location& posted_from, TimeDelta delay, OneShotClosure user_task) {
  user_task_ = std::move(user_task);
  StartInternal(posted_from, delay);
}

bool OneShotTimer::HasUserTask() const {
  return !user_task_.is_null();
}

void OneShotTimer::OnStop() {
  user_task_.Reset();
}

void OneShotTimer::RunUserTask() {
  // Moving the task into a local keeps it alive when OnStop empties the member.
  OneShotClosure task = std::move(user_task_);
  ClearRunning();
  OnStop();
  // Last: the task may destroy this timer.
  task.Run();
}

}  // namespace base
