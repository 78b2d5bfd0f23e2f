/*
 * Checks a per-thread counter whose increment wraps at the top of the range and passes over zero,
 * so zero marks a thread that has not counted yet.
 */
#include "base/threading/per_thread_counter.h"

#include <stdint.h>

#include <limits>
#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(PerThreadCounterTest, IncrementSkipsZero) {
  struct Case {
    int32_t before;
    int32_t after;
  };
  // From -1 the next value would be 0, so it goes on to 1; the maximum wraps to the minimum.
  const Case kCases[] = {
      {0, 1},
      {41, 42},
      {-1, 1},
      {-2, -1},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : kCases) {
    int32_t counter = c.before;
    IncrementSkippingZero(&counter);
    EXPECT_EQ(counter, c.after) << c.before;
  }
}

TEST(PerThreadCounterTest, EachThreadHasItsOwnCounterStartingAtZero) {
  int32_t* main_counter = GetPerThreadCounter();
  ASSERT_NE(main_counter, nullptr);
  EXPECT_EQ(GetPerThreadCounter(), main_counter);
  IncrementSkippingZero(main_counter);
  // Read back instead of taken as 1, since earlier code on this thread may have counted already.
  const int32_t main_value = *main_counter;

  std::thread thread([main_counter] {
    int32_t* counter = GetPerThreadCounter();
    ASSERT_NE(counter, nullptr);
    EXPECT_NE(counter, main_counter);
    EXPECT_EQ(*counter, 0);
    IncrementSkippingZero(counter);
    EXPECT_EQ(*GetPerThreadCounter(), 1);
  });
  thread.join();
  EXPECT_EQ(*main_counter, main_value);
}

}  // namespace
}  // namespace base
