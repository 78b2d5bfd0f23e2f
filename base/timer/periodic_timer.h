// A timer that runs a task every period.
#ifndef BASE_TIMER_PERIODIC_TIMER_H_
#define BASE_TIMER_PERIODIC_TIMER_H_

#include "base/callback.h"
#include "base/timer/timer_base.h"

namespace base {

// Threads and ownership as TimerBase. The period is measured from the start of
// each run: the next run is posted before the user task runs, so a task that
// stops or destroys its timer cancels it. Stop keeps the user task, so Reset
// restarts the timer.
class PeriodicTimer : public TimerBase {
 public:
  PeriodicTimer() = default;
  ~PeriodicTimer() override;

  // Replaces the user task and runs it every |delay|, the first time |delay|
  // from now.
  virtual void Start(const Location& posted_from, TimeDelta delay, RepeatableClosure user_task);

 private:
  bool HasUserTask() const override;
  void OnStop() override;
  void RunUserTask() override;

  RepeatableClosure user_task_;
};

}  // namespace base

#endif  // BASE_TIMER_PERIODIC_TIMER_H_
