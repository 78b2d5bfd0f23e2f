// A double-ended queue of tasks built from a chain of ring buffers.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_RING_DEQUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_RING_DEQUE_H_

#include <stddef.h>

#include <memory>

#include "base/task/sequence_manager/task.h"
#include "base/time/time.h"

namespace base {

// Growing appends a ring instead of copying tasks; rings are freed as they
// empty from the front. Memory is given back only when MaybeShrinkQueue finds
// the rings much larger than the recent peak, and then at most every 5 s.
// Holds the incoming queue and each work queue of a task queue.
//
// Threads: not thread-safe; the owner guards it (the incoming queue is under
// the task queue's lock, work queues belong to the scheduler's thread).
class TaskRingDeque {
 public:
  // A full ring of this many slots is the first one made (it holds one task
  // fewer than its capacity).
  static constexpr size_t kMinimumRingCapacity = 4;
  // Shrinking happens only when it frees more slots than this.
  static constexpr size_t kShrinkSlack = 16;
  // Shortest time between two shrinks.
  static constexpr TimeDelta kMinimumShrinkInterval = TimeDelta::FromSeconds(5);

  TaskRingDeque();
  TaskRingDeque(const TaskRingDeque&) = delete;
  TaskRingDeque& operator=(const TaskRingDeque&) = delete;
  // Destroys the tasks still held, front first.
  ~TaskRingDeque();

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Total slots of all rings.
  size_t capacity() const;

  const Task& front() const;
  Task& front();

  void push_back(Task task);
  void push_front(Task task);
  // Moves the front task out; the deque must not be empty.
  Task take_front();

  // Gives memory back when the rings are more than kShrinkSlack slots larger
  // than needed for the largest size seen since the previous call (at least
  // kMinimumRingCapacity): all tasks then move, in order, into one ring of
  // that size. Reads the monotonic clock; does nothing within
  // kMinimumShrinkInterval of the previous shrink.
  void MaybeShrinkQueue();

  void swap(TaskRingDeque& other);

 private:
  class Ring;

  Ring* NewHeadRing(size_t capacity);

  std::unique_ptr<Ring> head_;
  Ring* tail_ = nullptr;
  size_t size_ = 0;
  size_t max_size_ = 0;
  MonotonicTime next_shrink_time_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_RING_DEQUE_H_
