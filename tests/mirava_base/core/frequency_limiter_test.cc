/*
 * Tests a limiter that takes items from one thread and hands them, at a bounded rate, to a
 * callback on a runner's thread. The fixture owns that thread. Its callback appends each item,
 * with the time and the sequence it ran on, to a list under a lock and wakes the waiting test. A
 * typical test builds a limiter, posts a burst, waits for the expected count, then looks again
 * three intervals later to show that nothing more came. A limiter in use has to be destroyed on
 * the runner while the thread still runs.
 */
#include "mirava_base/core/frequency_limiter.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace mirava {
namespace {

using base::MonotonicTime;
using base::TimeDelta;

// A burst of posts has to fit inside one interval; if it did not, a trailing delivery would come
// in mid-burst and the counts would be off.
constexpr int64_t kIntervalMs = 100;

struct Delivery {
  std::string item;
  MonotonicTime time;
  // Recorded inside the callback, so it tells where the delivery ran, not where it is read.
  bool on_runner;
};

class FrequencyLimiterTest : public ::testing::Test {
 protected:
  using Limiter = FrequencyLimiter<std::string>;

  // The thread starts in the body, when all members are constructed, so no task can meet a
  // half-built fixture.
  FrequencyLimiterTest() : thread_("limiter_test"), delivered_(&lock_) {
    EXPECT_TRUE(thread_.Start());
    runner_ = thread_.task_runner();
  }

  ~FrequencyLimiterTest() override {
    // The limiter belongs to the runner's sequence.
    RunOnRunner([this] { limiter_.reset(); });
    // Stopped after the reset, which waits for a task on this thread. Stopping here also ends the
    // thread before the lock and the list its tasks use are destroyed.
    thread_.Stop();
  }

  // Blocks until |function| has returned, so it may capture the caller's locals by reference and
  // its results can be read right after. Calling this on the runner itself would deadlock: the
  // wait would hold up the very task it waits for.
  template <typename Function>
  void RunOnRunner(Function function) {
    base::SyncEvent done;
    runner_->PostTask(FROM_HERE, base::BindOnce(
                                     [](Function inner, base::SyncEvent* event) {
                                       inner();
                                       event->Signal();
                                     },
                                     std::move(function), &done));
    done.Wait();
  }

  // Binds a raw |this|, so a limiter with this callback must not deliver once the fixture is gone.
  Limiter::Callback Recorder() {
    return base::BindRepeating(
        [](FrequencyLimiterTest* test, const std::string& item) {
          base::AutoLock hold(test->lock_);
          test->deliveries_.push_back(
              {item, MonotonicTime::Now(), test->runner_->RunsTasksInCurrentSequence()});
          test->delivered_.Broadcast();
        },
        this);
  }

  // The assignment destroys a former limiter on the calling thread, so a test that makes several
  // resets the old one on the runner first.
  void MakeLimiter(bool leading, bool restart, int64_t interval_ms = kIntervalMs) {
    limiter_ = std::make_unique<Limiter>(interval_ms, Recorder(), runner_, leading, restart,
                                         /*use_current_runner=*/false);
  }

  // Waits until |count| deliveries were made (generously bounded).
  std::vector<Delivery> WaitForDeliveries(size_t count) {
    base::AutoLock hold(lock_);
    const MonotonicTime give_up = MonotonicTime::Now() + TimeDelta::FromSeconds(5);
    // The count is checked before each wait, as a delivery made earlier sends no new signal. After
    // about 5 seconds the loop gives up and fewer than |count| may be returned, which is why
    // callers assert the size before they index. The wait releases the lock, so the callback can
    // append.
    while (deliveries_.size() < count && MonotonicTime::Now() < give_up)
      delivered_.TimedWait(TimeDelta::FromMilliseconds(50));
    return deliveries_;
  }

  // The deliveries once |delay| has passed, for "nothing more" checks.
  std::vector<Delivery> DeliveriesAfter(TimeDelta delay) {
    // Sleeps before taking the lock; holding it would block the callback and hide the very
    // deliveries being looked for.
    std::this_thread::sleep_for(std::chrono::microseconds(delay.InMicroseconds()));
    base::AutoLock hold(lock_);
    return deliveries_;
  }

  base::Thread thread_;
  base::scoped_refptr<base::SequencedTaskRunner> runner_;
  std::unique_ptr<Limiter> limiter_;

  base::Lock lock_;
  // Built on |lock_|, which must stay declared above it to be constructed first.
  base::ConditionVariable delivered_;
  std::vector<Delivery> deliveries_;  // guarded by |lock_|
};

const TimeDelta kInterval = TimeDelta::FromMilliseconds(kIntervalMs);
// 300 ms for a 100 ms interval: a surplus interval opened by mistake would have ended and
// delivered by then.
const TimeDelta kLongAfterInterval = TimeDelta::FromMilliseconds(kIntervalMs * 3);

TEST_F(FrequencyLimiterTest, TrailingDeliveryOfTheLatestItem) {
  MakeLimiter(/*leading=*/false, /*restart=*/false);
  // Read before the first post, so the interval cannot have begun earlier and the lower bound
  // holds however slowly the test runs.
  const MonotonicTime first = MonotonicTime::Now();
  for (const char* item : {"one", "two", "three"})
    limiter_->Post(item);
  std::vector<Delivery> deliveries = WaitForDeliveries(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].item, "three");
  EXPECT_GE(deliveries[0].time - first, kInterval);
  EXPECT_TRUE(deliveries[0].on_runner);
  EXPECT_EQ(DeliveriesAfter(kLongAfterInterval).size(), 1u);

  // The next item opens a new interval.
  limiter_->Post("four");
  // Counts are totals since the list was last cleared, so 2 means one new delivery.
  deliveries = WaitForDeliveries(2);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[1].item, "four");
}

TEST_F(FrequencyLimiterTest, LeadingDelivery) {
  struct Case {
    std::vector<std::string> items;
    std::vector<std::string> expected;
  };
  // The first item is delivered at once, and the latest of the others at the interval's end:
  // "third" replaces "second" while it waits. A lone item is not delivered a second time.
  const Case kCases[] = {
      {{"alone"}, {"alone"}},
      {{"first", "second"}, {"first", "second"}},
      {{"first", "second", "third"}, {"first", "third"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.items.size());
    // The old limiter goes before the list is cleared, so it cannot add to the new case's
    // deliveries.
    RunOnRunner([this] { limiter_.reset(); });
    {
      base::AutoLock hold(lock_);
      deliveries_.clear();
    }
    MakeLimiter(/*leading=*/true, /*restart=*/false);
    const MonotonicTime first = MonotonicTime::Now();
    for (const std::string& item : c.items)
      limiter_->Post(item);
    const std::vector<Delivery> deliveries = WaitForDeliveries(c.expected.size());
    ASSERT_EQ(deliveries.size(), c.expected.size());
    for (size_t i = 0; i < deliveries.size(); ++i)
      EXPECT_EQ(deliveries[i].item, c.expected[i]);
    if (deliveries.size() > 1) {
      EXPECT_GE(deliveries[1].time - first, kInterval);
    }
    EXPECT_EQ(DeliveriesAfter(kLongAfterInterval).size(), c.expected.size());
  }
}

TEST_F(FrequencyLimiterTest, LeadingDeliveryOnTheRunnerIsSynchronous) {
  // With an interval of a minute no trailing delivery can come in time, so the one counted is the
  // leading one.
  MakeLimiter(/*leading=*/true, /*restart=*/false, /*interval_ms=*/60000);
  size_t delivered_inside_post = 0;
  RunOnRunner([this, &delivered_inside_post] {
    limiter_->Post("now");
    // Locked only after Post() returns: the callback takes the same lock on this thread during
    // Post(), and would deadlock.
    base::AutoLock hold(lock_);
    delivered_inside_post = deliveries_.size();
  });
  EXPECT_EQ(delivered_inside_post, 1u);
}

// Posts come about 50 ms apart, inside the 100 ms interval. With "a" at 0, "b" at 50 and "c" at
// 100, the delivery is due near 200. Without restarts the interval of "a" would end near 100, too
// early for the bound measured from "c".
TEST_F(FrequencyLimiterTest, RestartOnEveryCallDebounces) {
  MakeLimiter(/*leading=*/false, /*restart=*/true);
  MonotonicTime last;
  for (const char* item : {"a", "b", "c"}) {
    last = MonotonicTime::Now();
    limiter_->Post(item);
    std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs / 2));
  }
  const std::vector<Delivery> deliveries = WaitForDeliveries(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].item, "c");
  EXPECT_GE(deliveries[0].time - last, kInterval);
  EXPECT_EQ(DeliveriesAfter(kLongAfterInterval).size(), 1u);
}

// With restart on every call, an interval can end between an item's post and
// the task that would restart it: the item is delivered by that end, and the
// late restart opens no interval of its own that would deliver it again.
TEST_F(FrequencyLimiterTest, ARestartAfterItsIntervalEndedDeliversNothingMore) {
  MakeLimiter(/*leading=*/false, /*restart=*/true);
  limiter_->Post("a");
  RunOnRunner([] {});  // the interval runs
  // Taken once the interval is running, so |due| is not before its real end and the busy task
  // outlasts it.
  const MonotonicTime due = MonotonicTime::Now() + kInterval;
  // The runner is busy until the interval's end is due; the task queued
  // behind it posts "b" from the runner, before the end is taken up, so the
  // end runs before the restart that "b" posted.
  runner_->PostTask(FROM_HERE, base::BindOnce(
                                   [](MonotonicTime until) {
                                     while (MonotonicTime::Now() <= until)
                                       std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                   },
                                   due));
  // The raw pointer stays good: the limiter is reset by the fixture's destructor, in a task queued
  // behind this one.
  runner_->PostTask(FROM_HERE,
                    base::BindOnce([](Limiter* limiter) { limiter->Post("b"); }, limiter_.get()));
  const std::vector<Delivery> deliveries = WaitForDeliveries(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].item, "b");
  EXPECT_EQ(DeliveriesAfter(kLongAfterInterval).size(), 1u);
}

TEST_F(FrequencyLimiterTest, DestructionCancelsTheTrailingDelivery) {
  MakeLimiter(/*leading=*/false, /*restart=*/false);
  limiter_->Post("never");
  // Comes well within the interval, while the item still waits for its end.
  RunOnRunner([this] { limiter_.reset(); });
  EXPECT_TRUE(DeliveriesAfter(kLongAfterInterval).empty());
}

TEST_F(FrequencyLimiterTest, WithoutRunnerItemsAreOnlyStored) {
  // Leading delivery is on, so with a runner the item would be delivered without waiting for an
  // interval.
  limiter_ = std::make_unique<Limiter>(kIntervalMs, Recorder(), nullptr, /*leading=*/true,
                                       /*restart=*/false, /*use_current_runner=*/false);
  limiter_->Post("kept");
  limiter_->PostOn("kept too", nullptr);
  // Made on a thread that has no runner to take: none, and no stop.
  std::unique_ptr<Limiter> no_current;
  std::thread([&] {
    no_current = std::make_unique<Limiter>(kIntervalMs, Recorder(), nullptr, /*leading=*/true,
                                           /*restart=*/false, /*use_current_runner=*/true);
    no_current->Post("kept as well");
  }).join();
  EXPECT_TRUE(DeliveriesAfter(kLongAfterInterval).empty());
}

TEST_F(FrequencyLimiterTest, CurrentRunnerIsTakenAtConstruction) {
  RunOnRunner([this] {
    limiter_ = std::make_unique<Limiter>(kIntervalMs, Recorder(), nullptr, /*leading=*/false,
                                         /*restart=*/false, /*use_current_runner=*/true);
  });
  // Posted from the test's thread, so |on_runner| shows that the runner in use is the one from
  // construction, not the caller's.
  limiter_->Post("from elsewhere");
  const std::vector<Delivery> deliveries = WaitForDeliveries(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_TRUE(deliveries[0].on_runner);
}

TEST_F(FrequencyLimiterTest, StopEndsTheWindowWithoutItsDelivery) {
  // Stop() has to work both from another thread and on the runner itself.
  for (bool stop_on_runner : {false, true}) {
    SCOPED_TRACE(stop_on_runner);
    {
      base::AutoLock hold(lock_);
      deliveries_.clear();
    }
    MakeLimiter(/*leading=*/true, /*restart=*/false);
    for (const char* item : {"a", "b", "c"})
      limiter_->Request(item, runner_);
    // Once "a" has arrived the window is open, and without Stop() its end would deliver "c".
    ASSERT_EQ(WaitForDeliveries(1).size(), 1u);
    if (stop_on_runner)
      RunOnRunner([this] { limiter_->Stop(); });
    else
      limiter_->Stop();
    std::vector<Delivery> deliveries = DeliveriesAfter(kLongAfterInterval);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].item, "a");

    // The next request opens a new window and is delivered at once.
    limiter_->Request("d", runner_);
    deliveries = WaitForDeliveries(2);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].item, "d");
    EXPECT_EQ(DeliveriesAfter(kLongAfterInterval).size(), 2u);
    RunOnRunner([this] { limiter_.reset(); });
  }
}

}  // namespace
}  // namespace mirava
