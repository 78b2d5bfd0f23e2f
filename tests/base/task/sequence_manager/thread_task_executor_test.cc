/*
 * Checks that executors stack per thread: constructing one makes it current, and destroying it
 * brings back the one before, down to nullptr. The rest posts to a queue other than the executor's
 * own and drains both, which shows that the continuation runner follows the running task and is
 * null between tasks when there is a sequence manager.
 */
#include "base/task/sequence_manager/thread_task_executor.h"

#include "base/bind.h"
#include "gtest/gtest.h"
#include "tests/base/task/sequence_manager/test_scheduler.h"

namespace base {
namespace {

TEST(ThreadTaskExecutorTest, NestsAndAnswersTheRunnerOfTheRunningTask) {
  test::ManualScheduler s;
  scoped_refptr<TaskQueue> other = s.CreateQueue("other");
  EXPECT_EQ(ThreadTaskExecutor::GetCurrent(), nullptr);
  {
    ThreadTaskExecutor outer(s.manager.get(), s.queue->task_runner());
    {
      ThreadTaskExecutor inner(nullptr, other->task_runner());
      EXPECT_EQ(ThreadTaskExecutor::GetCurrent(), &inner);
      // Without a sequence manager the continuation is the default runner.
      EXPECT_EQ(inner.GetContinuationTaskRunner(), other->task_runner());
    }
    EXPECT_EQ(ThreadTaskExecutor::GetCurrent(), &outer);
    EXPECT_EQ(outer.GetSequencedTaskRunner(), s.queue->task_runner());
    EXPECT_EQ(outer.GetContinuationTaskRunner(), nullptr);

    scoped_refptr<SequencedTaskRunner> continuation;
    // The task goes to the other queue, so an executor that merely answered its default runner
    // would fail the comparison below.
    other->task_runner()->PostTask(
        FROM_HERE, BindOnce(
                       [](ThreadTaskExecutor* executor, scoped_refptr<SequencedTaskRunner>* out) {
                         *out = executor->GetContinuationTaskRunner();
                       },
                       &outer, &continuation));
    EXPECT_TRUE(outer.PostDelayedTask(FROM_HERE, BindOnce([] {}), TimeDelta()));
    // The two tasks are the one above and the empty one, whose zero delay is due without moving
    // the clock.
    EXPECT_EQ(s.RunUntilIdle(), 2u);
    EXPECT_EQ(continuation, other->task_runner());
  }
  EXPECT_EQ(ThreadTaskExecutor::GetCurrent(), nullptr);
}

}  // namespace
}  // namespace base
