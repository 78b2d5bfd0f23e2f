/*
 * Plays the part of a worker thread for ThreadTaskStats: tasks are announced as started and
 * finished while a fake clock is moved by hand, so durations are exact. The checks cover windows
 * of summed cost and delay, kept separately for the manager and the watchdog, and a load rate over
 * the last 2000 ms. A snapshot can change state, because one taken late enough closes the current
 * window and starts the next, so the order of snapshots and clock steps decides what a test sees.
 */
#include "mirava_base/core/thread_task_stats.h"

#include <atomic>

#include "base/location.h"
#include "base/task/common/pending_task.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace mirava {
namespace {

class FakeClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_us_.load());
  }
  int64_t NowMs() const { return now_us_.load() / 1000; }
  void AdvanceMs(int64_t ms) { now_us_ += ms * 1000; }

 private:
  // Far from 0, which means "not started" to the statistics.
  std::atomic<int64_t> now_us_{1000000000};
};

// Due time equals queue time, which makes this a task posted without delay; a test of a delayed
// task moves it afterwards.
base::PendingTask TaskQueuedAt(int64_t queue_ms, const base::Location& site = base::Location()) {
  base::PendingTask task;
  task.posted_from = site;
  task.queue_time = base::MonotonicTime::FromInternalValue(queue_ms * 1000);
  task.delayed_run_time = task.queue_time;
  return task;
}

class ThreadTaskStatsTest : public ::testing::Test {
 protected:
  // A task queued |wait_ms| before it starts and running |cost_ms|.
  void RunTask(int64_t wait_ms, int64_t cost_ms, const base::Location& site = base::Location()) {
    const int64_t queued = clock_.NowMs();
    clock_.AdvanceMs(wait_ms);
    stats_.WillProcessTask(TaskQueuedAt(queued, site));
    clock_.AdvanceMs(cost_ms);
    stats_.DidProcessTask();
  }

  FakeClock clock_;
  // Reads |clock_| through a pointer, so it is declared after it and destroyed before it.
  ThreadTaskStats stats_{&clock_};
};

TEST_F(ThreadTaskStatsTest, WindowSumsCostAndDelay) {
  const base::Location site("worker/thread_test.cc", 12);
  RunTask(30, 5, site);
  clock_.AdvanceMs(1000);
  const TaskWindowStats window = stats_.ManagerSnapshot();
  EXPECT_EQ(window.busy_ms, 5);
  EXPECT_EQ(window.total_delay_ms, 30);
  EXPECT_EQ(window.task_count, 1u);
  EXPECT_EQ(window.max_cost_ms, 5u);
  EXPECT_EQ(window.max_delay_ms, 30u);
  EXPECT_EQ(window.max_delay_site.line_number(), 12);
  // 5 ms of running plus 1000 ms idle: the window opens when the first task starts, so its 30 ms
  // wait is left out.
  EXPECT_EQ(window.window_length_ms, 1005);

  // The watchdog's window is independent of the manager's.
  EXPECT_EQ(stats_.WatchdogSnapshot().task_count, 1u);
  // The next window starts empty.
  clock_.AdvanceMs(900);
  EXPECT_EQ(stats_.ManagerSnapshot().task_count, 0u);
}

// Before the first task there is no window to close, however late it is.
TEST_F(ThreadTaskStatsTest, SnapshotsBeforeAnyTaskAreEmpty) {
  clock_.AdvanceMs(5000);
  for (const TaskWindowStats& window : {stats_.ManagerSnapshot(), stats_.WatchdogSnapshot()}) {
    EXPECT_EQ(window.task_count, 0u);
    EXPECT_EQ(window.window_length_ms, 0);
  }
}

TEST_F(ThreadTaskStatsTest, WindowsShorterThan800MsAnswerThePreviousOne) {
  RunTask(0, 10);
  clock_.AdvanceMs(800);
  ASSERT_EQ(stats_.ManagerSnapshot().task_count, 1u);
  RunTask(0, 20);
  clock_.AdvanceMs(100);
  // Only 20 + 100 = 120 ms have passed since the last window closed, so its figures come back; 700
  // ms more make 820 and the second task shows.
  const TaskWindowStats early = stats_.ManagerSnapshot();
  EXPECT_EQ(early.task_count, 1u);
  EXPECT_EQ(early.max_cost_ms, 10u);
  clock_.AdvanceMs(700);
  EXPECT_EQ(stats_.ManagerSnapshot().max_cost_ms, 20u);
}

TEST_F(ThreadTaskStatsTest, LoadRateIsTheBusyShareOfTheLast2000Ms) {
  struct Case {
    int64_t cost_ms;
    int64_t idle_after_ms;
    int32_t expected;
  };
  // Busy time is clipped to the window: 2500 ms of work counts as 2000. With 1000 ms of work and
  // 1500 idle, the last 500 ms of work fall inside, giving 500 / 2000 = 25 percent.
  const Case kCases[] = {
      {500, 0, 25},    {999, 0, 50},                      // 49.95 rounds half up
      {2000, 0, 100},  {2500, 0, 100}, {1000, 1500, 25},  // half of the task lies before the window
      {1000, 2000, 0}, {0, 0, 0},
  };
  for (const Case& c : kCases) {
    FakeClock clock;
    ThreadTaskStats stats(&clock);
    stats.WillProcessTask(TaskQueuedAt(clock.NowMs()));
    clock.AdvanceMs(c.cost_ms);
    stats.DidProcessTask();
    clock.AdvanceMs(c.idle_after_ms);
    EXPECT_EQ(stats.LoadRate(), c.expected) << c.cost_ms << " ms, idle " << c.idle_after_ms;
  }
}

TEST_F(ThreadTaskStatsTest, ARunningTaskCountsUntilNow) {
  const base::Location site("worker/long_task.cc", 7);
  RunTask(0, 1);
  clock_.AdvanceMs(1000);
  // Closes the window with the short task, so that the next one holds the long task alone.
  stats_.ManagerSnapshot();

  stats_.WillProcessTask(TaskQueuedAt(clock_.NowMs(), site));
  clock_.AdvanceMs(3000);
  EXPECT_EQ(stats_.LoadRate(), 100);
  TaskRecord running;
  ASSERT_TRUE(stats_.GetFirstRunningTask(&running));
  EXPECT_EQ(running.site.line_number(), 7);

  const TaskWindowStats window = stats_.ManagerSnapshot();
  EXPECT_EQ(window.max_cost_ms, 3000u);
  EXPECT_EQ(window.max_cost_site.line_number(), 7);
  EXPECT_EQ(window.task_count, 1u);
  // The task began at the moment the window opened and still runs, so both are 3000 ms.
  EXPECT_EQ(window.busy_ms, window.window_length_ms);

  stats_.DidProcessTask();
  EXPECT_FALSE(stats_.GetFirstRunningTask(&running));
}

TEST_F(ThreadTaskStatsTest, ADelayedTaskWaitsOnlyFromItsDueTime) {
  // Queued now with a 500 ms delay, started 10 ms after it became due: a
  // timer must not read as a thread that keeps its tasks waiting.
  base::PendingTask task = TaskQueuedAt(clock_.NowMs());
  task.delayed_run_time = task.queue_time + base::TimeDelta::FromMilliseconds(500);
  clock_.AdvanceMs(510);
  stats_.WillProcessTask(task);
  clock_.AdvanceMs(1);
  stats_.DidProcessTask();
  clock_.AdvanceMs(1000);
  const TaskWindowStats window = stats_.ManagerSnapshot();
  // Started at 510 ms and due at 500, it waited 10 ms, not 510.
  EXPECT_EQ(window.total_delay_ms, 10);
  EXPECT_EQ(window.max_delay_ms, 10u);
}

TEST_F(ThreadTaskStatsTest, NestedTasksCountAsPartOfTheOuterOne) {
  stats_.WillProcessTask(TaskQueuedAt(clock_.NowMs()));
  clock_.AdvanceMs(10);
  stats_.WillProcessTask(TaskQueuedAt(clock_.NowMs()));
  clock_.AdvanceMs(20);
  // Ends the inner task only; the outer one runs on for another 30 ms.
  stats_.DidProcessTask();
  clock_.AdvanceMs(30);
  stats_.DidProcessTask();
  // A DidProcessTask without a running task (an observer added while the
  // task ran) changes nothing.
  stats_.DidProcessTask();

  clock_.AdvanceMs(1000);
  const TaskWindowStats window = stats_.ManagerSnapshot();
  EXPECT_EQ(window.task_count, 1u);
  // 10 + 20 + 30 ms of the outer task; the inner 20 ms are not added again.
  EXPECT_EQ(window.max_cost_ms, 60u);
  EXPECT_EQ(window.busy_ms, 60);
}

}  // namespace
}  // namespace mirava
