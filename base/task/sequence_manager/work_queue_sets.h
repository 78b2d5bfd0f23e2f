// One min-heap of work queues per priority, keyed by the enqueue order of
// each queue's front task.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_

#include <stddef.h>
#include <stdint.h>

#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/internal/intrusive_heap.h"
#include "base/task/sequence_manager/task_queue_priority.h"

namespace base {

class WorkQueue;

// The selector keeps two of these, "immediate" and "delayed". A work queue is
// in the heap of its priority exactly while it has a front task; the heap's
// minimum is the queue holding the oldest task of that priority.
//
// Threads: the sequence manager's thread only. Does not own the work queues;
// a queue must be removed before it is destroyed.
class WorkQueueSets {
 public:
  // Told when the heap of a priority gains its first queue or loses its last.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void WorkQueueSetBecameEmpty(size_t set_index) = 0;
    virtual void WorkQueueSetBecameNonEmpty(size_t set_index) = 0;
  };

  // |name| must be static text; |observer| must outlive the sets.
  WorkQueueSets(const char* name, Observer* observer);
  WorkQueueSets(const WorkQueueSets&) = delete;
  WorkQueueSets& operator=(const WorkQueueSets&) = delete;
  ~WorkQueueSets();

  const char* GetName() const { return name_; }

  // Adds |work_queue| at priority |set_index|; it joins the heap when it has a
  // front task.
  void AddQueue(WorkQueue* work_queue, size_t set_index);
  void RemoveQueue(WorkQueue* work_queue);

  // |work_queue| (in these sets) went from empty to non-empty.
  void OnTaskPushedToEmptyQueue(WorkQueue* work_queue);
  // The front task of |work_queue| (which is in a heap) changed.
  void OnQueuesFrontTaskChanged(WorkQueue* work_queue);
  // The front task of |work_queue|, the minimum of its heap, was taken.
  void OnPopMinQueueInSet(WorkQueue* work_queue);

  // The queue with the oldest front task at priority |set_index|, or null.
  WorkQueue* GetOldestQueueInSet(size_t set_index) const;
  // As above, also answering the front task's order through |out_order|.
  WorkQueue* GetOldestQueueAndEnqueueOrderInSet(size_t set_index, EnqueueOrder* out_order) const;

  bool IsSetEmpty(size_t set_index) const { return heaps_[set_index].empty(); }

 private:
  struct Entry {
    EnqueueOrder order;
    WorkQueue* work_queue;
  };
  struct EntryLess {
    bool operator()(const Entry& a, const Entry& b) const { return a.order < b.order; }
  };
  struct SetPosition {
    void operator()(const Entry& entry, int64_t position) const;
  };
  using Heap = sequence_manager_internal::IntrusiveHeap<Entry, EntryLess, SetPosition>;

  const char* const name_;
  Heap heaps_[kQueuePriorityCount];
  Observer* const observer_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_
