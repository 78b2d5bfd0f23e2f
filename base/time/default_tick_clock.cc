/*
 * Serves monotonic time through one shared, lazily built clock.
 */
#include "base/time/default_tick_clock.h"

namespace base {

// static
const DefaultTickClock* DefaultTickClock::GetInstance() {
  // Never deleted, so static destructors can still read the clock.
  static const DefaultTickClock* const instance = new DefaultTickClock();
  return instance;
}

MonotonicTime DefaultTickClock::NowTicks() const {
  return MonotonicTime::Now();
}

}  // namespace base
