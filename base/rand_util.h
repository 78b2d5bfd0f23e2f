// Uniformly distributed random integers for jitter, sampling and ids. Not for
// secrets: the generator is predictable.
#ifndef BASE_RAND_UTIL_H_
#define BASE_RAND_UTIL_H_

#include <cstdint>

namespace base {

// A uniformly distributed integer in [min, max], both included. Safe to call
// from any thread. min > max is a programming error that stops the process.
int32_t RandInt(int32_t min, int32_t max);

}  // namespace base

#endif  // BASE_RAND_UTIL_H_
