/*
 * Checks the per-thread slots through which code finds its scheduler: the runner handles, the
 * current sequence manager, the current executor and the running task. One test takes a snapshot
 * on the scheduler's thread and on a fresh thread, then compares the backtraces of tasks prepared
 * on either side. The other replaces the handle by hand and shows that the first one comes back
 * only through the manager.
 */
#include "base/task/thread_task_runner_handle.h"

#include <thread>

#include "base/bind.h"
#include "base/run_loop.h"
#include "base/task/common/pending_task.h"
#include "base/task/common/task_annotator.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/thread_task_executor.h"
#include "base/task/sequenced_task_runner_handle.h"
#include "gtest/gtest.h"
#include "tests/base/task/sequence_manager/test_scheduler.h"

namespace base {
namespace {

using test::PumpedScheduler;

// What a thread sees of the scheduler state kept in its slots.
struct SeenState {
  bool thread_handle = false;
  bool sequenced_handle = false;
  SequenceManager* sequence_manager = nullptr;
  ThreadTaskExecutor* executor = nullptr;

  static SeenState OfThisThread() {
    SeenState seen;
    seen.thread_handle = ThreadTaskRunnerHandle::IsSet();
    seen.sequenced_handle = SequencedTaskRunnerHandle::IsSet();
    seen.sequence_manager = SequenceManager::GetCurrent();
    seen.executor = ThreadTaskExecutor::GetCurrent();
    return seen;
  }
};

TEST(ThreadTaskRunnerHandleTest, TheSchedulerStateIsSeenOnItsOwnThreadOnly) {
  PumpedScheduler s;
  ThreadTaskExecutor executor(s.manager.get(), s.queue->task_runner());
  const SeenState here = SeenState::OfThisThread();
  EXPECT_TRUE(here.thread_handle);
  EXPECT_TRUE(here.sequenced_handle);
  EXPECT_EQ(here.sequence_manager, s.manager.get());
  EXPECT_EQ(here.executor, &executor);
  EXPECT_EQ(ThreadTaskRunnerHandle::Get(), s.queue->task_runner());
  EXPECT_EQ(SequencedTaskRunnerHandle::Get(), s.queue->task_runner());

  SeenState there;
  // The join() ends the thread before its snapshot is read, so the plain struct needs no lock.
  std::thread([&there] { there = SeenState::OfThisThread(); }).join();
  EXPECT_FALSE(there.thread_handle);
  EXPECT_FALSE(there.sequenced_handle);
  EXPECT_EQ(there.sequence_manager, nullptr);
  EXPECT_EQ(there.executor, nullptr);

  // A task sees its thread's state, and a task it posts links to it through
  // the running-task slot; a task queued from another thread meanwhile does
  // not.
  PendingTask from_inside(FROM_HERE, BindOnce([] {}));
  PendingTask from_outside(FROM_HERE, BindOnce([] {}));
  RunLoop run_loop;
  // Kept in a variable because the backtrace is compared with this very location; a second
  // FROM_HERE would name another place.
  const Location posted_from = FROM_HERE;
  s.queue->task_runner()->PostTask(
      posted_from, BindOnce(
                       [](PendingTask* inside, PendingTask* outside, RunLoop* loop) {
                         TaskAnnotator annotator;
                         // Neither pending task is ever run. WillQueueTask() records the posting
                         // location of the task running on the calling thread as the first
                         // backtrace entry, which is posted_from here.
                         annotator.WillQueueTask("test", inside);
                         // The new thread runs no task of its own, so the first entry stays null,
                         // even though the outer task is still running while join() waits for it.
                         std::thread([&] { annotator.WillQueueTask("test", outside); }).join();
                         EXPECT_TRUE(ThreadTaskRunnerHandle::IsSet());
                         loop->QuitWhenIdle();
                       },
                       &from_inside, &from_outside, &run_loop));
  run_loop.Run();
  EXPECT_EQ(from_inside.task_backtrace[0], posted_from.program_counter());
  EXPECT_EQ(from_outside.task_backtrace[0], nullptr);
}

TEST(ThreadTaskRunnerHandleTest, ANewHandleReplacesTheCurrentOneAndItsEndLeavesNone) {
  PumpedScheduler s;
  // A second queue is needed so that its runner can be told from the default one.
  scoped_refptr<TaskQueue> other = s.manager->CreateTaskQueue(TaskQueueSpec("other"));
  {
    // One object sets both lookups: the sequenced handle answers the same runner as the thread
    // handle.
    ThreadTaskRunnerHandle replacement(other->task_runner());
    EXPECT_EQ(ThreadTaskRunnerHandle::Get(), other->task_runner());
    EXPECT_EQ(SequencedTaskRunnerHandle::Get(), other->task_runner());
  }
  // Handles do not nest: the thread controller's handle is not restored.
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
  EXPECT_FALSE(SequencedTaskRunnerHandle::IsSet());
  // The thread controller puts its own back when its runner is set again.
  s.manager->SetDefaultTaskRunner(s.queue->task_runner());
  EXPECT_EQ(ThreadTaskRunnerHandle::Get(), s.queue->task_runner());
}

}  // namespace
}  // namespace base
