/*
 * Passes itself to PlatformThread as the delegate, so the new thread enters at ThreadMain and goes
 * on to the subclass's Run.
 */
#include "base/threading/plain_thread.h"

#include "base/logging.h"

namespace base {

PlainThread::PlainThread(const std::string& name) : PlainThread(name, Options()) {}

PlainThread::PlainThread(const std::string& name, const Options& options)
    : name_(name),
      options_(options),
      start_event_(SyncEvent::ResetPolicy::kManual, SyncEvent::InitialState::kNotSignaled) {}

PlainThread::~PlainThread() {
  // A joinable thread still running would run on a destroyed object.
  DCHECK(handle_.is_null()) << "PlainThread \"" << name_ << "\" destroyed without Join";
}

bool PlainThread::Start() {
  BeforeStart();
  if (options_.joinable)
    return PlatformThread::Create(options_.stack_size, this, &handle_, options_.priority);
  // No handle is stored for a detached thread, so Join returns at once and the destructor's check
  // passes.
  return PlatformThread::CreateNonJoinable(options_.stack_size, this, options_.priority);
}

bool PlainThread::StartAndWait() {
  if (!Start())
    return false;  // nothing would ever signal the event
  start_event_.Wait();
  return true;
}

void PlainThread::ThreadMain() {
  thread_id_ = PlatformThread::CurrentId();
  PlatformThread::SetName(name_);
  // Comes after the id is written, so a released waiter reads the final value; BeforeRun may still
  // be pending then.
  start_event_.Signal();
  BeforeRun();
  Run();
}

void PlainThread::Join() {
  if (handle_.is_null())
    return;
  BeforeJoin();
  PlatformThread::Join(handle_);
  // Clearing the handle makes a second Join return early; joining a pthread twice is undefined.
  handle_ = PlatformThreadHandle();
  joined_ = true;
}

}  // namespace base
