// Thread: the worker thread of the task system. A named OS thread that runs a
// sequence manager with the task queue "default_tq" over a message pump until
// it is stopped, and hands out the queue's runner.
//
//   Thread thread("mirava_worker");
//   if (!thread.Start()) { /* no OS thread: report it */ }
//   thread.task_runner()->PostTask(FROM_HERE, BindOnce(&DoWork));
//   thread.Stop();   // runs the work posted before, then joins
//
// Threads: Start, StartWithOptions, Stop and destruction are for the owner
// (Stop is safe from several threads: the thread is joined once; a thread
// must never Stop or destroy itself). StopSoon, task_runner, IsRunning,
// GetThreadId and WaitUntilThreadStarted may be called from any thread.
// Init, Run and CleanUp run on the new thread.
//
// Lifecycle: created → started (the OS thread binds the sequence manager and
// runs) → stopping (a quit request is queued behind the work already posted)
// → body ended (the sequence manager, its queue and the pump are destroyed;
// delayed tasks not yet due are dropped unrun) → joined. It may be started
// again after Stop. Destroying a Thread stops it first; for a detached thread
// the destructor waits until its body has ended.
//
// Subclasses that override Init, Run or CleanUp call Stop in their own
// destructor, so that the thread never runs them on a half-destroyed object.
//
// Errors: Start answers false when the OS thread could not be created (the
// failure is logged). The thread then never runs: tasks posted to its runner
// meanwhile are accepted but dropped unrun when it is restarted or destroyed.
//
// Departures from the documented behaviour:
// - Detached threads at destruction. Described: ~Thread stops the thread, then
//   destroys its members; a detached thread is only asked to quit. Here the
//   destructor also waits until a detached thread's body has ended. Why: the
//   body still runs in the object: destroying it under the body was a use after
//   free.
// - Delegate lock. Described: task_runner reads the delegate from any thread
//   while the body destroys it at its end. Here a lock guards the delegate,
//   with the same results. Why: the unguarded read raced with the destruction.
#ifndef BASE_THREADING_THREAD_H_
#define BASE_THREADING_THREAD_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/message_loop/message_pump.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/threading/platform_thread.h"
#include "base/threading/sequence_manager_thread_delegate.h"
#include "base/threading/thread_mark.h"

namespace base {

class RunLoop;
class SequencedTaskRunner;

// How a Thread starts. Move-only.
struct ThreadStartOptions {
  using MessagePumpFactory = RepeatableCallback<std::unique_ptr<MessagePump>()>;

  ThreadStartOptions() = default;
  ThreadStartOptions(ThreadStartOptions&&) = default;
  ThreadStartOptions& operator=(ThreadStartOptions&&) = default;
  ~ThreadStartOptions() = default;

  // The pump MessagePump::Create makes on the thread. kEmbedderFactory, and
  // kCustom without |message_pump_factory|, give no pump: do not use them.
  MessagePumpType message_pump_type = MessagePumpType::kDefault;
  // A ready-made delegate; when given, the type and the factory are unused.
  std::unique_ptr<SequenceManagerThreadDelegate> delegate;
  // Passed to the sequence manager when it binds.
  int32_t timer_slack = 0;
  // When set, the pump comes from it (as kCustom).
  MessagePumpFactory message_pump_factory;
  size_t stack_size = 0;  // 0: the system default
  int32_t priority = kDefaultThreadPriority;
  // False creates a detached thread that cannot be joined or waited for.
  bool joinable = true;
};

// The same record under its other name.
using ThreadOptions = ThreadStartOptions;

class Thread : public PlatformThread::Delegate {
 public:
  // A thread with the mark 0xffff (it may set its own from a task).
  explicit Thread(const std::string& name);
  // A thread that carries |thread_mark| from its first task on.
  Thread(const std::string& name, uint16_t thread_mark);
  // Stops the thread (see the class comment).
  ~Thread() override;

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // StartWithOptions with the defaults.
  bool Start();
  // Makes the delegate and creates the OS thread. True when it was created.
  // The thread must not be running (Stop it first).
  bool StartWithOptions(ThreadStartOptions options);

  // Asks the thread to quit once the immediate work queued before this
  // request has run. Any thread, the thread itself included.
  void StopSoon();
  // StopSoon, then joins a joinable thread. Does nothing harmful when the
  // thread was never started or is already stopped.
  void Stop();

  // The default runner; null before the first start and after the thread's
  // body ended.
  scoped_refptr<SequencedTaskRunner> task_runner() const;

  // Blocks until Init has run on the thread; false (at once) when no OS
  // thread was created by the last start.
  bool WaitUntilThreadStarted() const;
  // The thread's kernel id; blocks until the thread has recorded it. 0 when
  // no OS thread was created by the last start.
  int32_t GetThreadId() const;
  // True from the end of Init until the run loop returned.
  bool IsRunning() const;

  const std::string& thread_name() const { return name_; }

 protected:
  // On the thread, after binding and before the run loop.
  virtual void Init() {}
  // Runs |run_loop| on the thread until it quits.
  virtual void Run(RunLoop* run_loop);
  // On the thread, after the run loop returned, while the sequence manager
  // still exists.
  virtual void CleanUp() {}

 private:
  void ThreadMain() override;
  void QuitRunLoopWhenIdle();

  const std::string name_;
  const uint16_t thread_mark_;

  // Guards start, stop and |handle_|. Taken before |delegate_lock_|.
  Lock thread_lock_;
  PlatformThreadHandle handle_;
  bool joinable_ = true;
  // Whether the last start created an OS thread. Read from any thread.
  std::atomic<bool> created_{false};
  int32_t timer_slack_ = 0;

  // Guards |delegate_|, which the thread's body destroys when it ends while
  // other threads may read the runner from it.
  mutable Lock delegate_lock_;
  std::unique_ptr<SequenceManagerThreadDelegate> delegate_;
  // From the first stop request until the thread was joined (or restarted).
  bool stopping_ = false;

  mutable Lock running_lock_;
  bool running_ = false;

  // Written on the thread, read after |id_event_|.
  int32_t thread_id_ = 0;
  mutable SyncEvent id_event_;
  // Signalled after Init.
  mutable SyncEvent start_event_;
  // Signalled while no body runs: before the first start, after a failed
  // start, and once the body no longer touches this object.
  SyncEvent body_ended_event_;

  // Set and read on the thread only.
  RunLoop* run_loop_ = nullptr;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_H_
