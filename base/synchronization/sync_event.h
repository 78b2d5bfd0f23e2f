// An event that one thread signals and others wait for.
#ifndef BASE_SYNCHRONIZATION_SYNC_EVENT_H_
#define BASE_SYNCHRONIZATION_SYNC_EVENT_H_

#include "base/memory/scoped_refptr.h"
#include "base/time/time.h"

namespace base {

// A manual-reset event, once signalled, releases every waiter, present and
// future, until Reset(). An automatic-reset event releases exactly one waiter
// per Signal() (or, with none waiting, the next wait or IsSignaled() test) and
// then is not signalled again.
//
// Threads: every method may be called from any thread. The event may be
// destroyed right after a Signal() that released a waiter still returning
// from its wait; it must not be destroyed while a wait is starting.
class SyncEvent {
 public:
  enum class ResetPolicy { kManual = 0, kAutomatic = 1 };
  enum class InitialState { kSignaled = 0, kNotSignaled = 1 };

  SyncEvent(ResetPolicy reset_policy = ResetPolicy::kManual,
            InitialState initial_state = InitialState::kNotSignaled);
  ~SyncEvent();

  SyncEvent(const SyncEvent&) = delete;
  SyncEvent& operator=(const SyncEvent&) = delete;

  void Signal();
  void Reset();

  // Whether the event is signalled; an automatic event is reset by a true answer.
  bool IsSignaled();

  // Blocks until signalled.
  void Wait();
  // True when signalled within |max_time|, false on time-out. Zero or negative
  // never blocks; TimeDelta::Max() waits without limit.
  bool TimedWait(TimeDelta max_time);

 private:
  class Kernel;

  scoped_refptr<Kernel> kernel_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_SYNC_EVENT_H_
