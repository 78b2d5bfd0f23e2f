// A plain (non-recursive) mutex and its scoped holder.
#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

#include <pthread.h>

namespace base {

class ConditionVariable;

// A mutex with default attributes: not recursive, so acquiring it twice on one
// thread deadlocks. Any thread may use it; the thread that acquired it must be
// the one that releases it. Errors of the underlying calls are not reported
// (with default attributes they only signal misuse).
class Lock {
 public:
  Lock();
  ~Lock();

  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire();
  void Release();

 private:
  friend class ConditionVariable;

  pthread_mutex_t mutex_;
};

// Holds |lock| for the lifetime of the scope.
class AutoLock {
 public:
  explicit AutoLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  ~AutoLock() { lock_.Release(); }

  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

 private:
  Lock& lock_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_H_
