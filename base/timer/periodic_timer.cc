#include "base/timer/periodic_timer.h"

#include <utility>

namespace base {

PeriodicTimer::~PeriodicTimer() = default;

void PeriodicTimer::Start(const Location& posted_from,
                          TimeDelta delay,
                          RepeatableClosure user_task) {
  user_task_ = std::move(user_task);
  StartInternal(posted_from, delay);
}

bool PeriodicTimer::HasUserTask() const {
  return !user_task_.is_null();
}

void PeriodicTimer::OnStop() {}

void PeriodicTimer::RunUserTask() {
  // A copy, so that the task may stop, restart or destroy the timer.
  RepeatableClosure task = user_task_;
  PostNewScheduledTask(GetCurrentDelay());
  task.Run();
}

}  // namespace base
