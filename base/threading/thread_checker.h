// Tells whether the caller runs on the thread that created an object.
#ifndef BASE_THREADING_THREAD_CHECKER_H_
#define BASE_THREADING_THREAD_CHECKER_H_

#include <pthread.h>

#include "base/synchronization/lock.h"

namespace base {

// Bound to the creating thread for its whole life. CalledOnValidThread may be
// asked from any thread; the binding is read under the checker's lock.
class ThreadChecker {
 public:
  ThreadChecker() : bound_thread_(pthread_self()) {}

  bool CalledOnValidThread() const {
    AutoLock lock(lock_);
    return pthread_equal(pthread_self(), bound_thread_) != 0;
  }

 private:
  mutable Lock lock_;
  const pthread_t bound_thread_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_CHECKER_H_
