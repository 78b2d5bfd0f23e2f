#include "mirava_base/log_operator/log_operator.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/app_directory_table.h"
#include "base/bind.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/threading/thread.h"
#include "base/time/tick_clock.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "tests/base/app_directories.h"
#include "tests/base/files/temp_dir.h"

namespace mirava {
namespace {

constexpr char kConfigKey[] = "Mirava.engine.enable.online.log.report";

class FakeClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_us_);
  }
  void AdvanceMs(int64_t ms) { now_us_ += ms * 1000; }

 private:
  int64_t now_us_ = 1000000000;  // a monotonic clock never reads 0
};

struct Delivery {
  int level;
  LogOperatorItem item;
  bool on_runner;
};

// Collects deliveries from any thread.
class Recorder {
 public:
  explicit Recorder(base::scoped_refptr<base::SequencedTaskRunner> runner = nullptr)
      : runner_(std::move(runner)), changed_(&lock_) {}

  LogOperatorCallback Callback() {
    return base::BindRepeating(
        [](Recorder* recorder, const LogOperatorTarget& target, int level,
           const LogOperatorItem& item) {
          EXPECT_EQ(target.get(), recorder->target_.get());
          base::AutoLock hold(recorder->lock_);
          recorder->deliveries_.push_back(
              {level, item, recorder->runner_ && recorder->runner_->RunsTasksInCurrentSequence()});
          recorder->changed_.Broadcast();
        },
        this);
  }
  const LogOperatorTarget& target() const { return target_; }

  std::vector<Delivery> deliveries() {
    base::AutoLock hold(lock_);
    return deliveries_;
  }
  size_t count() { return deliveries().size(); }

  // Waits (generously bounded) until |count| deliveries were made.
  std::vector<Delivery> WaitFor(size_t count) {
    base::AutoLock hold(lock_);
    const base::MonotonicTime give_up =
        base::MonotonicTime::Now() + base::TimeDelta::FromSeconds(5);
    while (deliveries_.size() < count && base::MonotonicTime::Now() < give_up)
      changed_.TimedWait(base::TimeDelta::FromMilliseconds(20));
    return deliveries_;
  }

 private:
  const base::scoped_refptr<base::SequencedTaskRunner> runner_;
  const LogOperatorTarget target_ = std::make_shared<int>(7);
  base::Lock lock_;
  base::ConditionVariable changed_;
  std::vector<Delivery> deliveries_;
};

LogOperatorItem Item(int32_t code, size_t size = 10, const std::string& tag = "") {
  LogOperatorItem item;
  item.value = 42;
  item.code = code;
  item.first_text = tag;
  item.second_text.assign(size > tag.size() ? size - tag.size() : 0, 'x');
  return item;
}

// The configuration lives in the process's config centre, whose storage lies
// in the application folder: one temporary folder for the suite, and every
// test leaves the key unset.
class LogOperatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_folder_ = new files_test::TempDir;
    files_test::SetApplicationFolders(app_folder_->path());
  }
  static void TearDownTestSuite() {
    delete app_folder_;
    app_folder_ = nullptr;
  }
  void TearDown() override { ConfigCenter::GetInstance()->Remove(kConfigKey, 0); }

  static void SetConfig(int64_t value) {
    ConfigCenter::GetInstance()->SetInt(kConfigKey, value, 0, 0);
  }

  LogOperatorTiming FakeTiming() {
    LogOperatorTiming timing;
    timing.clock = &clock_;
    return timing;
  }

  FakeClock clock_;
  static files_test::TempDir* app_folder_;
};

files_test::TempDir* LogOperatorTest::app_folder_ = nullptr;

TEST_F(LogOperatorTest, ConfigurationThresholdsByCodeCategory) {
  struct Case {
    int64_t config;
    int32_t code;
    int level;
    bool passes;
  };
  const Case kCases[] = {
      // Nothing configured: levels 1 to 4 pass, whatever the category.
      {0, 20000000, 1, true},
      {0, 20000000, 4, true},
      {0, 0, 3, true},
      {0, 20000000, 0, false},
      {0, 20000000, 5, false},
      // Bit 0 drops everything.
      {1, 0, 3, false},
      {1, 20000000, 4, false},
      // Threshold 2 for category 2 (bits 4 to 6): only ranks 3 and 4 pass.
      {32, 20000001, 3, true},
      {32, 20000001, 4, true},
      {32, 20000001, 1, false},
      {32, 20000001, 2, false},
      {32, 129999999, 1, false},  // 12: the digit counts, not the quotient
      {32, 10000000, 1, true},    // category 1 reads bits 1 to 3: 0
      {32, 30000000, 2, true},
      {32, 9999999, 2, true},  // no category
      {32, 20000000, 0, false},
      // Threshold 1 for category 1 keeps ranks 2 to 4 (levels 1, 3, 4).
      {2, 10000000, 1, true},
      {2, 10000000, 2, false},
      // Threshold 4 for category 9 (bits 25 to 27) drops every level.
      {int64_t{4} << 25, 90000000, 3, false},
      {int64_t{4} << 25, 80000000, 3, true},
      // The code is divided as unsigned: -1 is 4294967295, category 9.
      {int64_t{4} << 25, -1, 3, false},
      {int64_t{3} << 25, -1, 3, true},
      {int64_t{3} << 25, -1, 4, false},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "config " << test.config << " code " << test.code << " level " << test.level);
    SetConfig(test.config);
    Recorder recorder;
    auto log_operator = base::MakeRefCounted<LogOperator>(nullptr, FakeTiming());
    log_operator->Submit(test.level, false, Item(test.code), recorder.target(),
                         recorder.Callback());
    EXPECT_EQ(recorder.count(), test.passes ? 1u : 0u);
  }
}

TEST_F(LogOperatorTest, DirectWindowAllowsFiveItemsAndReopensAfterTheInterval) {
  Recorder recorder;
  auto log_operator = base::MakeRefCounted<LogOperator>(nullptr, FakeTiming());
  auto submit = [&](const std::string& tag) {
    log_operator->Submit(1, false, Item(0, 10, tag), recorder.target(), recorder.Callback());
  };
  for (int i = 0; i < 6; ++i)
    submit("first" + std::to_string(i));
  EXPECT_EQ(recorder.count(), 5u);

  clock_.AdvanceMs(kLogOperatorIntervalMs);  // not more than the interval yet
  submit("late");
  EXPECT_EQ(recorder.count(), 5u);

  clock_.AdvanceMs(1);
  submit("second");
  const std::vector<Delivery> deliveries = recorder.deliveries();
  ASSERT_EQ(deliveries.size(), 6u);
  EXPECT_EQ(deliveries[4].item.first_text, "first4");
  EXPECT_EQ(deliveries[5].item.first_text, "second");
  EXPECT_EQ(deliveries[5].item.value, 42);
  EXPECT_EQ(deliveries[5].level, 1);
}

// Six tries in each of 30 windows: the window limits (5 items, no new item
// past 1023 bytes) and the lifetime limits (50 items, no new item past 10239
// bytes) decide how many get through in all.
TEST_F(LogOperatorTest, WindowAndLifetimeLimits) {
  struct Case {
    size_t item_size;
    size_t per_first_window;
    size_t in_all;
  };
  const Case kCases[] = {
      {0, 5, 50},     // only the lifetime count ends it
      {100, 5, 50},   // 5000 bytes in all
      {600, 2, 18},   // 600 <= 1023 lets the second in; 17 * 600 <= 10239
      {1000, 2, 11},  // 10 * 1000 <= 10239 lets the eleventh in
      {20000, 1, 1},  // one huge item passes, then the lifetime bytes stop all
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(testing::Message() << "item size " << test.item_size);
    Recorder recorder;
    auto log_operator = base::MakeRefCounted<LogOperator>(nullptr, FakeTiming());
    for (int window = 0; window < 30; ++window) {
      for (int i = 0; i < 6; ++i) {
        log_operator->Submit(3, false, Item(0, test.item_size), recorder.target(),
                             recorder.Callback());
      }
      if (window == 0) {
        EXPECT_EQ(recorder.count(), test.per_first_window);
      }
      clock_.AdvanceMs(kLogOperatorIntervalMs + 1);
    }
    EXPECT_EQ(recorder.count(), test.in_all);
  }
}

class LogOperatorCoalescingTest : public LogOperatorTest {
 protected:
  LogOperatorCoalescingTest() : thread_("log_operator_test") {
    EXPECT_TRUE(thread_.Start());
    runner_ = thread_.task_runner();
  }
  ~LogOperatorCoalescingTest() override { thread_.Stop(); }

  // A coalescing operator belongs to its runner: made and released there.
  void ReleaseOnRunner(base::scoped_refptr<LogOperator> log_operator) {
    base::SyncEvent done;
    runner_->PostTask(FROM_HERE,
                      base::BindOnce(
                          [](base::scoped_refptr<LogOperator> doomed, base::SyncEvent* event) {
                            doomed = nullptr;
                            event->Signal();
                          },
                          std::move(log_operator), &done));
    done.Wait();
  }

  LogOperatorTiming ShortTiming() {
    LogOperatorTiming timing;
    timing.interval_ms = 50;
    return timing;
  }

  base::Thread thread_;
  base::scoped_refptr<base::SequencedTaskRunner> runner_;
};

TEST_F(LogOperatorCoalescingTest, DeliversTheLatestItemOnceWithTheFirstLevel) {
  Recorder recorder(runner_);
  auto log_operator = base::MakeRefCounted<LogOperator>(runner_, ShortTiming());
  log_operator->Submit(3, true, Item(0, 10, "a"), recorder.target(), recorder.Callback());
  log_operator->Submit(2, true, Item(0, 10, "b"), recorder.target(), recorder.Callback());
  // Still dropped by the threshold before coalescing.
  log_operator->Submit(5, true, Item(0, 10, "c"), recorder.target(), recorder.Callback());

  std::vector<Delivery> deliveries = recorder.WaitFor(1);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].level, 3);
  EXPECT_EQ(deliveries[0].item.first_text, "b");
  EXPECT_TRUE(deliveries[0].on_runner);

  // Coalesced items did not count against the direct window.
  for (int i = 0; i < 6; ++i)
    log_operator->Submit(1, false, Item(0), recorder.target(), recorder.Callback());
  EXPECT_EQ(recorder.count(), 6u);

  // A later interval delivers again, still with the first level.
  log_operator->Submit(4, true, Item(0, 10, "d"), recorder.target(), recorder.Callback());
  deliveries = recorder.WaitFor(7);
  ASSERT_EQ(deliveries.size(), 7u);
  EXPECT_EQ(deliveries[6].level, 3);
  EXPECT_EQ(deliveries[6].item.first_text, "d");
  ReleaseOnRunner(std::move(log_operator));
}

TEST_F(LogOperatorCoalescingTest, ExhaustedLifetimeDropsCoalescedItemsToo) {
  Recorder recorder(runner_);
  auto log_operator = base::MakeRefCounted<LogOperator>(runner_, ShortTiming());
  log_operator->Submit(1, false, Item(0, 10240), recorder.target(), recorder.Callback());
  ASSERT_EQ(recorder.count(), 1u);
  log_operator->Submit(1, true, Item(0, 1), recorder.target(), recorder.Callback());

  // Nothing is pending: an item posted afterwards to the runner, behind one
  // interval of waiting, finds no delivery.
  base::SyncEvent waited;
  runner_->PostDelayedTask(FROM_HERE,
                           base::BindOnce([](base::SyncEvent* event) { event->Signal(); }, &waited),
                           base::TimeDelta::FromMilliseconds(150));
  waited.Wait();
  EXPECT_EQ(recorder.count(), 1u);
  ReleaseOnRunner(std::move(log_operator));
}

TEST_F(LogOperatorCoalescingTest, WithoutARunnerCoalescedItemsGoDirect) {
  Recorder recorder;
  auto log_operator = base::MakeRefCounted<LogOperator>(nullptr, ShortTiming());
  for (int i = 0; i < 6; ++i)
    log_operator->Submit(2, true, Item(0), recorder.target(), recorder.Callback());
  EXPECT_EQ(recorder.count(), 5u);
}

}  // namespace
}  // namespace mirava
