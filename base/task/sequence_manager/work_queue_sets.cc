/*
 * Tracks, for each priority, which work queue has the oldest front task. Work queues call in after
 * their front task has changed; the sets read its enqueue order again and insert, re-key or erase
 * the queue's entry. The heap stores each entry's position in the work queue, which lets a later
 * call find it directly. The observer hears only of a heap going from empty to non-empty or back,
 * after the heap has been updated.
 */
#include "base/task/sequence_manager/work_queue_sets.h"

#include "base/logging.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base {

void WorkQueueSets::SetPosition::operator()(const Entry& entry, int64_t position) const {
  entry.work_queue->set_heap_position(position);
}

WorkQueueSets::WorkQueueSets(const char* name, Observer* observer)
    : name_(name), observer_(observer) {
  for (Heap& heap : heaps_)
    heap.reserve(4);
}

WorkQueueSets::~WorkQueueSets() = default;

void WorkQueueSets::AddQueue(WorkQueue* work_queue, size_t set_index) {
  DCHECK(!work_queue->work_queue_sets());
  DCHECK(set_index < kQueuePriorityCount);
  work_queue->AssignToWorkQueueSets(this);
  work_queue->AssignSetIndex(set_index);
  EnqueueOrder order;
  // An empty queue is now a member without a heap entry; its first task brings it in through
  // OnTaskPushedToEmptyQueue.
  if (!work_queue->GetFrontTaskEnqueueOrder(&order))
    return;
  const bool was_empty = heaps_[set_index].empty();
  heaps_[set_index].insert({order, work_queue});
  if (was_empty)
    observer_->WorkQueueSetBecameNonEmpty(set_index);
}

void WorkQueueSets::RemoveQueue(WorkQueue* work_queue) {
  DCHECK(work_queue->work_queue_sets() == this);
  // Clearing the pointer stops later reports from the queue. The priority index and heap position
  // stay readable, and the erase below needs both.
  work_queue->AssignToWorkQueueSets(nullptr);
  if (!work_queue->InHeap())
    return;
  const size_t set_index = work_queue->work_queue_set_index();
  heaps_[set_index].erase(static_cast<size_t>(work_queue->heap_position()));
  if (heaps_[set_index].empty())
    observer_->WorkQueueSetBecameEmpty(set_index);
}

void WorkQueueSets::OnTaskPushedToEmptyQueue(WorkQueue* work_queue) {
  DCHECK(work_queue->work_queue_sets() == this);
  DCHECK(!work_queue->InHeap());
  EnqueueOrder order;
  const bool has_front = work_queue->GetFrontTaskEnqueueOrder(&order);
  DCHECK(has_front);
  if (!has_front)
    return;
  const size_t set_index = work_queue->work_queue_set_index();
  // Note this before the insert, as afterwards the heap is never empty and the transition could
  // not be seen.
  const bool was_empty = heaps_[set_index].empty();
  heaps_[set_index].insert({order, work_queue});
  if (was_empty)
    observer_->WorkQueueSetBecameNonEmpty(set_index);
}

void WorkQueueSets::OnQueuesFrontTaskChanged(WorkQueue* work_queue) {
  // The stored position is a usable index only while the queue is in the heap.
  DCHECK(work_queue->InHeap());
  const size_t set_index = work_queue->work_queue_set_index();
  const size_t position = static_cast<size_t>(work_queue->heap_position());
  EnqueueOrder order;
  if (work_queue->GetFrontTaskEnqueueOrder(&order)) {
    heaps_[set_index].ChangeKey(position, {order, work_queue});
    return;
  }
  // Without a front task there is no key left, so the entry must go.
  heaps_[set_index].erase(position);
  if (heaps_[set_index].empty())
    observer_->WorkQueueSetBecameEmpty(set_index);
}

// The queue is known to be the top, so position 0 serves as its index. With fronts 4 and 7, taking
// 4 from a queue whose next task is 12 re-keys the top to 12, and the queue with 7 becomes the
// oldest.
void WorkQueueSets::OnPopMinQueueInSet(WorkQueue* work_queue) {
  const size_t set_index = work_queue->work_queue_set_index();
  DCHECK(!heaps_[set_index].empty());
  DCHECK(heaps_[set_index].top().work_queue == work_queue);
  EnqueueOrder order;
  if (work_queue->GetFrontTaskEnqueueOrder(&order)) {
    // The new front is younger than the old one, so the key only grows.
    heaps_[set_index].ChangeKey(0, {order, work_queue});
    return;
  }
  heaps_[set_index].pop();
  if (heaps_[set_index].empty())
    observer_->WorkQueueSetBecameEmpty(set_index);
}

WorkQueue* WorkQueueSets::GetOldestQueueInSet(size_t set_index) const {
  const Heap& heap = heaps_[set_index];
  return heap.empty() ? nullptr : heap.top().work_queue;
}

// Leaves |*out_order| untouched when it answers null.
WorkQueue* WorkQueueSets::GetOldestQueueAndEnqueueOrderInSet(size_t set_index,
                                                             EnqueueOrder* out_order) const {
  const Heap& heap = heaps_[set_index];
  if (heap.empty())
    return nullptr;
  *out_order = heap.top().order;
  return heap.top().work_queue;
}

}  // namespace base
