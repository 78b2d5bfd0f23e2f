/*
 * Checks the event's two reset policies, its timed waits and the delivery of signals to waiting
 * threads. A manual event stays signaled until Reset, while an automatic one is used up by the
 * first successful test or wait. The threaded tests build on that difference: a manual signal
 * frees all waiters, an automatic one exactly one. Lost signals appear as a hanging join or a
 * failed acknowledgement.
 */
#include "base/synchronization/sync_event.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

using ResetPolicy = SyncEvent::ResetPolicy;
using InitialState = SyncEvent::InitialState;

TEST(SyncEventTest, ResetPolicies) {
  struct Case {
    ResetPolicy policy;
    InitialState initial;
    bool signal;
    // IsSignaled, TimedWait(0) and TimedWait(1 ms) in turn.
    bool first, second, third;
  };
  const Case kCases[] = {
      {ResetPolicy::kManual, InitialState::kNotSignaled, false, false, false, false},
      {ResetPolicy::kManual, InitialState::kSignaled, false, true, true, true},
      {ResetPolicy::kManual, InitialState::kNotSignaled, true, true, true, true},
      // An automatic event is consumed by the first test or wait.
      {ResetPolicy::kAutomatic, InitialState::kSignaled, false, true, false, false},
      {ResetPolicy::kAutomatic, InitialState::kNotSignaled, true, true, false, false},
  };
  for (const Case& c : kCases) {
    SyncEvent event(c.policy, c.initial);
    if (c.signal)
      event.Signal();
    // The order of these three calls matters: on an automatic event the first one takes the signal
    // and the other two must find nothing.
    EXPECT_EQ(event.IsSignaled(), c.first);
    EXPECT_EQ(event.TimedWait(TimeDelta()), c.second);
    EXPECT_EQ(event.TimedWait(TimeDelta::FromMilliseconds(1)), c.third);
    event.Reset();
    EXPECT_FALSE(event.IsSignaled());
  }
  SyncEvent automatic(ResetPolicy::kAutomatic);
  automatic.Signal();
  EXPECT_TRUE(automatic.TimedWait(TimeDelta::Max()));
  // The wait above has used up the signal, so this one fails, and a negative delay must not block.
  EXPECT_FALSE(automatic.TimedWait(TimeDelta::FromMilliseconds(-5)));
}

TEST(SyncEventTest, TimedWaitNeverReturnsEarly) {
  SyncEvent event;
  // Read before the wait begins, so the measured span cannot be shorter than the wait itself.
  const MonotonicTime start = MonotonicTime::Now();
  EXPECT_FALSE(event.TimedWait(TimeDelta::FromMilliseconds(30)));
  EXPECT_GE(MonotonicTime::Now() - start, TimeDelta::FromMilliseconds(30));
}

TEST(SyncEventTest, ManualSignalReleasesEveryWaiter) {
  SyncEvent event;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&] {
      // Threads that get here after Signal pass as well, because the event stays signaled; no
      // start-up handshake is needed.
      event.Wait();
      ++released;
    });
  }
  event.Signal();
  for (std::thread& waiter : waiters)
    waiter.join();
  EXPECT_EQ(released, 6);
  EXPECT_TRUE(event.IsSignaled());
}

TEST(SyncEventTest, TimedOutWaiterDoesNotSwallowTheSignal) {
  SyncEvent event(ResetPolicy::kAutomatic);
  std::atomic<bool> woken{false};
  std::thread patient([&] {
    event.Wait();
    woken = true;
  });
  // This waiter gives up before the signal; the signal must reach the other
  // waiter (or stay pending for it).
  EXPECT_FALSE(event.TimedWait(TimeDelta::FromMilliseconds(20)));
  event.Signal();
  patient.join();
  EXPECT_TRUE(woken);
  // The patient waiter has taken the signal, so none may be left over.
  EXPECT_FALSE(event.IsSignaled());
}

// Each signal of an automatic event is taken by exactly one of several
// waiters whose short timed waits keep expiring around it.
TEST(SyncEventTest, AutomaticSignalReachesExactlyOneWaiterUnderContention) {
  SyncEvent go(ResetPolicy::kAutomatic);
  SyncEvent ack(ResetPolicy::kAutomatic);
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      while (!stop) {
        // The waits last 50, 90, 130 and 170 microseconds, so they expire at different moments
        // around the signals.
        if (go.TimedWait(TimeDelta::FromMicroseconds(50 + 40 * i))) {
          ++taken;
          ack.Signal();
        }
      }
    });
  }
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    go.Signal();
    // The next signal is sent after this one is acknowledged. Two signals in a row could merge
    // into one on an automatic event and spoil the count.
    ASSERT_TRUE(ack.TimedWait(TimeDelta::FromSeconds(20))) << "signal lost in round " << round;
  }
  // No further signal is needed, as each waiter sees the flag when its short wait expires.
  stop = true;
  for (std::thread& waiter : waiters)
    waiter.join();
  // A signal that released two waiters would push the count above the number of rounds.
  EXPECT_EQ(taken, kRounds);
}

}  // namespace
}  // namespace base
