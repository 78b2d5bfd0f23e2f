/*
 * Checks how task queues are named, shared, ordered and released, and what happens when their
 * thread cannot start. Tasks mostly write their findings into locals of the test, which waits
 * through RunOn() or an event before reading them; that wait also keeps the locals alive long
 * enough. Pooled queues and the thread manager are shared by the whole process, so thread counts
 * are compared with a value taken at the start of the test, not with fixed numbers. A test that
 * creates threads of its own has to release them before the final comparison.
 */
#include "mirava_base/core/dispatch_queue.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/threading/thread_mark.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mirava_base/core/thread_manager.h"
#include "mirava_base/core/worker_thread.h"
#include "tests/mirava_base/core/queue_test_util.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using queue_test::CountThreadsNamed;
using queue_test::RunOn;
using queue_test::ThreadComm;
using queue_test::WaitUntil;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(DispatchQueueTest, ThreadNamesByPurpose) {
  struct Case {
    ThreadBizId biz_id;
    const char* name;
  };
  // A number without a name gives an empty string, as 12345 and -1 do; mirava_unknown belongs to
  // 65535 alone and is not a general fallback.
  const Case kCases[] = {
      {0, "mirava_main"},
      {101, "mirava_audio_preprocess"},
      {103, "mirava_bgm"},
      {111, "mirava_sonaric_offline_tts"},
      {708, "mirava_log"},
      {711, "mirava_http_proxy"},
      {65535, "mirava_unknown"},
      {12345, ""},
      {-1, ""},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(ThreadNameForBizId(c.biz_id), c.name) << c.biz_id;
}

// Pooled workers carry their purpose as OS thread name (the kernel keeps 15
// bytes) and as thread mark.
TEST(DispatchQueueTest, PooledThreadsAreNamedAndMarkedByPurpose) {
  struct Case {
    ThreadBizId biz_id;
    const char* comm;
  };
  // These are the full names cut to 15 bytes: mirava_audio_preprocess becomes mirava_audio_pr.
  const Case kCases[] = {
      {kThreadBizIdMain, "mirava_main"},
      {kThreadBizIdAudioApi, "mirava_audio_ap"},
      {kThreadBizIdAudioPreprocess, "mirava_audio_pr"},
      {kThreadBizIdLowPriority, "mirava_low_prio"},
      {kThreadBizIdCommon, "mirava_common"},
  };
  for (const Case& c : kCases) {
    std::shared_ptr<DispatchQueue> queue = GetDispatchQueue(c.biz_id);
    int32_t tid = 0;
    int32_t mark = 0;
    RunOn(queue.get(), [&] {
      tid = base::PlatformThread::CurrentId();
      mark = base::GetCurrentThreadMark();
    });
    EXPECT_EQ(ThreadComm(tid), c.comm);
    // A lower bound only, because the pool may hold further threads and different long names can
    // share their first 15 bytes.
    EXPECT_GE(CountThreadsNamed(c.comm), 1) << c.comm;
    EXPECT_EQ(mark, c.biz_id) << c.comm;
  }
}

TEST(DispatchQueueTest, SameRequestGivesTheSameQueue) {
  // Only the address is kept; the handle itself is a temporary that ends with this statement.
  DispatchQueue* first = GetDispatchQueue(kThreadBizIdAudioApi).get();
  // Released in between: the manager keeps purpose 100's queue.
  EXPECT_EQ(GetDispatchQueue(kThreadBizIdAudioApi).get(), first);
  EXPECT_EQ(GetMainDispatchQueue().get(), GetDispatchQueue(kThreadBizIdMain).get());
  EXPECT_NE(GetLowPriorityDispatchQueue().get(), GetMainDispatchQueue().get());
}

TEST(DispatchQueueTest, PostTaskRunsAtOnceOnlyOnTheQueuesOwnThread) {
  // Needed because steps are recorded both on the main queue's thread and on the test's thread.
  base::Lock lock;
  std::vector<std::string> order;
  auto record = [&lock, &order](const std::string& step) {
    base::AutoLock hold(lock);
    order.push_back(step);
  };

  // On the queue's own thread PostTask runs the task inside the call, so "post" comes before
  // "after post". The direct post was made first but has to wait for the current task to end,
  // which puts "direct" last of the three.
  RunOn(GetMainDispatchQueue().get(), [&] {
    PostTaskToMainQueueDirect(FROM_HERE, base::BindOnce(record, "direct"));
    PostTaskToMainQueue(FROM_HERE, base::BindOnce(record, "post"));
    record("after post");
  });
  // RunOn returns when its own task has finished; the direct post queued
  // behind it has run once a second round trip returns.
  RunOn(GetMainDispatchQueue().get(), [] {});
  // From another thread PostTask queues the task (behind a blocked one, so
  // the order shows it).
  base::SyncEvent unblock;
  // Keeps the queue's thread busy until the signal, so the next task cannot run before "outside
  // returned" is recorded.
  PostTaskToMainQueueDirect(FROM_HERE, base::BindOnce(&base::SyncEvent::Wait, &unblock));
  PostTaskToMainQueue(FROM_HERE, base::BindOnce(record, "from outside"));
  record("outside returned");
  unblock.Signal();
  // Waits for both queued tasks. This also means that |unblock|, a local, is no longer in use when
  // the test ends.
  RunOn(GetMainDispatchQueue().get(), [] {});

  base::AutoLock hold(lock);
  EXPECT_THAT(order,
              ElementsAre("post", "after post", "direct", "outside returned", "from outside"));
}

TEST(DispatchQueueTest, CurrentDispatchQueueIsTheThreadsPooledRunner) {
  // The test's own thread has neither a pooled runner nor a runner of its own.
  EXPECT_FALSE(IsOnDispatchQueue());

  std::shared_ptr<DispatchQueue> queue = GetDispatchQueue(kThreadBizIdCommon);
  base::scoped_refptr<base::SequencedTaskRunner> current;
  bool on_queue = false;
  RunOn(queue.get(), [&] {
    on_queue = IsOnDispatchQueue();
    current = CurrentDispatchQueue();
  });
  EXPECT_TRUE(on_queue);
  EXPECT_EQ(current, queue->GetTaskRunner());
  // The runner was fetched on the queue's thread but is asked here from the test's thread, which
  // is not its sequence.
  EXPECT_FALSE(current->RunsTasksInCurrentSequence());

  // A thread without a pooled runner answers its own runner.
  base::Thread plain("plain_thread");
  ASSERT_TRUE(plain.Start());
  base::SyncEvent done;
  plain.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](base::scoped_refptr<base::SequencedTaskRunner>* out, bool* on,
                        base::SyncEvent* event) {
                       *on = IsOnDispatchQueue();
                       *out = CurrentDispatchQueue();
                       // Signalled last, as the waiting test reads both results as soon as it
                       // wakes.
                       event->Signal();
                     },
                     &current, &on_queue, &done));
  done.Wait();
  EXPECT_TRUE(on_queue);
  EXPECT_EQ(current, plain.task_runner());
  plain.Stop();
}

TEST(DispatchQueueTest, NamedThreadIsCountedButNotStarted) {
  ThreadManager* manager = ThreadManager::GetInstance();
  const int32_t count_before = manager->thread_count();
  // An empty name selects the one belonging to the purpose, here mirava_http; a given name takes
  // precedence, as the MiravaBase_Logging case below shows.
  std::shared_ptr<base::Thread> thread = CreateNamedThread(kThreadBizIdHttp, "");
  // The count follows the thread object, not the running thread: it rises before Start() and is
  // back at its old value once the handle is released.
  EXPECT_EQ(manager->thread_count(), count_before + 1);
  EXPECT_EQ(thread->thread_name(), "mirava_http");
  EXPECT_FALSE(thread->IsRunning());
  EXPECT_EQ(thread->task_runner(), nullptr);
  // This second thread lives only until the end of the statement, so it does not show in the final
  // count.
  EXPECT_EQ(CreateNamedThread(kThreadBizIdLog, "MiravaBase_Logging")->thread_name(),
            "MiravaBase_Logging");

  ASSERT_TRUE(thread->Start());
  base::SyncEvent done;
  int32_t mark = 0;
  thread->task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                 [](int32_t* out, base::SyncEvent* event) {
                                                   *out = base::GetCurrentThreadMark();
                                                   event->Signal();
                                                 },
                                                 &mark, &done));
  done.Wait();
  EXPECT_EQ(mark, kThreadBizIdHttp);
  thread->Stop();
  thread.reset();
  EXPECT_EQ(manager->thread_count(), count_before);
}

TEST(DispatchQueueTest, DedicatedQueueMayBeReleasedFromItsOwnTask) {
  ThreadManager* manager = ThreadManager::GetInstance();
  const int32_t count_before = manager->thread_count();
  std::shared_ptr<DispatchQueue> queue =
      CreateDispatchQueueWithOptions(kThreadBizIdStatsReport, "");
  EXPECT_EQ(manager->thread_count(), count_before + 1);

  int32_t mark = 0;
  // Remembered while the thread runs, because the queue can no longer be asked once its last
  // handle is gone.
  const int32_t tid = queue_test::ThreadIdOf(queue.get());
  RunOn(queue.get(), [&mark] { mark = base::GetCurrentThreadMark(); });
  EXPECT_EQ(mark, kThreadBizIdStatsReport);
  EXPECT_EQ(ThreadComm(tid), "mirava_stats_re");

  // The task drops the last handle and carries on; the thread is stopped
  // and joined elsewhere once the task has ended.
  base::SyncEvent released;
  // Taken beforehand, since the post moves the handle into the task and leaves |queue| empty.
  DispatchQueue* raw = queue.get();
  raw->PostTaskDirect(FROM_HERE,
                      base::BindOnce(
                          [](std::shared_ptr<DispatchQueue> last, base::SyncEvent* event) {
                            // Releases the queue on the very thread it owns. Joining that thread
                            // here would wait for itself, and the signal after it shows that the
                            // task could carry on.
                            last.reset();
                            event->Signal();
                          },
                          std::move(queue), &released));
  released.Wait();
  // The event only tells that the task got past the release. The thread ends some time later, so
  // its name is polled until the thread is gone.
  EXPECT_TRUE(WaitUntil([tid] { return ThreadComm(tid).empty(); }));
  EXPECT_EQ(manager->thread_count(), count_before);
}

TEST(DispatchQueueTest, DelayedTasksNeverRunEarly) {
  std::shared_ptr<DispatchQueue> queue =
      CreateDispatchQueueWithOptions(kThreadBizIdAudioPlayer, "");
  base::SyncEvent ran;
  // Taken before the post, so the measured span covers the whole delay. The delay is in
  // microseconds, 30000 being 30 ms; no upper limit is checked, as a busy machine may run the task
  // late.
  const base::MonotonicTime posted = base::MonotonicTime::Now();
  base::MonotonicTime run_at;
  queue->PostDelayedTask(FROM_HERE,
                         base::BindOnce(
                             [](base::MonotonicTime* at, base::SyncEvent* event) {
                               *at = base::MonotonicTime::Now();
                               event->Signal();
                             },
                             &run_at, &ran),
                         30000);
  ran.Wait();
  EXPECT_GE((run_at - posted).InMicroseconds(), 30000);
}

// A posted task that tells whether it ran or was destroyed unrun.
struct TaskFates {
  // Atomic because a task may run or be destroyed on a thread other than the test's.
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
};

// The callback owns a token that reports to |fates| when it is destroyed, so each task is counted
// once, as run or as dropped. |fates| must outlive every task made here.
base::OneShotClosure TrackedTask(TaskFates* fates) {
  struct Token {
    explicit Token(TaskFates* fates) : fates(fates) {}
    ~Token() {
      if (!ran)
        ++fates->dropped;
    }
    TaskFates* fates;
    bool ran = false;
  };
  return base::BindOnce(
      [](std::unique_ptr<Token> token) {
        // Set before the token is destroyed at the end of the call; otherwise a task that ran
        // would be counted as dropped too.
        token->ran = true;
        ++token->fates->ran;
      },
      std::make_unique<Token>(fates));
}

// Threads whose stack cannot be mapped fail to start. Their queues log the
// failure with the memory figures (at error level) and drop every task; a
// pooled worker's queue still hands out the worker's runner, which takes
// tasks that never run and are dropped with the worker.
TEST(DispatchQueueTest, AQueueWhoseThreadFailsToStartLogsAndDropsItsTasks) {
  // 1 << 50 bytes is one pebibyte of stack, which makes the start fail. Shifting a size_t matters,
  // as the value does not fit a 32-bit int.
  const auto unstartable = [] {
    base::ThreadStartOptions options;
    options.stack_size = size_t{1} << 50;
    return options;
  };
  // The thread size is expected as exactly -1, while the memory figures vary by machine and may be
  // negative.
  const std::string failure_line =
      "Create thread failed\\. app total thread size:-1, sys total memory:-?[0-9]+MB, sys "
      "memory usage:-?[0-9]+MB, app memory usage:-?[0-9]+MB";
  ThreadManager* manager = ThreadManager::GetInstance();
  const int32_t count_before = manager->thread_count();
  logger_test::HilogLines lines;

  std::shared_ptr<DispatchQueue> dedicated =
      CreateDispatchQueueWithOptions(kThreadBizIdStatsReport, "no_stack", unstartable());
  // The first failure of the process. (A later one with the same figures
  // is held back by the call site's value-change filter.)
  const std::vector<logger_test::HilogLine> failures = lines.With("Create thread failed.");
  // Must hold before the first element is read below.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, 6);  // error
  EXPECT_THAT(lines.TextsWith("Create thread failed.")[0], MatchesRegex(failure_line));
  // Counted until released, as a running one.
  EXPECT_EQ(manager->thread_count(), count_before + 1);
  auto worker = std::make_shared<WorkerThread>("no_stack_worker", nullptr, unstartable(),
                                               kThreadBizIdBgm, nullptr, WorkerWatchdog::Factory());
  worker->Start();

  TaskFates fates;
  // Three ways of posting on two queues give the six drops expected below. They are checked
  // without waiting, so each task has to be destroyed by the time its post returns.
  for (DispatchQueue* queue : {dedicated.get(), worker->queue()}) {
    ASSERT_NE(queue, nullptr);
    EXPECT_FALSE(queue->RunsTasksOnCurrentThread());
    queue->PostTask(FROM_HERE, TrackedTask(&fates));
    queue->PostTaskDirect(FROM_HERE, TrackedTask(&fates));
    queue->PostDelayedTask(FROM_HERE, TrackedTask(&fates), 0);
  }
  EXPECT_EQ(fates.dropped.load(), 6);
  // Here the two kinds differ: the dedicated queue has no runner to give, the worker's queue still
  // has one.
  EXPECT_EQ(dedicated->GetTaskRunner(), nullptr);

  base::scoped_refptr<base::SequencedTaskRunner> worker_runner = worker->queue()->GetTaskRunner();
  ASSERT_NE(worker_runner, nullptr);
  EXPECT_FALSE(worker_runner->RunsTasksInCurrentSequence());
  // The seventh task goes to the runner directly, past the queue that would have dropped it at
  // once, and stays there unrun.
  worker_runner->PostTask(FROM_HERE, TrackedTask(&fates));
  // The test gives up its own reference first, so that it does not keep the runner and its waiting
  // task alive beyond the worker.
  worker_runner = nullptr;
  worker->Stop();
  worker.reset();
  // Six from the queues and one from the worker's runner.
  EXPECT_EQ(fates.dropped.load(), 7);
  EXPECT_EQ(fates.ran.load(), 0);

  dedicated.reset();
  EXPECT_EQ(manager->thread_count(), count_before);
}

}  // namespace
}  // namespace mirava
