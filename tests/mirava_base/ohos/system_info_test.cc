/*
 * Checks how SystemInfo caches answers from the script side and passes on what the script side
 * reports. The fixture joins a SystemInfo to a clock moved by hand and a fake bridge that counts
 * questions. Memory answers arrive through a callback that the test runs when it chooses, while
 * the microphone permission is answered within the call or times out. Moving the clock to an
 * interval's edge and one millisecond beyond shows when a cached value is asked for again.
 */
#include "mirava_base/ohos/system_info.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/sync_event.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"

namespace mirava {
namespace {

class FakeClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_us);
  }
  void AdvanceMs(int64_t ms) { now_us += ms * 1000; }
  int64_t now_us = 1000000000;
};

// Records the questions; the test answers them.
class FakeBridge : public SystemInfo::ScriptBridge {
 public:
  void ListenAppBackgroundState() override { ++listen_calls; }
  // Only keeps the callback, so a question stays open until the test runs it, and the getter has
  // to return with the value it already holds.
  void QueryAppMemoryUsage(base::OneShotCallback<void(int32_t)> on_answer) override {
    memory_questions.push_back(std::move(on_answer));
  }
  // A negative permission_answer plays a time-out: it returns false and leaves *permission
  // unwritten, so the caller has to fall back on its cached value.
  bool QueryMicPermission(base::TimeDelta timeout, int32_t* permission) override {
    ++permission_questions;
    EXPECT_EQ(timeout, base::TimeDelta::FromMilliseconds(20));
    if (permission_answer < 0)
      return false;  // timed out
    *permission = permission_answer;
    return true;
  }

  int listen_calls = 0;
  std::vector<base::OneShotCallback<void(int32_t)>> memory_questions;
  int permission_questions = 0;
  int32_t permission_answer = 1;
};

class SystemInfoTest : public ::testing::Test {
 protected:
  // info_ takes a pointer to clock_, so clock_ must stay declared before it to be built first and
  // destroyed last.
  SystemInfoTest() : info_(&clock_) { info_.SetScriptBridge(bridge_); }

  FakeClock clock_;
  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  SystemInfo info_;
};

TEST_F(SystemInfoTest, AppMemoryIsAskedAtMostEveryFifteenSecondsWithoutWaiting) {
  EXPECT_EQ(info_.GetAppMemoryUsage(), 0);
  EXPECT_EQ(info_.GetAppMemoryUsage(), 0);
  ASSERT_EQ(bridge_->memory_questions.size(), 1u);
  // 300 << 20 is 314572800 bytes, which reads back as 300 MB.
  std::move(bridge_->memory_questions[0]).RunWith(300 << 20);
  EXPECT_EQ(info_.GetAppMemoryUsageMB(), 300u);

  clock_.AdvanceMs(15000);
  info_.GetAppMemoryUsage();
  EXPECT_EQ(bridge_->memory_questions.size(), 1u);
  clock_.AdvanceMs(1);
  info_.GetAppMemoryUsage();
  EXPECT_EQ(bridge_->memory_questions.size(), 2u);
}

TEST_F(SystemInfoTest, MicPermissionIsAskedAtMostEverySecondAndKeptOnTimeOut) {
  EXPECT_EQ(info_.GetMicPermission(), 1);
  bridge_->permission_answer = 2;
  clock_.AdvanceMs(1000);
  EXPECT_EQ(info_.GetMicPermission(), 1);
  clock_.AdvanceMs(1);
  EXPECT_EQ(info_.GetMicPermission(), 2);
  // The read that follows comes 1001 ms after the last question, so it does ask, as the count of 3
  // shows, but the time-out keeps the 2.
  bridge_->permission_answer = -1;
  clock_.AdvanceMs(1001);
  EXPECT_EQ(info_.GetMicPermission(), 2);
  EXPECT_EQ(bridge_->permission_questions, 3);
}

TEST_F(SystemInfoTest, WithoutBridgeNothingIsAskedUntilOneIsInstalled) {
  SystemInfo info(&clock_);
  EXPECT_EQ(info.GetAppMemoryUsage(), 0);
  EXPECT_EQ(info.GetMicPermission(), 0);
  info.ListenAppBackgroundState();
  info.SetScriptBridge(bridge_);
  // The clock has not moved since the call without a bridge, so a question here shows that the
  // earlier call did not start the 15-second interval.
  info.GetAppMemoryUsage();
  info.ListenAppBackgroundState();
  EXPECT_EQ(bridge_->memory_questions.size(), 1u);
  EXPECT_EQ(bridge_->listen_calls, 1);
}

TEST_F(SystemInfoTest, StoresWhatTheScriptSideReports) {
  struct Case {
    uint32_t reported;
    uint32_t stored;
  };
  // The 7 follows a stored 6, so reading 0 shows that an out-of-range type overwrites the old
  // value instead of being ignored.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{6, 6}, Case{7, 0}, Case{0xffffffff, 0}}) {
    info_.SetNetworkType(c.reported);
    EXPECT_EQ(info_.GetNetworkType(), c.stored) << c.reported;
  }
  info_.SetDeviceInfo("d0", "d1", "d2", "d3", 17);
  info_.SetApplicationInfo("a0", "a1", "a2");
  EXPECT_EQ(info_.GetDeviceInfo2(), "d2");
  EXPECT_EQ(info_.GetDeviceInfo3(), "d3");
  EXPECT_EQ(info_.GetApplicationInfo1(), "a1");
  EXPECT_EQ(info_.GetApiVersion(), 17);
}

TEST_F(SystemInfoTest, BackgroundStateIsAnnouncedOnTheMainQueue) {
  struct Result {
    base::SyncEvent done;
    uint64_t value = 0;
    bool on_main_queue = false;
  };
  // The callback gets a raw pointer, so this shared_ptr has to live until the observer is removed.
  auto observer = std::make_shared<Result>();
  EventNotifier::Get(0)->AddObserver(kEventAppBackgroundState, "", observer,
                                     base::BindRepeating(
                                         [](Result* result, uint64_t value) {
                                           result->value = value;
                                           result->on_main_queue =
                                               GetMainDispatchQueue()->RunsTasksOnCurrentThread();
                                           result->done.Signal();
                                         },
                                         observer.get()));
  info_.SetAppBackgroundState(2);
  EXPECT_EQ(info_.GetAppBackgroundState(), 2u);
  ASSERT_TRUE(observer->done.TimedWait(base::TimeDelta::FromSeconds(10)));
  EXPECT_EQ(observer->value, 2u);
  EXPECT_TRUE(observer->on_main_queue);
  EventNotifier::Get(0)->RemoveObserver(kEventAppBackgroundState, "", observer);
}

}  // namespace
}  // namespace mirava
