// The tasks of one task queue that are ready to run, in enqueue order.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/internal/intrusive_heap.h"
#include "base/task/sequence_manager/task.h"
#include "base/task/sequence_manager/task_ring_deque.h"

namespace base {

class TaskQueueImpl;
class WorkQueueSets;

// Each task queue has two: "immediate" (refilled from the queue's incoming
// queue) and "delayed" (fed with delayed tasks as they become due). While it
// belongs to a WorkQueueSets it keeps the sets informed whenever its front
// task appears, changes or goes, so the selector can find the oldest task.
//
// Threads: the sequence manager's thread only. Owned by its task queue.
class WorkQueue {
 public:
  enum class QueueType : int32_t { kImmediate = 0, kDelayed = 1 };

  // Appends several tasks and tells the sets once, at the end, when the
  // queue went from empty to non-empty.
  class TaskPusher {
   public:
    explicit TaskPusher(WorkQueue* work_queue);
    TaskPusher(const TaskPusher&) = delete;
    TaskPusher& operator=(const TaskPusher&) = delete;
    ~TaskPusher();

    void Push(Task task);

   private:
    WorkQueue* const work_queue_;
    const bool was_empty_;
  };

  // |name| must be static text.
  WorkQueue(TaskQueueImpl* task_queue, const char* name, QueueType type);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue();

  bool Empty() const { return tasks_.empty(); }
  size_t Size() const { return tasks_.size(); }
  // The front task, or null.
  const Task* GetFrontTask() const;
  // False when empty; otherwise the front task's order in |*order|.
  bool GetFrontTaskEnqueueOrder(EnqueueOrder* order) const;

  // Appends one task (a batch of one).
  void Push(Task task);
  // Puts a task taken earlier back in front of the others.
  void PushNonNestableTaskToFront(Task task);
  // Takes the front task. The queue must be the minimum of its heap. An
  // immediate work queue that runs dry refills from the incoming queue at
  // once.
  Task TakeTaskFromWorkQueue();
  // Drops cancelled (or empty) tasks at the front; answers whether any went.
  // Does nothing unless the queue is in a WorkQueueSets.
  bool RemoveAllCanceledTasksFromFront();
  // Refills an empty immediate work queue from the task queue's incoming
  // queue and tells the sets when tasks arrived.
  void TakeImmediateIncomingQueueTasks();
  void MaybeShrinkQueue() { tasks_.MaybeShrinkQueue(); }

  // Bookkeeping for WorkQueueSets.
  WorkQueueSets* work_queue_sets() const { return work_queue_sets_; }
  void AssignToWorkQueueSets(WorkQueueSets* work_queue_sets) { work_queue_sets_ = work_queue_sets; }
  size_t work_queue_set_index() const { return work_queue_set_index_; }
  void AssignSetIndex(size_t index) { work_queue_set_index_ = index; }
  int64_t heap_position() const { return heap_position_; }
  void set_heap_position(int64_t position) { heap_position_ = position; }
  bool InHeap() const { return heap_position_ != sequence_manager_internal::kNotInHeap; }

  TaskQueueImpl* task_queue() const { return task_queue_; }
  const char* name() const { return name_; }
  QueueType queue_type() const { return queue_type_; }

 private:
  // After the queue ran dry: refill (immediate kind) and give memory back.
  void OnQueueEmptied();

  TaskRingDeque tasks_;
  WorkQueueSets* work_queue_sets_ = nullptr;
  TaskQueueImpl* const task_queue_;
  size_t work_queue_set_index_ = 0;
  int64_t heap_position_ = sequence_manager_internal::kNotInHeap;
  const char* const name_;
  const QueueType queue_type_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
