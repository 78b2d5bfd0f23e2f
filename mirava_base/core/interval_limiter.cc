/*
 * Measures each interval from the last accepted call; a refused call leaves that time alone, so
 * frequent calls cannot postpone the next acceptance.
 */
#include "mirava_base/core/interval_limiter.h"

#include "base/time/default_tick_clock.h"
#include "base/time/time.h"

namespace mirava {

IntervalLimiter::IntervalLimiter(int64_t interval_ms, const base::TickClock* clock)
    : interval_us_(base::TimeDelta::FromMilliseconds(interval_ms).InMicroseconds()),
      clock_(clock ? clock : base::DefaultTickClock::GetInstance()) {}

bool IntervalLimiter::Check() {
  const int64_t now_us = clock_->NowTicks().ToInternalValue();
  // The comparison is strict: with 100 ms, a call exactly 100,000 microseconds later is refused
  // and one at 100,001 passes.
  if (last_time_us_ != 0 &&
      base::time_internal::SaturatedSub(now_us, last_time_us_) <= interval_us_) {
    return false;
  }
  last_time_us_ = now_us;
  return true;
}

}  // namespace mirava
