// A minimal scheduler for testing the thread controller and run loops without
// a sequence manager: one thread-safe queue of immediate tasks plus delayed
// tasks ordered by (run time, posting order), and a task runner over it.
// Test-only.
#ifndef TESTS_BASE_TASK_SEQUENCE_MANAGER_FAKE_TASK_SOURCE_H_
#define TESTS_BASE_TASK_SEQUENCE_MANAGER_FAKE_TASK_SOURCE_H_

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "base/message_loop/message_pump.h"
#include "base/synchronization/lock.h"
#include "base/task/common/pending_task.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/default_tick_clock.h"
#include "base/time/tick_clock.h"

namespace base {
namespace test {

// Post may come from any thread; the controller then pulls work with TakeTask and ends each task
// with DidRunTask. A delayed task waits in delayed_ until a TakeTask finds it due and moves it to
// immediate_. lock_ guards the three containers, the sequence counter and tasks_run_, while
// idle_calls_ is atomic instead.
class FakeTaskSource : public SequencedTaskSource {
 public:
  explicit FakeTaskSource(ThreadController* controller) : controller_(controller) {}

  // Any thread.
  void Post(const Location& from_here, OneShotClosure task, TimeDelta delay) {
    {
      AutoLock lock(lock_);
      // A zero or negative delay leaves the run time null, which is what sends the task to the
      // immediate queue below.
      const MonotonicTime run_time = delay > TimeDelta() ? Now() + delay : MonotonicTime();
      PendingTask pending(from_here, std::move(task), run_time);
      // Numbering and queueing happen under one lock, so the numbers rise in queue order and tasks
      // with equal run times keep their posting order.
      pending.sequence_num = next_sequence_num_++;
      controller_->WillQueueTask(&pending, "fake");
      if (run_time.is_null()) {
        immediate_.push_back(std::move(pending));
      } else {
        delayed_.push_back(std::move(pending));
        // Earliest first; PendingTask's order puts the earliest last.
        std::sort(delayed_.begin(), delayed_.end(),
                  [](const PendingTask& a, const PendingTask& b) { return b < a; });
      }
    }
    // Called after the lock is released, so a thread woken by it does not have to wait for this
    // one in TakeTask.
    controller_->ScheduleWork();
  }

  // SequencedTaskSource:
  PendingTask* TakeTask() override {
    AutoLock lock(lock_);
    // Due tasks are appended behind the immediate ones already queued, so those run first.
    MoveDueDelayedTasks();
    if (immediate_.empty())
      return nullptr;
    // Moved rather than left in the queue, so that the returned pointer holds until the matching
    // DidRunTask, whatever is posted meanwhile.
    running_.push_back(std::move(immediate_.front()));
    immediate_.pop_front();
    return &running_.back();  // deque: stays valid while nested tasks push
  }
  // Drops the innermost task, so tasks must end in the reverse order of their start, as nested
  // loops do.
  void DidRunTask() override {
    AutoLock lock(lock_);
    running_.pop_back();
    ++tasks_run_;
  }
  TimeDelta DelayTillNextTask(LazyNow* lazy_now) override {
    AutoLock lock(lock_);
    if (!immediate_.empty())
      return TimeDelta();
    if (delayed_.empty())
      return TimeDelta::Max();
    // An overdue task answers zero instead of a negative delay: due at 100 ms and asked at 130 ms,
    // the difference of -30 ms becomes 0.
    return std::max(TimeDelta(), delayed_.front().delayed_run_time - lazy_now->Now());
  }
  bool HasPendingHighResolutionTasks() override { return false; }
  bool OnSystemIdle() override {
    ++idle_calls_;
    return false;
  }

  size_t pending() {
    AutoLock lock(lock_);
    return immediate_.size() + delayed_.size();
  }
  int tasks_run() {
    AutoLock lock(lock_);
    return tasks_run_;
  }
  int idle_calls() const { return idle_calls_; }

 private:
  // Reads the controller's clock, so a test clock passed to the controller also decides when tasks
  // fall due.
  MonotonicTime Now() const { return controller_->GetClock()->NowTicks(); }

  // lock_ must be held. Stopping at the first task that is not due is enough, since delayed_ is
  // sorted earliest first. With tasks due at 10, 20 and 30 ms and the time at 20, the first two
  // move.
  void MoveDueDelayedTasks() {
    const MonotonicTime now = Now();
    while (!delayed_.empty() && delayed_.front().delayed_run_time <= now) {
      immediate_.push_back(std::move(delayed_.front()));
      delayed_.erase(delayed_.begin());
    }
  }

  ThreadController* const controller_;
  Lock lock_;
  std::deque<PendingTask> immediate_;
  std::vector<PendingTask> delayed_;
  std::deque<PendingTask> running_;  // innermost last
  int32_t next_sequence_num_ = 0;
  int tasks_run_ = 0;
  std::atomic<int> idle_calls_{0};
};

class FakeTaskRunner : public SequencedTaskRunner {
 public:
  FakeTaskRunner(FakeTaskSource* source, ThreadController* controller)
      : source_(source), controller_(controller) {}

  bool PostDelayedTask(const Location& from_here, OneShotClosure task, TimeDelta delay) override {
    source_->Post(from_here, std::move(task), delay);
    return true;
  }
  // Non-nestable tasks are treated like all others here, so a nested loop can run them.
  bool PostNonNestableDelayedTask(const Location& from_here,
                                  OneShotClosure task,
                                  TimeDelta delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override {
    return controller_->RunsTasksInCurrentSequence();
  }

 private:
  ~FakeTaskRunner() override = default;

  // Raw pointers: a runner that is kept longer than the source and the controller must not be used
  // any more.
  FakeTaskSource* const source_;
  ThreadController* const controller_;
};

// A controller with the fake source and runner, bound to the calling thread
// over |pump| (when given).
struct FakeScheduler {
  explicit FakeScheduler(std::unique_ptr<MessagePump> pump,
                         const TickClock* clock = DefaultTickClock::GetInstance())
      : controller(clock), source(&controller), runner(new FakeTaskRunner(&source, &controller)) {
    controller.SetSequencedTaskSource(&source);
    controller.SetDefaultTaskRunner(runner);
    if (pump)
      controller.BindToCurrentThread(std::move(pump));
  }
  // Runs before the members are destroyed, so the controller gives up the default runner while the
  // source and the runner still exist.
  ~FakeScheduler() { controller.RestoreDefaultTaskRunner(); }

  // Declared first and so destroyed last, because the source and the runner point to it.
  ThreadController controller;
  FakeTaskSource source;
  scoped_refptr<FakeTaskRunner> runner;
};

}  // namespace test
}  // namespace base

#endif  // TESTS_BASE_TASK_SEQUENCE_MANAGER_FAKE_TASK_SOURCE_H_
