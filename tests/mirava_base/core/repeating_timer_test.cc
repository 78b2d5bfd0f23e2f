#include "mirava_base/core/repeating_timer.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "tests/mirava_base/core/queue_test_util.h"

namespace mirava {
namespace {

using queue_test::RunOn;
using queue_test::WaitUntil;

constexpr int64_t kMs = 1000;

void SleepMs(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class RepeatingTimerTest : public ::testing::Test {
 protected:
  // A task that counts its runs in |counter|.
  static base::RepeatableClosure Counting(std::atomic<int>* counter) {
    return base::BindRepeating([](std::atomic<int>* count) { ++*count; }, counter);
  }

  // Ticks may run until the timer is stopped and its queue drained.
  void TearDown() override {
    if (timer_)
      timer_->Stop();
    RunOn(queue_.get(), [] {});
  }

  // What the tasks count; members, so they outlive the ticks.
  std::atomic<int> first_{0};
  std::atomic<int> second_{0};
  std::shared_ptr<DispatchQueue> queue_ =
      CreateDispatchQueueWithOptions(kThreadBizIdAudioPlayer, "timer_test");
  std::shared_ptr<RepeatingTimer> timer_ = RepeatingTimer::Create(queue_);
};

TEST_F(RepeatingTimerTest, TicksOnTheMainQueueEveryIntervalNeverEarly) {
  std::shared_ptr<RepeatingTimer> timer =
      RepeatingTimer::Create(RepeatingTimer::DefaultDispatchQueue());
  base::Lock lock;
  std::vector<base::MonotonicTime> ticks;
  bool on_main = true;
  const base::MonotonicTime started = base::MonotonicTime::Now();
  timer->Start(FROM_HERE, 20 * kMs, base::BindRepeating([&] {
                 base::AutoLock hold(lock);
                 on_main = on_main && GetMainDispatchQueue()->RunsTasksOnCurrentThread();
                 ticks.push_back(base::MonotonicTime::Now());
               }));
  ASSERT_TRUE(WaitUntil([&] {
    base::AutoLock hold(lock);
    return ticks.size() >= 3;
  }));
  timer->Stop();
  RunOn(GetMainDispatchQueue().get(), [] {});

  base::AutoLock hold(lock);
  EXPECT_TRUE(on_main);
  // Each tick is posted at the start of the previous one, one interval ahead.
  for (size_t i = 0; i < ticks.size(); ++i)
    EXPECT_GE((ticks[i] - started).InMilliseconds(), static_cast<int64_t>(20 * (i + 1))) << i;
}

TEST_F(RepeatingTimerTest, StartWhileRunningIsIgnored) {
  timer_->Start(FROM_HERE, 5 * kMs, Counting(&first_));
  timer_->Start(FROM_HERE, 1 * kMs, Counting(&second_));
  ASSERT_TRUE(WaitUntil([&] { return first_ >= 3; }));
  EXPECT_EQ(second_, 0);
  EXPECT_TRUE(timer_->IsRunning());
}

TEST_F(RepeatingTimerTest, RestartIsNotDisturbedByTheOldChain) {
  std::atomic<int>& old_task = first_;
  std::atomic<int>& new_task = second_;
  const base::MonotonicTime started = base::MonotonicTime::Now();
  timer_->Start(FROM_HERE, 100 * kMs, Counting(&old_task));
  // Stop and start again before the old tick is due; the set-up runs at once
  // on the queue, so the old tick is certainly still queued.
  RunOn(queue_.get(), [&] {
    timer_->Stop();
    timer_->Start(FROM_HERE, 5 * kMs, Counting(&new_task));
  });
  ASSERT_TRUE(WaitUntil([&] { return new_task >= 3; }));
  SleepMs(150 - (base::MonotonicTime::Now() - started).InMilliseconds());
  EXPECT_EQ(old_task, 0);
}

// The same off the queue, with an old tick already waiting in the queue ahead
// of the new start's set-up: the old task does not run again.
TEST_F(RepeatingTimerTest, RestartOffTheQueueIsNotDisturbedByAWaitingOldTick) {
  std::atomic<int>& old_task = first_;
  std::atomic<int>& new_task = second_;
  timer_->Start(FROM_HERE, 1 * kMs, Counting(&old_task));
  ASSERT_TRUE(WaitUntil([&] { return old_task >= 1; }));

  // The next tick is queued before |busy| starts and due while it runs, so
  // the queue takes it in ahead of everything posted after |held| started.
  base::SyncEvent go(base::SyncEvent::ResetPolicy::kManual);
  base::SyncEvent held(base::SyncEvent::ResetPolicy::kManual);
  base::SyncEvent release(base::SyncEvent::ResetPolicy::kManual);
  queue_->PostTaskDirect(FROM_HERE, base::BindOnce(
                                        [](base::SyncEvent* go) {
                                          go->Wait();
                                          SleepMs(5);
                                        },
                                        &go));
  queue_->PostTaskDirect(FROM_HERE, base::BindOnce(
                                        [](base::SyncEvent* held, base::SyncEvent* release) {
                                          held->Signal();
                                          release->Wait();
                                        },
                                        &held, &release));
  go.Signal();
  held.Wait();

  timer_->Stop();
  const int runs_at_stop = old_task;
  timer_->Start(FROM_HERE, 1000000 * kMs, Counting(&new_task));
  release.Signal();
  RunOn(queue_.get(), [] {});
  EXPECT_EQ(old_task, runs_at_stop);
  EXPECT_EQ(new_task, 0);
}

TEST_F(RepeatingTimerTest, ZeroIntervalNeverTicksAndHoldsTheTimerUntilStopped) {
  std::atomic<int>& zero = first_;
  std::atomic<int>& later = second_;
  timer_->Start(FROM_HERE, 0, Counting(&zero));
  timer_->Start(FROM_HERE, 1 * kMs, Counting(&later));
  SleepMs(30);
  RunOn(queue_.get(), [] {});
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(later, 0);

  timer_->Stop();
  timer_->Start(FROM_HERE, 1 * kMs, Counting(&later));
  EXPECT_TRUE(WaitUntil([&] { return later >= 2; }));
}

TEST_F(RepeatingTimerTest, StopFromInsideTheTaskEndsTheChain) {
  std::atomic<int>& runs = first_;
  RepeatingTimer* timer = timer_.get();
  timer_->Start(FROM_HERE, 2 * kMs,
                base::BindRepeating(
                    [](RepeatingTimer* self, std::atomic<int>* count) {
                      ++*count;
                      self->Stop();
                    },
                    timer, &runs));
  ASSERT_TRUE(WaitUntil([&] { return runs >= 1; }));
  SleepMs(20);
  RunOn(queue_.get(), [] {});
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(timer_->IsRunning());
}

TEST_F(RepeatingTimerTest, ReleasingTheTimerEndsTheChain) {
  std::atomic<int>& runs = first_;
  timer_->Start(FROM_HERE, 2 * kMs, Counting(&runs));
  ASSERT_TRUE(WaitUntil([&] { return runs >= 1; }));
  timer_.reset();
  // A tick running while the timer was released may still finish.
  const int at_release = runs;
  SleepMs(20);
  RunOn(queue_.get(), [] {});
  EXPECT_LE(runs, at_release + 1);
}

}  // namespace
}  // namespace mirava
