/*
 * Exercises the thread controller by calling its work entry points directly and checking what each
 * pass answers, how many tasks it ran and how often it asked the pump to wake. Most tests go
 * through a fixture that joins a manual clock, a pump that merely counts calls and a fake
 * scheduler; tasks enter through the scheduler's runner and leave when a test calls a pass. Since
 * a post wakes the pump only on the change from idle to busy, tests that count wake-ups first
 * drain the controller and then compare with a baseline. The last two tests use a real pump and
 * real time to check runs with a timeout.
 */
#include "base/task/sequence_manager/thread_controller.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/message_loop/default_message_pump.h"
#include "base/task/sequenced_task_runner_handle.h"
#include "base/task/thread_task_runner_handle.h"
#include "base/threading/per_thread_counter.h"
#include "gtest/gtest.h"
#include "tests/base/task/sequence_manager/fake_task_source.h"
#include "tests/base/time/manual_tick_clock.h"

namespace base {
namespace {

using test::FakeScheduler;
using NextWorkInfo = MessagePumpDelegate::NextWorkInfo;

// Counts wake-ups; the tests drive DoWork themselves instead of running it.
class CountingPump : public MessagePump {
 public:
  // ADD_FAILURE marks the test failed but lets it continue. A test that goes through the
  // controller's Run needs a pump that overrides this.
  void Run(MessagePumpDelegate*) override { ADD_FAILURE() << "not run in these tests"; }
  void Quit() override { ++quits; }
  void ScheduleWork() override { ++schedule_work_calls; }

  // Atomic because posts from other threads reach ScheduleWork on the posting thread, as the
  // concurrent posters test does.
  std::atomic<int> schedule_work_calls{0};
  int quits = 0;
};

using test::ManualTickClock;

class ThreadControllerTest : public ::testing::Test {
 public:  // tasks posted by the tests call back into the fixture
  ThreadControllerTest() {
    auto pump = std::make_unique<CountingPump>();
    // The raw pointer is taken before the move, which leaves the local pointer null. It gives the
    // tests access to the counters while the scheduler has the pump.
    pump_ = pump.get();
    scheduler_ = std::make_unique<FakeScheduler>(std::move(pump), &clock_);
  }

  ThreadController& controller() { return scheduler_->controller; }
  void Post(OneShotClosure task, TimeDelta delay = TimeDelta()) {
    scheduler_->runner->PostDelayedTask(FROM_HERE, std::move(task), delay);
  }
  // Runs passes until the controller reports no immediate work.
  NextWorkInfo DrainImmediateWork() {
    // Ends as soon as a pass answers a non-immediate time, so delayed tasks that are not yet due
    // stay queued.
    for (;;) {
      NextWorkInfo next = controller().DoWork();
      if (!next.is_immediate())
        return next;
    }
  }

  // Declared before scheduler_, which is given its address: members are destroyed in reverse
  // order, so the clock outlives the scheduler.
  ManualTickClock clock_;
  CountingPump* pump_ = nullptr;
  std::unique_ptr<FakeScheduler> scheduler_;
};

TEST_F(ThreadControllerTest, EachPassRunsAtMostOneBatch) {
  struct Case {
    int32_t batch_size;
    int expected_run;
    bool expected_immediate;
  };
  // Five tasks are posted per case. A batch of 3 leaves two, so the answer is immediate; a batch
  // of 5 takes exactly all of them, and 10 runs out of tasks after five.
  const Case kCases[] = {{1, 1, true}, {3, 3, true}, {5, 5, false}, {10, 5, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.batch_size);
    // Clears what the previous case left, such as four tasks after the batch of 1. It must come
    // before run_before is read, or those runs would count towards this case.
    DrainImmediateWork();
    const int run_before = scheduler_->source.tasks_run();
    controller().SetWorkBatchSize(c.batch_size);
    for (int i = 0; i < 5; ++i)
      Post(BindOnce([] {}));
    const NextWorkInfo next = controller().DoWork();
    EXPECT_EQ(scheduler_->source.tasks_run() - run_before, c.expected_run);
    EXPECT_EQ(next.is_immediate(), c.expected_immediate);
  }
}

TEST_F(ThreadControllerTest, PostsDuringAPassDoNotWakeThePump) {
  // Without this the controller might not be idle yet, and the post below would then add no
  // wake-up.
  DrainImmediateWork();  // idle
  const int wakeups_before = pump_->schedule_work_calls;
  Post(BindOnce([](ThreadControllerTest* self) { self->Post(BindOnce([] {})); }, this));
  EXPECT_EQ(pump_->schedule_work_calls, wakeups_before + 1);  // idle -> busy

  // The first task posts another while it runs: no wake-up, and the pass
  // answers that immediate work is waiting.
  EXPECT_TRUE(controller().DoWork().is_immediate());
  EXPECT_EQ(pump_->schedule_work_calls, wakeups_before + 1);
  // The nested task runs here, in a second pass, and nothing is left after it.
  EXPECT_FALSE(controller().DoWork().is_immediate());
  EXPECT_EQ(scheduler_->source.tasks_run(), 2);
}

TEST_F(ThreadControllerTest, ConcurrentPostersWakeAnIdleThreadOnce) {
  for (int round = 0; round < 100; ++round) {
    DrainImmediateWork();
    const int wakeups_before = pump_->schedule_work_calls;
    // Holds both threads in a spin until they are released together, so that their posts are
    // likely to overlap.
    std::atomic<bool> go{false};
    auto poster = [&] {
      while (!go)
        std::this_thread::yield();
      Post(BindOnce([] {}));
    };
    std::thread a(poster);
    std::thread b(poster);
    go = true;
    a.join();
    b.join();
    // Whichever post comes first makes the idle-to-busy change and wakes the pump; the other finds
    // work already pending. The drain at the top of the next round runs both tasks and makes the
    // controller idle again.
    ASSERT_EQ(pump_->schedule_work_calls, wakeups_before + 1) << "round " << round;
  }
}

TEST_F(ThreadControllerTest, WorkPostedBeforeBindingIsScheduledAtBinding) {
  // With a null pump there is nothing to wake when the two tasks are posted. Binding has to make
  // up for it, with one call for both tasks rather than one each.
  FakeScheduler unbound(nullptr, &clock_);
  unbound.runner->PostTask(FROM_HERE, BindOnce([] {}));
  unbound.runner->PostTask(FROM_HERE, BindOnce([] {}));
  auto pump = std::make_unique<CountingPump>();
  CountingPump* counting = pump.get();
  // |scheduler_| is bound to this thread too; the newer binding takes over
  // the thread's run-loop delegate, and is the one destroyed first.
  unbound.controller.BindToCurrentThread(std::move(pump));
  EXPECT_EQ(counting->schedule_work_calls, 1);
}

TEST_F(ThreadControllerTest, AnswersTheNextDelayedRunTimeCappedAtOneDay) {
  struct Case {
    const char* name;
    TimeDelta delay;
    TimeDelta expected_sleep;
  };
  // Three days is 259200 s, which is cut to 86400 s; 5 s is below the cap and passes through
  // unchanged.
  const Case kCases[] = {
      {"5 s ahead", TimeDelta::FromSeconds(5), TimeDelta::FromSeconds(5)},
      {"3 days ahead", TimeDelta::FromSeconds(3 * 86400), TimeDelta::FromSeconds(86400)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new scheduler for each case, so the delay under test is the only one pending.
    FakeScheduler scheduler(std::make_unique<CountingPump>(), &clock_);
    scheduler.runner->PostDelayedTask(FROM_HERE, BindOnce([] {}), c.delay);
    const NextWorkInfo next = scheduler.controller.DoWork();
    // Exact comparison works because the manual clock moves only when told to.
    EXPECT_EQ(next.recent_now, clock_.NowTicks());
    EXPECT_EQ(next.delayed_run_time - next.recent_now, c.expected_sleep);
    // DoDelayedWork writes the same time.
    MonotonicTime next_delayed_work_time;
    EXPECT_FALSE(scheduler.controller.DoDelayedWork(&next_delayed_work_time));
    EXPECT_EQ(next_delayed_work_time - clock_.NowTicks(), c.expected_sleep);
  }
  // Nothing pending at all.
  EXPECT_TRUE(DrainImmediateWork().delayed_run_time.is_max());
  // Starts as a non-null time, so the null check below shows that the call really wrote it.
  // "Nothing pending" is a null time here but the maximum time in DoWork's answer.
  MonotonicTime next_delayed_work_time = clock_.NowTicks();
  EXPECT_FALSE(controller().DoDelayedWork(&next_delayed_work_time));
  EXPECT_TRUE(next_delayed_work_time.is_null());
}

TEST_F(ThreadControllerTest, BeforeInternalWorkCountsAsWorkOnTheThread) {
  int32_t* work_id = GetPerThreadCounter();
  const int32_t before = *work_id;
  controller().BeforeInternalWork();
  EXPECT_EQ(*work_id, before + 1);
}

// Batch size 1: every pass that runs a task asks to come back at once; the
// pass that finds only a delayed task does not. A post made by a task does
// not wake the pump.
TEST_F(ThreadControllerTest, ImmediateOnlyWorkAnswersWhetherToComeBackAtOnce) {
  DrainImmediateWork();
  Post(BindOnce([](ThreadControllerTest* self) { self->Post(BindOnce([] {})); }, this));
  Post(BindOnce([] {}));
  Post(BindOnce([] {}), TimeDelta::FromSeconds(5));
  const int wakeups = pump_->schedule_work_calls;
  // The third pass runs the nested task and still answers true although no immediate task remains,
  // because the answer follows from having run one. The fourth finds only the 5 s task.
  const bool kExpected[] = {true, true, true, false};
  for (size_t pass = 0; pass < sizeof(kExpected) / sizeof(kExpected[0]); ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(controller().DoImmediateOnlyWork(), kExpected[pass]);
    // Gives 1, 2, 3 and then 3 again, as the last pass runs nothing.
    EXPECT_EQ(scheduler_->source.tasks_run(), static_cast<int>(std::min<size_t>(pass + 1, 3)));
  }
  EXPECT_EQ(pump_->schedule_work_calls, wakeups);
  EXPECT_EQ(scheduler_->source.pending(), 1u);  // The delayed task.
}

// Batch size 1 and three tasks: the first pass leaves work and wakes the
// pump; the second leaves work too but was preceded by a wake-up, so it does
// not wake the pump again; the third leaves nothing.
TEST_F(ThreadControllerTest, DelayedWorkWakesThePumpForMoreWorkButNotTwiceInARow) {
  DrainImmediateWork();
  for (int i = 0; i < 3; ++i)
    Post(BindOnce([] {}));
  const int wakeups = pump_->schedule_work_calls;
  struct Step {
    int wakeups_added;
    bool next_is_now;  // Else none.
  };
  // wakeups_added is the total since the baseline, not the number per pass, so a repeated 1 means
  // that the later passes added none.
  const Step kSteps[] = {{1, true}, {1, true}, {1, false}};
  for (size_t pass = 0; pass < sizeof(kSteps) / sizeof(kSteps[0]); ++pass) {
    SCOPED_TRACE(pass);
    MonotonicTime next_delayed_work_time;
    EXPECT_TRUE(controller().DoDelayedWork(&next_delayed_work_time));
    EXPECT_EQ(pump_->schedule_work_calls, wakeups + kSteps[pass].wakeups_added);
    EXPECT_EQ(next_delayed_work_time,
              kSteps[pass].next_is_now ? clock_.NowTicks() : MonotonicTime());
  }
  EXPECT_EQ(scheduler_->source.tasks_run(), 3);
}

// Runs one DoDelayedWork pass instead of a loop and keeps its answer.
class OneDelayedPassPump : public CountingPump {
 public:
  void Run(MessagePumpDelegate* delegate) override {
    ran_task = delegate->DoDelayedWork(&next_delayed_work_time);
  }

  // Starts as true so that the test's expectation of false also fails if Run was never called.
  bool ran_task = true;
  MonotonicTime next_delayed_work_time;
};

TEST_F(ThreadControllerTest, DelayedWorkInARunWithATimeoutComesBackForItsEnd) {
  struct Case {
    const char* name;
    TimeDelta timeout;
    bool expect_none;
    TimeDelta expected_sleep;
  };
  // The task is due in 5 s, and the earlier of that and the end of the run wins: 2 s gives 2 s, 8
  // s gives 5 s. A run that has already ended asks for no further pass, even though the task is
  // still pending.
  const Case kCases[] = {
      {"no timeout", TimeDelta::Max(), false, TimeDelta::FromSeconds(5)},
      {"ends first", TimeDelta::FromSeconds(2), false, TimeDelta::FromSeconds(2)},
      {"ends later", TimeDelta::FromSeconds(8), false, TimeDelta::FromSeconds(5)},
      {"already ended", TimeDelta(), true, TimeDelta()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pump = std::make_unique<OneDelayedPassPump>();
    OneDelayedPassPump* one_pass = pump.get();
    FakeScheduler scheduler(std::move(pump), &clock_);
    scheduler.runner->PostDelayedTask(FROM_HERE, BindOnce([] {}), TimeDelta::FromSeconds(5));
    scheduler.controller.Run(/*application_tasks_allowed=*/true, c.timeout);
    EXPECT_FALSE(one_pass->ran_task);
    if (c.expect_none)
      EXPECT_TRUE(one_pass->next_delayed_work_time.is_null());
    else
      EXPECT_EQ(one_pass->next_delayed_work_time - clock_.NowTicks(), c.expected_sleep);
  }
}

TEST_F(ThreadControllerTest, QuitDuringABatchLeavesTheRestQueued) {
  // Ten is more than the three tasks posted, so only the Quit in the second can stop the batch
  // after two.
  controller().SetWorkBatchSize(10);
  Post(BindOnce([] {}));
  Post(BindOnce([](ThreadController* c) { c->Quit(); }, &controller()));
  Post(BindOnce([] {}));
  // No next time is answered although a task is still queued, so the pump is not asked to come
  // back for it.
  EXPECT_TRUE(controller().DoWork().delayed_run_time.is_max());
  EXPECT_EQ(scheduler_->source.tasks_run(), 2);
  EXPECT_EQ(scheduler_->source.pending(), 1u);
  EXPECT_EQ(pump_->quits, 1);
}

TEST_F(ThreadControllerTest, InstallsAndReplacesTheThreadTaskRunnerHandle) {
  ASSERT_TRUE(ThreadTaskRunnerHandle::IsSet());
  EXPECT_EQ(ThreadTaskRunnerHandle::Get(), scheduler_->runner);
  EXPECT_EQ(SequencedTaskRunnerHandle::Get(), scheduler_->runner);
  EXPECT_TRUE(scheduler_->runner->RunsTasksInCurrentSequence());
  // Starts as true so that false can only come from the other thread; join makes the write visible
  // before it is read.
  bool other_thread_answer = true;
  std::thread([&] {
    other_thread_answer = scheduler_->runner->RunsTasksInCurrentSequence();
  }).join();
  EXPECT_FALSE(other_thread_answer);

  scoped_refptr<test::FakeTaskRunner> other(
      new test::FakeTaskRunner(&scheduler_->source, &controller()));
  controller().SetDefaultTaskRunner(other);
  EXPECT_EQ(ThreadTaskRunnerHandle::Get(), other);
  EXPECT_EQ(SequencedTaskRunnerHandle::Get(), other);
  EXPECT_EQ(controller().GetDefaultTaskRunner(), other);

  // Leaves the thread with no handle at all, rather than going back to the scheduler's first
  // runner.
  controller().RestoreDefaultTaskRunner();
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
  EXPECT_FALSE(SequencedTaskRunnerHandle::IsSet());
}

// The lower bound is strict, since a run must not end early. The upper one is loose, so a slow
// machine does not fail the test.
TEST(ThreadControllerRunTest, RunWithATimeoutEndsOnceItPassedAndNeverEarly) {
  FakeScheduler scheduler(std::make_unique<DefaultMessagePump>());
  const TimeDelta kTimeout = TimeDelta::FromMilliseconds(300);
  const MonotonicTime start = MonotonicTime::Now();
  scheduler.controller.Run(/*application_tasks_allowed=*/true, kTimeout);
  const TimeDelta elapsed = MonotonicTime::Now() - start;
  EXPECT_GE(elapsed, kTimeout);
  EXPECT_LT(elapsed, TimeDelta::FromSeconds(10));
}

TEST(ThreadControllerRunTest, TasksDueBeforeTheTimeoutRunThenTheRunEnds) {
  FakeScheduler scheduler(std::make_unique<DefaultMessagePump>());
  std::vector<int> ran;
  scheduler.runner->PostDelayedTask(FROM_HERE,
                                    BindOnce([](std::vector<int>* r) { r->push_back(1); }, &ran),
                                    TimeDelta::FromMilliseconds(20));
  scheduler.runner->PostDelayedTask(FROM_HERE,
                                    BindOnce([](std::vector<int>* r) { r->push_back(2); }, &ran),
                                    TimeDelta::FromSeconds(60));
  // The 20 ms task falls within the 200 ms run and the 60 s task far outside it, so one runs and
  // the other is still pending when Run returns.
  scheduler.controller.Run(true, TimeDelta::FromMilliseconds(200));
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_EQ(scheduler.source.pending(), 1u);
}

}  // namespace
}  // namespace base
