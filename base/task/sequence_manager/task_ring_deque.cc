/*
 * Stores tasks in a linked chain of fixed-size rings, taking from the head ring and appending to
 * the tail ring. Growth links a further ring instead of moving the tasks already held, and a
 * drained ring is freed once another follows it. The peak size is tracked across the chain and
 * decides how far a later shrink may go.
 */
#include "base/task/sequence_manager/task_ring_deque.h"

#include <algorithm>
#include <new>
#include <type_traits>
#include <utility>

#include "base/logging.h"

namespace base {

// |front_index_| names the slot before the first task and |back_index_| the
// last task, so a ring of capacity c holds at most c - 1 tasks and is empty
// when the two are equal.
class TaskRingDeque::Ring {
 public:
  explicit Ring(size_t capacity) : capacity_(capacity), slots_(new Slot[capacity]) {
    DCHECK(capacity >= 2);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    while (!empty())
      take_front();
  }

  size_t capacity() const { return capacity_; }
  bool empty() const { return front_index_ == back_index_; }
  // One slot stays free, otherwise a full ring would look like an empty one. With capacity 4,
  // front 0 and back 3, Next(3) is 0, so three tasks fill it.
  bool full() const { return Next(back_index_) == front_index_; }

  Task& front() { return *At(Next(front_index_)); }

  void push_back(Task&& task) {
    DCHECK(!full());
    back_index_ = Next(back_index_);
    new (At(back_index_)) Task(std::move(task));
  }

  void push_front(Task&& task) {
    DCHECK(!full());
    // The slot at |front_index_| is the free one, so it is filled before the index steps back. On
    // an empty ring of capacity 4 with both indexes 0, the task lands in slot 0 and the front
    // becomes 3.
    new (At(front_index_)) Task(std::move(task));
    front_index_ = front_index_ == 0 ? capacity_ - 1 : front_index_ - 1;
  }

  Task take_front() {
    DCHECK(!empty());
    front_index_ = Next(front_index_);
    Task* slot = At(front_index_);
    Task task(std::move(*slot));
    // The slots are raw storage and run no Task destructor, so the moved-from object is destroyed
    // by hand.
    slot->~Task();
    return task;
  }

  std::unique_ptr<Ring> next;

 private:
  using Slot = std::aligned_storage_t<sizeof(Task), alignof(Task)>;

  size_t Next(size_t index) const { return index + 1 == capacity_ ? 0 : index + 1; }
  Task* At(size_t index) { return std::launder(reinterpret_cast<Task*>(&slots_[index])); }

  const size_t capacity_;
  size_t front_index_ = 0;
  size_t back_index_ = 0;
  std::unique_ptr<Slot[]> slots_;
};

TaskRingDeque::TaskRingDeque() = default;

TaskRingDeque::~TaskRingDeque() {
  // Free the chain iteratively, front first, so tasks are destroyed in order
  // and a long chain cannot exhaust the stack.
  while (head_)
    head_ = std::move(head_->next);
}

size_t TaskRingDeque::capacity() const {
  size_t total = 0;
  for (const Ring* ring = head_.get(); ring; ring = ring->next.get())
    total += ring->capacity();
  return total;
}

const Task& TaskRingDeque::front() const {
  DCHECK(!empty());
  return head_->front();
}

Task& TaskRingDeque::front() {
  DCHECK(!empty());
  return head_->front();
}

TaskRingDeque::Ring* TaskRingDeque::NewHeadRing(size_t capacity) {
  auto ring = std::make_unique<Ring>(capacity);
  ring->next = std::move(head_);
  head_ = std::move(ring);
  if (!tail_)
    tail_ = head_.get();
  return head_.get();
}

void TaskRingDeque::push_back(Task task) {
  if (!head_)
    NewHeadRing(kMinimumRingCapacity);
  if (tail_->full()) {
    const size_t capacity = tail_->capacity();
    // A ring of 4 slots is followed by one of 4 + 2 + 2 = 8, and that by one of 14.
    tail_->next = std::make_unique<Ring>(capacity + capacity / 2 + 2);
    tail_ = tail_->next.get();
  }
  tail_->push_back(std::move(task));
  ++size_;
  max_size_ = std::max(max_size_, size_);
}

void TaskRingDeque::push_front(Task task) {
  if (!head_ || head_->full())
    NewHeadRing(kMinimumRingCapacity);
  head_->push_front(std::move(task));
  ++size_;
  max_size_ = std::max(max_size_, size_);
}

Task TaskRingDeque::take_front() {
  DCHECK(!empty());
  Task task = head_->take_front();
  // The last ring is kept even when drained, so |tail_| stays valid for the next push.
  if (head_->empty() && head_->next)
    head_ = std::move(head_->next);
  --size_;
  return task;
}

void TaskRingDeque::MaybeShrinkQueue() {
  if (!head_)
    return;
  const MonotonicTime now = MonotonicTime::Now();
  if (now < next_shrink_time_)
    return;
  // The extra slot is the one a ring keeps free. The peak then restarts at the present size, even
  // when no shrink follows, so the next check sees only what was held since this one.
  const size_t needed = std::max(max_size_ + 1, kMinimumRingCapacity);
  max_size_ = size_;
  if (needed + kShrinkSlack >= capacity())
    return;

  auto ring = std::make_unique<Ring>(needed);
  // Draining through take_front() counts |size_| down to zero, so the count is saved here and
  // restored below.
  const size_t count = size_;
  while (!empty())
    ring->push_back(take_front());
  // Frees the old chain; its rings are all empty now.
  head_ = std::move(ring);
  tail_ = head_.get();
  size_ = count;
  next_shrink_time_ = now + kMinimumShrinkInterval;
}

void TaskRingDeque::swap(TaskRingDeque& other) {
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
  std::swap(size_, other.size_);
  std::swap(max_size_, other.max_size_);
  std::swap(next_shrink_time_, other.next_shrink_time_);
}

}  // namespace base
