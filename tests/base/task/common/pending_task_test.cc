/*
 * Pins down the order that operator< gives delayed tasks: the task to run first compares greatest,
 * because a max-heap hands out its largest element first.
 */
#include "base/task/common/pending_task.h"

#include <limits>

#include "gtest/gtest.h"

namespace base {
namespace {

PendingTask MakeTask(int64_t run_time_us, int32_t sequence_num) {
  PendingTask task(FROM_HERE, OneShotClosure(), MonotonicTime::FromInternalValue(run_time_us));
  task.sequence_num = sequence_num;
  return task;
}

TEST(PendingTaskTest, DelayedQueueOrderTakesEarliestThenLowestSequenceFirst) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* name;
    int64_t a_time;
    int32_t a_seq;
    int64_t b_time;
    int32_t b_seq;
    bool a_below_b;  // B is taken first from the max-heap
  };
  // In the wrap cases kMin is the number that follows kMax, since kMin - kMax is 1 modulo 2^32. It
  // therefore counts as the later post, although it is the smaller number, and sorts below.
  const Case kCases[] = {
      {"later run time sorts below", 200, 1, 100, 2, true},
      {"earlier run time sorts above", 100, 2, 200, 1, false},
      {"same time, later posted below", 100, 5, 100, 4, true},
      {"same time, earlier posted above", 100, 4, 100, 5, false},
      {"identical is not below", 100, 4, 100, 4, false},
      {"posted after the counter wrapped sorts below", 100, kMin, 100, kMax, true},
      {"posted before the counter wrapped sorts above", 100, kMax, 100, kMin, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MakeTask(c.a_time, c.a_seq) < MakeTask(c.b_time, c.b_seq), c.a_below_b) << c.name;
  }
}

}  // namespace
}  // namespace base
