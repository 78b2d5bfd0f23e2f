// PlainThread: an OS thread that runs one operation, Run, for loop threads
// that do not use the task system (network and synthesis loops).
//
//   class ReceiveLoop : public PlainThread {
//    public:
//     ReceiveLoop() : PlainThread("mirava_recv") {}
//     void Run() override { ... }
//   };
//   ReceiveLoop loop;
//   if (!loop.StartAndWait()) { /* no thread: report it */ }
//   ...
//   loop.Join();
//
// Threads: Start, StartAndWait and Join are called by the owner, one at a
// time; Run and BeforeRun run on the new thread. The owner joins a joinable
// thread before destroying it; a detached thread's object must outlive Run.
// Errors: Start and StartAndWait answer false when the OS thread could not be
// created (the failure is logged); nothing runs then.
#ifndef BASE_THREADING_PLAIN_THREAD_H_
#define BASE_THREADING_PLAIN_THREAD_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/synchronization/sync_event.h"
#include "base/threading/platform_thread.h"

namespace base {

class PlainThread : public PlatformThread::Delegate {
 public:
  struct Options {
    size_t stack_size = 0;  // 0: the system default
    int32_t priority = kDefaultThreadPriority;
    bool joinable = true;
  };

  explicit PlainThread(const std::string& name);
  PlainThread(const std::string& name, const Options& options);
  ~PlainThread() override;

  PlainThread(const PlainThread&) = delete;
  PlainThread& operator=(const PlainThread&) = delete;

  // Runs BeforeStart, then creates the OS thread. True when it was created.
  bool Start();
  // Start, then waits until the thread has recorded its id and set its name.
  bool StartAndWait();
  // Runs BeforeJoin and waits for Run to return. Does nothing when there is
  // no joinable thread (never started, failed to start, detached, joined).
  void Join();

  const std::string& name() const { return name_; }
  // The kernel id of the thread; valid once StartAndWait returned true.
  int32_t thread_id() const { return thread_id_; }
  bool has_been_joined() const { return joined_; }

 protected:
  // The thread's work.
  virtual void Run() = 0;
  // On the owner's thread, before the OS thread is created.
  virtual void BeforeStart() {}
  // On the new thread, before Run.
  virtual void BeforeRun() {}
  // On the owner's thread, before joining.
  virtual void BeforeJoin() {}

 private:
  void ThreadMain() override;

  const std::string name_;
  const Options options_;
  PlatformThreadHandle handle_;
  SyncEvent start_event_;
  int32_t thread_id_ = 0;
  bool joined_ = false;
};

}  // namespace base

#endif  // BASE_THREADING_PLAIN_THREAD_H_
