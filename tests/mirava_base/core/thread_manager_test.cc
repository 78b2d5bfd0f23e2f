#include "mirava_base/core/thread_manager.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/core/worker_thread_options.h"
#include "tests/mirava_base/core/queue_test_util.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using queue_test::CountThreadsNamed;
using queue_test::RunOn;
using queue_test::ThreadComm;
using queue_test::ThreadIdOf;
using queue_test::WaitUntil;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::shared_ptr<DispatchQueue> Request(ThreadManager* manager,
                                       ThreadBizId biz_id,
                                       int64_t instance = -1) {
  return manager->GetDispatchQueue(instance, biz_id, DefaultWorkerThreadOptions(biz_id));
}

// Sweeps until |manager| has no live thread left (the workers' pending
// counts settle a moment after their last task).
bool SweepUntilNoThreadIsLeft(ThreadManager* manager) {
  return WaitUntil([manager] {
    manager->Sweep();
    return manager->thread_count() == 0;
  });
}

TEST(ThreadManagerTest, PurposeDefaultsGroupThreads) {
  struct Case {
    ThreadBizId biz_id;
    const char* group_key;
    int32_t load_weight;
    int32_t live_limit;
    bool recyclable;
  };
  const Case kCases[] = {
      {0, "1_0_0_0_0_0", 5, 1, false},      {100, "1_0_0_1_0_100", 5, 1, false},
      {101, "3_0_0_0_0_101", 20, 1, false}, {103, "1_1_0_0_0_103", 20, 1, true},
      {700, "1_0_3_0_0_700", 5, 1, false},  {701, "1_0_3_0_0_701", 5, 2147483647, false},
      {709, "1_0_0_0_0_709", 5, 1, false},
  };
  for (const Case& c : kCases) {
    const WorkerThreadOptions options = DefaultWorkerThreadOptions(c.biz_id);
    EXPECT_EQ(ThreadGroupKey(options), c.group_key);
    EXPECT_EQ(LoadWeightForLevel(options.load_level), c.load_weight) << c.biz_id;
    EXPECT_EQ(LiveQueueLimitForBizId(c.biz_id), c.live_limit) << c.biz_id;
    EXPECT_EQ(IsRecyclableBizId(c.biz_id), c.recyclable) << c.biz_id;
  }
  EXPECT_EQ(LoadWeightForLevel(0), 50);
  EXPECT_EQ(LoadWeightForLevel(7), 5);
}

TEST(ThreadManagerTest, AThreadServesANewQueueOnlyOnceItsQueuesAreReleased) {
  ThreadManager manager;
  std::shared_ptr<DispatchQueue> first = Request(&manager, kThreadBizIdAudioApi);
  EXPECT_EQ(Request(&manager, kThreadBizIdAudioApi), first);
  const int32_t tid = ThreadIdOf(first.get());

  // Purpose 100 allows one live queue per thread: another instance while
  // the first is held gets a thread of its own.
  std::shared_ptr<DispatchQueue> other = Request(&manager, kThreadBizIdAudioApi, 1);
  const int32_t other_tid = ThreadIdOf(other.get());
  EXPECT_NE(other_tid, tid);
  EXPECT_EQ(manager.thread_count(), 2);

  first.reset();
  other.reset();
  std::shared_ptr<DispatchQueue> reused = Request(&manager, kThreadBizIdAudioApi, 2);
  // Both threads are free again and one of them serves. Which one depends on
  // the busy time each has measured (a preempted task counts), so either may.
  EXPECT_THAT(ThreadIdOf(reused.get()), AnyOf(tid, other_tid));
  EXPECT_EQ(manager.thread_count(), 2);

  // Not recyclable: sweeps keep both threads.
  reused.reset();
  manager.Sweep();
  EXPECT_EQ(manager.thread_count(), 2);
  EXPECT_EQ(ThreadComm(tid), "mirava_audio_ap");
}

TEST(ThreadManagerTest, CommonQueuesShareAThreadWhileItsLoadIsLow) {
  ThreadManager manager;
  std::vector<std::shared_ptr<DispatchQueue>> queues;
  for (int64_t instance = 0; instance < 3; ++instance)
    queues.push_back(Request(&manager, kThreadBizIdCommon, instance));
  const int32_t tid = ThreadIdOf(queues[0].get());
  EXPECT_EQ(ThreadIdOf(queues[1].get()), tid);
  EXPECT_EQ(ThreadIdOf(queues[2].get()), tid);
  EXPECT_EQ(manager.thread_count(), 1);

  // A thread busy for over a second has a load rate of at least 50: the
  // next request gets a new thread.
  base::SyncEvent started;
  base::SyncEvent unblock;
  queues[0]->PostTaskDirect(FROM_HERE, base::BindOnce(
                                           [](base::SyncEvent* running, base::SyncEvent* until) {
                                             running->Signal();
                                             until->Wait();
                                           },
                                           &started, &unblock));
  started.Wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  std::shared_ptr<DispatchQueue> busy_time = Request(&manager, kThreadBizIdCommon, 3);
  unblock.Signal();
  EXPECT_NE(ThreadIdOf(busy_time.get()), tid);
  EXPECT_EQ(manager.thread_count(), 2);
}

TEST(ThreadManagerTest, SweepRecyclesIdleThreadsOfRecyclablePurposes) {
  logger_test::HilogLines lines;
  ThreadManager manager;
  std::shared_ptr<DispatchQueue> a = Request(&manager, kThreadBizIdBgm, 1);
  std::shared_ptr<DispatchQueue> b = Request(&manager, kThreadBizIdBgm, 2);
  const int32_t tid_a = ThreadIdOf(a.get());
  const int32_t tid_b = ThreadIdOf(b.get());
  EXPECT_NE(tid_a, tid_b);
  EXPECT_EQ(ThreadComm(tid_a), "mirava_bgm");

  // Held queues are never recycled.
  manager.Sweep();
  EXPECT_EQ(manager.thread_count(), 2);

  // The line of a held thread counts the references to its runner.
  std::vector<base::scoped_refptr<base::SequencedTaskRunner>> a_runners(3, a->GetTaskRunner());
  b.reset();
  ASSERT_TRUE(WaitUntil([&] {
    manager.Sweep();
    return manager.thread_count() == 1;
  }));
  // The held thread's pending count may not have settled after its last task.
  EXPECT_THAT(
      lines.TextsWith("recycled threads:"),
      ElementsAre(AllOf(StartsWith("Total thread size:2, 1 unrecycled "
                                   "threads:1_1_0_0_0_103=>{bizids=103, "
                                   "dispatch_queue_ref_count=1, task_runner_ref_count=3, "
                                   "unexcuted_size="),
                        EndsWith("}| , 1 recycled threads:1_1_0_0_0_103=>{bizids=103,}| "))));
  EXPECT_TRUE(WaitUntil([tid_b] { return ThreadComm(tid_b).empty(); }));
  a_runners.clear();

  a.reset();
  ASSERT_TRUE(SweepUntilNoThreadIsLeft(&manager));
  EXPECT_THAT(lines.TextsWith("all threads has been recycled"),
              ElementsAre("Total thread size:1, all threads has been recycled:"
                          "1_1_0_0_0_103=>{bizids=103,}| "));
  // The last worker gone, the watchdog thread goes too.
  EXPECT_TRUE(WaitUntil([tid_a] { return ThreadComm(tid_a).empty(); }));
  EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("thread_watchdog") == 0; }));

  // The next request builds the pool again.
  std::shared_ptr<DispatchQueue> again = Request(&manager, kThreadBizIdBgm, 1);
  EXPECT_EQ(manager.thread_count(), 1);
  EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("thread_watchdog") == 1; }));
}

// A sweep releases the workers it stopped after unlocking the pool; a request
// for a recycled queue's key in between gets a new worker, never the stopped
// one's queue.
TEST(ThreadManagerTest, ARequestWhileASweepReleasesItsWorkersGetsANewWorker) {
  ThreadManager manager;
  std::shared_ptr<DispatchQueue> first = Request(&manager, kThreadBizIdBgm, 42);
  const int32_t first_tid = ThreadIdOf(first.get());
  first.reset();

  std::shared_ptr<DispatchQueue> during;
  manager.SetSweepUnlockedHookForTesting(base::BindRepeating(
      [](ThreadManager* manager, std::shared_ptr<DispatchQueue>* during) {
        if (!*during && manager->thread_count() == 0)
          *during = Request(manager, kThreadBizIdBgm, 42);
      },
      &manager, &during));
  ASSERT_TRUE(WaitUntil([&] {
    manager.Sweep();
    return during != nullptr;
  }));
  manager.SetSweepUnlockedHookForTesting(base::RepeatableClosure());

  EXPECT_EQ(manager.thread_count(), 1);
  const int32_t tid = ThreadIdOf(during.get());
  EXPECT_NE(tid, first_tid);
  EXPECT_EQ(ThreadComm(tid), "mirava_bgm");
  EXPECT_EQ(Request(&manager, kThreadBizIdBgm, 42), during);
}

// A direct sweep may release the watchdog queue before that queue has run
// the sweep timer's start; the start, run later on the released thread,
// must not reach the manager, which may be gone by then (ASan reports the
// use after free).
TEST(ThreadManagerTest, ASweepRightAfterTheFirstRequestLeavesNothingBehindTheManager) {
  // Several managers at once, so that a new watchdog thread is often slower
  // to run its first task than the sweep is to release its queue.
  std::vector<std::thread> drivers;
  for (int driver = 0; driver < 4; ++driver) {
    drivers.emplace_back([] {
      for (int round = 0; round < 40; ++round) {
        auto manager = std::make_unique<ThreadManager>();
        Request(manager.get(), kThreadBizIdBgm, 1).reset();
        ASSERT_TRUE(SweepUntilNoThreadIsLeft(manager.get()));
        manager.reset();
      }
    });
  }
  for (std::thread& driver : drivers)
    driver.join();
  // The released watchdog threads end on their own.
  EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("thread_watchdog") == 0; }));
}

TEST(ThreadManagerTest, SweepWithOnlyHeldThreadsLogsNothing) {
  logger_test::HilogLines lines;
  ThreadManager manager;
  std::shared_ptr<DispatchQueue> low = Request(&manager, kThreadBizIdLowPriority);
  RunOn(low.get(), [] {});
  manager.Sweep();
  EXPECT_THAT(lines.TextsWith("Total thread size"), IsEmpty());
  EXPECT_EQ(manager.thread_count(), 1);
}

TEST(ThreadManagerTest, SweepTimerRecyclesWithoutBeingCalled) {
  ThreadManager manager(/*sweep_period_ms=*/20);
  std::shared_ptr<DispatchQueue> queue = Request(&manager, kThreadBizIdBgm, 7);
  const int32_t tid = ThreadIdOf(queue.get());
  queue.reset();
  EXPECT_TRUE(WaitUntil([&] { return manager.thread_count() == 0; }));
  EXPECT_TRUE(WaitUntil([tid] { return ThreadComm(tid).empty(); }));
}

TEST(ThreadManagerTest, ThreadCountWarningIsThrottled) {
  logger_test::HilogLines lines;
  ThreadManager manager;
  for (int i = 0; i < 100; ++i)
    manager.OnThreadCreated();
  EXPECT_THAT(lines.TextsWith("sdk total thread size"), IsEmpty());
  manager.OnThreadCreated();
  manager.OnThreadCreated();
  EXPECT_THAT(lines.TextsWith("sdk total thread size"),
              ElementsAre(AllOf(StartsWith("sdk total thread size:101, app total thread size:-1, "
                                           "sys total memory:"),
                                ::testing::ContainsRegex("sys memory usage:[0-9]+MB, app memory "
                                                         "usage:[0-9]+MB$"))));
  EXPECT_EQ(manager.thread_count(), 102);
}

// What the thread watchdog plugs into.
class RecordingWatchdog : public WorkerWatchdog {
 public:
  void SetQueue(DispatchQueue* queue) override { Record("queue", queue); }
  void Start() override { Record("start", nullptr); }
  void Stop() override { Record("stop", nullptr); }

  std::vector<std::string> calls() {
    base::AutoLock hold(lock_);
    return calls_;
  }
  DispatchQueue* queue() {
    base::AutoLock hold(lock_);
    return queue_;
  }

 private:
  void Record(const char* call, DispatchQueue* queue) {
    base::AutoLock hold(lock_);
    calls_.push_back(call);
    if (queue)
      queue_ = queue;
  }

  base::Lock lock_;
  std::vector<std::string> calls_;
  DispatchQueue* queue_ = nullptr;
};

TEST(ThreadManagerTest, WatchdogSeam) {
  ThreadManager manager;
  std::vector<std::shared_ptr<RecordingWatchdog>> made;
  manager.SetWatchdogFactory(base::BindRepeating(
      [](std::vector<std::shared_ptr<RecordingWatchdog>>* out, ThreadManager* observer,
         ThreadManager* expected_observer, const std::shared_ptr<DispatchQueue>& watchdog_queue,
         const std::shared_ptr<ThreadTaskStats>& stats) -> std::shared_ptr<WorkerWatchdog> {
        EXPECT_EQ(observer, expected_observer);
        EXPECT_TRUE(watchdog_queue && stats);
        out->push_back(std::make_shared<RecordingWatchdog>());
        return out->back();
      },
      &made, &manager));

  std::shared_ptr<DispatchQueue> queue = Request(&manager, kThreadBizIdBgm, 3);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_THAT(made[0]->calls(), ElementsAre("queue", "start"));
  EXPECT_EQ(made[0]->queue(), queue.get());

  queue.reset();
  ASSERT_TRUE(SweepUntilNoThreadIsLeft(&manager));
  EXPECT_THAT(made[0]->calls(), ElementsAre("queue", "start", "stop"));
}

// Read by the workers' statistics on their threads too.
class ManualClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_ms.load() * 1000);
  }
  std::atomic<int64_t> now_ms{1000000};
};

// A thread's load for a new request sums the weights of the assignments of
// the last 2000 ms: common queues (weight 5 each, unlimited live queues) fill
// one idle thread up to a load of 45, nine queues.
TEST(ThreadManagerTest, RecentAssignmentsOfTheLastTwoSecondsAddTheirWeights) {
  struct Case {
    int64_t later_ms;  // when the tenth request comes
    bool shares;       // whether it joins the nine
  };
  const Case kCases[] = {{0, false}, {2000, false}, {2001, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.later_ms);
    // The workers' statistics run on the same clock: their load rates stay 0.
    ManualClock clock;
    ThreadManager manager(ThreadManager::kDefaultSweepPeriodMs, &clock);
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    for (int64_t instance = 0; instance < 9; ++instance)
      queues.push_back(Request(&manager, kThreadBizIdCommon, instance));
    EXPECT_EQ(manager.thread_count(), 1);
    clock.now_ms += c.later_ms;
    queues.push_back(Request(&manager, kThreadBizIdCommon, 9));
    EXPECT_EQ(manager.thread_count(), c.shares ? 1 : 2);
    EXPECT_EQ(ThreadIdOf(queues.back().get()) == ThreadIdOf(queues.front().get()), c.shares);
  }
}

// The values of events 3 and 4 as the main queue delivers them.
struct AnrEvents {
  base::Lock lock;
  std::vector<std::pair<int32_t, uint64_t>> seen;  // guarded by |lock|
  base::SyncEvent arrived{base::SyncEvent::ResetPolicy::kAutomatic};
  bool all_on_main_queue = true;

  void Record(int32_t event, uint64_t value) {
    {
      base::AutoLock hold(lock);
      seen.push_back({event, value});
      all_on_main_queue = all_on_main_queue && GetMainDispatchQueue()->RunsTasksOnCurrentThread();
    }
    arrived.Signal();
  }
};

std::string Address(const void* pointer) {
  char text[32];
  snprintf(text, sizeof(text), "%p", pointer);
  return text;
}

TEST(ThreadManagerTest, WatchdogReportsAreLoggedWithLimitsAndAnrsAnnouncedOnTheMainQueue) {
  ManualClock clock;
  ThreadManager manager(ThreadManager::kDefaultSweepPeriodMs, &clock);
  std::shared_ptr<DispatchQueue> queue = Request(&manager, kThreadBizIdCommon);

  auto events = std::make_shared<AnrEvents>();
  for (int32_t event : {kEventThreadAnrBegin, kEventThreadAnrEnd}) {
    EventNotifier::Get(0)->AddObserver(
        event, "", events, base::BindRepeating(&AnrEvents::Record, events.get(), event));
  }

  logger_test::HilogLines hilog;
  const std::string prefix = "bizid=mirava_common, queue=" + Address(queue.get());
  const base::Location site = FROM_HERE;
  manager.OnException(kThreadExceptionAnr, queue.get(), {0, site});
  ASSERT_TRUE(events->arrived.TimedWait(base::TimeDelta::FromSeconds(10)));
  EXPECT_EQ(hilog.With("Anr exception occurs. " + prefix + ", value=0, location=" + site.ToString())
                .size(),
            1u);
  const std::vector<logger_test::HilogLine> table = hilog.With("Threads stats\n");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_NE(table[0].text.find("\n1_0_3_0_0_701=>\n{701:, 0%, 0ms, 0ms, "), std::string::npos)
      << table[0].text;

  // Other kinds share one limiter per direction; ANR lines are never held.
  manager.OnException(kThreadExceptionAvgTaskDelay, queue.get(), {15, base::Location()});
  manager.OnException(kThreadExceptionMaxTaskCost, queue.get(), {1200, site});
  manager.OnException(kThreadExceptionAnr, queue.get(), {0, site});
  ASSERT_TRUE(events->arrived.TimedWait(base::TimeDelta::FromSeconds(10)));
  EXPECT_EQ(hilog.With("Avg task delay exception occurs. " + prefix + ", value=15").size(), 1u);
  EXPECT_TRUE(hilog.With("Max task cost exception occurs").empty());
  EXPECT_EQ(hilog.With("Anr exception occurs").size(), 2u);
  EXPECT_EQ(hilog.With("Threads stats\n").size(), 1u);
  clock.now_ms += ThreadManager::kExceptionLogIntervalMs + 1;
  manager.OnException(kThreadExceptionMaxTaskCost, queue.get(), {1200, site});
  EXPECT_EQ(hilog.With("Max task cost exception occurs. " + prefix + ", value=1200").size(), 1u);
  EXPECT_EQ(hilog.With("Threads stats\n").size(), 2u);

  manager.OnRecovered(kThreadExceptionLoadRate, queue.get());
  manager.OnRecovered(kThreadExceptionAvgTaskCost, queue.get());
  manager.OnRecovered(kThreadExceptionAnr, queue.get());
  ASSERT_TRUE(events->arrived.TimedWait(base::TimeDelta::FromSeconds(10)));
  EXPECT_EQ(hilog.With("Load rate overload exception has been recovered. " + prefix).size(), 1u);
  EXPECT_TRUE(hilog.With("Avg task cost exception has been recovered").empty());
  EXPECT_EQ(hilog.With("Anr exception has been recovered. " + prefix).size(), 1u);

  // A queue the pool does not know: nothing at all.
  const size_t lines = hilog.With("exception").size();
  int unknown;
  manager.OnException(kThreadExceptionAnr, reinterpret_cast<DispatchQueue*>(&unknown), {0, site});
  EXPECT_EQ(hilog.With("exception").size(), lines);

  // Waits for anything still on its way to the main queue.
  base::SyncEvent flushed;
  GetMainDispatchQueue()->PostTaskDirect(FROM_HERE,
                                         base::BindOnce(&base::SyncEvent::Signal, &flushed));
  flushed.Wait();
  const uint64_t address = reinterpret_cast<uintptr_t>(queue.get());
  base::AutoLock hold(events->lock);
  EXPECT_EQ(events->seen,
            (std::vector<std::pair<int32_t, uint64_t>>{{kEventThreadAnrBegin, address},
                                                       {kEventThreadAnrBegin, address},
                                                       {kEventThreadAnrEnd, address}}));
  EXPECT_TRUE(events->all_on_main_queue);
  for (int32_t event : {kEventThreadAnrBegin, kEventThreadAnrEnd})
    EventNotifier::Get(0)->RemoveObserver(event, "", events);
}

// The pool at process end: the task in progress on a pooled thread and on a
// dedicated queue's thread finishes before WindDown returns, nothing queued
// after the parking runs, a pooled thread made later is parked at once and a
// dedicated queue made later gets no thread. Like the process-wide manager,
// this one is never destroyed: its threads stay parked.
TEST(ThreadManagerTest, WindDownParksEveryThreadAfterItsTaskInProgress) {
  static ThreadManager* const manager = new ThreadManager();
  std::shared_ptr<DispatchQueue> queue = Request(manager, kThreadBizIdAudioApi);
  std::shared_ptr<DispatchQueue> dedicated =
      manager->CreateDedicatedQueue("wind_down_early", base::ThreadStartOptions());
  base::SyncEvent release(base::SyncEvent::ResetPolicy::kManual,
                          base::SyncEvent::InitialState::kNotSignaled);
  std::atomic<int> finished{0};
  for (DispatchQueue* busy : {queue.get(), dedicated.get()}) {
    base::SyncEvent started;
    busy->PostTask(FROM_HERE, base::BindOnce(
                                  [](base::SyncEvent* started, base::SyncEvent* release,
                                     std::atomic<int>* finished) {
                                    started->Signal();
                                    release->Wait();
                                    finished->fetch_add(1);
                                  },
                                  &started, &release, &finished));
    started.Wait();
  }
  std::thread releaser([&release] { release.Signal(); });
  manager->WindDown(base::TimeDelta::FromSeconds(60));
  EXPECT_EQ(finished.load(), 2);
  releaser.join();

  std::atomic<int> late_runs{0};
  const auto count = [](std::atomic<int>* runs) { runs->fetch_add(1); };
  queue->PostTask(FROM_HERE, base::BindOnce(count, &late_runs));
  dedicated->PostTask(FROM_HERE, base::BindOnce(count, &late_runs));
  std::shared_ptr<DispatchQueue> later = Request(manager, kThreadBizIdBgm, 7);
  later->PostTask(FROM_HERE, base::BindOnce(count, &late_runs));
  std::shared_ptr<DispatchQueue> later_dedicated =
      manager->CreateDedicatedQueue("wind_down_late", base::ThreadStartOptions());
  later_dedicated->PostTask(FROM_HERE, base::BindOnce(count, &late_runs));
  // A "never" has no event to wait on: a while in which a running thread
  // would have run them all, and a new thread would have taken its name.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(late_runs.load(), 0);
  EXPECT_EQ(CountThreadsNamed("wind_down_late"), 0);
}

}  // namespace
}  // namespace mirava
