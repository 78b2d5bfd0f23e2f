#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/task/sequenced_task_runner_handle.h"
#include "base/timer/one_shot_timer.h"
#include "base/timer/periodic_timer.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A sequence on its own thread: tasks run in order of due time, then posting
// order. Shutdown() stops the thread and destroys the tasks still queued on
// it, as a deleted task queue does.
class TestTaskRunner : public SequencedTaskRunner {
 public:
  TestTaskRunner() : wake_(&lock_) {
    thread_ = std::thread([this] { RunTasks(); });
  }

  bool PostDelayedTask(const Location&, OneShotClosure task, TimeDelta delay) override {
    AutoLock hold(lock_);
    if (shutting_down_)
      return false;
    const MonotonicTime due = delay > TimeDelta() ? MonotonicTime::Now() + delay : MonotonicTime();
    queue_.push_back({due, next_sequence_++, std::move(task)});
    std::push_heap(queue_.begin(), queue_.end());
    ++posts_;
    wake_.Signal();
    return true;
  }

  bool PostNonNestableDelayedTask(const Location& from_here,
                                  OneShotClosure task,
                                  TimeDelta delay) override {
    return PostDelayedTask(from_here, std::move(task), delay);
  }

  bool RunsTasksInCurrentSequence() const override {
    return std::this_thread::get_id() == thread_.get_id();
  }

  int posts() {
    AutoLock hold(lock_);
    return posts_;
  }

  // Due times of the queued tasks.
  std::vector<MonotonicTime> PendingDueTimes() {
    AutoLock hold(lock_);
    std::vector<MonotonicTime> due;
    for (const Pending& pending : queue_)
      due.push_back(pending.due);
    return due;
  }

  // Runs |closure| on the sequence and waits for it.
  void RunAndWait(OneShotClosure closure) {
    SyncEvent done;
    PostTask(FROM_HERE, BindOnce(
                            [](OneShotClosure inner, SyncEvent* event) {
                              inner.Run();
                              event->Signal();
                            },
                            std::move(closure), &done));
    done.Wait();
  }

  // Idempotent.
  void Shutdown() {
    if (!thread_.joinable())
      return;
    {
      AutoLock hold(lock_);
      shutting_down_ = true;
      wake_.Signal();
    }
    thread_.join();
  }

 private:
  struct Pending {
    MonotonicTime due;
    int sequence;
    OneShotClosure task;
    // Heap order: the earliest due time, then the earliest post, on top.
    bool operator<(const Pending& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  void RunTasks() {
    SequencedTaskRunnerHandle handle(this);
    AutoLock hold(lock_);
    while (!shutting_down_) {
      if (queue_.empty()) {
        wake_.Wait();
        continue;
      }
      const MonotonicTime now = MonotonicTime::Now();
      if (queue_.front().due > now) {
        wake_.TimedWait(queue_.front().due - now);
        continue;
      }
      std::pop_heap(queue_.begin(), queue_.end());
      OneShotClosure task = std::move(queue_.back().task);
      queue_.pop_back();
      lock_.Release();
      task.Run();
      lock_.Acquire();
    }
    // Destroy the unrun tasks on this thread, outside the lock.
    std::vector<Pending> dropped;
    dropped.swap(queue_);
    lock_.Release();
    dropped.clear();
    lock_.Acquire();
  }

  Lock lock_;
  ConditionVariable wake_;
  std::vector<Pending> queue_;  // A heap.
  int next_sequence_ = 0;
  int posts_ = 0;
  bool shutting_down_ = false;
  std::thread thread_;
};

// Sets a flag when destroyed; moved-from objects stay silent.
class SetOnDestroy {
 public:
  explicit SetOnDestroy(bool* flag) : flag_(flag) {}
  SetOnDestroy(SetOnDestroy&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ~SetOnDestroy() {
    if (flag_)
      *flag_ = true;
  }

 private:
  bool* flag_;
};

class TimerTest : public testing::Test {
 protected:
  void TearDown() override { runner_->Shutdown(); }

  // Runs |closure| on the runner's sequence and waits for it.
  void OnSequence(OneShotClosure closure) { runner_->RunAndWait(std::move(closure)); }

  // Waits until everything due within |delay| from now has run.
  void WaitOnSequence(TimeDelta delay) {
    SyncEvent done;
    runner_->PostDelayedTask(FROM_HERE, BindOnce(&SyncEvent::Signal, &done), delay);
    done.Wait();
  }

  scoped_refptr<TestTaskRunner> runner_ = MakeRefCounted<TestTaskRunner>();
};

TEST_F(TimerTest, OneShotFiresOnceNeverEarly) {
  for (const int64_t delay_ms : {0, 1, 10, 30}) {
    const TimeDelta delay = TimeDelta::FromMilliseconds(delay_ms);
    SyncEvent fired;
    int runs = 0;
    MonotonicTime started;
    MonotonicTime ran;
    OneShotTimer timer;
    OnSequence(BindOnce([&] {
      started = MonotonicTime::Now();
      timer.Start(FROM_HERE, delay, BindOnce([&] {
                    ran = MonotonicTime::Now();
                    ++runs;
                    fired.Signal();
                  }));
      EXPECT_TRUE(timer.IsRunning());
      EXPECT_EQ(timer.GetCurrentDelay(), delay);
    }));
    fired.Wait();
    OnSequence(BindOnce([&] { EXPECT_FALSE(timer.IsRunning()); }));
    EXPECT_GE(ran - started, delay) << delay_ms;
    EXPECT_EQ(runs, 1) << delay_ms;
  }
}

TEST_F(TimerTest, ZeroDelayRunsAfterTasksAlreadyQueued) {
  std::string order;
  OneShotTimer timer;
  OnSequence(BindOnce([&] {
    scoped_refptr<SequencedTaskRunner> current = SequencedTaskRunnerHandle::Get();
    current->PostTask(FROM_HERE, BindOnce([&] { order += 'a'; }));
    timer.Start(FROM_HERE, TimeDelta(), BindOnce([&] { order += 't'; }));
    current->PostTask(FROM_HERE, BindOnce([&] { order += 'b'; }));
  }));
  OnSequence(BindOnce([] {}));
  EXPECT_EQ(order, "atb");
}

// Resetting to a later time keeps the posted task; when it runs early it
// re-posts itself for the remainder, and the user task runs a full delay
// after the reset.
TEST_F(TimerTest, ResetToLaterKeepsThePostedTask) {
  const TimeDelta delay = TimeDelta::FromMilliseconds(100);
  SyncEvent fired;
  MonotonicTime reset_at;
  MonotonicTime ran;
  int posts_after_start = 0;
  OneShotTimer timer;
  // Start and reset in one task of the sequence: the timer's posted task
  // runs on the same sequence, so the reset always comes first, however
  // loaded the machine.
  OnSequence(BindOnce([&] {
    timer.Start(FROM_HERE, delay, BindOnce([&] {
                  ran = MonotonicTime::Now();
                  fired.Signal();
                }));
    posts_after_start = runner_->posts();
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    reset_at = MonotonicTime::Now();
    timer.Reset();
    EXPECT_EQ(runner_->posts(), posts_after_start);
    EXPECT_TRUE(timer.IsRunning());
  }));
  fired.Wait();
  EXPECT_GE(ran - reset_at, delay);
  // At most the timer's one re-post: its first task, due before the reset's
  // new time, re-posts itself for the remainder, unless a loaded machine
  // ran it only after that time.
  EXPECT_LE(runner_->posts(), posts_after_start + 1);
}

TEST_F(TimerTest, StopOrDestroyMakesThePostedTaskANoOp) {
  for (const bool destroy : {false, true}) {
    int runs = 0;
    auto timer = std::make_unique<OneShotTimer>();
    OnSequence(BindOnce([&] {
      timer->Start(FROM_HERE, TimeDelta::FromMilliseconds(10), BindOnce([&] { ++runs; }));
      if (destroy) {
        timer.reset();
      } else {
        timer->Stop();
        EXPECT_FALSE(timer->IsRunning());
        timer->Reset();  // No task left to restart.
        EXPECT_FALSE(timer->IsRunning());
      }
    }));
    WaitOnSequence(TimeDelta::FromMilliseconds(30));
    EXPECT_EQ(runs, 0) << destroy;
  }
}

TEST_F(TimerTest, PeriodicPeriodRunsFromTheStartOfEachRun) {
  const TimeDelta delay = TimeDelta::FromMilliseconds(30);
  std::vector<MonotonicTime> starts;
  std::vector<MonotonicTime> dues;
  SyncEvent done;
  PeriodicTimer timer;
  OnSequence(BindOnce([&] {
    timer.Start(FROM_HERE, delay, BindRepeating([&] {
                  const MonotonicTime start = MonotonicTime::Now();
                  starts.push_back(start);
                  // The next run is already posted, due one period after
                  // this run began, before the slow work below.
                  const std::vector<MonotonicTime> due = runner_->PendingDueTimes();
                  EXPECT_EQ(due.size(), 1u);
                  if (!due.empty()) {
                    EXPECT_LE(due[0], start + delay);
                    dues.push_back(due[0]);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  if (starts.size() == 4) {
                    timer.Stop();
                    done.Signal();
                  }
                }));
  }));
  done.Wait();
  WaitOnSequence(delay * 2);
  ASSERT_EQ(starts.size(), 4u);
  ASSERT_EQ(dues.size(), 4u);
  // No run comes before it is due. (The timer's period counts from the
  // moment it began the run, a little before the run read the clock, so the
  // gap between two reads may fall short of the period by that little.)
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i], dues[i - 1]);
  OnSequence(BindOnce([&] { EXPECT_FALSE(timer.IsRunning()); }));
}

TEST_F(TimerTest, PeriodicStopKeepsTheTaskForReset) {
  int runs = 0;
  SyncEvent ran;
  PeriodicTimer timer;
  OnSequence(BindOnce([&] {
    timer.Start(FROM_HERE, TimeDelta::FromMilliseconds(5), BindRepeating([&] {
                  ++runs;
                  timer.Stop();
                  ran.Signal();
                }));
    timer.Stop();
    timer.Reset();
    EXPECT_TRUE(timer.IsRunning());
  }));
  ran.Wait();
  WaitOnSequence(TimeDelta::FromMilliseconds(15));
  EXPECT_EQ(runs, 1);
}

TEST_F(TimerTest, TaskMayDestroyItsTimer) {
  SyncEvent done;
  auto one_shot = std::make_unique<OneShotTimer>();
  auto periodic = std::make_unique<PeriodicTimer>();
  OnSequence(BindOnce([&] {
    one_shot->Start(FROM_HERE, TimeDelta(), BindOnce([&] { one_shot.reset(); }));
    periodic->Start(FROM_HERE, TimeDelta::FromMilliseconds(1), BindRepeating([&] {
                      periodic.reset();
                      done.Signal();
                    }));
  }));
  done.Wait();
  WaitOnSequence(TimeDelta::FromMilliseconds(5));
  EXPECT_EQ(one_shot, nullptr);
  EXPECT_EQ(periodic, nullptr);
}

// A posted task destroyed unrun (its queue went away) stops the timer.
TEST_F(TimerTest, DroppedTaskStopsTheTimer) {
  OneShotTimer timer;
  bool dropped = false;
  OnSequence(BindOnce([&] {
    timer.Start(FROM_HERE, TimeDelta::FromSeconds(60),
                BindOnce([](SetOnDestroy) {}, SetOnDestroy(&dropped)));
  }));
  runner_->Shutdown();
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_TRUE(dropped);
}

// A timer given a runner may be started from another thread.
TEST_F(TimerTest, ExplicitRunner) {
  SyncEvent fired;
  bool on_sequence = false;
  OneShotTimer timer;
  timer.SetTaskRunner(runner_);
  timer.Start(FROM_HERE, TimeDelta::FromMilliseconds(1), BindOnce([&] {
                on_sequence = runner_->RunsTasksInCurrentSequence();
                fired.Signal();
              }));
  fired.Wait();
  WaitOnSequence(TimeDelta());
  EXPECT_TRUE(on_sequence);
  EXPECT_FALSE(timer.IsRunning());
}

}  // namespace
}  // namespace base
