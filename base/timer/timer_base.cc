#include "base/timer/timer_base.h"

#include <memory>
#include <utility>

#include "base/bind.h"
#include "base/task/sequenced_task_runner_handle.h"

namespace base {

// The cell between a timer and the task it posted; the task owns it. The
// timer detaches it (timer_ = null) to cancel the task.
class TimerBase::ScheduledTask {
 public:
  explicit ScheduledTask(TimerBase* timer) : timer_(timer) {}

  // The task was destroyed (after running or without running).
  ~ScheduledTask() {
    if (timer_)
      timer_->OnScheduledTaskDropped();
  }

  static void Run(std::unique_ptr<ScheduledTask> cell) {
    TimerBase* timer = std::exchange(cell->timer_, nullptr);
    if (!timer)
      return;
    timer->scheduled_task_ = nullptr;
    // May destroy the timer.
    timer->RunScheduledTask();
  }

  void Detach() { timer_ = nullptr; }

 private:
  TimerBase* timer_;
};

TimerBase::~TimerBase() {
  AbandonScheduledTask();
}

void TimerBase::SetTaskRunner(scoped_refptr<SequencedTaskRunner> task_runner) {
  task_runner_ = std::move(task_runner);
}

void TimerBase::StartInternal(const Location& posted_from, TimeDelta delay) {
  posted_from_ = posted_from;
  delay_ = delay;
  Reset();
}

void TimerBase::Reset() {
  if (!HasUserTask())
    return;
  if (scheduled_task_) {
    const MonotonicTime desired =
        delay_ < TimeDelta::FromMicroseconds(1) ? MonotonicTime() : MonotonicTime::Now() + delay_;
    desired_run_time_ = desired;
    if (desired >= scheduled_run_time_) {
      // The posted task runs first and re-posts for the remainder.
      is_running_ = true;
      return;
    }
    AbandonScheduledTask();
  }
  PostNewScheduledTask(delay_);
}

void TimerBase::Stop() {
  AbandonScheduledTask();
  is_running_ = false;
  OnStop();
}

void TimerBase::PostNewScheduledTask(TimeDelta delay) {
  is_running_ = true;
  auto cell = std::make_unique<ScheduledTask>(this);
  scheduled_task_ = cell.get();

  // Read the clock before posting, so the recorded run time is never later
  // than the one the runner computes.
  const bool immediate = delay < TimeDelta::FromMicroseconds(1);
  const MonotonicTime run_time = immediate ? MonotonicTime() : MonotonicTime::Now() + delay;
  scheduled_run_time_ = run_time;
  desired_run_time_ = run_time;

  scoped_refptr<SequencedTaskRunner> runner =
      task_runner_ ? task_runner_ : SequencedTaskRunnerHandle::Get();
  // A refused post destroys the task, and with it the cell, which stops the timer.
  OneShotClosure task = BindOnce(&ScheduledTask::Run, std::move(cell));
  if (immediate)
    runner->PostTask(posted_from_, std::move(task));
  else
    runner->PostDelayedTask(posted_from_, std::move(task), delay);
}

void TimerBase::RunScheduledTask() {
  if (!is_running_)
    return;
  if (desired_run_time_ > scheduled_run_time_) {
    const MonotonicTime now = MonotonicTime::Now();
    if (now < desired_run_time_) {
      PostNewScheduledTask(desired_run_time_ - now);
      return;
    }
  }
  RunUserTask();
}

void TimerBase::AbandonScheduledTask() {
  if (scheduled_task_) {
    scheduled_task_->Detach();
    scheduled_task_ = nullptr;
  }
}

void TimerBase::OnScheduledTaskDropped() {
  scheduled_task_ = nullptr;
  is_running_ = false;
  OnStop();
}

}  // namespace base
