// The process-wide tick clock over MonotonicTime::Now.
#ifndef BASE_TIME_DEFAULT_TICK_CLOCK_H_
#define BASE_TIME_DEFAULT_TICK_CLOCK_H_

#include "base/time/tick_clock.h"

namespace base {

// One instance per process, created on first use and never destroyed; safe on
// any thread.
class DefaultTickClock : public TickClock {
 public:
  static const DefaultTickClock* GetInstance();

  MonotonicTime NowTicks() const override;

 private:
  DefaultTickClock() = default;
};

}  // namespace base

#endif  // BASE_TIME_DEFAULT_TICK_CLOCK_H_
