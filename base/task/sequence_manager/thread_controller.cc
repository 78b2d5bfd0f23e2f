/*
 * Runs a thread's tasks from inside its message pump and decides when the pump must be woken
 * again. Posting threads go through ScheduleWork, which sets a pending bit and wakes the pump if
 * the thread was idle. On the bound thread the pump starts a pass (DoWork, DoImmediateOnlyWork or
 * DoDelayedWork), which runs a batch through DoWorkImpl, learns the delay to the next task and
 * closes with DidCheckForMoreWork, so that a post made meanwhile is not lost. Run, Quit and
 * DoIdleWork share the quit flag and the run's end time with these passes. The task source must be
 * set before the first pass.
 */
#include "base/task/sequence_manager/thread_controller.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/task/common/pending_task.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_task_runner_handle.h"
#include "base/threading/per_thread_counter.h"
#include "base/time/tick_clock.h"

namespace base {

namespace {

using ShouldScheduleWork = WorkDeduplicator::ShouldScheduleWork;

}  // namespace

// WorkDeduplicator ------------------------------------------------------------

ShouldScheduleWork WorkDeduplicator::BindToCurrentThread() {
  // Adds the bound bit without losing an earlier request: 0 becomes 4 (idle), while 2, left by a
  // post before binding, becomes 6 and asks for a wake-up.
  const int32_t previous = state_.fetch_or(kBoundBit);
  return (previous & kPendingWorkBit) ? ShouldScheduleWork::kScheduleImmediate
                                      : ShouldScheduleWork::kNotNeeded;
}

// Before binding the state goes from 0 to 2 and the answer is kNotNeeded, which keeps ScheduleWork
// off the still null pump.
ShouldScheduleWork WorkDeduplicator::OnWorkRequested() {
  // Only the poster that moves the thread out of idle wakes the pump.
  if (state_.fetch_or(kPendingWorkBit) == kIdle)
    return ShouldScheduleWork::kScheduleImmediate;
  return ShouldScheduleWork::kNotNeeded;
}

ShouldScheduleWork WorkDeduplicator::OnDelayedWorkRequested() const {
  // Reads the state without marking it: a pass in progress works out the next wake-up itself, so a
  // new delayed time needs no pending bit.
  return state_.load() == kIdle ? ShouldScheduleWork::kScheduleImmediate
                                : ShouldScheduleWork::kNotNeeded;
}

void WorkDeduplicator::OnWorkStarted() {
  state_.store(kInDoWork);
}

void WorkDeduplicator::WillCheckForMoreWork() {
  // Clears the pending bit: a post from now on is seen by DidCheckForMoreWork.
  state_.store(kInDoWork);
}

ShouldScheduleWork WorkDeduplicator::DidCheckForMoreWork(NextTask next_task) {
  last_decision_ = ShouldScheduleWork::kScheduleImmediate;
  if (next_task == NextTask::kIsImmediate) {
    // Leaves 6 rather than 4, so posters stay quiet while the next pass is already being arranged.
    state_.store(kDoWorkPending);
    return ShouldScheduleWork::kScheduleImmediate;
  }
  // Clearing the bit and reading the old state in one step leaves no gap. A post before it has
  // turned 5 into 7, so 6 remains and more work is reported; a post after it finds 4 and wakes the
  // pump itself.
  const int32_t previous = state_.fetch_and(~kInDoWorkBit);
  if (previous & kPendingWorkBit)
    return ShouldScheduleWork::kScheduleImmediate;
  last_decision_ = ShouldScheduleWork::kNotNeeded;
  return ShouldScheduleWork::kNotNeeded;
}

// ThreadController ------------------------------------------------------------

ThreadController::ThreadController(const TickClock* time_source)
    : associated_thread_(AssociatedThreadId::CreateUnbound()),
      work_deduplicator_(associated_thread_),
      time_source_(time_source) {}

// Defined here, where ThreadTaskRunnerHandle is a complete type, because the unique_ptr has to
// delete it and the header only declares it.
ThreadController::~ThreadController() = default;

void ThreadController::SetWorkBatchSize(int32_t work_batch_size) {
  work_batch_size_ = work_batch_size;
}

void ThreadController::WillQueueTask(PendingTask* task, const char* /*queue_name*/) {
  task_annotator_.WillQueueTask("SequenceManager PostTask", task);
}

void ThreadController::ScheduleWork() {
  if (work_deduplicator_.OnWorkRequested() == ShouldScheduleWork::kScheduleImmediate)
    pump_->ScheduleWork();
}

void ThreadController::EnsureWorkScheduled() {
  ScheduleWork();
}

void ThreadController::SetNextDelayedDoWork(LazyNow* lazy_now, MonotonicTime run_time) {
  if (run_time == next_delayed_do_work_)
    return;
  // Keeps the uncapped time, so that the comparison above recognises a repeated request.
  next_delayed_do_work_ = run_time;
  // A task due in 30 hours gives a wake-up after 24; the pass that runs then finds 6 hours left
  // and asks again.
  run_time = std::min(run_time, lazy_now->Now() + kMaxDelayedWakeUp);
  if (work_deduplicator_.OnDelayedWorkRequested() == ShouldScheduleWork::kScheduleImmediate)
    pump_->ScheduleDelayedWork(run_time);
}

void ThreadController::SetSequencedTaskSource(SequencedTaskSource* task_source) {
  task_source_ = task_source;
}

// Has no effect before binding, as the value is not stored for a later pump.
void ThreadController::SetTimerSlack(int32_t timer_slack) {
  if (pump_)
    pump_->SetTimerSlack(timer_slack);
}

void ThreadController::BindToCurrentThread(std::unique_ptr<MessagePump> pump) {
  CHECK(pump) << "ThreadController needs a message pump";
  associated_thread_->BindToCurrentThread();
  pump_ = std::move(pump);
  work_id_ = GetPerThreadCounter();
  RegisterForCurrentThread();
  {
    AutoLock lock(task_runner_lock_);
    bound_ = true;
    // Without a default runner the handle waits: SetDefaultTaskRunner sees bound_ and installs it
    // later.
    if (default_task_runner_)
      task_runner_handle_ = std::make_unique<ThreadTaskRunnerHandle>(default_task_runner_);
  }
  // Posts made before binding only set the pending bit; honour them now.
  if (work_deduplicator_.BindToCurrentThread() == ShouldScheduleWork::kScheduleImmediate)
    pump_->ScheduleWork();
}

void ThreadController::SetTaskExecutionAllowed(bool allowed) {
  if (allowed) {
    // A nested loop may now run tasks: make sure it looks for them.
    work_deduplicator_.OnWorkRequested();
    // Wakes the pump whatever the deduplicator answered: inside a task the state is 5, so
    // OnWorkRequested says kNotNeeded, and a nested loop relying on that could sleep while tasks
    // wait.
    pump_->ScheduleWork();
  } else {
    // Posts need not wake a pump that cannot run them.
    work_deduplicator_.OnWorkStarted();
  }
  task_execution_allowed_ = allowed;
}

bool ThreadController::IsTaskExecutionAllowed() const {
  return task_execution_allowed_;
}

MessagePump* ThreadController::GetBoundMessagePump() const {
  return pump_.get();
}

bool ThreadController::ShouldQuitRunLoopWhenIdle() {
  if (run_level_count_ == 0)
    return false;
  return ShouldQuitWhenIdle();
}

bool ThreadController::RunsTasksInCurrentSequence() {
  return associated_thread_->IsBoundToCurrentThread();
}

const TickClock* ThreadController::GetClock() {
  return time_source_;
}

void ThreadController::SetDefaultTaskRunner(scoped_refptr<SequencedTaskRunner> task_runner) {
  AutoLock lock(task_runner_lock_);
  default_task_runner_ = std::move(task_runner);
  if (bound_) {
    // The old handle goes first: its end clears the thread's slot, which
    // would otherwise drop the new one.
    task_runner_handle_.reset();
    if (default_task_runner_)
      task_runner_handle_ = std::make_unique<ThreadTaskRunnerHandle>(default_task_runner_);
  }
}

scoped_refptr<SequencedTaskRunner> ThreadController::GetDefaultTaskRunner() {
  AutoLock lock(task_runner_lock_);
  // The caller gets its own reference, taken under the lock, so the runner stays alive for it even
  // if replaced right after.
  return default_task_runner_;
}

// Keeps default_task_runner_ and bound_, so GetDefaultTaskRunner still answers the runner and a
// later SetDefaultTaskRunner installs a new handle.
void ThreadController::RestoreDefaultTaskRunner() {
  AutoLock lock(task_runner_lock_);
  task_runner_handle_.reset();
}

void ThreadController::AddNestingObserver(NestingObserver* observer) {
  nesting_observer_ = observer;
  RunLoopDelegate::AddNestingObserver(this);
}

// The argument is ignored: whichever observer is stored gets dropped.
void ThreadController::RemoveNestingObserver(NestingObserver* /*observer*/) {
  nesting_observer_ = nullptr;
  RunLoopDelegate::RemoveNestingObserver(this);
}

const scoped_refptr<AssociatedThreadId>& ThreadController::GetAssociatedThread() const {
  return associated_thread_;
}

void ThreadController::OnBeginNestedRunLoop() {
  if (nesting_observer_)
    nesting_observer_->OnBeginNestedRunLoop();
}

void ThreadController::OnExitNestedRunLoop() {
  if (nesting_observer_)
    nesting_observer_->OnExitNestedRunLoop();
}

void ThreadController::BeforeInternalWork() {
  IncrementSkippingZero(work_id_);
}

MessagePumpDelegate::NextWorkInfo ThreadController::DoWork() {
  work_deduplicator_.OnWorkStarted();
  LazyNow lazy_now(time_source_);
  bool ran_task = false;
  const TimeDelta delay = DoWorkImpl(&lazy_now, &ran_task);

  const WorkDeduplicator::NextTask next_task = delay.is_zero()
                                                   ? WorkDeduplicator::NextTask::kIsImmediate
                                                   : WorkDeduplicator::NextTask::kIsDelayed;
  if (work_deduplicator_.DidCheckForMoreWork(next_task) == ShouldScheduleWork::kScheduleImmediate)
    return NextWorkInfo{};

  // With nothing pending, a run with a timeout still has to wake up when the
  // timeout passes, or it would sleep for good: only a run without one may
  // sleep without limit.
  if (delay.is_max() && quit_run_loop_after_.is_max()) {
    next_delayed_do_work_ = MonotonicTime::Max();
    return NextWorkInfo{MonotonicTime::Max(), MonotonicTime()};
  }

  MonotonicTime next = lazy_now.Now() + delay;  // saturates at Max
  next_delayed_do_work_ = next;
  // With a run ending at 100 ms, now at 40 and a delay of 200, next is 240 and becomes 100. A Max
  // delay in a timed run lands here too.
  if (next > quit_run_loop_after_) {
    // The run ends before the next task is due: wake up for the end instead.
    next_delayed_do_work_ = quit_run_loop_after_;
    // Once the end has passed no further wake-up is needed, since DoIdleWork is what quits the
    // run.
    if (lazy_now.Now() >= quit_run_loop_after_)
      return NextWorkInfo{MonotonicTime::Max(), MonotonicTime()};
    next = quit_run_loop_after_;
  }
  return NextWorkInfo{std::min(next, lazy_now.Now() + kMaxDelayedWakeUp), lazy_now.Now()};
}

bool ThreadController::DoImmediateOnlyWork() {
  work_deduplicator_.OnWorkStarted();
  LazyNow lazy_now(time_source_);
  bool ran_task = false;
  const TimeDelta delay = DoWorkImpl(&lazy_now, &ran_task);
  // A task that ran counts as immediate even when the next one is delayed, so the pump is asked to
  // call again until a pass runs nothing.
  const WorkDeduplicator::NextTask next_task = delay.is_zero() || ran_task
                                                   ? WorkDeduplicator::NextTask::kIsImmediate
                                                   : WorkDeduplicator::NextTask::kIsDelayed;
  return work_deduplicator_.DidCheckForMoreWork(next_task) ==
         ShouldScheduleWork::kScheduleImmediate;
}

bool ThreadController::DoDelayedWork(MonotonicTime* next_delayed_work_time) {
  // Read before this pass overwrites it.
  const bool last_pass_scheduled =
      work_deduplicator_.last_decision() == ShouldScheduleWork::kScheduleImmediate;
  work_deduplicator_.OnWorkStarted();
  LazyNow lazy_now(time_source_);
  bool ran_task = false;
  const TimeDelta delay = DoWorkImpl(&lazy_now, &ran_task);

  // As in DoWork: a run with a timeout wakes up for its end at the latest,
  // and not at all once the end has passed.
  MonotonicTime next = lazy_now.Now() + delay;  // saturates at Max
  if (next > quit_run_loop_after_) {
    next = lazy_now.Now() >= quit_run_loop_after_ ? MonotonicTime::Max() : quit_run_loop_after_;
  }
  if (!next.is_max())
    next = std::min(next, lazy_now.Now() + kMaxDelayedWakeUp);
  next_delayed_do_work_ = next;
  *next_delayed_work_time = next.is_max() ? MonotonicTime() : next;

  const WorkDeduplicator::NextTask next_task = delay.is_zero()
                                                   ? WorkDeduplicator::NextTask::kIsImmediate
                                                   : WorkDeduplicator::NextTask::kIsDelayed;
  // The return value tells that a task ran, not that more is waiting, so waiting work is announced
  // by waking the pump.
  if (work_deduplicator_.DidCheckForMoreWork(next_task) == ShouldScheduleWork::kScheduleImmediate &&
      !last_pass_scheduled) {
    pump_->ScheduleWork();
  }
  return ran_task;
}

TimeDelta ThreadController::DoWorkImpl(LazyNow* continuation_lazy_now, bool* ran_task) {
  if (!task_execution_allowed_) {
    // A nested loop that may not run tasks sleeps until its timeout, if any.
    if (quit_run_loop_after_.is_max())
      return TimeDelta::Max();
    // With the end at 100 ms and now at 40, the delay is 60 ms and the caller plans its wake-up
    // for the end.
    return quit_run_loop_after_ - continuation_lazy_now->Now();
  }

  for (int32_t i = 0; i < work_batch_size_; ++i) {
    PendingTask* task = task_source_->TakeTask();
    if (!task)
      break;
    // A run loop started by the task runs tasks only when it asks for them.
    task_execution_allowed_ = false;
    IncrementSkippingZero(work_id_);
    task_annotator_.RunTask("SequenceManager RunTask", task);
    *ran_task = true;
    task_execution_allowed_ = true;
    task_source_->DidRunTask();
    // Quit stops the batch after the current task. This path skips WillCheckForMoreWork, so a post
    // made by the task leaves the state at 7 and the pass reports more work despite the Max delay.
    if (quit_pending_)
      return TimeDelta::Max();
  }
  if (quit_pending_)
    return TimeDelta::Max();

  // Must come before the question below. A post after the clearing sets the bit again and
  // DidCheckForMoreWork sees it; in the reverse order, a post between the answer and the clearing
  // would be forgotten and its task left waiting for an unrelated wake-up.
  work_deduplicator_.WillCheckForMoreWork();
  return task_source_->DelayTillNextTask(continuation_lazy_now);
}

bool ThreadController::DoIdleWork() {
  IncrementSkippingZero(work_id_);
  // When the source reports work, the loop goes on and neither the timeout nor quit-when-idle is
  // looked at.
  if (task_source_->OnSystemIdle()) {
    pump_->ScheduleWork();
    return false;
  }
  // The timeout is enforced here and not in the passes, so a run whose tasks are always ready can
  // go on past its end.
  if ((!quit_run_loop_after_.is_max() && time_source_->NowTicks() >= quit_run_loop_after_) ||
      ShouldQuitRunLoopWhenIdle()) {
    Quit();
  }
  return false;
}

void ThreadController::Run(bool application_tasks_allowed, TimeDelta timeout) {
  const MonotonicTime run_end =
      timeout.is_max() ? MonotonicTime::Max() : time_source_->NowTicks() + timeout;
  // Saved because a nested run replaces the end time; the outer run gets its own back on return.
  const MonotonicTime outer_quit_run_loop_after = quit_run_loop_after_;
  quit_run_loop_after_ = run_end;
  quit_pending_ = false;
  ++run_level_count_;

  if (application_tasks_allowed && !task_execution_allowed_) {
    // A nested run from inside a task that asked to run tasks.
    task_execution_allowed_ = true;
    // The outer task is still on the stack when this returns, so the flag goes back to false;
    // DoWorkImpl sets it to true once that task finishes.
    pump_->Run(this);
    task_execution_allowed_ = false;
  } else {
    // The flag stays as it is: a nested run that did not ask for tasks keeps it false, and its
    // passes take none.
    pump_->Run(this);
  }

  --run_level_count_;
  // The Quit belonged to the run that just ended. Left set, it would make the outer pass stop its
  // batch after the task that started this run.
  quit_pending_ = false;
  quit_run_loop_after_ = outer_quit_run_loop_after;
}

// Both steps count: the flag stops the batch in progress, and the call tells the pump to leave its
// loop.
void ThreadController::Quit() {
  quit_pending_ = true;
  pump_->Quit();
}

}  // namespace base
