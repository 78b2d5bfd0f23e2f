#include "mirava_base/logger/throtter_filter.h"

#include <stdint.h>

#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mirava_base/logger/value_range_changed_filter.h"

namespace mirava {
namespace {

class ThrottleTestClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_us);
  }
  int64_t now_us = 1000000000;
};

// The filter measures its interval with the test clock while it is set.
class ThrotterFilterTest : public ::testing::Test {
 protected:
  ThrotterFilterTest() { SetLogThrottleClockForTesting(&clock_); }
  ~ThrotterFilterTest() override { SetLogThrottleClockForTesting(nullptr); }

  ThrottleTestClock clock_;
};

TEST_F(ThrotterFilterTest, PassesOncePerInterval) {
  const ThrotterFilterDescription description(50);
  auto filter = description.CreateFilter();
  EXPECT_FALSE(filter->ShouldLog());  // nothing seen yet
  filter->Update(&description);
  EXPECT_TRUE(filter->ShouldLog());
  clock_.now_us += 50000;  // the interval, not more
  filter->Update(&description);
  EXPECT_FALSE(filter->ShouldLog());

  // Later descriptions only count; their interval is not taken over.
  const ThrotterFilterDescription longer(60000);
  clock_.now_us += 1;
  filter->Update(&longer);
  EXPECT_TRUE(filter->ShouldLog());

  // A description of another kind leaves the decision as it was.
  const ValueRangeChangedFilterDescription<uint64_t> value(1);
  filter->Update(&value);
  filter->Update(nullptr);
  EXPECT_TRUE(filter->ShouldLog());
}

}  // namespace
}  // namespace mirava
