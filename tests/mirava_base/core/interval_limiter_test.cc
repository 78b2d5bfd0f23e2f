/*
 * Tests a limiter whose check answers true at most once per interval, mostly on a clock the test
 * moves by hand so that the exact boundary can be hit.
 */
#include "mirava_base/core/interval_limiter.h"

#include <stdint.h>

#include <limits>

#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace mirava {
namespace {

class FakeClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_us_);
  }
  int64_t now_us_ = 1000000000;  // a monotonic clock never reads 0
};

TEST(IntervalLimiterTest, TrueOnlyOnceMoreThanTheIntervalPassed) {
  struct Step {
    int64_t elapsed_us;  // since the start
    bool expected;
  };
  // The interval is 20000 ms, or 20000000 us, counted from the last true. The true at 20001000
  // moves the start, so 40001000 is refused and 40001001 passes; the false at 30000000 moves
  // nothing.
  const Step kSteps[] = {
      {0, true},         {1, false},
      {20000000, false},  // exactly the interval since the last true
      {20001000, true},  {30000000, false},
      {40001000, false},  // exactly the interval again
      {40001001, true},
  };
  FakeClock clock;
  const int64_t start = clock.now_us_;
  IntervalLimiter limiter(20000, &clock);
  for (const Step& step : kSteps) {
    clock.now_us_ = start + step.elapsed_us;
    EXPECT_EQ(limiter.Check(), step.expected) << step.elapsed_us;
  }
}

TEST(IntervalLimiterTest, HugeIntervalsSaturate) {
  FakeClock clock;
  // This many milliseconds overflow 64 bits when turned into microseconds; a wrapped interval
  // could let the second check pass.
  IntervalLimiter limiter(std::numeric_limits<int64_t>::max(), &clock);
  EXPECT_TRUE(limiter.Check());
  clock.now_us_ = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE(limiter.Check());
}

TEST(IntervalLimiterTest, RealClock) {
  IntervalLimiter limiter(60000);
  EXPECT_TRUE(limiter.Check());
  EXPECT_FALSE(limiter.Check());
}

}  // namespace
}  // namespace mirava
