/*
 * Checks RandInt over closed ranges: results stay within both bounds, small ranges yield every
 * value, five values come up about equally often, and several threads can draw at once. A reversed
 * range must end the process, hence the death test.
 */
#include "base/rand_util.h"

#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(RandIntTest, StaysInRangeAndReachesBothEnds) {
  struct Case {
    int32_t min;
    int32_t max;
    bool every_value;  // Small ranges: every value must come up.
  };
  const Case kCases[] = {
      {7, 7, true},
      {-3, 3, true},
      {0, 1, true},
      {kMax - 1, kMax, true},
      {kMin, kMin + 2, true},
      {kMin, kMax, false},
      {-1000, 1000000, false},
  };
  for (const Case& c : kCases) {
    std::map<int32_t, int> seen;
    for (int i = 0; i < 4000; ++i) {
      const int32_t value = RandInt(c.min, c.max);
      ASSERT_GE(value, c.min);
      ASSERT_LE(value, c.max);
      ++seen[value];
    }
    if (c.every_value) {
      // Widened to 64 bits so that max - min cannot overflow; {-3, 3} gives 3 + 3 + 1 = 7.
      EXPECT_EQ(seen.size(), static_cast<size_t>(int64_t{c.max} - c.min + 1)) << c.min;
    } else {
      EXPECT_GT(seen.size(), 3900u) << c.min;  // Not stuck on a few values.
    }
  }
}

TEST(RandIntTest, ValuesAreEquallyLikely) {
  // A range just above a power of two, where a biased reduction shows most.
  constexpr int kDraws = 50000;
  int counts[5] = {};
  for (int i = 0; i < kDraws; ++i)
    ++counts[RandInt(0, 4)];
  // The margin of 1000 is about 11 standard deviations, so a fair generator practically never
  // fails here.
  for (int count : counts) {
    // Expected 10000 each; the standard deviation is about 90.
    EXPECT_GT(count, 9000);
    EXPECT_LT(count, 11000);
  }
}

TEST(RandIntTest, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start: each writes only its own element, and the
  // sums are read after the joins.
  std::vector<int> out_of_range(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&out_of_range, t] {
      for (int i = 0; i < 20000; ++i) {
        const int32_t value = RandInt(-50, 50);
        if (value < -50 || value > 50)
          ++out_of_range[t];
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int count : out_of_range)
    EXPECT_EQ(count, 0);
}

TEST(RandIntTest, ReversedRangeStopsTheProcess) {
  EXPECT_DEATH(RandInt(5, 3), "RandInt\\(5, 3\\)");
}

}  // namespace
}  // namespace base
