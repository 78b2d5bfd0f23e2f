/*
 * Exercises RunLoop on the default and libevent pumps by posting closures through a FakeScheduler
 * and checking what ran once Run() returns. The closures hold raw pointers to test locals, so a
 * loop has to drain them before those locals go away. Quits are requested with QuitWhenIdle, from
 * the loop's own thread, from tasks or from other threads, and nested loops add the question of
 * which queued tasks may run inside a running one.
 */
#include "base/run_loop.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/lock.h"
#include "base/task/thread_task_runner_handle.h"
#include "gtest/gtest.h"
#include "tests/base/task/sequence_manager/fake_task_source.h"

namespace base {
namespace {

using test::FakeScheduler;

// Every test runs over both pumps, driven by the real thread controller.
class RunLoopTest : public ::testing::TestWithParam<MessagePumpType> {
 public:  // tasks posted by the tests call back into the fixture
  RunLoopTest() : scheduler_(MessagePump::Create(GetParam())) {}

  void Post(OneShotClosure task, TimeDelta delay = TimeDelta()) {
    scheduler_.runner->PostDelayedTask(FROM_HERE, std::move(task), delay);
  }

  FakeScheduler scheduler_;
};

TEST_P(RunLoopTest, QuitWhenIdleFromAnotherThreadStillRunsTheWorkPostedBefore) {
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i)
    Post(BindOnce([](std::vector<int>* r, int n) { r->push_back(n); }, &ran, i));
  RunLoop run_loop;
  std::thread other([&] {
    Post(BindOnce([](std::vector<int>* r) { r->push_back(3); }, &ran));
    run_loop.QuitWhenIdle();  // posted behind the task above
  });
  // Run() may start before or after the other thread posts. The result is the same, because the
  // quit request queues behind the task that appends 3.
  run_loop.Run();
  other.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(run_loop.running());
}

TEST_P(RunLoopTest, CrossThreadPostingLosesNothingAndKeepsPerPosterOrder) {
  constexpr int kPosters = 4;
  constexpr int kTasksEach = 3000;
  // Sized up front and never resized, so the &seen[p] pointers held by queued tasks stay valid.
  std::vector<std::vector<int>> seen(kPosters);  // touched only on this thread
  RunLoop run_loop;
  std::atomic<int> posters_done{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasksEach; ++i) {
        Post(BindOnce([](std::vector<int>* s, int n) { s->push_back(n); }, &seen[p], i));
      }
      // The increment yields the new count, so exactly one poster sees 4. The others have left
      // their loops by then, so all 12000 tasks are already queued.
      if (++posters_done == kPosters)
        run_loop.QuitWhenIdle();  // behind every task of every poster
    });
  }
  run_loop.Run();
  for (std::thread& t : posters)
    t.join();
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kTasksEach)) << "poster " << p;
    EXPECT_TRUE(std::is_sorted(seen[p].begin(), seen[p].end())) << "poster " << p;
  }
}

TEST_P(RunLoopTest, DelayedTasksNeverRunEarly) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_ms(0, 60);
  constexpr int kTasks = 30;
  int ran = 0;
  int early = 0;
  RunLoop run_loop;
  for (int i = 0; i < kTasks; ++i) {
    const TimeDelta delay = TimeDelta::FromMilliseconds(delay_ms(random));
    // Taken before the post, so time spent posting can only make the task later relative to due,
    // not falsely early.
    const MonotonicTime due = MonotonicTime::Now() + delay;
    Post(BindOnce(
             [](MonotonicTime d, int* r, int* e, RunLoop* loop) {
               if (MonotonicTime::Now() < d)
                 ++*e;
               // Counted rather than tied to the last post: with random delays the task posted
               // last need not run last.
               if (++*r == kTasks)
                 loop->QuitWhenIdle();
             },
             due, &ran, &early, &run_loop),
         delay);
  }
  run_loop.Run();
  EXPECT_EQ(ran, kTasks);
  EXPECT_EQ(early, 0);
}

// Counts the notifications about nested loops. on_begin lets a test act from inside the begin
// notification, while the observers are being walked.
class RecordingObserver : public NestingObserver {
 public:
  void OnBeginNestedRunLoop() override {
    ++begins;
    if (on_begin)
      on_begin();
  }
  void OnExitNestedRunLoop() override { ++exits; }

  int begins = 0;
  int exits = 0;
  std::function<void()> on_begin;
};

TEST_P(RunLoopTest, NestedLoopsRunTasksOnlyWhenTheirTypeAllowsIt) {
  struct Case {
    RunLoop::Type type;
    bool runs_tasks_inside;
  };
  const Case kCases[] = {{RunLoop::Type::kDefault, false},
                         {RunLoop::Type::kNestableTasksAllowed, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    RecordingObserver observer;
    RunLoop::AddNestingObserver(&observer);
    RunLoop::AddNestingObserver(&observer);  // added once only

    std::vector<std::string> events;
    RunLoop outer;
    Post(BindOnce(
        [](RunLoopTest* self, std::vector<std::string>* e, RunLoop::Type type, RunLoop* o) {
          e->push_back("outer task");
          // Queued while the outer task is still running, so the nested loop gets the first chance
          // to run it. Its place in events shows whether that loop was allowed to.
          self->Post(BindOnce([](std::vector<std::string>* ev) { ev->push_back("posted"); }, e));
          RunLoop nested(type);
          // Requested before Run(), so the nested loop returns once it has nothing it may run
          // instead of waiting for more work.
          nested.QuitWhenIdle();
          nested.Run();
          e->push_back("nested returned");
          // Quits on idle, not at once: with kDefault the "posted" task is still waiting and must
          // run before outer.Run() returns.
          o->QuitWhenIdle();
        },
        this, &events, c.type, &outer));
    outer.Run();

    const std::vector<std::string> expected =
        c.runs_tasks_inside ? std::vector<std::string>{"outer task", "posted", "nested returned"}
                            : std::vector<std::string>{"outer task", "nested returned", "posted"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(observer.begins, 1);  // only the nested loop is reported
    EXPECT_EQ(observer.exits, 1);
    // One removal has to undo both adds, since the observer is destroyed at the end of this round.
    RunLoop::RemoveNestingObserver(&observer);
  }
}

TEST_P(RunLoopTest, NestingObserversMayBeRemovedDuringTheWalk) {
  RecordingObserver first;
  RecordingObserver second;
  // Changes the observer list in the middle of the begin walk. The second observer must then miss
  // the exit notification too.
  first.on_begin = [&] { RunLoop::RemoveNestingObserver(&second); };
  RunLoop::AddNestingObserver(&first);
  RunLoop::AddNestingObserver(&second);

  RunLoop outer;
  Post(BindOnce(
      [](RunLoop* o) {
        RunLoop nested;
        nested.QuitWhenIdle();
        nested.Run();
        o->QuitWhenIdle();
      },
      &outer));
  outer.Run();

  EXPECT_EQ(first.begins, 1);
  EXPECT_EQ(second.begins, 0);  // removed before its turn came
  EXPECT_EQ(first.exits, 1);
  EXPECT_EQ(second.exits, 0);
  RunLoop::RemoveNestingObserver(&first);
}

TEST_P(RunLoopTest, AQuitRequestThatArrivesAfterTheLoopIsGoneIsDropped) {
  {
    auto stale = std::make_unique<RunLoop>();
    // Joined in the same statement, so the request is queued before the block ends and destroys
    // its loop.
    std::thread([&] { stale->QuitWhenIdle(); }).join();  // posted, not yet run
  }
  bool ran_after = false;
  Post(BindOnce([](bool* r) { *r = true; }, &ran_after));
  RunLoop run_loop;
  run_loop.QuitWhenIdle();
  run_loop.Run();  // runs the stale request harmlessly, then the task
  EXPECT_TRUE(ran_after);
}

INSTANTIATE_TEST_SUITE_P(Pumps,
                         RunLoopTest,
                         ::testing::Values(MessagePumpType::kDefault, MessagePumpType::kLibevent),
                         [](const ::testing::TestParamInfo<MessagePumpType>& info) {
                           return info.param == MessagePumpType::kDefault ? "Default" : "Libevent";
                         });

}  // namespace
}  // namespace base
