/*
 * Tests the sequence manager through its task queues, their runners and its observers. Most tests
 * use a ManualScheduler, whose clock the test moves by hand, so that due times and delays can be
 * compared exactly. The others use a PumpedScheduler, where a RunLoop runs the tasks on a pump and
 * posts may come from other threads meanwhile. Tasks report by appending labels or raising
 * counters owned by the test, which compares them after the run.
 */
#include "base/task/sequence_manager/sequence_manager.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/bind.h"
#include "base/memory/weak_ptr.h"
#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"
#include "base/synchronization/sync_event.h"
#include "base/task/sequence_manager/task_observer.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_observer.h"
#include "base/task/sequence_manager/task_time_observer.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "tests/base/task/sequence_manager/test_scheduler.h"

namespace base {
namespace {

using test::ManualScheduler;
using test::PumpedScheduler;
using Labels = std::vector<std::string>;

constexpr TimeDelta Ms(int64_t ms) {
  return TimeDelta::FromMilliseconds(ms);
}

// The closure owns its label but only points to |labels|, which must still exist when the task
// runs.
OneShotClosure Record(Labels* labels, std::string label) {
  return BindOnce([](Labels* out, const std::string& l) { out->push_back(l); }, labels,
                  std::move(label));
}

// Counts how many of its copies' owners were destroyed.
struct DestructionCounter {
  explicit DestructionCounter(int* count) : count(count) {}
  // The move leaves null behind, so a task that is moved several times still adds just one to the
  // count, when its last holder is destroyed. Declaring this constructor also removes the implicit
  // copy, so no second object can count the same task.
  DestructionCounter(DestructionCounter&& other) noexcept : count(other.count) {
    other.count = nullptr;
  }
  ~DestructionCounter() {
    if (count)
      ++*count;
  }
  int* count;
};

// |ran| goes up when the task runs, |destroyed| when its bound state goes away, run or not. A task
// that was dropped or refused therefore shows up in |destroyed| alone. Both counters must outlive
// the task.
OneShotClosure CountedTask(int* ran, int* destroyed) {
  return BindOnce([](int* r, const DestructionCounter&) { ++*r; }, ran,
                  DestructionCounter(destroyed));
}

TEST(SequenceManagerTest, ImmediateTasksRunInPostingOrderAcrossQueues) {
  ManualScheduler s;
  scoped_refptr<TaskQueue> other = s.CreateQueue("other");
  scoped_refptr<SequencedTaskRunner> a = s.queue->task_runner();
  scoped_refptr<SequencedTaskRunner> b = other->task_runner();
  Labels labels;
  a->PostTask(FROM_HERE, Record(&labels, "a1"));
  b->PostTask(FROM_HERE, Record(&labels, "b1"));
  a->PostTask(FROM_HERE, BindOnce(
                             [](Labels* out, SequencedTaskRunner* a, SequencedTaskRunner* b) {
                               out->push_back("a2");
                               // Posted by a running task: after everything queued.
                               a->PostTask(FROM_HERE, Record(out, "a3"));
                               b->PostTask(FROM_HERE, Record(out, "b3"));
                             },
                             &labels, a.get(), b.get()));
  b->PostTask(FROM_HERE, Record(&labels, "b2"));
  // Six tasks: the four posted up front and the two that a2 adds while it runs. b2 is already
  // queued at that moment, so a3 and b3 come after it.
  EXPECT_EQ(s.RunUntilIdle(), 6u);
  EXPECT_EQ(labels, (Labels{"a1", "b1", "a2", "b2", "a3", "b3"}));
}

// Many random delays, including ties and tasks that post more tasks, with
// the clock advancing in uneven steps: within a queue, tasks run in (due
// time, posting order) order and never before they are due.
TEST(SequenceManagerTest, RandomDelaysRunInDueTimeThenPostingOrderNeverEarly) {
  ManualScheduler s;
  // The fixed seed gives the same delays and clock steps on each run, so a failure can be
  // repeated.
  std::mt19937 random(20261214);
  struct Posted {
    MonotonicTime due;
    int index;
  };
  std::vector<Posted> posted;
  std::vector<int> ran;
  int early = 0;

  // Each task may post one follow-up; the total is bounded.
  std::function<void(TimeDelta)> post = [&](TimeDelta delay) {
    // The index equals the posting order, as each call appends exactly one entry to |posted|.
    const int index = static_cast<int>(posted.size());
    const MonotonicTime due = s.clock.NowTicks() + delay;
    posted.push_back({due, index});
    // The task gets the address of |post| itself, which is how it can post a follow-up. |post| and
    // the vectors must therefore stay alive until the last task has run.
    s.queue->task_runner()->PostDelayedTask(
        FROM_HERE,
        BindOnce(
            [](ManualScheduler* scheduler, std::function<void(TimeDelta)>* post_more,
               std::mt19937* rng, std::vector<int>* order, int* early_count, int i,
               MonotonicTime due_time) {
              if (scheduler->clock.NowTicks() < due_time)
                ++*early_count;
              order->push_back(i);
              // Only tasks with an index below 1500 may post again, and each at most once. With
              // the 1000 initial tasks that makes 2500 posts at the most, so the loop below comes
              // to an end.
              if (i < 1500 && (*rng)() % 3 == 0)
                (*post_more)(Ms(1 + (*rng)() % 25));
            },
            &s, &post, &random, &ran, &early, index, due),
        delay);
  };
  // The clock stands still here, so 1000 tasks share 40 possible due times, 1 to 40 ms, and many
  // of them must tie.
  for (int i = 0; i < 1000; ++i)
    post(Ms(1 + random() % 40));

  // Follow-ups enlarge |posted| while the loop runs, so it ends only when they have run as well.
  // The steps are 0 to 14.999 ms long, so one step can pass several due times or none.
  while (ran.size() < posted.size()) {
    s.clock.Advance(TimeDelta::FromMicroseconds(random() % 15000));
    s.RunUntilIdle();
  }
  EXPECT_EQ(early, 0);

  std::vector<Posted> expected = posted;
  // |posted| is in index order and the sort is stable, so entries with equal due times stay in
  // posting order. That is the order the manager has to match.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Posted& x, const Posted& y) { return x.due < y.due; });
  std::vector<int> expected_order;
  for (const Posted& p : expected)
    expected_order.push_back(p.index);
  EXPECT_EQ(ran, expected_order);
  EXPECT_TRUE(s.DelayTillNextTask().is_max());
}

// A delayed task gets its place among the immediate ones when a selection moves it, not when it is
// posted or falls due. Each of the three rounds ends with RunUntilIdle, so its tasks do not mix
// with those of the next.
TEST(SequenceManagerTest, DelayedTasksCompeteWithImmediateTasksByEnqueueOrder) {
  ManualScheduler s;
  scoped_refptr<SequencedTaskRunner> runner = s.queue->task_runner();
  Labels labels;
  // Due before the immediate post, but only moved (and ordered) at the next
  // selection: the immediate task goes first.
  runner->PostDelayedTask(FROM_HERE, Record(&labels, "d1"), Ms(10));
  s.clock.Advance(Ms(10));
  runner->PostTask(FROM_HERE, Record(&labels, "i1"));
  s.RunUntilIdle();
  // Moved while "t" is selected; "i2", posted by "t" afterwards, follows it.
  runner->PostDelayedTask(FROM_HERE, Record(&labels, "d2"), Ms(10));
  s.clock.Advance(Ms(10));
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](Labels* out, SequencedTaskRunner* r) {
                                    out->push_back("t");
                                    r->PostTask(FROM_HERE, Record(out, "i2"));
                                  },
                                  &labels, runner.get()));
  s.RunUntilIdle();
  // A negative delay is a delayed post too, already due: ordered when moved.
  runner->PostDelayedTask(FROM_HERE, Record(&labels, "n"), Ms(-5));
  runner->PostTask(FROM_HERE, Record(&labels, "i3"));
  s.RunUntilIdle();
  EXPECT_EQ(labels, (Labels{"i1", "d1", "t", "d2", "i2", "i3", "n"}));
}

TEST(SequenceManagerTest, CrossThreadDelayedTaskAlreadyDueRunsAfterDueTasks) {
  ManualScheduler s;
  scoped_refptr<SequencedTaskRunner> runner = s.queue->task_runner();
  Labels labels;
  // The number in each label is the task's due time in ms.
  runner->PostDelayedTask(FROM_HERE, Record(&labels, "a5"), Ms(5));
  runner->PostDelayedTask(FROM_HERE, Record(&labels, "b20"), Ms(20));
  runner->PostDelayedTask(FROM_HERE, Record(&labels, "c30"), Ms(30));
  std::thread([&] { runner->PostDelayedTask(FROM_HERE, Record(&labels, "x10"), Ms(10)); }).join();
  // The hop carrying x10 arrives when it is overdue: it runs after the
  // delayed tasks already due, before later ones.
  s.clock.Advance(Ms(25));
  s.RunUntilIdle();
  // At 25 ms a5 and b20 are due and c30 is not. x10 fell due 10 ms before b20 but still runs after
  // it, because it had not yet reached the queue's delayed tasks when those were moved.
  EXPECT_EQ(labels, (Labels{"a5", "b20", "x10"}));
  s.FastForwardUntilNoTasksRemain();
  EXPECT_EQ(labels, (Labels{"a5", "b20", "x10", "c30"}));
}

TEST(SequenceManagerTest, EqualWakeUpsOfTwoQueuesMoveInPostingOrder) {
  ManualScheduler s;
  scoped_refptr<TaskQueue> second = s.CreateQueue("second");
  Labels labels;
  // The other thread draws the lower sequence number, but its task reaches
  // the wake-up heap after the second queue's: the tie is broken by it.
  std::thread([&] {
    s.queue->task_runner()->PostDelayedTask(FROM_HERE, Record(&labels, "first"), Ms(10));
  }).join();
  second->task_runner()->PostDelayedTask(FROM_HERE, Record(&labels, "second"), Ms(10));
  // Nothing is due yet, so this only brings the task from the other thread into its queue and
  // leaves the labels empty.
  s.RunUntilIdle();  // the hop
  EXPECT_TRUE(labels.empty());
  s.FastForwardUntilNoTasksRemain();
  // Both tasks are due at 10 ms. Going by arrival in the heap would put "second" in front; the
  // sequence number, drawn at posting, decides otherwise.
  EXPECT_EQ(labels, (Labels{"first", "second"}));
}

TEST(SequenceManagerTest, DelayTillNextTask) {
  struct Case {
    const char* name;
    int64_t post_delay_ms;  // -1: nothing posted; 0: an immediate task
    int64_t advance_ms;
    TimeDelta expected;
  };
  const Case kCases[] = {
      {"nothing", -1, 0, TimeDelta::Max()},
      {"immediate", 0, 0, TimeDelta()},
      {"delayed 5 s", 5000, 0, Ms(5000)},
      {"delayed, partly waited", 5000, 1500, Ms(3500)},
      {"overdue answers zero", 5000, 6000, TimeDelta()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ManualScheduler s;
    if (c.post_delay_ms >= 0)
      s.queue->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), Ms(c.post_delay_ms));
    s.clock.Advance(Ms(c.advance_ms));
    // Asked without running anything, so the posted task is still there: 5000 - 1500 leaves 3500
    // ms, while 5000 - 6000 would be negative and is answered as zero.
    EXPECT_EQ(s.DelayTillNextTask(), c.expected);
  }
}

TEST(SequenceManagerTest, ReleasedQueueRunsItsTasksThenRefusesPosts) {
  ManualScheduler s;
  scoped_refptr<TaskQueue> queue = s.CreateQueue("released");
  scoped_refptr<SequencedTaskRunner> runner = queue->task_runner();
  int ran = 0;
  int destroyed = 0;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(runner->PostTask(FROM_HERE, CountedTask(&ran, &destroyed)));
  // Gives up the test's handle while three tasks are waiting. They must still run, although only
  // the runner is held from here on.
  queue = nullptr;
  EXPECT_EQ(s.RunUntilIdle(), 3u);
  EXPECT_EQ(ran, 3);
  // The refused closure is destroyed as well, so the final count is 4: three that ran and this
  // one.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, CountedTask(&ran, &destroyed)));
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(destroyed, 4);
}

TEST(SequenceManagerTest, ShutdownTaskQueueDropsPendingTasksAndRefusesPosts) {
  ManualScheduler s;
  scoped_refptr<TaskQueue> queue = s.CreateQueue("shut");
  scoped_refptr<SequencedTaskRunner> runner = queue->task_runner();
  int ran = 0;
  int destroyed = 0;
  runner->PostTask(FROM_HERE, CountedTask(&ran, &destroyed));
  runner->PostTask(FROM_HERE, CountedTask(&ran, &destroyed));
  runner->PostDelayedTask(FROM_HERE, CountedTask(&ran, &destroyed), Ms(5));
  // Posted from another thread, so the shutdown must also find a task that has not yet passed
  // through the hop to the queue's own thread.
  std::thread([&] {
    runner->PostDelayedTask(FROM_HERE, CountedTask(&ran, &destroyed), Ms(5));
  }).join();
  EXPECT_EQ(queue->GetNumberOfPendingTasks(), 4u);

  queue->ShutdownTaskQueue();
  // Checked right after the call: the tasks are destroyed during the shutdown, not at some later
  // run.
  EXPECT_EQ(destroyed, 4);
  EXPECT_EQ(queue->GetNumberOfPendingTasks(), 0u);
  EXPECT_FALSE(runner->PostTask(FROM_HERE, CountedTask(&ran, &destroyed)));
  EXPECT_FALSE(runner->PostDelayedTask(FROM_HERE, CountedTask(&ran, &destroyed), Ms(1)));
  s.FastForwardUntilNoTasksRemain();
  EXPECT_EQ(ran, 0);
  // The four dropped tasks plus the two refused posts.
  EXPECT_EQ(destroyed, 6);
}

TEST(SequenceManagerTest, DestroyingTheManagerDestroysPendingTasksUnrun) {
  // Held by pointer so that the test can destroy the manager halfway and go on using the runner
  // and the queue handle.
  auto s = std::make_unique<ManualScheduler>();
  scoped_refptr<SequencedTaskRunner> runner = s->queue->task_runner();
  int ran = 0;
  int destroyed = 0;
  runner->PostTask(FROM_HERE, CountedTask(&ran, &destroyed));
  runner->PostDelayedTask(FROM_HERE, CountedTask(&ran, &destroyed), Ms(50));
  // A pending task holding the last reference to the queue's runner.
  scoped_refptr<TaskQueue> holder = s->CreateQueue("holder");
  holder->task_runner()->PostDelayedTask(
      FROM_HERE,
      BindOnce([](scoped_refptr<SequencedTaskRunner>, const DestructionCounter&) {},
               holder->task_runner(), DestructionCounter(&destroyed)),
      Ms(50));
  // The test now holds neither this queue nor its runner. The reference left to the runner is
  // inside a task waiting in that same queue, so destroying the manager has to free both.
  holder = nullptr;
  // A handle that outlives its manager still answers, from the unregistered
  // queue it holds.
  scoped_refptr<TaskQueue> survivor = s->queue;

  s.reset();
  EXPECT_EQ(ran, 0);
  // Two counted tasks and the counter bound into the holder's task.
  EXPECT_EQ(destroyed, 3);
  EXPECT_FALSE(runner->PostTask(FROM_HERE, CountedTask(&ran, &destroyed)));
  EXPECT_EQ(survivor->GetNumberOfPendingTasks(), 0u);
}

TEST(SequenceManagerTest, GetTaskRunnerForCurrentTaskAnswersThePostingRunner) {
  ManualScheduler s;
  scoped_refptr<TaskQueue> other = s.CreateQueue("other");
  // Null outside a task, both here before the first one and again at the end after the last.
  EXPECT_EQ(s.manager->GetTaskRunnerForCurrentTask(), nullptr);
  std::vector<SequencedTaskRunner*> seen;
  auto record = [](SequenceManager* manager, std::vector<SequencedTaskRunner*>* out) {
    out->push_back(manager->GetTaskRunnerForCurrentTask().get());
  };
  s.queue->task_runner()->PostTask(FROM_HERE, BindOnce(record, s.manager.get(), &seen));
  other->task_runner()->PostTask(FROM_HERE, BindOnce(record, s.manager.get(), &seen));
  s.RunUntilIdle();
  EXPECT_EQ(seen, (std::vector<SequencedTaskRunner*>{s.queue->task_runner().get(),
                                                     other->task_runner().get()}));
  EXPECT_EQ(s.manager->GetTaskRunnerForCurrentTask(), nullptr);
}

// Receiver for cancellable tasks: destroying it invalidates its weak pointers, which cancels the
// tasks bound to them.
class Target {
 public:
  void Run(Labels* out) { out->push_back("ran"); }
  WeakPtr<Target> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

 private:
  WeakPtrFactory<Target> weak_factory_{this};
};

TEST(SequenceManagerTest, CancelledTasksNeverRunAndAreSweptAtReclaim) {
  ManualScheduler s;
  scoped_refptr<SequencedTaskRunner> runner = s.queue->task_runner();
  Labels labels;
  auto target = std::make_unique<Target>();
  runner->PostTask(FROM_HERE,
                   BindMethodToWeakReceiver(&Target::Run, target->GetWeakPtr(), &labels));
  runner->PostDelayedTask(
      FROM_HERE, BindMethodToWeakReceiver(&Target::Run, target->GetWeakPtr(), &labels), Ms(1000));
  runner->PostDelayedTask(FROM_HERE, Record(&labels, "live"), Ms(2000));
  // Cancels both bound tasks at once, while they stay in the queue.
  target.reset();

  // The immediate one is dropped at the front without running anything.
  EXPECT_EQ(s.RunUntilIdle(), 0u);
  EXPECT_TRUE(s.manager->IsIdle());
  // The cancelled delayed task and the live one. A cancelled task that is not yet due still counts
  // and still sets the next wake-up, at 1000 ms here.
  EXPECT_EQ(s.manager->GetPendingTaskCount(), 2u);
  EXPECT_EQ(s.DelayTillNextTask(), Ms(1000));

  // Sweeping moves the queue's wake-up to the live task.
  s.manager->ReclaimMemory();
  EXPECT_EQ(s.manager->GetPendingTaskCount(), 1u);
  EXPECT_EQ(s.DelayTillNextTask(), Ms(2000));
  s.FastForwardUntilNoTasksRemain();
  EXPECT_EQ(labels, (Labels{"live"}));
}

TEST(SequenceManagerTest, IdleThreadSweepsCancelledDelayedTasksAtMostEvery30Seconds) {
  ManualScheduler s;
  auto target = std::make_unique<Target>();
  Labels labels;
  // An hour of delay keeps these tasks far from due in the 30 s that the test covers, so only a
  // sweep can remove them.
  for (int i = 0; i < 3; ++i) {
    s.queue->task_runner()->PostDelayedTask(
        FROM_HERE, BindMethodToWeakReceiver(&Target::Run, target->GetWeakPtr(), &labels),
        TimeDelta::FromSeconds(3600));
  }
  target.reset();

  struct Step {
    int64_t advance_s;
    size_t pending_after_idle;
  };
  // Reclaim is armed by the first selection at or after the reclaim time
  // (30 s after creation) and runs at the next idle moment.
  const Step kSteps[] = {{29, 3}, {1, 0}};
  for (const Step& step : kSteps) {
    s.clock.Advance(TimeDelta::FromSeconds(step.advance_s));
    // Both calls are needed, in this order: the selection has to see the new time before the idle
    // call can sweep.
    s.RunUntilIdle();
    EXPECT_FALSE(s.manager->OnSystemIdle());
    EXPECT_EQ(s.manager->GetPendingTaskCount(), step.pending_after_idle);
  }
  EXPECT_TRUE(s.DelayTillNextTask().is_max());
  EXPECT_TRUE(labels.empty());
}

TEST(SequenceManagerTest, QueueTimeIsStampedOnceSwitchedOn) {
  ManualScheduler s;
  class QueueTimeObserver : public TaskObserver {
   public:
    void WillProcessTask(const PendingTask& task) override {
      queue_times.push_back(task.queue_time);
    }
    void DidProcessTask(const PendingTask&) override {}
    std::vector<MonotonicTime> queue_times;
  } observer;
  s.manager->AddTaskObserver(&observer);
  const MonotonicTime first_post = s.clock.NowTicks();
  s.queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  // Switching on does not reach back: the task posted just before keeps a null queue time.
  s.manager->SetAddQueueTimeToTasks(true);
  s.queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  s.clock.Advance(Ms(4));
  // Posted at 4 ms and due at 5 ms. The expected stamp is 4 ms, the time of the post and not the
  // time it falls due.
  s.queue->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), Ms(1));
  s.FastForwardUntilNoTasksRemain();
  EXPECT_EQ(observer.queue_times,
            (std::vector<MonotonicTime>{MonotonicTime(), first_post, first_post + Ms(4)}));
  // The observer is destroyed before |s|, so it has to be unregistered here.
  s.manager->RemoveTaskObserver(&observer);
}

TEST(SequenceManagerTest, PendingNativeWorkHoldsBackLowerPriorities) {
  ManualScheduler s;
  int ran = 0;
  int destroyed = 0;
  // Two handles of one priority, to show that the hold lasts until the last of them is gone.
  auto first = s.manager->OnNativeWorkPending(kHighestPriority);
  auto second = s.manager->OnNativeWorkPending(kHighestPriority);
  s.queue->task_runner()->PostTask(FROM_HERE, CountedTask(&ran, &destroyed));
  EXPECT_EQ(s.RunUntilIdle(), 0u);
  // A task that is held back does not count as work. An answer of zero would make the pump come
  // back at once for a task it may not take.
  EXPECT_TRUE(s.DelayTillNextTask().is_max());

  // The other handle of the same priority still holds the queue back.
  first.reset();
  EXPECT_EQ(s.RunUntilIdle(), 0u);
  second.reset();
  EXPECT_EQ(s.DelayTillNextTask(), TimeDelta());
  EXPECT_EQ(s.RunUntilIdle(), 1u);

  // A best-effort handle going away leaves every priority runnable.
  s.manager->OnNativeWorkPending(kBestEffortPriority).reset();
  s.queue->task_runner()->PostTask(FROM_HERE, CountedTask(&ran, &destroyed));
  EXPECT_EQ(s.RunUntilIdle(), 1u);
}

// One class fills three observer roles. The overloads that take a PendingTask write labels, while
// those that take times only store the start and the duration, so the labels show the calls of the
// task observers alone.
class RecordingObserver : public TaskObserver, public TaskTimeObserver, public TaskQueueObserver {
 public:
  RecordingObserver(const char* name, Labels* labels) : name_(name), labels_(labels) {}

  void WillProcessTask(const PendingTask&) override { Add("will"); }
  void DidProcessTask(const PendingTask&) override { Add("did"); }
  void WillProcessTask(MonotonicTime start) override { starts.push_back(start); }
  void DidProcessTask(MonotonicTime start, MonotonicTime end) override {
    durations.push_back(end - start);
  }
  void OnPostTask(const Location&, TimeDelta delay) override { posted_delays.push_back(delay); }
  void OnQueueNextWakeUpChanged(MonotonicTime) override {}

  std::vector<MonotonicTime> starts;
  std::vector<TimeDelta> durations;
  std::vector<TimeDelta> posted_delays;

 private:
  void Add(const char* what) { labels_->push_back(std::string(name_) + "." + what); }

  const char* const name_;
  Labels* const labels_;
};

TEST(SequenceManagerTest, ObserversSeeEachTaskInOrder) {
  ManualScheduler s;
  Labels labels;
  // Both observers write to the same vector as the task, which makes their order relative to each
  // other and to the task visible.
  RecordingObserver manager_observer("manager", &labels);
  RecordingObserver queue_observer("queue", &labels);
  s.manager->AddTaskObserver(&manager_observer);
  s.manager->AddTaskTimeObserver(&manager_observer);
  s.queue->AddTaskObserver(&queue_observer);
  s.queue->SetObserver(&queue_observer);

  s.queue->task_runner()->PostTask(FROM_HERE, BindOnce(
                                                  [](ManualScheduler* scheduler, Labels* out) {
                                                    out->push_back("task");
                                                    // The clock moves only inside the task, so the
                                                    // measured duration must be exactly 7 ms.
                                                    scheduler->clock.Advance(Ms(7));
                                                  },
                                                  &s, &labels));
  s.queue->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), Ms(30));
  EXPECT_EQ(s.RunUntilIdle(), 1u);
  EXPECT_EQ(labels, (Labels{"manager.will", "queue.will", "task", "manager.did", "queue.did"}));
  EXPECT_EQ(manager_observer.durations, (std::vector<TimeDelta>{Ms(7)}));
  // OnPostTask reports each post when it is made, so the 30 ms task is listed although it has not
  // run yet.
  EXPECT_EQ(queue_observer.posted_delays, (std::vector<TimeDelta>{TimeDelta(), Ms(30)}));

  s.manager->RemoveTaskObserver(&manager_observer);
  s.manager->RemoveTaskTimeObserver(&manager_observer);
  s.queue->RemoveTaskObserver(&queue_observer);
  s.queue->SetObserver(nullptr);
  // Runs the 30 ms task with the observers removed. The labels must stay at the five written
  // before.
  s.FastForwardUntilNoTasksRemain();
  EXPECT_EQ(labels.size(), 5u);
}

TEST(SequenceManagerTest, QuiescenceBitTracksMonitoredQueuesOnly) {
  ManualScheduler s;
  TaskQueueSpec spec("monitored");
  spec.should_monitor_quiescence = true;
  scoped_refptr<TaskQueue> monitored = s.manager->CreateTaskQueue(spec);
  s.queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  s.RunUntilIdle();
  // Work on a queue that is not monitored leaves the bit set. Reading also sets it again: after
  // the monitored task the first read answers false, and the next one, with no task between them,
  // true.
  EXPECT_TRUE(s.manager->GetAndClearSystemIsQuiescentBit());
  monitored->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  s.RunUntilIdle();
  EXPECT_FALSE(s.manager->GetAndClearSystemIsQuiescentBit());
  EXPECT_TRUE(s.manager->GetAndClearSystemIsQuiescentBit());
}

// On a real pump: posts from many threads to an idle or busy thread.
TEST(SequenceManagerTest, CrossThreadPostsAreNeitherLostNorReordered) {
  PumpedScheduler s;
  static constexpr int kPosters = 8;
  static constexpr int kTasksPerPoster = 5000;
  // Holds for each poster the index its next task should have. Plain ints are enough, as only
  // tasks on the manager's thread change them while the posters just pass their addresses along.
  std::vector<int> next_expected(kPosters, 0);
  int out_of_order = 0;
  int total = 0;
  RunLoop run_loop;

  std::vector<std::thread> posters;
  for (int poster = 0; poster < kPosters; ++poster) {
    posters.emplace_back([&, poster] {
      scoped_refptr<SequencedTaskRunner> runner = s.queue->task_runner();
      for (int i = 0; i < kTasksPerPoster; ++i) {
        runner->PostTask(
            FROM_HERE,
            BindOnce(
                [](std::vector<int>* next, int* bad, int* count, RunLoop* loop, int p, int index) {
                  // Order is checked for each poster by itself, since tasks of different posters
                  // may mix in any way.
                  if ((*next)[p] != index)
                    ++*bad;
                  (*next)[p] = index + 1;
                  // Counts the tasks that ran, so the loop ends with the last of the 40000, 8
                  // times 5000, whichever poster it came from. A lost task would keep the loop
                  // from ending.
                  if (++*count == kPosters * kTasksPerPoster)
                    loop->QuitWhenIdle();
                },
                &next_expected, &out_of_order, &total, &run_loop, poster, i));
      }
    });
  }
  // Runs before the join, so that tasks are being run while the posters are still posting.
  run_loop.Run();
  for (std::thread& poster : posters)
    poster.join();
  EXPECT_EQ(total, kPosters * kTasksPerPoster);
  EXPECT_EQ(out_of_order, 0);
}

TEST(SequenceManagerTest, DelayedTasksFromAnyThreadNeverRunEarlyOnTheRealClock) {
  PumpedScheduler s;
  static constexpr int kTasks = 200;
  std::atomic<int> early{0};
  int ran = 0;
  RunLoop run_loop;
  // Called on two threads at once, each with its own generator and half of the 200 tasks.
  auto post = [&](uint32_t seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < kTasks / 2; ++i) {
      const TimeDelta delay = TimeDelta::FromMicroseconds(random() % 30000);
      // Taken before the post, so the time the manager works out can only be the same or later. A
      // task that runs before |due| is therefore truly early.
      const MonotonicTime due = MonotonicTime::Now() + delay;
      s.queue->task_runner()->PostDelayedTask(
          FROM_HERE,
          BindOnce(
              [](std::atomic<int>* early_count, int* count, RunLoop* loop, MonotonicTime due_time) {
                if (MonotonicTime::Now() < due_time)
                  ++*early_count;
                if (++*count == kTasks)
                  loop->QuitWhenIdle();
              },
              &early, &ran, &run_loop, due),
          delay);
    }
  };
  std::thread other(post, 7);
  post(11);
  run_loop.Run();
  other.join();
  EXPECT_EQ(ran, kTasks);
  EXPECT_EQ(early.load(), 0);
}

TEST(SequenceManagerTest, NonNestableTaskWaitsForTheNestedLoopToEnd) {
  PumpedScheduler s;
  scoped_refptr<SequencedTaskRunner> runner = s.queue->task_runner();
  Labels labels;
  RunLoop outer;
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](SequencedTaskRunner* r, Labels* out, RunLoop* outer_loop) {
                                    out->push_back("outer start");
                                    r->PostNonNestableTask(FROM_HERE, Record(out, "non-nestable"));
                                    r->PostTask(FROM_HERE, Record(out, "nestable"));
                                    // This type lets ordinary tasks run inside the nested loop.
                                    // The non-nestable one is passed over and waits.
                                    RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
                                    // Asked for before Run, so the loop ends as soon as nothing is
                                    // left that it may run.
                                    nested.QuitWhenIdle();
                                    nested.Run();
                                    out->push_back("outer end");
                                    r->PostTask(FROM_HERE, Record(out, "later"));
                                    // Quits when idle and not at once, so the deferred task and
                                    // "later" still run.
                                    outer_loop->QuitWhenIdle();
                                  },
                                  runner.get(), &labels, &outer));
  outer.Run();
  // The non-nestable task was posted first but has to wait for the outer task to end. It then
  // still goes ahead of "later", which was posted after it.
  EXPECT_EQ(labels, (Labels{"outer start", "nestable", "outer end", "non-nestable", "later"}));
}

// Enough deferred tasks, from two queues, to make the deferred list grow past
// its smallest ring several times and shrink again as they go back.
TEST(SequenceManagerTest, ManyDeferredNonNestableTasksRunInPostingOrder) {
  PumpedScheduler s;
  scoped_refptr<TaskQueue> other = s.manager->CreateTaskQueue(TaskQueueSpec("other"));
  Labels labels;
  Labels expected;
  RunLoop outer;
  s.queue->task_runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](SequencedTaskRunner* a, SequencedTaskRunner* b, Labels* out, RunLoop* outer_loop) {
            for (int i = 0; i < 12; ++i) {
              // Tasks 0, 3, 6 and 9 go to one queue and the other eight to the second, so the
              // expected order has to hold across both queues and not just within one.
              SequencedTaskRunner* runner = i % 3 == 0 ? b : a;
              runner->PostNonNestableTask(FROM_HERE, Record(out, "deferred " + std::to_string(i)));
            }
            a->PostTask(FROM_HERE, Record(out, "nestable"));
            RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
            nested.QuitWhenIdle();
            nested.Run();
            out->push_back("outer end");
            b->PostTask(FROM_HERE, Record(out, "later"));
            outer_loop->QuitWhenIdle();
          },
          s.queue->task_runner().get(), other->task_runner().get(), &labels, &outer));
  outer.Run();
  // The task allowed in the nested loop comes first, then the end of the outer task, then the
  // twelve deferred ones in posting order, ahead of the task posted last.
  expected.push_back("nestable");
  expected.push_back("outer end");
  for (int i = 0; i < 12; ++i)
    expected.push_back("deferred " + std::to_string(i));
  expected.push_back("later");
  EXPECT_EQ(labels, expected);
}

// Each level runs a nested loop from inside a task and posts after it
// returns, which reads the running task's record: the records of outer tasks
// must stay where they are however deep the nesting goes.
void NestAndPost(SequencedTaskRunner* runner, int depth, Labels* out) {
  if (depth > 0) {
    // Posted before the nested loop starts, so that loop runs the next level inside this one.
    // Starting from depth 2, level 0 posts its label first, then level 1 and then level 2, which
    // gives 0, 1, 2.
    runner->PostTask(FROM_HERE, BindOnce(&NestAndPost, runner, depth - 1, out));
    RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
    nested.QuitWhenIdle();
    nested.Run();
  }
  runner->PostTask(FROM_HERE, Record(out, std::to_string(depth)));
}

TEST(SequenceManagerTest, DeeplyNestedLoopsKeepOuterTasksIntact) {
  PumpedScheduler s;
  scoped_refptr<SequencedTaskRunner> runner = s.queue->task_runner();
  Labels labels;
  runner->PostTask(FROM_HERE, BindOnce(&NestAndPost, runner.get(), 15, &labels));
  RunLoop run_loop;
  run_loop.QuitWhenIdle();
  run_loop.Run();
  // Depths 15 down to 0 make 16 labels, the innermost first.
  ASSERT_EQ(labels.size(), 16u);
  EXPECT_EQ(labels.front(), "0");
  EXPECT_EQ(labels.back(), "15");
}

// A pump that splits each pass into the delegate's three further entries:
// its own work, immediate work, then delayed work; it sleeps until the time
// DoDelayedWork wrote (without limit for none) or until ScheduleWork.
class SplitPassPump : public MessagePump {
 public:
  void Run(MessagePumpDelegate* delegate) override {
    // Saved for nested runs: the Quit that ends an inner Run clears the flag, and putting the old
    // value back lets the outer Run go on.
    const bool outer_keep_running = keep_running_;
    keep_running_ = true;
    for (;;) {
      delegate->BeforeInternalWork();
      bool more_work = delegate->DoImmediateOnlyWork();
      // Looked at after each call into the delegate, because a task run in there may have called
      // Quit.
      if (!keep_running_)
        break;
      MonotonicTime next_delayed_work_time;
      // Called even when immediate work was found, since the result is only or-ed in. The time is
      // a fresh null value on each pass, so an old one is never waited for.
      more_work |= delegate->DoDelayedWork(&next_delayed_work_time);
      if (!keep_running_)
        break;
      // Any work done leads to another full pass, so idle work and sleep come only after a pass
      // that found nothing.
      if (more_work)
        continue;
      more_work = delegate->DoIdleWork();
      if (!keep_running_)
        break;
      if (more_work)
        continue;
      if (next_delayed_work_time.is_null())
        wake_up_.Wait();
      else
        wake_up_.TimedWait(next_delayed_work_time - MonotonicTime::Now());
    }
    keep_running_ = outer_keep_running;
  }
  // The flag is a plain bool, so this belongs on the thread that is in Run. ScheduleWork goes
  // through the event instead and can come from other threads.
  void Quit() override { keep_running_ = false; }
  void ScheduleWork() override { wake_up_.Signal(); }

 private:
  bool keep_running_ = true;
  // A signal sent while the pump is busy stays set until the next wait, so a post made just before
  // the pump sleeps is not missed. Automatic reset clears it once a wait has taken it.
  SyncEvent wake_up_{SyncEvent::ResetPolicy::kAutomatic, SyncEvent::InitialState::kNotSignaled};
};

// The tasks of the split-pass test: the first posts an immediate task, which
// posts a delayed one; once that ran, another thread posts the last.
struct SplitPassTasks {
  static void First(SplitPassTasks* tasks) {
    tasks->labels.push_back("first");
    tasks->runner->PostTask(FROM_HERE, BindOnce(&PostedByFirst, tasks));
  }
  static void PostedByFirst(SplitPassTasks* tasks) {
    tasks->labels.push_back("posted by first");
    // The due time is worked out before the post is made, so the check in Delayed cannot report an
    // early run by mistake.
    tasks->runner->PostDelayedTask(
        FROM_HERE, BindOnce(&Delayed, tasks, MonotonicTime::Now() + Ms(20)), Ms(20));
  }
  static void Delayed(SplitPassTasks* tasks, MonotonicTime due) {
    // An early run gets a different label, which makes the comparison at the end of the test fail.
    tasks->labels.push_back(MonotonicTime::Now() >= due ? "delayed" : "delayed early");
    // Lets the poster thread go on, which waits for this event before it posts the last task.
    tasks->delayed_ran.Signal();
  }
  static void FromAnotherThread(SplitPassTasks* tasks) {
    tasks->labels.push_back("from another thread");
    tasks->run_loop.QuitWhenIdle();
  }

  scoped_refptr<SequencedTaskRunner> runner;
  Labels labels;
  RunLoop run_loop;
  SyncEvent delayed_ran;
};

TEST(SequenceManagerTest, APumpOfSplitPassesRunsEveryKindOfTask) {
  PumpedScheduler s(std::make_unique<SplitPassPump>());
  SplitPassTasks tasks;
  // Set before the poster thread starts, because that thread reads it.
  tasks.runner = s.queue->task_runner();
  // Posts after the delayed task, when the pump has no delayed work left and
  // sleeps until woken.
  std::thread poster([&tasks] {
    tasks.delayed_ran.Wait();
    tasks.runner->PostTask(FROM_HERE, BindOnce(&SplitPassTasks::FromAnotherThread, &tasks));
  });
  tasks.runner->PostTask(FROM_HERE, BindOnce(&SplitPassTasks::First, &tasks));
  tasks.runner->PostTask(FROM_HERE, Record(&tasks.labels, "second"));
  tasks.run_loop.Run();
  poster.join();
  // "second" was queued before "first" ran, so it comes ahead of the task that "first" posts.
  EXPECT_EQ(tasks.labels,
            (Labels{"first", "second", "posted by first", "delayed", "from another thread"}));
}

TEST(SequenceManagerTest, PumpBindingMakesTheManagerCurrent) {
  EXPECT_EQ(SequenceManager::GetCurrent(), nullptr);
  {
    // The block ends the scheduler's life, so that the check after it can show that no manager is
    // current any more.
    PumpedScheduler s;
    EXPECT_EQ(SequenceManager::GetCurrent(), s.manager.get());
    EXPECT_NE(s.manager->GetMessagePump(), nullptr);
    EXPECT_TRUE(s.queue->task_runner()->RunsTasksInCurrentSequence());
    // Starts as true, so a false afterwards must have been written by the other thread.
    bool other_thread_answer = true;
    std::thread([&] {
      other_thread_answer = s.queue->task_runner()->RunsTasksInCurrentSequence();
    }).join();
    EXPECT_FALSE(other_thread_answer);
  }
  EXPECT_EQ(SequenceManager::GetCurrent(), nullptr);
}

}  // namespace
}  // namespace base
