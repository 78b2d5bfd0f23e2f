/*
 * Drives a ThreadWatchdog by hand with a fake clock, a settable CPU reading and task statistics
 * fed by the test, then compares the reports that reach a recording observer. Watchdog, statistics
 * and test share the one clock, so waits, run times and check intervals come out exact. A run
 * makes a first check, moves the clock and checks again, begins or ends tasks in between, and
 * takes the reports gathered so far. The last test uses real time and a real queue instead, to
 * cover the timer, its thread and the stop.
 */
#include "mirava_base/core/thread_watchdog.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/sync_event.h"
#include "base/task/common/pending_task.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mirava_base/core/default_dispatch_queue.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/core/thread_task_stats.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

class FakeClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_ms * 1000);
  }
  int64_t now_ms = 1000000;
};

struct Report {
  int32_t type;
  bool exceeded;  // OnException rather than OnRecovered
  uint32_t value;
  int line;  // of the site; -1 for none

  bool operator==(const Report& other) const {
    return type == other.type && exceeded == other.exceeded && value == other.value &&
           line == other.line;
  }
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{" << r.type << (r.exceeded ? " exceeded " : " recovered ") << r.value << " @"
             << r.line << "}";
}

class RecordingObserver : public ThreadExceptionObserver {
 public:
  void OnException(ThreadExceptionType type,
                   DispatchQueue* queue,
                   const ThreadExceptionInfo& info) override {
    EXPECT_EQ(queue, kWatched);
    reports.push_back({type, true, info.value, info.site.line_number()});
  }
  void OnRecovered(ThreadExceptionType type, DispatchQueue* queue) override {
    EXPECT_EQ(queue, kWatched);
    // A recovery carries no value or site, so expected recoveries must be written with this 0 and
    // -1.
    reports.push_back({type, false, 0, -1});
  }
  // Only an identity.
  DispatchQueue* const kWatched = reinterpret_cast<DispatchQueue*>(0x1000);
  std::vector<Report> reports;
};

class ThreadWatchdogTest : public ::testing::Test {
 protected:
  // No queue is passed and the fixture's tests never call Start, so Check runs directly on the
  // test's thread. The CPU callback holds a pointer to cpu_: assigning the member changes the next
  // reading.
  ThreadWatchdogTest()
      : stats_(std::make_shared<ThreadTaskStats>(&clock_)),
        watchdog_(std::make_shared<ThreadWatchdog>(
            &observer_,
            nullptr,
            stats_,
            ThreadWatchdogThresholds(),
            base::BindRepeating([](const float* cpu) { return *cpu; }, &cpu_),
            &clock_)) {
    watchdog_->SetQueue(observer_.kWatched);
  }

  // Checks at 2 s intervals; the fourth one may report.
  void CheckTimes(int count) {
    for (int i = 0; i < count; ++i) {
      clock_.now_ms += 2000;
      watchdog_->Check();
    }
  }

  // Starts a task at the clock's present time, queued |waited_ms| earlier: at 1004500 ms with a
  // wait of 10, the queue time is 1004490 ms. It runs until DidProcessTask.
  void BeginTask(const base::Location& site, int64_t waited_ms = 0) {
    base::PendingTask task(site, base::OneShotClosure());
    task.queue_time = base::MonotonicTime::FromInternalValue((clock_.now_ms - waited_ms) * 1000);
    stats_->WillProcessTask(task);
  }

  // The move leaves the member empty, so the next call returns just what was reported since this
  // one.
  std::vector<Report> TakeReports() { return std::move(observer_.reports); }

  FakeClock clock_;
  float cpu_ = 0.2f;
  RecordingObserver observer_;
  std::shared_ptr<ThreadTaskStats> stats_;
  std::shared_ptr<ThreadWatchdog> watchdog_;
};

TEST_F(ThreadWatchdogTest, LongTaskReportsAnrWithItsSiteOnceTheSystemLooksHealthy) {
  logger_test::HilogLines hilog;
  const base::Location site = FROM_HERE;
  BeginTask(site);
  watchdog_->Check();  // only records its time
  CheckTimes(2);
  EXPECT_TRUE(TakeReports().empty());
  EXPECT_TRUE(hilog.With("can_notify_exception").empty());

  CheckTimes(1);  // 6 s into the task
  EXPECT_EQ(hilog.With("can_notify_exception:1, system_hangs:0, high_cpu:0").size(), 1u);
  const std::vector<Report> begun = TakeReports();
  // Other reports may follow these two, so a minimum is enough; ASSERT ends the test before the
  // indexing below could run past the end.
  ASSERT_GE(begun.size(), 2u);
  EXPECT_EQ(begun[0], (Report{kThreadExceptionLoadRate, true, 100, -1}));
  EXPECT_EQ(begun[1], (Report{kThreadExceptionAnr, true, 0, site.line_number()}));

  clock_.now_ms += 1000;
  stats_->DidProcessTask();  // ran 7 s
  // This check comes 3 s after the previous one (1 s added above, 2 s here), which is still within
  // the 3999 ms that count as on time.
  CheckTimes(1);
  const std::vector<Report> ended = TakeReports();
  ASSERT_GE(ended.size(), 2u);
  EXPECT_EQ(ended[0], (Report{kThreadExceptionLoadRate, false, 0, -1}));  // 50 % now
  EXPECT_EQ(ended[1], (Report{kThreadExceptionAnr, false, 0, -1}));
  CheckTimes(5);
  for (const Report& report : TakeReports())
    EXPECT_FALSE(report.exceeded) << report;
}

TEST_F(ThreadWatchdogTest, HighCpuHoldsReportsUntilItHasBeenCalmForTwoChecks) {
  watchdog_->Check();
  // With three on-time checks after the first, reports are possible, so the silence below is due
  // to the CPU reading alone.
  CheckTimes(3);
  cpu_ = 0.96f;
  CheckTimes(1);
  BeginTask(FROM_HERE);
  CheckTimes(4);  // ANR, load and cost are exceeded, but the CPU is busy
  EXPECT_TRUE(TakeReports().empty());

  cpu_ = 0.94f;  // 94 % still counts as calm
  CheckTimes(1);
  EXPECT_TRUE(TakeReports().empty());
  // The second calm check releases what was held. The task is 12 s old by now, and its ANR still
  // appears once although it was exceeded during several checks.
  CheckTimes(1);
  const std::vector<Report> reports = TakeReports();
  int anr_reports = 0;
  for (const Report& report : reports)
    anr_reports += report.type == kThreadExceptionAnr && report.exceeded;
  EXPECT_EQ(anr_reports, 1);
  CheckTimes(2);
  EXPECT_TRUE(TakeReports().empty()) << "each change is reported once";
}

TEST_F(ThreadWatchdogTest, LateCheckSilencesReportsForThreeOnTimeChecks) {
  watchdog_->Check();
  CheckTimes(3);  // reports may be made from here on
  BeginTask(FROM_HERE);
  clock_.now_ms += 4000;  // more than 3999 ms after the previous check
  watchdog_->Check();
  // The task is 8 s old after these two, so there is something to report and the late check is
  // what holds it back.
  CheckTimes(2);
  EXPECT_TRUE(TakeReports().empty());
  CheckTimes(1);  // the third on-time check after the late one
  EXPECT_FALSE(TakeReports().empty());
}

TEST_F(ThreadWatchdogTest, AverageDelayReportsItsValue) {
  watchdog_->Check();
  CheckTimes(2);
  clock_.now_ms += 500;
  // The delays add up to 60 ms over four tasks, hence the average of 15 expected below.
  for (int64_t waited : {10, 20, 12, 18}) {
    BeginTask(FROM_HERE, waited);
    clock_.now_ms += 1;
    stats_->DidProcessTask();
  }
  // The tasks ran 1 ms each, so 500 + 4 + 1496 makes 2000 ms: the third check after the first one,
  // and on time.
  clock_.now_ms += 1500 - 4;
  watchdog_->Check();
  EXPECT_EQ(TakeReports(), std::vector<Report>({{kThreadExceptionAvgTaskDelay, true, 15, -1}}));
}

TEST(ThreadWatchdogThreadTest, ChecksEveryTwoSecondsOnTheWatchdogQueueUntilStopped) {
  struct Probe {
    base::SyncEvent checked;
    bool on_watchdog_queue = false;
  };
  auto probe = std::make_shared<Probe>();
  std::shared_ptr<DispatchQueue> queue = std::make_shared<DefaultDispatchQueue>(
      "thread_watchdog", base::ThreadStartOptions(), nullptr);
  // Outlives the watchdog's runs on the queue (drained below).
  RecordingObserver observer;
  // The callback gets raw pointers, so |probe| and |queue| have to live until the queue is
  // drained.
  auto watchdog = std::make_shared<ThreadWatchdog>(
      &observer, queue, std::make_shared<ThreadTaskStats>(), ThreadWatchdogThresholds(),
      base::BindRepeating(
          [](Probe* probe, DispatchQueue* queue) {
            probe->on_watchdog_queue = queue->RunsTasksOnCurrentThread();
            probe->checked.Signal();
            return 0.0f;
          },
          probe.get(), queue.get()));
  const base::MonotonicTime started = base::MonotonicTime::Now();
  watchdog->Start();
  ASSERT_TRUE(probe->checked.TimedWait(base::TimeDelta::FromSeconds(10)));
  // |started| was taken before Start, so the first CPU reading has to come about one interval
  // later, with 100 ms of slack.
  EXPECT_GE(base::MonotonicTime::Now() - started, base::TimeDelta::FromMilliseconds(1900));
  EXPECT_TRUE(probe->on_watchdog_queue);
  watchdog->Stop();
  // The stop task holds the watchdog: it goes on the queue's thread, after
  // its timer.
  watchdog.reset();
  base::SyncEvent drained;
  queue->PostTaskDirect(FROM_HERE, base::BindOnce(&base::SyncEvent::Signal, &drained));
  drained.Wait();
}

}  // namespace
}  // namespace mirava
