/*
 * Wraps a pthread condition variable tied to the mutex inside the given Lock. TimedWait turns its
 * relative limit into the absolute deadline that pthread_cond_timedwait expects, read from the
 * same clock the constructor selects.
 */
#include "base/synchronization/condition_variable.h"

#include <time.h>

#include <cstdint>

namespace base {

ConditionVariable::ConditionVariable(Lock* lock) : mutex_(&lock->mutex_) {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // Without this the deadline would be compared with the default CLOCK_REALTIME.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&condition_, &attributes);
  pthread_condattr_destroy(&attributes);
}

ConditionVariable::~ConditionVariable() {
  pthread_cond_destroy(&condition_);
}

void ConditionVariable::Wait() {
  pthread_cond_wait(&condition_, mutex_);
}

void ConditionVariable::TimedWait(TimeDelta max_time) {
  if (max_time.is_max()) {
    Wait();
    return;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const int64_t us = max_time.InMicroseconds();
  // Floor division keeps tv_nsec in [0, 1e9) for negative waits too.
  int64_t seconds = us / 1000000;
  int64_t micros = us % 1000000;
  // Integer division truncates toward zero: -1500000 us first gives -1 s and -500000 us, then -2 s
  // and 500000 us.
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  int64_t nanos = deadline.tv_nsec + micros * 1000;
  // Both terms are below one second, so a single carry is enough.
  if (nanos >= 1000000000) {
    nanos -= 1000000000;
    ++seconds;
  }
  deadline.tv_sec += seconds;
  deadline.tv_nsec = nanos;
  pthread_cond_timedwait(&condition_, mutex_, &deadline);
}

void ConditionVariable::Signal() {
  pthread_cond_signal(&condition_);
}

void ConditionVariable::Broadcast() {
  pthread_cond_broadcast(&condition_);
}

}  // namespace base
