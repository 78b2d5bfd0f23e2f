/*
 * Checks that the context of the current thread leads to the scheduler bound to it. The fixture
 * binds a sequence manager to a libevent pump; one test then watches a pipe through the context,
 * another turns on queue time stamps, and both run a RunLoop to let the work happen. A plain
 * thread must report no context.
 */
#include "base/message_loop/current_io_context.h"

#include <unistd.h>

#include <memory>
#include <thread>

#include "base/bind.h"
#include "base/message_loop/libevent_message_pump.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_observer.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/thread_task_runner_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A sequence manager over the libevent pump, bound to the test's thread.
class CurrentIoContextTest : public ::testing::Test {
 protected:
  CurrentIoContextTest() {
    manager_ = CreateUnboundSequenceManager();
    queue_ = manager_->CreateTaskQueue(TaskQueueSpec("default_tq"));
    manager_->SetDefaultTaskRunner(queue_->task_runner());
    manager_->BindToMessagePump(MessagePump::Create(MessagePumpType::kLibevent));
  }
  ~CurrentIoContextTest() override {
    queue_ = nullptr;
    manager_.reset();
  }

  std::unique_ptr<SequenceManager> manager_;
  scoped_refptr<TaskQueue> queue_;
};

class QuitOnRead : public FdWatcherDelegate {
 public:
  explicit QuitOnRead(RunLoop* run_loop) : run_loop_(run_loop) {}
  void OnFileCanReadWithoutBlocking(int fd) override {
    char byte;
    // Takes the byte out of the pipe. The watch is persistent, so a byte left unread would be
    // reported again on the next pass and |reads| would pass 1.
    EXPECT_EQ(read(fd, &byte, 1), 1);
    ++reads;
    run_loop_->QuitWhenIdle();
  }
  void OnFileCanWriteWithoutBlocking(int) override { ADD_FAILURE(); }

  int reads = 0;

 private:
  RunLoop* const run_loop_;
};

TEST(CurrentIoContextWithoutSchedulerTest, IsNotSetOnAPlainThread) {
  // Starts as true so that the test fails if the thread does not write its answer.
  bool set = true;
  std::thread([&] { set = CurrentIoContext::IsSet(); }).join();
  EXPECT_FALSE(set);
}

TEST_F(CurrentIoContextTest, WatchesThroughTheThreadsPump) {
  ASSERT_TRUE(CurrentIoContext::IsSet());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  RunLoop run_loop;
  QuitOnRead watcher_delegate(&run_loop);
  FdWatcher watcher(FROM_HERE);
  ASSERT_TRUE(CurrentIoContext::Get().WatchFileDescriptor(
      fds[0], /*persistent=*/true, LibeventMessagePump::WATCH_READ, &watcher, &watcher_delegate));

  std::thread writer([&] { EXPECT_EQ(write(fds[1], "x", 1), 1); });
  run_loop.Run();
  writer.join();
  EXPECT_EQ(watcher_delegate.reads, 1);
  // The watch ends before its descriptor is closed, so the pump is not left holding a closed one.
  EXPECT_TRUE(watcher.StopWatchingFileDescriptor());
  close(fds[0]);
  close(fds[1]);
}

class QueueTimeObserver : public TaskObserver {
 public:
  void WillProcessTask(const PendingTask& task) override { queue_times.push_back(task.queue_time); }
  void DidProcessTask(const PendingTask&) override {}

  std::vector<MonotonicTime> queue_times;
};

TEST_F(CurrentIoContextTest, CanMakeTheSchedulerStampQueueTimes) {
  QueueTimeObserver observer;
  manager_->AddTaskObserver(&observer);
  RunLoop run_loop;
  // Posted before stamping is switched on, so this task must show a null queue time as the first
  // entry.
  queue_->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  CurrentIoContext::Get().SetAddQueueTimeToTasks(true);
  const MonotonicTime before = MonotonicTime::Now();
  queue_->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  // Asked for before Run(), so the loop serves both posted tasks and then returns instead of
  // waiting for more.
  run_loop.QuitWhenIdle();
  run_loop.Run();
  // The observer is on the stack while |manager_| lives on into the fixture's destructor, so it
  // has to be unregistered here.
  manager_->RemoveTaskObserver(&observer);

  ASSERT_EQ(observer.queue_times.size(), 2u);
  EXPECT_TRUE(observer.queue_times[0].is_null());
  EXPECT_GE(observer.queue_times[1], before);
}

}  // namespace
}  // namespace base
