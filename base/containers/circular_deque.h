// A double-ended queue in one ring buffer that grows and shrinks by a fixed
// rule.
//
//   CircularDeque<Item> items;
//   items.push_back(std::move(item));
//   Item last = std::move(items.back());
//   items.pop_back();
//
// The ring has capacity() + 1 slots (one always stays empty, so a full ring
// and an empty one differ), and capacity() is never below
// kMinimumCapacity once anything was stored:
// - a push onto a full deque first moves the elements, in order, into a ring
//   of max(size() + 1, capacity() + capacity() / 4) (at least
//   kMinimumCapacity);
// - after every removal, when capacity() exceeds kMinimumCapacity and at
//   least as many places are free as are used, the elements move into a ring
//   of size() + size() / 4, or of kMinimumCapacity when that is below 4.
// A deque that never held anything owns no ring (capacity() 0).
//
// Threads: not thread-safe; one owner uses it. Ownership: it owns its
// elements and destroys the ones it still holds, front first. front(),
// back(), operator[] and the pops need a non-empty deque (a programming
// error otherwise); references into it are invalidated by any change that
// moves the ring.
#ifndef BASE_CONTAINERS_CIRCULAR_DEQUE_H_
#define BASE_CONTAINERS_CIRCULAR_DEQUE_H_

#include <stddef.h>

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/logging.h"

namespace base {

template <typename T>
class CircularDeque {
 public:
  static constexpr size_t kMinimumCapacity = 3;

  CircularDeque() = default;
  CircularDeque(const CircularDeque&) = delete;
  CircularDeque& operator=(const CircularDeque&) = delete;
  ~CircularDeque() {
    while (!empty())
      DestroyFront();
  }

  bool empty() const { return begin_ == end_; }
  size_t size() const { return end_ >= begin_ ? end_ - begin_ : slot_count_ - begin_ + end_; }
  // The number of elements the ring holds without moving.
  size_t capacity() const { return slot_count_ == 0 ? 0 : slot_count_ - 1; }

  T& front() {
    CHECK(!empty()) << "front() of an empty CircularDeque";
    return *At(begin_);
  }
  T& back() {
    CHECK(!empty()) << "back() of an empty CircularDeque";
    return *At(Previous(end_));
  }
  // The element |index| places behind the front.
  T& operator[](size_t index) {
    CHECK(index < size()) << "CircularDeque index " << index << " out of range";
    return *At((begin_ + index) % slot_count_);
  }

  void push_back(T value) {
    if (size() == capacity())
      MoveToRing(std::max({size() + 1, capacity() + capacity() / 4, kMinimumCapacity}));
    new (At(end_)) T(std::move(value));
    end_ = Next(end_);
  }

  void pop_front() {
    CHECK(!empty()) << "pop_front() of an empty CircularDeque";
    DestroyFront();
    ShrinkIfSparse();
  }

  void pop_back() {
    CHECK(!empty()) << "pop_back() of an empty CircularDeque";
    end_ = Previous(end_);
    At(end_)->~T();
    ShrinkIfSparse();
  }

 private:
  using Slot = std::aligned_storage_t<sizeof(T), alignof(T)>;

  size_t Next(size_t index) const { return index + 1 == slot_count_ ? 0 : index + 1; }
  size_t Previous(size_t index) const { return index == 0 ? slot_count_ - 1 : index - 1; }
  T* At(size_t index) { return std::launder(reinterpret_cast<T*>(&slots_[index])); }

  void DestroyFront() {
    At(begin_)->~T();
    begin_ = Next(begin_);
  }

  void ShrinkIfSparse() {
    const size_t used = size();
    if (capacity() <= kMinimumCapacity || capacity() - used < used)
      return;
    const size_t target = used + used / 4;
    MoveToRing(target < 4 ? kMinimumCapacity : target);
  }

  // Moves the elements, front first, to the start of a new ring of
  // |new_capacity| + 1 slots.
  void MoveToRing(size_t new_capacity) {
    std::unique_ptr<Slot[]> slots(new Slot[new_capacity + 1]);
    size_t count = 0;
    while (!empty()) {
      new (&slots[count]) T(std::move(*At(begin_)));
      DestroyFront();
      ++count;
    }
    slots_ = std::move(slots);
    slot_count_ = new_capacity + 1;
    begin_ = 0;
    end_ = count;
  }

  std::unique_ptr<Slot[]> slots_;
  size_t slot_count_ = 0;
  // The first element's slot and the slot after the last element.
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace base

#endif  // BASE_CONTAINERS_CIRCULAR_DEQUE_H_
