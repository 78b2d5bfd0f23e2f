// A timer that runs a task once, a delay after it is started.
#ifndef BASE_TIMER_ONE_SHOT_TIMER_H_
#define BASE_TIMER_ONE_SHOT_TIMER_H_

#include "base/callback.h"
#include "base/timer/timer_base.h"

namespace base {

// Threads and ownership as TimerBase. The timer owns the user task until it
// runs or is dropped (by Stop, by a new Start, or with the timer). The task
// may destroy the timer.
class OneShotTimer : public TimerBase {
 public:
  OneShotTimer() = default;
  ~OneShotTimer() override;

  // Replaces the user task (the old one is dropped unrun) and runs |user_task|
  // once |delay| from now.
  virtual void Start(const Location& posted_from, TimeDelta delay, OneShotClosure user_task);

 private:
  bool HasUserTask() const override;
  void OnStop() override;
  void RunUserTask() override;

  OneShotClosure user_task_;
};

}  // namespace base

#endif  // BASE_TIMER_ONE_SHOT_TIMER_H_
