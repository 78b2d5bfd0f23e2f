// IntervalLimiter: lets an action happen at most once per interval.
#ifndef MIRAVA_BASE_CORE_INTERVAL_LIMITER_H_
#define MIRAVA_BASE_CORE_INTERVAL_LIMITER_H_

#include <stdint.h>

#include "base/time/tick_clock.h"

namespace mirava {

// Check() answers true the first time and then only once more than the
// interval has passed since it last answered true.
//
// Threads: no lock of its own. Each user calls it from one thread or under its
// own lock.
class IntervalLimiter {
 public:
  // |interval_ms| is milliseconds; intervals beyond the microsecond range
  // saturate (they never fire again). |clock| (not owned, must outlive the
  // limiter) replaces the monotonic clock in tests; null uses the real one.
  explicit IntervalLimiter(int64_t interval_ms, const base::TickClock* clock = nullptr);

  bool Check();

 private:
  const int64_t interval_us_;
  // Monotonic microseconds of the last true answer; 0 = never.
  int64_t last_time_us_ = 0;
  const base::TickClock* const clock_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_INTERVAL_LIMITER_H_
