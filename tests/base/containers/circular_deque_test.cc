#include "base/containers/circular_deque.h"

#include <stddef.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// The sizing rule, written out on its own: the capacity after a push onto
// |size| elements in a ring of |capacity|, and after a removal that left
// |size| elements.
size_t CapacityAfterPush(size_t capacity, size_t size) {
  if (size < capacity)
    return capacity;
  size_t grown = capacity + capacity / 4;
  if (grown < size + 1)
    grown = size + 1;
  return grown < 3 ? 3 : grown;
}

size_t CapacityAfterRemoval(size_t capacity, size_t size) {
  if (capacity <= 3 || capacity - size < size)
    return capacity;
  const size_t shrunk = size + size / 4;
  return shrunk < 4 ? 3 : shrunk;
}

TEST(CircularDequeTest, CapacityFollowsTheGrowthAndShrinkRule) {
  // Hand-worked steps first, so the rule above is itself pinned down.
  struct Step {
    const char* name;
    size_t pushes;  // then
    size_t pops;
    size_t capacity;
  };
  const Step kSteps[] = {
      {"the first push makes the smallest ring", 1, 0, 3},
      {"three fit in the smallest ring", 3, 0, 3},
      {"a fourth grows by the needed size (3 + 3/4 is 3)", 4, 0, 4},
      {"from 4 a quarter is 1", 5, 0, 5},
      {"from 8 a quarter is 2", 9, 0, 10},
      {"from 15 a quarter is 3", 16, 0, 18},
      {"half free after a pop: 10 shrinks to 5 + 1", 10, 5, 6},
      {"fewer free than used: no shrink", 10, 4, 10},
      {"one left: back to the smallest ring", 4, 3, 3},
      {"emptied: the smallest ring stays", 20, 20, 3},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    CircularDeque<int> deque;
    for (size_t i = 0; i < step.pushes; ++i)
      deque.push_back(static_cast<int>(i));
    for (size_t i = 0; i < step.pops; ++i)
      deque.pop_front();
    EXPECT_EQ(deque.capacity(), step.capacity);
    EXPECT_EQ(deque.size(), step.pushes - step.pops);
  }

  // Then a long seeded walk of pushes and pops from both ends, with the
  // capacity checked against the rule and the contents against std::deque
  // after every step (growth, wrap-around and shrink all occur).
  std::mt19937 random(118);
  CircularDeque<std::unique_ptr<int>> deque;
  std::deque<int> model;
  size_t expected_capacity = 0;
  int next_value = 0;
  bool grew = false, shrank = false;
  for (int step = 0; step < 4000; ++step) {
    // Phases of mostly pushing and mostly popping, so the size swings.
    const bool push_phase = (step / 300) % 2 == 0;
    const bool push = model.empty() || random() % 10 < (push_phase ? 7u : 3u);
    if (push) {
      const size_t after = CapacityAfterPush(expected_capacity, model.size());
      grew |= after > expected_capacity;
      expected_capacity = after;
      deque.push_back(std::make_unique<int>(next_value));
      model.push_back(next_value++);
    } else {
      const bool front = random() % 2 == 0;
      ASSERT_EQ(*(front ? deque.front() : deque.back()), front ? model.front() : model.back());
      if (front) {
        deque.pop_front();
        model.pop_front();
      } else {
        deque.pop_back();
        model.pop_back();
      }
      const size_t after = CapacityAfterRemoval(expected_capacity, model.size());
      shrank |= after < expected_capacity;
      expected_capacity = after;
    }
    ASSERT_EQ(deque.capacity(), expected_capacity) << "step " << step;
    ASSERT_EQ(deque.size(), model.size()) << "step " << step;
    for (size_t i = 0; i < model.size(); ++i)
      ASSERT_EQ(*deque[i], model[i]) << "step " << step << " index " << i;
  }
  EXPECT_TRUE(grew);
  EXPECT_TRUE(shrank);
}

TEST(CircularDequeTest, KeepsOrderAcrossTheRingEndAndDestroysWhatItHolds) {
  // Pop from the front and push at the back of a ring of 4 + 1 slots until
  // the elements sit across its end; then grow it, which must keep them in
  // order.
  CircularDeque<std::string> deque;
  for (const char* s : {"a", "b", "c", "d"})
    deque.push_back(s);  // slots 0 to 3
  deque.pop_front();
  deque.push_back("e");  // slot 4
  deque.pop_front();
  deque.push_back("f");  // slot 0: c d e f in slots 2, 3, 4, 0
  ASSERT_EQ(deque.capacity(), 4u);
  EXPECT_EQ(deque.front(), "c");
  EXPECT_EQ(deque.back(), "f");
  deque.push_back("g");  // full: grows to 5
  EXPECT_EQ(deque.capacity(), 5u);
  std::vector<std::string> seen;
  for (size_t i = 0; i < deque.size(); ++i)
    seen.push_back(deque[i]);
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "d", "e", "f", "g"}));

  auto counter = std::make_shared<int>(0);
  {
    CircularDeque<std::shared_ptr<int>> owners;
    for (int i = 0; i < 7; ++i)
      owners.push_back(counter);
    owners.pop_back();
    EXPECT_EQ(counter.use_count(), 7);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
}  // namespace base
