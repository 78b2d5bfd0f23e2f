#include "base/synchronization/sync_event.h"

#include <list>

#include "base/memory/ref_counted.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// One per waiting call, on the waiting thread's stack.
class SyncWaiter {
 public:
  SyncWaiter() : condition_(&lock_) {}
  virtual ~SyncWaiter() = default;

  SyncWaiter(const SyncWaiter&) = delete;
  SyncWaiter& operator=(const SyncWaiter&) = delete;

  // Called with |event|'s kernel lock held. False when the waiter already
  // fired or gave up; then the signal must go elsewhere.
  virtual bool Fire(SyncEvent* event) {
    AutoLock hold(lock_);
    if (fired_)
      return false;
    fired_ = true;
    signaling_event_ = event;
    condition_.Broadcast();
    return true;
  }

  // Whether |tag| designates this waiter (how the kernel finds it in its list).
  virtual bool Compare(void* tag) { return tag == this; }

  Lock& lock() { return lock_; }
  ConditionVariable& condition() { return condition_; }
  // Read and written with lock() held.
  bool& fired() { return fired_; }

 private:
  bool fired_ = false;
  SyncEvent* signaling_event_ = nullptr;
  Lock lock_;
  ConditionVariable condition_;
};

}  // namespace

// The state behind a SyncEvent. Waiters hold a reference while they wait, so
// the event may be destroyed as soon as its last waiter was released.
// Lock order: the kernel's lock, then a waiter's lock.
class SyncEvent::Kernel : public RefCountedThreadSafe<Kernel> {
 public:
  Kernel(bool manual_reset, bool signaled) : manual_reset_(manual_reset), signaled_(signaled) {}

  void Signal(SyncEvent* event) {
    AutoLock hold(lock_);
    if (signaled_)
      return;
    if (manual_reset_) {
      for (SyncWaiter* waiter : waiters_)
        waiter->Fire(event);
      waiters_.clear();
      signaled_ = true;
      return;
    }
    // Hand the signal to the oldest waiter that still waits.
    while (!waiters_.empty()) {
      SyncWaiter* waiter = waiters_.front();
      waiters_.pop_front();
      if (waiter->Fire(event))
        return;
    }
    signaled_ = true;
  }

  void Reset() {
    AutoLock hold(lock_);
    signaled_ = false;
  }

  bool IsSignaled() {
    AutoLock hold(lock_);
    return TakeSignalLocked();
  }

  bool TimedWait(TimeDelta max_time) {
    if (max_time <= TimeDelta())
      return IsSignaled();

    SyncWaiter waiter;
    lock_.Acquire();
    if (TakeSignalLocked()) {
      lock_.Release();
      return true;
    }
    // The waiter's lock is taken before the kernel's is released, so a Signal
    // cannot fire it before it waits.
    waiter.lock().Acquire();
    waiters_.push_back(&waiter);
    lock_.Release();

    const bool forever = max_time.is_max();
    const MonotonicTime deadline = MonotonicTime::Now() + max_time;
    bool fired;
    TimeDelta remaining = max_time;
    while (true) {
      if (waiter.fired()) {
        fired = true;
        break;
      }
      if (remaining <= TimeDelta()) {
        fired = false;
        break;
      }
      if (forever)
        waiter.condition().Wait();
      else
        waiter.condition().TimedWait(remaining);
      if (!forever)
        remaining = deadline - MonotonicTime::Now();
    }
    // Once given up, a later Signal skips this waiter.
    waiter.fired() = true;
    waiter.lock().Release();

    AutoLock hold(lock_);
    RemoveWaiterLocked(&waiter);
    return fired;
  }

 private:
  friend class RefCountedThreadSafe<Kernel>;
  ~Kernel() = default;

  // Takes the waiter designated by |tag| out of the list when it is still there.
  void RemoveWaiterLocked(void* tag) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if ((*it)->Compare(tag)) {
        waiters_.erase(it);
        return;
      }
    }
  }

  // Answers the signalled flag, resetting an automatic event.
  bool TakeSignalLocked() {
    if (!signaled_)
      return false;
    if (!manual_reset_)
      signaled_ = false;
    return true;
  }

  Lock lock_;
  const bool manual_reset_;
  bool signaled_;
  std::list<SyncWaiter*> waiters_;  // Oldest first.
};

SyncEvent::SyncEvent(ResetPolicy reset_policy, InitialState initial_state)
    : kernel_(MakeRefCounted<Kernel>(reset_policy == ResetPolicy::kManual,
                                     initial_state == InitialState::kSignaled)) {}

SyncEvent::~SyncEvent() = default;

void SyncEvent::Signal() {
  kernel_->Signal(this);
}

void SyncEvent::Reset() {
  kernel_->Reset();
}

bool SyncEvent::IsSignaled() {
  return kernel_->IsSignaled();
}

void SyncEvent::Wait() {
  TimedWait(TimeDelta::Max());
}

bool SyncEvent::TimedWait(TimeDelta max_time) {
  // The reference keeps the kernel alive until the wait has fully returned.
  const scoped_refptr<Kernel> kernel = kernel_;
  return kernel->TimedWait(max_time);
}

}  // namespace base
