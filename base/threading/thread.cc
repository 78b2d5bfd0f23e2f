#include "base/threading/thread.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/run_loop.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

Thread::Thread(const std::string& name) : Thread(name, kDefaultThreadMark) {}

Thread::Thread(const std::string& name, uint16_t thread_mark)
    : name_(name),
      thread_mark_(thread_mark),
      id_event_(SyncEvent::ResetPolicy::kManual, SyncEvent::InitialState::kNotSignaled),
      start_event_(SyncEvent::ResetPolicy::kManual, SyncEvent::InitialState::kNotSignaled),
      body_ended_event_(SyncEvent::ResetPolicy::kManual, SyncEvent::InitialState::kSignaled) {}

Thread::~Thread() {
  Stop();
  if (!body_ended_event_.IsSignaled()) {
    // A detached thread: it was asked to quit and still uses this object
    // until its body ends.
    CHECK(GetThreadId() != PlatformThread::CurrentId())
        << "a detached Thread destroyed by its own thread";
    body_ended_event_.Wait();
  }
}

bool Thread::Start() {
  return StartWithOptions(ThreadStartOptions());
}

bool Thread::StartWithOptions(ThreadStartOptions options) {
  AutoLock lock(thread_lock_);
  DCHECK(body_ended_event_.IsSignaled()) << "Thread \"" << name_ << "\" started twice";

  id_event_.Reset();
  thread_id_ = 0;
  timer_slack_ = options.timer_slack;

  std::unique_ptr<SequenceManagerThreadDelegate> delegate = std::move(options.delegate);
  if (!delegate) {
    if (options.message_pump_factory) {
      delegate = std::make_unique<SequenceManagerThreadDelegate>(
          MessagePumpType::kCustom,
          SequenceManagerThreadDelegate::MessagePumpFactory(options.message_pump_factory));
    } else {
      delegate = std::make_unique<SequenceManagerThreadDelegate>(
          options.message_pump_type, BindOnce(&MessagePump::Create, options.message_pump_type));
    }
  }
  std::unique_ptr<SequenceManagerThreadDelegate> replaced;
  {
    AutoLock delegate_lock(delegate_lock_);
    replaced = std::move(delegate_);
    delegate_ = std::move(delegate);
    stopping_ = false;
  }
  // Only a delegate of a failed start: it was never bound.
  replaced.reset();

  start_event_.Reset();
  body_ended_event_.Reset();
  bool created;
  if (options.joinable) {
    created = PlatformThread::Create(options.stack_size, this, &handle_, options.priority);
  } else {
    created = PlatformThread::CreateNonJoinable(options.stack_size, this, options.priority);
  }
  created_.store(created);
  if (!created) {
    body_ended_event_.Signal();
    return false;
  }
  joinable_ = options.joinable;
  return true;
}

void Thread::ThreadMain() {
  SetCurrentThreadMark(thread_mark_);
  thread_id_ = PlatformThread::CurrentId();
  id_event_.Signal();
  PlatformThread::SetName(name_);

  SequenceManagerThreadDelegate* delegate;
  {
    AutoLock lock(delegate_lock_);
    delegate = delegate_.get();
  }
  // Only this thread's body destroys the delegate, so it stays valid here.
  delegate->BindToCurrentThread(timer_slack_);
  Init();
  {
    AutoLock lock(running_lock_);
    running_ = true;
  }
  start_event_.Signal();

  auto run_loop = std::make_unique<RunLoop>();
  run_loop_ = run_loop.get();
  Run(run_loop_);
  {
    AutoLock lock(running_lock_);
    running_ = false;
  }
  CleanUp();

  std::unique_ptr<SequenceManagerThreadDelegate> ended;
  {
    AutoLock lock(delegate_lock_);
    ended = std::move(delegate_);
  }
  // Destroys the sequence manager, its queue (with any task still queued)
  // and the pump.
  ended.reset();
  run_loop_ = nullptr;
  run_loop.reset();

  // Last touch of this object: the owner may destroy it from here on.
  body_ended_event_.Signal();
}

void Thread::Run(RunLoop* run_loop) {
  run_loop->Run();
}

void Thread::QuitRunLoopWhenIdle() {
  run_loop_->QuitWhenIdle();
}

void Thread::StopSoon() {
  scoped_refptr<SequencedTaskRunner> runner;
  {
    AutoLock lock(delegate_lock_);
    if (stopping_ || !delegate_)
      return;
    stopping_ = true;
    runner = delegate_->GetDefaultTaskRunner();
  }
  // The request queues behind the work posted before it. The thread outlives
  // the task: it runs before the body ends or is destroyed unrun with the
  // queue.
  runner->PostTask(Location("../../base/threading/thread", 281),
                   BindOnce(&Thread::QuitRunLoopWhenIdle, this));
}

void Thread::Stop() {
  AutoLock lock(thread_lock_);
  StopSoon();
  if (handle_.is_null())
    return;  // never started, already joined, or detached
  PlatformThread::Join(handle_);
  handle_ = PlatformThreadHandle();
  AutoLock delegate_lock(delegate_lock_);
  stopping_ = false;
}

scoped_refptr<SequencedTaskRunner> Thread::task_runner() const {
  AutoLock lock(delegate_lock_);
  return delegate_ ? delegate_->GetDefaultTaskRunner() : nullptr;
}

bool Thread::WaitUntilThreadStarted() const {
  if (!created_.load())
    return false;
  start_event_.Wait();
  return true;
}

int32_t Thread::GetThreadId() const {
  if (!created_.load())
    return 0;
  id_event_.Wait();
  return thread_id_;
}

bool Thread::IsRunning() const {
  AutoLock lock(running_lock_);
  return running_;
}

}  // namespace base
