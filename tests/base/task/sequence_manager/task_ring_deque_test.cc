#include "base/task/sequence_manager/task_ring_deque.h"

#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

Task MakeTask(EnqueueOrder order) {
  return Task(PostedTask(nullptr, BindOnce([] {}), FROM_HERE), MonotonicTime(), order, order);
}

std::vector<EnqueueOrder> DrainOrders(TaskRingDeque* deque) {
  std::vector<EnqueueOrder> orders;
  while (!deque->empty())
    orders.push_back(deque->take_front().enqueue_order());
  return orders;
}

TEST(TaskRingDequeTest, KeepsOrderAcrossRingsFromBothEnds) {
  TaskRingDeque deque;
  for (EnqueueOrder order = 10; order < 60; ++order)
    deque.push_back(MakeTask(order));
  // Front pushes land in new head rings once the head is full.
  for (EnqueueOrder order = 9; order >= 2; --order)
    deque.push_front(MakeTask(order));
  EXPECT_EQ(deque.size(), 58u);
  EXPECT_EQ(deque.front().enqueue_order(), 2u);

  std::vector<EnqueueOrder> expected;
  for (EnqueueOrder order = 2; order < 60; ++order)
    expected.push_back(order);
  EXPECT_EQ(DrainOrders(&deque), expected);
}

TEST(TaskRingDequeTest, GrowsByChainingRings) {
  struct Case {
    size_t tasks;
    size_t capacity;
  };
  // Rings of 4, then c + c / 2 + 2: 4, 8, 14, 23, ...; each holds one task
  // fewer than its capacity.
  const Case kCases[] = {
      {0, 0}, {1, 4}, {3, 4}, {4, 12}, {10, 12}, {11, 26}, {23, 26}, {24, 49},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tasks);
    TaskRingDeque deque;
    for (size_t i = 0; i < c.tasks; ++i)
      deque.push_back(MakeTask(2 + i));
    EXPECT_EQ(deque.capacity(), c.capacity);
  }
}

TEST(TaskRingDequeTest, ShrinksOnlyPastTheSlackAndAtMostEveryFiveSeconds) {
  TaskRingDeque deque;
  for (EnqueueOrder order = 2; order < 102; ++order)
    deque.push_back(MakeTask(order));
  // Emptying frees drained head rings but keeps the tail ring.
  while (deque.size() > 2)
    deque.take_front();
  const size_t kept = deque.capacity();
  ASSERT_GT(kept, 4u + TaskRingDeque::kShrinkSlack);

  // The largest size since the last consideration (100) still needs the
  // room: no shrink, but the peak is reset to the current size.
  deque.MaybeShrinkQueue();
  EXPECT_EQ(deque.capacity(), kept);

  // Now max(2 + 1, 4) + 16 < capacity: both tasks move into one ring of 4.
  deque.MaybeShrinkQueue();
  EXPECT_EQ(deque.capacity(), 4u);
  EXPECT_EQ(DrainOrders(&deque), (std::vector<EnqueueOrder>{100, 101}));

  // Regrowing and trying again within 5 s keeps the rings.
  for (EnqueueOrder order = 200; order < 260; ++order)
    deque.push_back(MakeTask(order));
  while (!deque.empty())
    deque.take_front();
  const size_t regrown = deque.capacity();
  deque.MaybeShrinkQueue();
  deque.MaybeShrinkQueue();
  EXPECT_EQ(deque.capacity(), regrown);
}

TEST(TaskRingDequeTest, SwapExchangesContents) {
  TaskRingDeque a;
  TaskRingDeque b;
  a.push_back(MakeTask(2));
  a.push_back(MakeTask(3));
  a.swap(b);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(DrainOrders(&b), (std::vector<EnqueueOrder>{2, 3}));
}

TEST(TaskRingDequeTest, DestroysRemainingTasks) {
  int destroyed = 0;
  struct Counter {
    explicit Counter(int* count) : count(count) {}
    Counter(Counter&& other) noexcept : count(other.count) { other.count = nullptr; }
    ~Counter() {
      if (count)
        ++*count;
    }
    int* count;
  };
  {
    TaskRingDeque deque;
    for (int i = 0; i < 20; ++i) {
      deque.push_back(
          Task(PostedTask(nullptr, BindOnce([](Counter) {}, Counter(&destroyed)), FROM_HERE),
               MonotonicTime(), 2 + i, 2 + i));
    }
  }
  EXPECT_EQ(destroyed, 20);
}

}  // namespace
}  // namespace base
