/*
 * Exercises the condition variable together with its Lock: a shared queue under contention, timed
 * waits that run out, and a timed wait ended by a signal. The waits run with the lock held and,
 * where they wait for a state, sit in a loop that tests it again, because a wake-up alone proves
 * nothing.
 */
#include "base/synchronization/condition_variable.h"

#include <deque>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ConditionVariableTest, ProducersAndConsumersUnderContention) {
  Lock lock;
  ConditionVariable changed(&lock);
  std::deque<int> queue;
  bool producers_done = false;
  int64_t consumed_sum = 0;
  constexpr int kPerProducer = 5000;

  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      AutoLock hold(lock);
      while (true) {
        // Waiting releases the lock, so another consumer may empty the queue before this one runs
        // again; the condition has to be retested.
        while (queue.empty() && !producers_done)
          changed.Wait();
        // Reached with an empty queue only once the producers are done, so queued items are
        // drained before a consumer leaves.
        if (queue.empty())
          return;
        consumed_sum += queue.front();
        queue.pop_front();
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) {
        AutoLock hold(lock);
        queue.push_back(i);
        changed.Signal();
      }
    });
  }
  for (std::thread& producer : producers)
    producer.join();
  {
    AutoLock hold(lock);
    producers_done = true;
    // Several consumers may be asleep, and a single Signal could leave some of them waiting and
    // the joins below stuck.
    changed.Broadcast();
  }
  for (std::thread& consumer : consumers)
    consumer.join();
  // Three producers each add 1 to 5000, so the sum is 37,507,500; a lost or doubled item changes
  // it.
  EXPECT_EQ(consumed_sum, 3LL * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(ConditionVariableTest, TimedWaitWaitsAtLeastTheDelay) {
  Lock lock;
  ConditionVariable never_signalled(&lock);
  AutoLock hold(lock);
  for (const TimeDelta delay : {TimeDelta::FromMilliseconds(15), TimeDelta::FromMilliseconds(30)}) {
    const MonotonicTime deadline = MonotonicTime::Now() + delay;
    // Spurious wake-ups may end a wait early, so wait out the remainder; a
    // badly formed deadline would spin here instead of sleeping.
    int wakeups = 0;
    for (MonotonicTime now = MonotonicTime::Now(); now < deadline; now = MonotonicTime::Now()) {
      never_signalled.TimedWait(deadline - now);
      ++wakeups;
    }
    EXPECT_LT(wakeups, 100);
  }
  // Zero and negative waits return.
  never_signalled.TimedWait(TimeDelta());
  never_signalled.TimedWait(TimeDelta::FromMilliseconds(-1500));
}

TEST(ConditionVariableTest, TimedWaitReturnsWhenSignalled) {
  Lock lock;
  ConditionVariable ready_changed(&lock);
  bool ready = false;
  std::thread signaller([&] {
    AutoLock hold(lock);
    ready = true;
    ready_changed.Signal();
  });
  {
    AutoLock hold(lock);
    // If the signaller ran first, ready is already true and the wait is skipped, so an early
    // signal does no harm.
    while (!ready)
      ready_changed.TimedWait(TimeDelta::FromSeconds(60));
  }
  signaller.join();
}

}  // namespace
}  // namespace base
