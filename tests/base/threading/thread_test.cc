/*
 * Drives Thread through start, task posting, stop and restart on real threads. A typical case
 * starts a thread, posts closures that write into the test's own locals through raw pointers, and
 * then calls Stop, which runs the queued work and joins. That join is what lets the test read
 * plain locals without a lock, so such reads must stay after it. Where a result is needed while
 * the thread still runs, the case uses a SyncEvent or an atomic instead.
 */
#include "base/threading/thread.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/message_loop/default_message_pump.h"
#include "base/message_loop/libevent_message_pump.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_task_runner_handle.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_mark.h"
#include "gtest/gtest.h"
#include "hilog_capture.h"

namespace base {
namespace {

// What a task saw of the thread it ran on.
struct Observed {
  std::string name;
  // GetCurrentThreadMark gives -1 on an unmarked thread, so neither a missing mark nor a task that
  // never ran can match an expected value.
  int32_t mark = -1;
  // Lies outside the nice range of -20 to 19, so an unset field cannot pass for a reading.
  int nice = 100;
  int32_t thread_id = 0;
  bool libevent_pump = false;
  bool default_pump = false;
  bool runner_is_current = false;
};

// Has to run as a task on the thread under test, because name, mark, pump and runner are looked up
// for the calling thread. Both pointers are borrowed and must outlive the task.
void Observe(Observed* observed, SequencedTaskRunner* runner) {
  // PR_GET_NAME writes up to 16 bytes including the terminating null, so the buffer must not
  // shrink.
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  observed->name = name;
  observed->mark = GetCurrentThreadMark();
  observed->thread_id = PlatformThread::CurrentId();
  // Linux keeps a nice value per thread, and PRIO_PROCESS with a thread id reads just that
  // thread's.
  observed->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(observed->thread_id));
  MessagePump* pump = SequenceManager::GetCurrent()->GetMessagePump();
  observed->libevent_pump = dynamic_cast<LibeventMessagePump*>(pump) != nullptr;
  observed->default_pump = dynamic_cast<DefaultMessagePump*>(pump) != nullptr;
  observed->runner_is_current = ThreadTaskRunnerHandle::Get().get() == runner;
}

TEST(ThreadTest, StartsWithItsNameMarkPriorityAndPump) {
  struct Case {
    const char* name;
    bool explicit_mark;
    int32_t mark;
    MessagePumpType pump;
    int32_t priority;
    int nice;
  };
  // The first row passes no mark and expects 0xffff from the one-argument constructor. Priorities
  // 1, 3 and 0 must come out as nice 0, -19 and 10.
  const Case kCases[] = {
      {"mirava_main", false, 0xffff, MessagePumpType::kDefault, 1, 0},
      {"mirava_audio", true, 101, MessagePumpType::kDefault, 3, -19},
      {"mirava_http", true, 710, MessagePumpType::kLibevent, 0, 10},
  };
  for (const Case& c : kCases) {
    if (c.nice < 0 && geteuid() != 0)
      continue;  // raising priority needs the right to
    std::unique_ptr<Thread> thread = c.explicit_mark ? std::make_unique<Thread>(c.name, c.mark)
                                                     : std::make_unique<Thread>(c.name);
    ThreadStartOptions options;
    options.message_pump_type = c.pump;
    options.priority = c.priority;
    ASSERT_TRUE(thread->StartWithOptions(std::move(options)));
    ASSERT_TRUE(thread->WaitUntilThreadStarted());
    EXPECT_TRUE(thread->IsRunning());

    Observed observed;
    // This reference keeps the runner alive for the raw pointer bound into the task; the thread's
    // own accessor gives null after the stop.
    scoped_refptr<SequencedTaskRunner> runner = thread->task_runner();
    ASSERT_TRUE(runner->PostTask(FROM_HERE, BindOnce(&Observe, &observed, runner.get())));
    thread->Stop();

    EXPECT_EQ(observed.name, c.name);
    EXPECT_EQ(observed.mark, c.mark);
    EXPECT_EQ(observed.nice, c.nice);
    EXPECT_EQ(observed.thread_id, thread->GetThreadId());
    EXPECT_EQ(observed.libevent_pump, c.pump == MessagePumpType::kLibevent);
    EXPECT_EQ(observed.default_pump, c.pump == MessagePumpType::kDefault);
    EXPECT_TRUE(observed.runner_is_current);
    EXPECT_FALSE(thread->IsRunning());
    EXPECT_EQ(thread->task_runner(), nullptr);
  }
}

void Append(std::vector<int>* order, int value) {
  order->push_back(value);
}

// The body is empty because ownership does the work: the pointer's deleter sets the flag when the
// bound argument is destroyed, whether or not the task ran.
void SetFlagOnDestruction(std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)>) {}

TEST(ThreadTest, StopRunsTheWorkPostedBeforeItInOrder) {
  Thread thread("mirava_order");
  ASSERT_TRUE(thread.Start());
  std::vector<int> order;
  scoped_refptr<SequencedTaskRunner> runner = thread.task_runner();
  for (int i = 0; i < 100; ++i)
    runner->PostTask(FROM_HERE, BindOnce(&Append, &order, i));

  // A delayed task not yet due is dropped unrun (and destroyed) at the stop.
  static std::atomic<bool> delayed_destroyed{false};
  // The deleter stores true and frees nothing, as the flag is a static.
  std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> guard(
      &delayed_destroyed, [](std::atomic<bool>* flag) { flag->store(true); });
  runner->PostDelayedTask(FROM_HERE, BindOnce(&SetFlagOnDestruction, std::move(guard)),
                          TimeDelta::FromSeconds(3600));
  thread.Stop();

  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(order[i], i);
  EXPECT_TRUE(delayed_destroyed.load());
  // The stopped thread's old runner refuses work.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, BindOnce(&Append, &order, -1)));
  EXPECT_EQ(order.size(), 100u);
}

TEST(ThreadTest, StopIsHarmlessWhenRepeatedOrNeverStartedAndTheThreadRestarts) {
  Thread never("mirava_never");
  EXPECT_EQ(never.task_runner(), nullptr);
  never.Stop();
  never.StopSoon();
  // No thread was launched, so this must return false at once instead of blocking.
  EXPECT_FALSE(never.WaitUntilThreadStarted());
  EXPECT_EQ(never.GetThreadId(), 0);

  Thread thread("mirava_again");
  // The runner is fetched anew in each round, since the one from before a stop refuses work. Round
  // 0 expects {0} and round 1 expects {1}.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(thread.Start());
    std::vector<int> order;
    thread.task_runner()->PostTask(FROM_HERE, BindOnce(&Append, &order, round));
    thread.Stop();
    thread.Stop();
    EXPECT_EQ(order, std::vector<int>{round});
  }
}

// Stop from several threads at once joins once.
TEST(ThreadTest, ConcurrentStopsJoinOnce) {
  Thread thread("mirava_stops");
  ASSERT_TRUE(thread.Start());
  // Joining one pthread twice is undefined, so the overlapping calls must settle among themselves
  // which one joins.
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i)
    stoppers.emplace_back([&] { thread.Stop(); });
  for (std::thread& stopper : stoppers)
    stopper.join();
  EXPECT_FALSE(thread.IsRunning());
}

// Eight threads post 100,000 tasks each to one thread: every task runs once,
// each poster's tasks in the order it posted them.
TEST(ThreadTest, ManyPostersLoseNothingAndKeepTheirOrder) {
  constexpr int kPosters = 8;
  constexpr int kTasksPerPoster = 100000;
  // |next| holds the index expected from each poster. A mismatch is counted once and the count
  // then resyncs: with 5 expected, index 7 adds one to |out_of_order| and sets |next| to 8, so
  // index 8 matches again.
  struct Tally {
    int next[kPosters] = {};
    int out_of_order = 0;
  };
  Tally tally;  // touched only on the target thread until it is joined
  Thread target("mirava_target");
  ASSERT_TRUE(target.Start());
  scoped_refptr<SequencedTaskRunner> runner = target.task_runner();
  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    // |p| is captured by value because the loop goes on changing it while the posters run.
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasksPerPoster; ++i) {
        bool accepted = runner->PostTask(FROM_HERE, BindOnce(
                                                        [](Tally* tally, int poster, int index) {
                                                          if (tally->next[poster] != index)
                                                            ++tally->out_of_order;
                                                          tally->next[poster] = index + 1;
                                                        },
                                                        &tally, p, i));
        if (!accepted)
          refused.fetch_add(1);
      }
    });
  }
  for (std::thread& poster : posters)
    poster.join();
  // Comes after the posters are joined, so no post can be refused for arriving after the stop.
  target.Stop();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(tally.out_of_order, 0);
  // With nothing out of order, a final count of 100000 means indexes 0 to 99999 each ran exactly
  // once.
  for (int p = 0; p < kPosters; ++p)
    EXPECT_EQ(tally.next[p], kTasksPerPoster) << "poster " << p;
}

// Takes the log lines of the creation failure provoked below and does nothing with them.
void IgnoreLine(int, int, unsigned int, const char*, const char*, void*) {}

TEST(ThreadTest, FailedCreationIsReportedToTheCaller) {
  Thread thread("mirava_nostack");
  ThreadStartOptions options;
  // 2^50 bytes is 1 PiB, more than a 47-bit or 48-bit user address space holds.
  options.stack_size = size_t{1} << 50;  // cannot be mapped
  HilogSetCaptureHook(&IgnoreLine, nullptr);
  EXPECT_FALSE(thread.StartWithOptions(std::move(options)));
  HilogSetCaptureHook(nullptr, nullptr);
  EXPECT_FALSE(thread.WaitUntilThreadStarted());  // returns instead of hanging
  EXPECT_EQ(thread.GetThreadId(), 0);
  EXPECT_FALSE(thread.IsRunning());
  thread.Stop();

  // A later start with sound options works.
  ASSERT_TRUE(thread.Start());
  SyncEvent ran;
  thread.task_runner()->PostTask(FROM_HERE, BindOnce(&SyncEvent::Signal, &ran));
  ran.Wait();
  // Wait can return while Signal is still finishing on the other thread, so the join must come
  // before |ran| is destroyed.
  thread.Stop();
}

// Records the hooks' order and which thread ran them.
class HookedThread : public Thread {
 public:
  HookedThread() : Thread("mirava_hooks") {}
  // Joins while the derived part still exists: CleanUp runs on the thread and uses |lock_| and
  // |steps_|, which would be gone by the time the base destructor ran.
  ~HookedThread() override { Stop(); }

  void Record(const std::string& step) {
    AutoLock lock(lock_);
    steps_.push_back(step);
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the lock.
  std::vector<std::string> steps() {
    AutoLock lock(lock_);
    return steps_;
  }

 protected:
  void Init() override {
    // The suffix records what IsRunning() says at this point; the test expects it to be still
    // false during Init and false again in CleanUp.
    Record(IsRunning() ? "init-running" : "init");
    EXPECT_TRUE(ThreadTaskRunnerHandle::IsSet());
  }
  void CleanUp() override {
    Record(IsRunning() ? "cleanup-running" : "cleanup");
    // The sequence manager must outlive this hook, so that clean-up code can still reach it.
    EXPECT_NE(SequenceManager::GetCurrent(), nullptr);
  }

 private:
  Lock lock_;
  std::vector<std::string> steps_;
};

TEST(ThreadTest, InitAndCleanUpFrameTheTasks) {
  HookedThread thread;
  ASSERT_TRUE(thread.Start());
  thread.task_runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](HookedThread* self) { self->Record(self->IsRunning() ? "task-running" : "task"); },
          &thread));
  // The stop may be requested before the task has run, yet the task must still see IsRunning() as
  // true.
  thread.Stop();
  EXPECT_EQ(thread.steps(), (std::vector<std::string>{"init", "task-running", "cleanup"}));
}

TEST(ThreadTest, ATaskMayStopItsOwnThreadSoon) {
  Thread thread("mirava_self");
  ASSERT_TRUE(thread.Start());
  std::vector<int> order;
  scoped_refptr<SequencedTaskRunner> runner = thread.task_runner();
  // The thread waits at the gate until both tasks are queued, so the second
  // is ahead of the quit the first one posts.
  SyncEvent gate;
  runner->PostTask(FROM_HERE, BindOnce(&SyncEvent::Wait, &gate));
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](Thread* self, std::vector<int>* order) {
                                    // StopSoon returns without joining, which a thread could not
                                    // do to itself. The push after it shows that the current task
                                    // runs to its end.
                                    self->StopSoon();
                                    order->push_back(1);
                                  },
                                  &thread, &order));
  runner->PostTask(FROM_HERE, BindOnce(&Append, &order, 2));  // queued before the quit
  gate.Signal();
  // The earlier StopSoon does not replace this call: |order| may be read only after the join.
  thread.Stop();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ThreadTest, DetachedThreadIsWaitedForOnDestruction) {
  // Declared outside the block so that it outlives the thread whose tasks increment it.
  std::atomic<int> ran{0};
  {
    Thread thread("mirava_detach");
    ThreadStartOptions options;
    // A detached thread cannot be joined, so the destructor needs another way to wait for the
    // body's end.
    options.joinable = false;
    ASSERT_TRUE(thread.StartWithOptions(std::move(options)));
    for (int i = 0; i < 50; ++i) {
      thread.task_runner()->PostTask(FROM_HERE, BindOnce(
                                                    [](std::atomic<int>* ran) {
                                                      // Yielding stretches the work out, making it likely
                                                      // that tasks are still queued when the destructor
                                                      // starts.
                                                      std::this_thread::yield();
                                                      ran->fetch_add(1);
                                                    },
                                                    &ran));
    }
  }  // asks the thread to quit and waits until its body has ended
  EXPECT_EQ(ran.load(), 50);
}

TEST(ThreadTest, CustomPumpFactoryRunsOnTheThread) {
  std::atomic<int32_t> factory_thread{0};
  ThreadStartOptions options;
  // The factory notes the id of the thread it is called on, which must be the new thread and not
  // the one calling StartWithOptions.
  options.message_pump_factory = BindRepeating(
      [](std::atomic<int32_t>* where) -> std::unique_ptr<MessagePump> {
        where->store(PlatformThread::CurrentId());
        return std::make_unique<DefaultMessagePump>();
      },
      &factory_thread);
  Thread thread("mirava_custom");
  ASSERT_TRUE(thread.StartWithOptions(std::move(options)));
  SyncEvent ran;
  thread.task_runner()->PostTask(FROM_HERE, BindOnce(&SyncEvent::Signal, &ran));
  // A task can run only once the pump exists, so after this wait the factory has stored its id.
  // The thread is still running here, hence the atomic.
  ran.Wait();
  EXPECT_EQ(factory_thread.load(), thread.GetThreadId());
  thread.Stop();
}

}  // namespace
}  // namespace base
