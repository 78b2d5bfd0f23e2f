/*
 * Drives a time domain by hand and compares the exact list of wake-up requests it makes. Posting
 * to queues in the domain, or calling SetNextWakeUpForQueue directly, changes the earliest
 * wake-up; the domain answers through two virtual hooks, which a recording subclass turns into
 * entries of one vector. Expected entries are offsets from a start time taken when the fixture is
 * built, and the tests move the manual clock themselves.
 */
#include "base/task/sequence_manager/time_domain.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/bind.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequenced_task_runner.h"
#include "gtest/gtest.h"
#include "tests/base/task/sequence_manager/test_scheduler.h"

namespace base {
namespace {

using test::ManualScheduler;

constexpr TimeDelta Ms(int64_t ms) {
  return TimeDelta::FromMilliseconds(ms);
}

// A domain on the manual clock that records what it asks of the thread
// instead of asking: kImmediate for "work now", else the wake-up time.
class RecordingTimeDomain : public TimeDomain {
 public:
  explicit RecordingTimeDomain(const TickClock* clock) : clock_(clock) {}

  LazyNow CreateLazyNow() const override { return LazyNow(clock_); }
  MonotonicTime Now() const override { return clock_->NowTicks(); }
  std::optional<TimeDelta> DelayTillNextTask(LazyNow*) override { return std::nullopt; }
  bool MaybeFastForwardToNextTask(bool) override { return false; }
  const char* GetName() const override { return "RecordingTimeDomain"; }

  // The default-constructed time doubles as the marker for immediate work, so one vector keeps
  // both kinds of request in the order they came.
  static constexpr MonotonicTime kImmediate = MonotonicTime();
  std::vector<MonotonicTime> requests;

 protected:
  void SetNextDelayedDoWork(LazyNow*, MonotonicTime run_time) override {
    requests.push_back(run_time);
  }
  void RequestDoWork() override { requests.push_back(kImmediate); }

 private:
  const TickClock* const clock_;
};

class TimeDomainTest : public ::testing::Test {
 protected:
  TimeDomainTest() : domain_(&scheduler_.clock) {
    scheduler_.manager->RegisterTimeDomain(&domain_);
    queue_ = MakeQueue("first");
  }
  ~TimeDomainTest() override {
    // Unregistering takes over ownership and leaves null pointers in the vector. It comes before
    // the domain is unregistered, because the queues were created with a pointer to that domain.
    for (std::unique_ptr<TaskQueueImpl>& queue : queues_)
      scheduler_.manager->UnregisterTaskQueueImpl(std::move(queue));
    scheduler_.manager->UnregisterTimeDomain(&domain_);
  }

  // A queue and its runner get the same index in queues_ and runners_, which PostDelayed relies
  // on. The returned pointer is borrowed: queues_ keeps the ownership.
  TaskQueueImpl* MakeQueue(const char* name) {
    TaskQueueSpec spec(name);
    spec.time_domain = &domain_;
    queues_.push_back(scheduler_.manager->CreateTaskQueueImpl(spec));
    runners_.push_back(queues_.back()->CreateTaskRunner(0));
    return queues_.back().get();
  }

  void PostDelayed(size_t queue_index, TimeDelta delay) {
    runners_[queue_index]->PostDelayedTask(FROM_HERE, BindOnce([] {}), delay);
  }

  MonotonicTime At(TimeDelta delta) { return start_ + delta; }

  // The declaration order matters: start_ and domain_ are initialised from scheduler_.clock, and
  // members are destroyed in reverse, so the runners and queues go before the domain, and the
  // domain before the scheduler.
  ManualScheduler scheduler_;
  const MonotonicTime start_ = scheduler_.clock.NowTicks();
  RecordingTimeDomain domain_;
  std::vector<std::unique_ptr<TaskQueueImpl>> queues_;
  std::vector<scoped_refptr<SequencedTaskRunner>> runners_;
  TaskQueueImpl* queue_ = nullptr;
};

TEST_F(TimeDomainTest, RegistrationGivesTheManagersThread) {
  // A domain outside a manager still has an associated thread object, but not the manager's; after
  // registration it answers the very same object as the manager.
  RecordingTimeDomain unregistered(&scheduler_.clock);
  ASSERT_TRUE(unregistered.associated_thread());
  EXPECT_NE(unregistered.associated_thread(), scheduler_.manager->associated_thread());
  EXPECT_EQ(domain_.associated_thread(), scheduler_.manager->associated_thread());
}

TEST_F(TimeDomainTest, AsksOnlyWhenTheEarliestWakeUpMoves) {
  PostDelayed(0, Ms(10));
  PostDelayed(0, Ms(5));
  PostDelayed(0, Ms(20));  // not the earliest: no request
  MakeQueue("second");
  PostDelayed(1, Ms(5));  // same time as the earliest: no request
  PostDelayed(1, Ms(3));
  // Five posts give three requests: 10 ms is the first wake-up, then 5 ms and 3 ms each come
  // before the earliest so far.
  EXPECT_EQ(domain_.requests, (std::vector<MonotonicTime>{At(Ms(10)), At(Ms(5)), At(Ms(3))}));
  EXPECT_EQ(domain_.NextScheduledRunTime(), At(Ms(3)));

  // Moving the due tasks re-keys both queues. After the second queue is
  // done the first queue's 5 ms wake-up is the earliest and already due
  // (immediate work); after the first queue moved, 10 ms is.
  domain_.requests.clear();
  scheduler_.clock.Advance(Ms(6));
  LazyNow lazy_now(&scheduler_.clock);
  domain_.MoveReadyDelayedTasksToWorkQueues(&lazy_now);
  EXPECT_EQ(domain_.NextScheduledRunTime(), At(Ms(10)));
  EXPECT_EQ(domain_.requests,
            (std::vector<MonotonicTime>{RecordingTimeDomain::kImmediate, At(Ms(10))}));
  // Due at 6 ms were the first queue's 5 ms task and the second queue's 5 ms and 3 ms tasks; those
  // at 10 ms and 20 ms stay delayed.
  EXPECT_EQ(scheduler_.RunUntilIdle(), 3u);
}

TEST_F(TimeDomainTest, LastWakeUpGoneCancelsTheRequest) {
  PostDelayed(0, Ms(10));
  domain_.requests.clear();
  LazyNow lazy_now(&scheduler_.clock);
  // Passing nullopt withdraws the queue's wake-up. It was the only one in the domain, so the
  // request becomes Max(), which stands for no wake-up at all.
  domain_.SetNextWakeUpForQueue(queue_, std::nullopt, WakeUpResolution::kLow, &lazy_now);
  EXPECT_EQ(domain_.requests, (std::vector<MonotonicTime>{MonotonicTime::Max()}));
  EXPECT_FALSE(domain_.NextScheduledRunTime());
}

TEST_F(TimeDomainTest, PastWakeUpRequestsImmediateWork) {
  LazyNow lazy_now(&scheduler_.clock);
  // The wake-up lies 1 ms before the clock's current time, so the domain asks for immediate work
  // instead of a delayed wake-up in the past.
  domain_.SetNextWakeUpForQueue(queue_, DelayedWakeUp{At(Ms(-1)), 7}, WakeUpResolution::kLow,
                                &lazy_now);
  EXPECT_EQ(domain_.requests, (std::vector<MonotonicTime>{RecordingTimeDomain::kImmediate}));
  // No task stands behind this wake-up, so it is withdrawn by hand before the fixture unregisters
  // the queue.
  domain_.SetNextWakeUpForQueue(queue_, std::nullopt, WakeUpResolution::kLow, &lazy_now);
}

TEST_F(TimeDomainTest, CountsHighResolutionWakeUps) {
  LazyNow lazy_now(&scheduler_.clock);
  domain_.SetNextWakeUpForQueue(queue_, DelayedWakeUp{At(Ms(4)), 2}, WakeUpResolution::kHigh,
                                &lazy_now);
  EXPECT_TRUE(domain_.HasPendingHighResolutionTasks());
  // Queue and time stay the same and only the resolution changes. The domain has to take the
  // replaced high-resolution wake-up off its count, or it would go on reporting one as pending.
  domain_.SetNextWakeUpForQueue(queue_, DelayedWakeUp{At(Ms(4)), 2}, WakeUpResolution::kLow,
                                &lazy_now);
  EXPECT_FALSE(domain_.HasPendingHighResolutionTasks());
  domain_.SetNextWakeUpForQueue(queue_, std::nullopt, WakeUpResolution::kLow, &lazy_now);
}

}  // namespace
}  // namespace base
