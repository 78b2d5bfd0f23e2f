// The source of monotonic "now" for schedulers, replaceable in tests.
#ifndef BASE_TIME_TICK_CLOCK_H_
#define BASE_TIME_TICK_CLOCK_H_

#include "base/time/time.h"

namespace base {

// Implementations must be safe to call from any thread.
class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual MonotonicTime NowTicks() const = 0;
};

}  // namespace base

#endif  // BASE_TIME_TICK_CLOCK_H_
