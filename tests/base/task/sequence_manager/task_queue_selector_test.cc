#include "base/task/sequence_manager/task_queue_selector.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/task.h"
#include "base/task/sequence_manager/work_queue.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Work queues fed by hand with tasks of chosen enqueue orders, registered in
// a selector's two sets at chosen priorities. The selection is recorded as
// the label of each task taken.
class SelectorHarness {
 public:
  explicit SelectorHarness(bool anti_starvation_disabled = false)
      : selector_(AssociatedThreadId::CreateBound(), anti_starvation_disabled) {}

  ~SelectorHarness() {
    for (auto& queue : queues_) {
      if (queue.work_queue->work_queue_sets())
        queue.work_queue->work_queue_sets()->RemoveQueue(queue.work_queue.get());
    }
  }

  // A work queue in the immediate or the delayed sets; answers its index.
  size_t AddWorkQueue(bool delayed, TaskQueuePriority priority) {
    // The delayed kind never refills from a task queue, so no task queue is
    // needed behind these.
    auto work_queue = std::make_unique<WorkQueue>(nullptr, delayed ? "delayed" : "immediate",
                                                  WorkQueue::QueueType::kDelayed);
    WorkQueueSets* sets =
        delayed ? selector_.delayed_work_queue_sets() : selector_.immediate_work_queue_sets();
    sets->AddQueue(work_queue.get(), priority);
    queues_.push_back({std::move(work_queue)});
    return queues_.size() - 1;
  }

  void Push(size_t queue, EnqueueOrder order, std::string label) {
    Task task(PostedTask(nullptr, BindOnce([] {}), FROM_HERE), MonotonicTime(), order, order);
    labels_[order] = std::move(label);
    queues_[queue].work_queue->Push(std::move(task));
  }

  // Selects and takes until nothing is left (at most |limit| tasks).
  std::vector<std::string> Drain(size_t limit = 1000) {
    std::vector<std::string> taken;
    while (taken.size() < limit) {
      WorkQueue* work_queue = selector_.SelectWorkQueueToService();
      if (!work_queue)
        break;
      const Task task = work_queue->TakeTaskFromWorkQueue();
      taken.push_back(labels_[task.enqueue_order()]);
    }
    return taken;
  }

  TaskQueueSelector& selector() { return selector_; }

 private:
  struct Queue {
    std::unique_ptr<WorkQueue> work_queue;
  };

  TaskQueueSelector selector_;
  std::vector<Queue> queues_;
  std::map<EnqueueOrder, std::string> labels_;
};

TEST(TaskQueueSelectorTest, SamePriorityRunsInGlobalEnqueueOrder) {
  SelectorHarness harness;
  const size_t a = harness.AddWorkQueue(false, kNormalPriority);
  const size_t b = harness.AddWorkQueue(false, kNormalPriority);
  const size_t d = harness.AddWorkQueue(true, kNormalPriority);
  harness.Push(a, 2, "a2");
  harness.Push(b, 3, "b3");
  harness.Push(a, 5, "a5");
  harness.Push(d, 4, "d4");
  harness.Push(b, 6, "b6");
  EXPECT_EQ(harness.Drain(), (std::vector<std::string>{"a2", "b3", "d4", "a5", "b6"}));
  EXPECT_FALSE(harness.selector().GetHighestPendingPriority());
}

TEST(TaskQueueSelectorTest, ImmediateTaskWinsAfterThreeDelayedInARow) {
  struct Case {
    const char* name;
    int delayed_tasks;
    std::vector<std::string> expected;
  };
  // Delayed tasks d2.. are older than the waiting immediate task i100.
  const Case kCases[] = {
      {"three delayed", 3, {"d2", "d3", "d4", "i100"}},
      {"four delayed", 4, {"d2", "d3", "d4", "i100", "d5"}},
      {"seven delayed", 7, {"d2", "d3", "d4", "i100", "d5", "d6", "d7", "d8"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SelectorHarness harness;
    const size_t immediate = harness.AddWorkQueue(false, kNormalPriority);
    const size_t delayed = harness.AddWorkQueue(true, kNormalPriority);
    for (int i = 0; i < c.delayed_tasks; ++i)
      harness.Push(delayed, 2 + i, "d" + std::to_string(2 + i));
    harness.Push(immediate, 100, "i100");
    EXPECT_EQ(harness.Drain(), c.expected);
  }
}

TEST(TaskQueueSelectorTest, StarvationCountResetsWhenImmediateWinsOnOrder) {
  SelectorHarness harness;
  const size_t immediate = harness.AddWorkQueue(false, kNormalPriority);
  const size_t delayed = harness.AddWorkQueue(true, kNormalPriority);
  // d2 d3 beat i10 (two preferences), i4 wins on its own order (reset), so
  // d5 d6 d7 may beat i10 again before it gets its turn.
  harness.Push(delayed, 2, "d2");
  harness.Push(delayed, 3, "d3");
  harness.Push(immediate, 4, "i4");
  harness.Push(delayed, 5, "d5");
  harness.Push(delayed, 6, "d6");
  harness.Push(delayed, 7, "d7");
  harness.Push(delayed, 8, "d8");
  harness.Push(immediate, 10, "i10");
  EXPECT_EQ(harness.Drain(),
            (std::vector<std::string>{"d2", "d3", "i4", "d5", "d6", "d7", "i10", "d8"}));
}

TEST(TaskQueueSelectorTest, LowerPriorityGetsATurnByAntiStarvationKey) {
  struct Case {
    const char* name;
    bool anti_starvation_disabled;
    // Position (0-based) of the first normal-priority task among the first
    // 30 selections; -1 when it never ran.
    int first_normal_position;
  };
  const Case kCases[] = {
      // Highest priority's key is the selection count (tolerance 0); normal's
      // is 10 from its activation at count 0. After 11 selections the
      // highest's key (11) exceeds 10.
      {"enabled", false, 11},
      {"disabled", true, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SelectorHarness harness(c.anti_starvation_disabled);
    const size_t high = harness.AddWorkQueue(false, kHighestPriority);
    const size_t normal = harness.AddWorkQueue(false, kNormalPriority);
    for (int i = 0; i < 40; ++i)
      harness.Push(high, 2 + i, "high");
    for (int i = 0; i < 40; ++i)
      harness.Push(normal, 100 + i, "normal");
    const std::vector<std::string> taken = harness.Drain(30);
    int first_normal = -1;
    for (size_t i = 0; i < taken.size(); ++i) {
      if (taken[i] == "normal") {
        first_normal = static_cast<int>(i);
        break;
      }
    }
    EXPECT_EQ(first_normal, c.first_normal_position);
  }
}

TEST(TaskQueueSelectorTest, ControlAndBestEffortHaveFixedPlaces) {
  SelectorHarness harness;
  const size_t best_effort = harness.AddWorkQueue(false, kBestEffortPriority);
  const size_t low = harness.AddWorkQueue(false, kLowPriority);
  const size_t control = harness.AddWorkQueue(false, kControlPriority);
  // Best effort holds the oldest tasks but runs only when nothing else is
  // pending; control runs first whatever its age.
  harness.Push(best_effort, 2, "best_effort");
  harness.Push(low, 3, "low");
  harness.Push(control, 50, "control");
  harness.Push(low, 4, "low");
  EXPECT_EQ(harness.selector().GetHighestPendingPriority(), kControlPriority);
  EXPECT_EQ(harness.Drain(), (std::vector<std::string>{"control", "low", "low", "best_effort"}));
}

TEST(TaskQueueSelectorTest, FrontChangesReKeyTheHeap) {
  SelectorHarness harness;
  const size_t a = harness.AddWorkQueue(false, kNormalPriority);
  const size_t b = harness.AddWorkQueue(false, kNormalPriority);
  harness.Push(a, 10, "a10");
  harness.Push(b, 20, "b20");
  // Taking a10 then pushing an old task to the front of b (as a deferred
  // non-nestable task is put back) must make b the oldest again.
  WorkQueue* first = harness.selector().SelectWorkQueueToService();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->TakeTaskFromWorkQueue().enqueue_order(), 10u);
  harness.Push(a, 30, "a30");
  WorkQueue* b_queue = harness.selector().SelectWorkQueueToService();
  ASSERT_TRUE(b_queue);
  Task old(PostedTask(nullptr, BindOnce([] {}), FROM_HERE), MonotonicTime(), 5, 5);
  b_queue->PushNonNestableTaskToFront(std::move(old));
  EXPECT_EQ(harness.selector().SelectWorkQueueToService(), b_queue);
  EXPECT_EQ(b_queue->TakeTaskFromWorkQueue().enqueue_order(), 5u);
  EXPECT_EQ(harness.Drain(), (std::vector<std::string>{"b20", "a30"}));
}

}  // namespace
}  // namespace base
