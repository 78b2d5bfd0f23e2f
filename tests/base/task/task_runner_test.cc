/*
 * Checks where and when posted tasks, their replies and deleted objects end up, using real
 * scheduler threads. The test thread has a pumped scheduler of its own and posts to a worker
 * thread; replies come back to the test thread, whose loop has to run to receive them. A probe
 * bound into a reply tells on which thread an unrun closure is destroyed. That separates a refused
 * post, where the reply dies within the call, from an accepted one whose task is dropped, where
 * the reply first travels back.
 */
#include "base/task/task_runner.h"

#include <pthread.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequenced_task_runner.h"
#include "gtest/gtest.h"
#include "tests/base/task/sequence_manager/test_scheduler.h"

namespace base {
namespace {

using test::PumpedScheduler;
using Labels = std::vector<std::string>;

// A second scheduler thread. Run() hands out its runner once it is running;
// the thread ends when a task quits its loop (QuitSoon) and joins on
// destruction.
class WorkerThread {
 public:
  WorkerThread() {
    std::promise<scoped_refptr<SequencedTaskRunner>> started;
    std::future<scoped_refptr<SequencedTaskRunner>> runner = started.get_future();
    // The thread is started in the constructor body, when the members already have their default
    // values, so those cannot overwrite what the worker stores. The scheduler and the loop live on
    // the worker's stack, and pointers to them hold only while this lambda runs.
    thread_ = std::thread([this, &started] {
      PumpedScheduler scheduler;
      scheduler_ = &scheduler;
      RunLoop run_loop;
      run_loop_ = &run_loop;
      thread_id_ = pthread_self();
      // This comes after scheduler_, run_loop_ and thread_id_ are written, so the waiting
      // constructor finds them set. Tasks posted before the loop runs wait in the queue.
      started.set_value(scheduler.queue->task_runner());
      run_loop.Run();
      scheduler_ = nullptr;
    });
    runner_ = runner.get();
  }
  // Blocks until the worker's loop has ended, so a test has to post QuitSoon() or another quitting
  // task first.
  ~WorkerThread() { thread_.join(); }

  const scoped_refptr<SequencedTaskRunner>& runner() const { return runner_; }
  pthread_t thread_id() const { return thread_id_; }
  // On the worker thread only.
  PumpedScheduler* scheduler() const { return scheduler_; }
  RunLoop* run_loop() const { return run_loop_; }

  void QuitSoon() {
    runner_->PostTask(FROM_HERE, BindOnce([](RunLoop* loop) { loop->QuitWhenIdle(); }, run_loop_));
  }

 private:
  std::thread thread_;
  scoped_refptr<SequencedTaskRunner> runner_;
  pthread_t thread_id_{};
  PumpedScheduler* scheduler_ = nullptr;
  RunLoop* run_loop_ = nullptr;
};

// Records the thread it is destroyed on, then quits |run_loop|.
struct DestructionProbe {
  DestructionProbe(pthread_t* destroyed_on, RunLoop* run_loop)
      : destroyed_on(destroyed_on), run_loop(run_loop) {}
  // Binding moves the probe into the closure. The moved-from probe gives up its pointer, so that
  // only the final holder reports its destruction.
  DestructionProbe(DestructionProbe&& other) noexcept
      : destroyed_on(other.destroyed_on), run_loop(other.run_loop) {
    other.destroyed_on = nullptr;
  }
  ~DestructionProbe() {
    if (!destroyed_on)
      return;
    *destroyed_on = pthread_self();
    // Quitting from the destructor lets a test wait for a reply that is destroyed without running.
    run_loop->QuitWhenIdle();
  }
  pthread_t* destroyed_on;
  RunLoop* run_loop;
};

TEST(TaskRunnerTest, PostTaskAndReplyRunsTheReplyOnTheCallingSequence) {
  PumpedScheduler main;
  WorkerThread worker;
  pthread_t task_thread{};
  pthread_t reply_thread{};
  // Needs no lock although two threads write to it: the reply is posted only after the task has
  // run, and the test reads it after its loop has ended.
  Labels labels;
  RunLoop run_loop;
  EXPECT_TRUE(
      worker.runner()->PostTaskAndReply(FROM_HERE,
                                        BindOnce(
                                            [](pthread_t* thread, Labels* out) {
                                              *thread = pthread_self();
                                              out->push_back("task");
                                            },
                                            &task_thread, &labels),
                                        BindOnce(
                                            [](pthread_t* thread, Labels* out, RunLoop* loop) {
                                              *thread = pthread_self();
                                              out->push_back("reply");
                                              loop->QuitWhenIdle();
                                            },
                                            &reply_thread, &labels, &run_loop)));
  run_loop.Run();
  // Without this the worker's loop would go on and the destructor of the worker would block in
  // join().
  worker.QuitSoon();
  EXPECT_EQ(labels, (Labels{"task", "reply"}));
  EXPECT_TRUE(pthread_equal(task_thread, worker.thread_id()));
  EXPECT_TRUE(pthread_equal(reply_thread, pthread_self()));
}

TEST(TaskRunnerTest, PostTaskAndReplyToAClosedRunnerRunsNeither) {
  PumpedScheduler main;
  scoped_refptr<TaskQueue> closed = main.manager->CreateTaskQueue(TaskQueueSpec("closed"));
  closed->ShutdownTaskQueue();
  bool ran = false;
  pthread_t reply_destroyed_on{};
  // This loop is not run; the probe merely needs one to call QuitWhenIdle() on.
  RunLoop unused;
  EXPECT_FALSE(closed->task_runner()->PostTaskAndReply(
      FROM_HERE, BindOnce([](bool* r) { *r = true; }, &ran),
      BindOnce([](bool* r, const DestructionProbe&) { *r = true; }, &ran,
               DestructionProbe(&reply_destroyed_on, &unused))));
  EXPECT_FALSE(ran);
  // No loop has run here, so the refused reply was destroyed within the call itself, on the
  // calling thread.
  EXPECT_TRUE(pthread_equal(reply_destroyed_on, pthread_self()));
}

TEST(TaskRunnerTest, UnrunReplyIsDestroyedOnItsOwnSequence) {
  PumpedScheduler main;
  WorkerThread worker;
  // Holds the worker inside its first task until the second post is in. That post is therefore
  // accepted, and its task is still pending when the queue shuts down.
  std::promise<void> go;
  std::shared_future<void> go_signal = go.get_future().share();
  // The worker blocks, then shuts its queue down, destroying the pending
  // relay (and with it the unrun reply) on the worker thread.
  worker.runner()->PostTask(FROM_HERE, BindOnce(
                                           [](WorkerThread* w, std::shared_future<void> signal) {
                                             signal.wait();
                                             w->scheduler()->queue->ShutdownTaskQueue();
                                             w->run_loop()->QuitWhenIdle();
                                           },
                                           &worker, go_signal));
  pthread_t reply_destroyed_on{};
  bool reply_ran = false;
  RunLoop run_loop;
  EXPECT_TRUE(worker.runner()->PostTaskAndReply(
      FROM_HERE, BindOnce([] { ADD_FAILURE() << "task of a shut-down queue ran"; }),
      BindOnce([](bool* r, const DestructionProbe&) { *r = true; }, &reply_ran,
               DestructionProbe(&reply_destroyed_on, &run_loop))));
  go.set_value();
  // The only call that quits this loop is in the probe's destructor, so a reply that was leaked
  // would show up as a hang here.
  run_loop.Run();
  EXPECT_FALSE(reply_ran);
  EXPECT_TRUE(pthread_equal(reply_destroyed_on, pthread_self()));
}

TEST(TaskRunnerTest, DeleteSoonDestroysAfterEarlierTasksOrLeavesTheObject) {
  PumpedScheduler main;
  Labels labels;
  struct Tracked {
    explicit Tracked(Labels* out) : out(out) {}
    ~Tracked() { out->push_back("deleted"); }
    Labels* out;
  };
  scoped_refptr<SequencedTaskRunner> runner = main.queue->task_runner();
  RunLoop run_loop;
  runner->PostTask(FROM_HERE, BindOnce([](Labels* out) { out->push_back("earlier"); }, &labels));
  EXPECT_TRUE(runner->DeleteSoon(FROM_HERE, new Tracked(&labels)));
  // DeleteSoon() only queues the deletion, so nothing has been recorded before the loop runs.
  EXPECT_TRUE(labels.empty());
  // Asking to quit before Run() makes the loop work off what is already queued and then return.
  run_loop.QuitWhenIdle();
  run_loop.Run();
  EXPECT_EQ(labels, (Labels{"earlier", "deleted"}));

  scoped_refptr<TaskQueue> closed = main.manager->CreateTaskQueue(TaskQueueSpec("closed"));
  closed->ShutdownTaskQueue();
  // A refused DeleteSoon() leaves the object with the caller, so the unique_ptr keeps ownership
  // and passes only a raw pointer. It is declared after labels, which the object's destructor
  // still writes to at the end of the test.
  auto refused = std::make_unique<Tracked>(&labels);
  EXPECT_FALSE(closed->task_runner()->DeleteSoon(FROM_HERE, refused.get()));
  EXPECT_EQ(labels.size(), 2u);
}

}  // namespace
}  // namespace base
