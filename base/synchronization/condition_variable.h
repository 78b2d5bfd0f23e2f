// A condition variable on a Lock whose timed waits follow the monotonic clock,
// so that wall-clock changes neither stretch nor cut them short.
#ifndef BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
#define BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_

#include <pthread.h>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

// Wait and TimedWait must be called with the lock held; they release it while
// blocked and hold it again on return. Both may return spuriously: wait in a
// loop that re-checks the predicate. Signal and Broadcast may be called from
// any thread, with or without the lock. The Lock must outlive this object.
class ConditionVariable {
 public:
  explicit ConditionVariable(Lock* lock);
  ~ConditionVariable();

  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void Wait();
  // Waits at most |max_time| (TimeDelta::Max() for no limit; zero or negative
  // returns at once after releasing and retaking the lock).
  void TimedWait(TimeDelta max_time);

  void Signal();
  void Broadcast();

 private:
  pthread_cond_t condition_;
  pthread_mutex_t* const mutex_;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
