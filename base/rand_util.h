// Uniformly distributed random integers for jitter, sampling and ids. Not for
// secrets: the generator is predictable.
//
// Departures from the documented behaviour:
// - Reversed range. Described: RandInt forms the 32-bit range max - min + 1 and
//   draws from it whatever the order of min and max. Here min > max stops the
//   process. Why: the formula then answers a value outside [min, max]; every
//   caller passes a constant ordered range, so a reversed one is a programming
//   error.
#ifndef BASE_RAND_UTIL_H_
#define BASE_RAND_UTIL_H_

#include <cstdint>

namespace base {

// A uniformly distributed integer in [min, max], both included. Safe to call
// from any thread. min > max is a programming error that stops the process.
int32_t RandInt(int32_t min, int32_t max);

}  // namespace base

#endif  // BASE_RAND_UTIL_H_
