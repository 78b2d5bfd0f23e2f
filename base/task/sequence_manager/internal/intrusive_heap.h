// An array min-heap whose elements know where they sit, so that an element
// can be re-keyed or erased in O(log n) without a search.
#ifndef BASE_TASK_SEQUENCE_MANAGER_INTERNAL_INTRUSIVE_HEAP_H_
#define BASE_TASK_SEQUENCE_MANAGER_INTERNAL_INTRUSIVE_HEAP_H_

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

#include "base/logging.h"

namespace base {
namespace sequence_manager_internal {

// Position value of an element that is not in a heap.
constexpr int64_t kNotInHeap = -1;

// |Less| orders two entries (a strict weak order; the least is the top).
// |SetPosition| is called as SetPosition()(entry, position) every time an
// entry moves, and with kNotInHeap when it leaves the heap, so the owner of
// the entry can record where it is. Children of i sit at 2i + 1 and 2i + 2.
//
// Threads: not thread-safe; the owner's thread only.
template <typename Entry, typename Less, typename SetPosition>
class IntrusiveHeap {
 public:
  IntrusiveHeap() = default;
  IntrusiveHeap(const IntrusiveHeap&) = delete;
  IntrusiveHeap& operator=(const IntrusiveHeap&) = delete;
  // Leaves every entry's owner with kNotInHeap.
  ~IntrusiveHeap() { clear(); }

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void reserve(size_t n) { entries_.reserve(n); }

  const Entry& top() const {
    DCHECK(!entries_.empty());
    return entries_.front();
  }
  const Entry& at(size_t position) const { return entries_[position]; }

  void insert(Entry entry) {
    entries_.push_back(std::move(entry));
    SiftUp(entries_.size() - 1);
  }

  void pop() { erase(0); }

  // Removes the entry at |position|; the last entry fills the hole.
  void erase(size_t position) {
    DCHECK(position < entries_.size());
    SetPosition()(entries_[position], kNotInHeap);
    const size_t last = entries_.size() - 1;
    if (position != last) {
      entries_[position] = std::move(entries_[last]);
      entries_.pop_back();
      SiftDown(position);
      SiftUp(position);
    } else {
      entries_.pop_back();
    }
  }

  // Replaces the entry at |position| (same owner, new key) and restores the
  // order.
  void ChangeKey(size_t position, Entry entry) {
    DCHECK(position < entries_.size());
    const bool decreased = Less()(entry, entries_[position]);
    entries_[position] = std::move(entry);
    if (decreased)
      SiftUp(position);
    else
      SiftDown(position);
  }

  void clear() {
    for (Entry& entry : entries_)
      SetPosition()(entry, kNotInHeap);
    entries_.clear();
  }

 private:
  void Place(size_t position, Entry entry) {
    entries_[position] = std::move(entry);
    SetPosition()(entries_[position], static_cast<int64_t>(position));
  }

  void SiftUp(size_t position) {
    Entry moving = std::move(entries_[position]);
    while (position > 0) {
      const size_t parent = (position - 1) / 2;
      if (!Less()(moving, entries_[parent]))
        break;
      Place(position, std::move(entries_[parent]));
      position = parent;
    }
    Place(position, std::move(moving));
  }

  void SiftDown(size_t position) {
    const size_t count = entries_.size();
    Entry moving = std::move(entries_[position]);
    for (;;) {
      size_t child = 2 * position + 1;
      if (child >= count)
        break;
      if (child + 1 < count && Less()(entries_[child + 1], entries_[child]))
        ++child;
      if (!Less()(entries_[child], moving))
        break;
      Place(position, std::move(entries_[child]));
      position = child;
    }
    Place(position, std::move(moving));
  }

  std::vector<Entry> entries_;
};

}  // namespace sequence_manager_internal
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_INTERNAL_INTRUSIVE_HEAP_H_
