#include "mirava_base/core/worker_thread.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/sync_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/threading/thread_mark.h"
#include "gtest/gtest.h"
#include "mirava_base/core/default_dispatch_queue.h"
#include "mirava_base/core/dispatch_queue.h"
#include "tests/mirava_base/core/queue_test_util.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using queue_test::RunOn;
using queue_test::ThreadComm;
using queue_test::WaitUntil;

std::shared_ptr<WorkerThread> StartWorker(ThreadBizId biz_id,
                                          std::shared_ptr<DispatchQueue> watchdog_queue = nullptr) {
  auto worker = std::make_shared<WorkerThread>(
      ThreadNameForBizId(biz_id), std::move(watchdog_queue), base::ThreadStartOptions(), biz_id,
      nullptr, WorkerWatchdog::Factory());
  worker->Start();
  return worker;
}

TEST(WorkerThreadTest, IdleOnlyWhileNobodyHoldsItsRunnerOrWork) {
  std::shared_ptr<WorkerThread> worker = StartWorker(kThreadBizIdBgm);
  DispatchQueue* queue = worker->queue();
  int32_t mark = 0;
  RunOn(queue, [&mark] { mark = base::GetCurrentThreadMark(); });
  EXPECT_EQ(mark, kThreadBizIdBgm);
  EXPECT_TRUE(WaitUntil([&] { return worker->IsIdle(); }));

  // A runner from the queue, or from CurrentDispatchQueue on the thread.
  base::scoped_refptr<base::SequencedTaskRunner> runner = queue->GetTaskRunner();
  EXPECT_FALSE(worker->IsIdle());
  EXPECT_EQ(worker->TaskRunnerRefCount(), 1);
  runner = nullptr;
  EXPECT_TRUE(worker->IsIdle());
  RunOn(queue, [&runner] { runner = CurrentDispatchQueue(); });
  EXPECT_FALSE(worker->IsIdle());
  runner = nullptr;
  EXPECT_TRUE(WaitUntil([&] { return worker->IsIdle(); }));
  EXPECT_EQ(worker->TaskRunnerRefCount(), 0);

  // Every reference held counts, whichever way it was obtained.
  std::vector<base::scoped_refptr<base::SequencedTaskRunner>> held(3, queue->GetTaskRunner());
  EXPECT_EQ(worker->TaskRunnerRefCount(), 3);
  RunOn(queue, [&held] { held.push_back(CurrentDispatchQueue()); });
  EXPECT_TRUE(WaitUntil([&] { return worker->TaskRunnerRefCount() == 4; }));
  held.clear();
  EXPECT_TRUE(WaitUntil([&] { return worker->IsIdle(); }));

  // Work waiting behind a blocked task.
  base::SyncEvent unblock;
  queue->PostTaskDirect(FROM_HERE, base::BindOnce(&base::SyncEvent::Wait, &unblock));
  queue->PostTaskDirect(FROM_HERE, base::BindOnce([] {}));
  EXPECT_GE(worker->PendingTaskCount(), 1);
  EXPECT_FALSE(worker->IsIdle());
  unblock.Signal();
  EXPECT_TRUE(WaitUntil([&] { return worker->IsIdle(); }));

  // Without a watchdog queue, Stop joins the thread in place.
  const int32_t tid = queue_test::ThreadIdOf(queue);
  worker->Stop();
  EXPECT_EQ(worker->queue(), nullptr);
  EXPECT_TRUE(worker->IsIdle());
  EXPECT_TRUE(WaitUntil([tid] { return ThreadComm(tid).empty(); }));
}

TEST(WorkerThreadTest, MeasuresItsTasks) {
  std::shared_ptr<WorkerThread> worker = StartWorker(kThreadBizIdCommon);
  DispatchQueue* queue = worker->queue();

  // A task that waits at least 30 ms behind one that runs at least 50 ms.
  base::SyncEvent started;
  queue->PostTaskDirect(FROM_HERE, base::BindOnce(
                                       [](base::SyncEvent* event) {
                                         event->Signal();
                                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                       },
                                       &started));
  started.Wait();
  queue->PostTaskDirect(FROM_HERE, base::BindOnce([] {}));
  RunOn(queue, [] {});

  TaskWindowStats window;
  EXPECT_TRUE(WaitUntil([&] {
    window = worker->StatsSnapshot();
    return window.task_count >= 3;
  }));
  EXPECT_GE(window.max_cost_ms, 50u);
  EXPECT_GE(window.max_delay_ms, 30u);
  EXPECT_GE(window.busy_ms, 50);
  worker->Stop();
}

TEST(WorkerThreadTest, SlowStopsAreLoggedOnTheWatchdogQueue) {
  std::shared_ptr<DispatchQueue> watchdog_queue =
      std::make_shared<DefaultDispatchQueue>("test_watchdog", base::ThreadStartOptions(), nullptr);
  logger_test::HilogLines lines;

  struct Case {
    int64_t busy_ms;
    bool logged;
  };
  // 300 ms: far above the 100 ms threshold, so that a watchdog queue that
  // starts timing the stop late on a loaded machine still sees a slow stop.
  const Case kCases[] = {{0, false}, {300, true}};
  for (const Case& c : kCases) {
    auto thread = std::make_unique<base::Thread>("stopping");
    ASSERT_TRUE(thread->Start());
    base::SyncEvent started;
    thread->task_runner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](base::SyncEvent* event, int64_t ms) {
                         event->Signal();
                         std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                       },
                       &started, c.busy_ms));
    started.Wait();
    StopThreadOnWatchdogQueue(watchdog_queue, &thread);
    EXPECT_EQ(thread, nullptr);
    RunOn(watchdog_queue.get(), [] {});  // after the stop

    const std::vector<std::string> texts = lines.TextsWith("Thread stop cost");
    ASSERT_EQ(texts.size(), c.logged ? 1u : 0u) << c.busy_ms;
    if (c.logged) {
      const long cost = strtol(texts[0].c_str() + strlen("Thread stop cost "), nullptr, 10);
      // Only slow stops are logged; how much of the task the stop waited for
      // depends on when the watchdog queue started timing it.
      EXPECT_GT(cost, 100) << texts[0];
      EXPECT_LT(cost, 10000) << texts[0];
    }
  }
}

TEST(WorkerThreadTest, StoppedWorkerEndsItsThreadOnTheWatchdogQueue) {
  std::shared_ptr<DispatchQueue> watchdog_queue =
      std::make_shared<DefaultDispatchQueue>("test_watchdog", base::ThreadStartOptions(), nullptr);
  std::shared_ptr<WorkerThread> worker = StartWorker(kThreadBizIdBgm, watchdog_queue);
  const int32_t tid = queue_test::ThreadIdOf(worker->queue());

  // While the watchdog thread is blocked, the worker's thread keeps running.
  base::SyncEvent unblock;
  watchdog_queue->PostTaskDirect(FROM_HERE, base::BindOnce(&base::SyncEvent::Wait, &unblock));
  worker->Stop();
  EXPECT_EQ(ThreadComm(tid), "mirava_bgm");
  unblock.Signal();
  EXPECT_TRUE(WaitUntil([tid] { return ThreadComm(tid).empty(); }));
}

}  // namespace
}  // namespace mirava
