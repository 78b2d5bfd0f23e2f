// A test clock that moves only when told; readable from any thread.
#ifndef TESTS_BASE_TIME_MANUAL_TICK_CLOCK_H_
#define TESTS_BASE_TIME_MANUAL_TICK_CLOCK_H_

#include <stdint.h>

#include <atomic>

#include "base/time/tick_clock.h"
#include "base/time/time.h"

namespace base {
namespace test {

class ManualTickClock : public TickClock {
 public:
  MonotonicTime NowTicks() const override { return MonotonicTime::FromInternalValue(now_us_); }
  void Advance(TimeDelta delta) { now_us_ += delta.InMicroseconds(); }

 private:
  std::atomic<int64_t> now_us_{1000000};
};

}  // namespace test
}  // namespace base

#endif  // TESTS_BASE_TIME_MANUAL_TICK_CLOCK_H_
