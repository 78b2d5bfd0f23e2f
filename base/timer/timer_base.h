// The machinery shared by OneShotTimer and PeriodicTimer: posting a task to a
// sequenced task runner and re-checking the time when it runs.
#ifndef BASE_TIMER_TIMER_BASE_H_
#define BASE_TIMER_TIMER_BASE_H_

#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"

namespace base {

// A timer belongs to the sequence it posts to: create, start, stop, reset and
// destroy it there (it may be created elsewhere as long as it is handed over
// before use). At most one task is posted at a time; resetting to a later time
// keeps that task, which re-posts itself for the remainder when it runs.
// Stopping or destroying the timer turns the posted task into a no-op. The
// user task never runs before the delay has passed since Start or Reset.
//
// Departures from the documented behaviour:
// - Reset without a user task. Described: Reset restarts the delay and posts
//   whatever the timer holds. Here it does nothing when the timer has no
//   user task (HasUserTask, a slot after the documented ones). Why: a
//   one-shot timer that fired or was stopped holds an empty task, and
//   running an empty callback stops the process.
class TimerBase {
 public:
  TimerBase(const TimerBase&) = delete;
  TimerBase& operator=(const TimerBase&) = delete;

  virtual ~TimerBase();

  // The runner to post to; without one, the current sequence's runner
  // (SequencedTaskRunnerHandle) at the time of each post.
  virtual void SetTaskRunner(scoped_refptr<SequencedTaskRunner> task_runner);

  bool IsRunning() const { return is_running_; }
  TimeDelta GetCurrentDelay() const { return delay_; }

  // Restarts the delay from now. Does nothing when the timer has no user task
  // (a one-shot timer that fired or was stopped).
  void Reset();

  // The posted task will do nothing; OnStop() lets the concrete timer drop or
  // keep its user task.
  void Stop();

 protected:
  TimerBase() = default;

  // Stores the site and the delay, then Reset().
  void StartInternal(const Location& posted_from, TimeDelta delay);

  // Posts a new task that runs in |delay| (immediately when below 1 us).
  void PostNewScheduledTask(TimeDelta delay);

  void ClearRunning() { is_running_ = false; }

  virtual void OnStop() = 0;
  virtual void RunUserTask() = 0;
  // After the documented slots; see the departures above.
  virtual bool HasUserTask() const = 0;

 private:
  class ScheduledTask;

  // Called when the posted task runs while still attached.
  void RunScheduledTask();
  // Makes the posted task a no-op.
  void AbandonScheduledTask();
  // The posted task was destroyed without running (its queue went away).
  void OnScheduledTaskDropped();

  scoped_refptr<SequencedTaskRunner> task_runner_;
  // Owned by the posted task; null when nothing is posted or it was abandoned.
  ScheduledTask* scheduled_task_ = nullptr;
  Location posted_from_;
  TimeDelta delay_;
  // When the posted task will run (null for an undelayed post).
  MonotonicTime scheduled_run_time_;
  // When the user task should run; later than scheduled_run_time_ after a
  // Reset that kept the posted task.
  MonotonicTime desired_run_time_;
  bool is_running_ = false;
};

}  // namespace base

#endif  // BASE_TIMER_TIMER_BASE_H_
