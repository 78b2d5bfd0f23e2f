/*
 * Puts the default and the libevent pump through one shared set of tests, with the pump kind as
 * parameter. Each test hands Run() a delegate built from lambdas, whose answers tell the pump to
 * go again at once, to sleep until a given time or to sleep until woken. The lambdas call Quit()
 * when the test has seen enough. A separate test checks which kind numbers yield a pump.
 */
#include "base/message_loop/message_pump.h"

#include <atomic>
#include <functional>
#include <thread>

#include "base/message_loop/default_message_pump.h"
#include "base/message_loop/libevent_message_pump.h"
#include "gtest/gtest.h"
#include "tests/base/message_loop/pump_test_delegate.h"

namespace base {
namespace {

using NextWorkInfo = MessagePumpDelegate::NextWorkInfo;

// Max() as the due time means that no delayed work is pending, so only a wake-up such as
// ScheduleWork() ends the sleep.
NextWorkInfo Sleep() {
  return NextWorkInfo{MonotonicTime::Max(), MonotonicTime()};
}

// Each callback is a std::function so a test states only what it needs.
class TestDelegate : public test::PumpTestDelegate {
 public:
  std::function<NextWorkInfo()> do_work = [] { return Sleep(); };
  std::function<bool()> do_idle_work = [] { return false; };

  NextWorkInfo DoWork() override {
    ++do_work_calls;
    return do_work();
  }
  bool DoIdleWork() override { return do_idle_work(); }

  int do_work_calls = 0;
};

TEST(MessagePumpCreateTest, MakesThePumpOfEachKind) {
  struct Case {
    int32_t kind;
    bool makes_pump;
  };
  // Plain numbers go through the cast, so values that have no pump are covered too; Create()
  // answers null for those.
  const Case kCases[] = {{0, true}, {1, false}, {2, false}, {3, true}, {4, false}, {-1, false}};
  for (const Case& c : kCases) {
    EXPECT_EQ(MessagePump::Create(static_cast<MessagePumpType>(c.kind)) != nullptr, c.makes_pump)
        << "kind " << c.kind;
  }
  EXPECT_NE(dynamic_cast<DefaultMessagePump*>(MessagePump::Create(MessagePumpType::kDefault).get()),
            nullptr);
  EXPECT_NE(
      dynamic_cast<LibeventMessagePump*>(MessagePump::Create(MessagePumpType::kLibevent).get()),
      nullptr);
}

// Behaviour both pumps share.
class MessagePumpTest : public ::testing::TestWithParam<MessagePumpType> {
 protected:
  std::unique_ptr<MessagePump> pump_ = MessagePump::Create(GetParam());
};

TEST_P(MessagePumpTest, ScheduleWorkFromAnotherThreadWakesTheSleepingPump) {
  constexpr int kRequests = 50;
  std::atomic<int> requests{0};
  std::atomic<int> served{0};
  TestDelegate delegate;
  delegate.do_work = [&] {
    // This store also releases the poster, which holds back request i until |served| has reached i
    // - 1.
    served = requests.load();
    if (served == kRequests)
      pump_->Quit();
    return Sleep();
  };
  std::thread poster([&] {
    for (int i = 1; i <= kRequests; ++i) {
      // Wait until the previous request was seen, so each one has to wake
      // a pump that went back to sleep.
      while (served.load() < i - 1)
        std::this_thread::yield();
      // Stored before the wake-up, so that the pass it causes sees the new count. The pass that
      // reads 50 quits.
      requests = i;
      pump_->ScheduleWork();
    }
  });
  pump_->Run(&delegate);
  poster.join();
  EXPECT_EQ(served.load(), kRequests);
}

TEST_P(MessagePumpTest, SleepsUntilTheDelayedRunTimeAndNeverWakesEarly) {
  const TimeDelta kDelay = TimeDelta::FromMilliseconds(60);
  MonotonicTime due;
  TestDelegate delegate;
  delegate.do_work = [&] {
    const MonotonicTime now = MonotonicTime::Now();
    // The first pass fixes the due time; later passes repeat it until the clock gets there, so an
    // early wake-up would only add to the call count.
    if (due.is_null())
      due = now + kDelay;
    if (now >= due) {
      pump_->Quit();
      return Sleep();
    }
    return NextWorkInfo{due, now};
  };
  pump_->Run(&delegate);
  EXPECT_GE(MonotonicTime::Now(), due);
  // A handful of passes, not a busy loop.
  EXPECT_LT(delegate.do_work_calls, 20);
}

TEST_P(MessagePumpTest, ImmediateAnswerAndIdleWorkLoopWithoutSleeping) {
  int immediate_left = 3;
  int idle_again_left = 2;
  TestDelegate delegate;
  delegate.do_work = [&] {
    if (immediate_left > 0) {
      --immediate_left;
      return NextWorkInfo{};
    }
    return Sleep();
  };
  delegate.do_idle_work = [&] {
    if (idle_again_left > 0) {
      --idle_again_left;
      return true;
    }
    pump_->Quit();
    return false;
  };
  pump_->Run(&delegate);  // would block forever if either answer slept
  // Passes 1 to 3 answer immediately. Passes 4 and 5 answer Sleep(), but idle work returns true
  // and forces another pass. In pass 6 idle work quits, which makes 6 calls.
  EXPECT_EQ(delegate.do_work_calls, 3 + 2 + 1);
}

TEST_P(MessagePumpTest, QuitEndsOnlyTheInnermostRun) {
  int outer_passes = 0;
  TestDelegate inner;
  inner.do_work = [&] {
    pump_->Quit();
    return Sleep();
  };
  TestDelegate outer;
  outer.do_work = [&] {
    ++outer_passes;
    if (outer_passes == 1) {
      pump_->Run(&inner);  // a nested run, as a task running a RunLoop does
      // Asks for the second outer pass at once. Sleep() would block here, as nothing is left to
      // wake the pump.
      return NextWorkInfo{};
    }
    pump_->Quit();
    return Sleep();
  };
  pump_->Run(&outer);
  EXPECT_EQ(outer_passes, 2);  // the outer run survived the inner Quit
  EXPECT_EQ(inner.do_work_calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Pumps,
                         MessagePumpTest,
                         ::testing::Values(MessagePumpType::kDefault, MessagePumpType::kLibevent),
                         [](const ::testing::TestParamInfo<MessagePumpType>& info) {
                           // Becomes the end of the test name, as in
                           // Pumps/MessagePumpTest.QuitEndsOnlyTheInnermostRun/Default.
                           return info.param == MessagePumpType::kDefault ? "Default" : "Libevent";
                         });

}  // namespace
}  // namespace base
