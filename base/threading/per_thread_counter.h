// A 32-bit counter per thread, for counting units of work on the calling
// thread (the thread controller counts tasks and idle passes in it).
//
// Threads: GetPerThreadCounter acts on the calling thread; the counter is
// created with 0 on its first call there and freed when the thread exits, so
// the pointer must not outlive the thread. Only the owning thread may write
// through it.
//
// Departures from the documented behaviour:
// - Storage gone. Described: the counter of a thread always exists. Here
//   GetPerThreadCounter answers null on a thread whose thread-local storage is
//   destroyed. Why: during thread exit the slot's value is gone; answering a
//   new counter there would leak it.
#ifndef BASE_THREADING_PER_THREAD_COUNTER_H_
#define BASE_THREADING_PER_THREAD_COUNTER_H_

#include <stdint.h>

namespace base {

// The calling thread's counter; null only when the thread is exiting and its
// thread-local storage is already destroyed.
int32_t* GetPerThreadCounter();

// Adds 1, wrapping from the int32 maximum to the minimum and giving 1 instead
// of 0, so a counted value is never 0 (0 means "no work seen").
void IncrementSkippingZero(int32_t* counter);

}  // namespace base

#endif  // BASE_THREADING_PER_THREAD_COUNTER_H_
