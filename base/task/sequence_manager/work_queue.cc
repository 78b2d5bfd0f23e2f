/*
 * Holds the ready tasks of a queue and reports to the WorkQueueSets, if there is one, when the
 * front task changes. The sets read the front task back from this queue, so each method brings the
 * deque to its final state before it reports.
 */
#include "base/task/sequence_manager/work_queue.h"

#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/work_queue_sets.h"

namespace base {

namespace {

// The null test comes first, so an empty closure is never asked whether it is cancelled.
bool IsCancelledOrEmpty(const Task& task) {
  return task.task.is_null() || task.task.IsCancelled();
}

}  // namespace

WorkQueue::TaskPusher::TaskPusher(WorkQueue* work_queue)
    : work_queue_(work_queue), was_empty_(work_queue->Empty()) {}

// Tasks appended behind an existing front leave the heap key valid, so only the step from empty to
// non-empty is reported. Nothing else may report that step while the pusher lives, or the queue
// would enter the heap twice.
WorkQueue::TaskPusher::~TaskPusher() {
  if (was_empty_ && !work_queue_->Empty() && work_queue_->work_queue_sets_)
    work_queue_->work_queue_sets_->OnTaskPushedToEmptyQueue(work_queue_);
}

void WorkQueue::TaskPusher::Push(Task task) {
  DCHECK(task.enqueue_order_set());
  work_queue_->tasks_.push_back(std::move(task));
}

WorkQueue::WorkQueue(TaskQueueImpl* task_queue, const char* name, QueueType type)
    : task_queue_(task_queue), name_(name), queue_type_(type) {}

WorkQueue::~WorkQueue() {
  DCHECK(!work_queue_sets_) << name_ << " work queue destroyed while still selectable";
}

const Task* WorkQueue::GetFrontTask() const {
  return tasks_.empty() ? nullptr : &tasks_.front();
}

bool WorkQueue::GetFrontTaskEnqueueOrder(EnqueueOrder* order) const {
  if (tasks_.empty())
    return false;
  *order = tasks_.front().enqueue_order();
  return true;
}

void WorkQueue::Push(Task task) {
  TaskPusher pusher(this);
  pusher.Push(std::move(task));
}

void WorkQueue::PushNonNestableTaskToFront(Task task) {
  DCHECK(task.enqueue_order_set());
  const bool was_empty = tasks_.empty();
  tasks_.push_front(std::move(task));
  if (!work_queue_sets_)
    return;
  if (was_empty)
    work_queue_sets_->OnTaskPushedToEmptyQueue(this);
  else
    work_queue_sets_->OnQueuesFrontTaskChanged(this);
}

Task WorkQueue::TakeTaskFromWorkQueue() {
  DCHECK(!tasks_.empty());
  Task task = tasks_.take_front();
  // Refill before reporting: if task 5 was the last one and task 9 is incoming, the sets see 9 as
  // the new front and re-key the queue instead of dropping it and announcing an empty set.
  if (tasks_.empty())
    OnQueueEmptied();
  if (work_queue_sets_)
    work_queue_sets_->OnPopMinQueueInSet(this);
  return task;
}

bool WorkQueue::RemoveAllCanceledTasksFromFront() {
  if (!work_queue_sets_)
    return false;
  // Destroying a task may run arbitrary code, so the dropped tasks die only
  // after the bookkeeping is consistent again.
  std::vector<Task> dropped;
  // Stops at the first live task, so cancelled ones behind it stay. Tasks that a refill brings in
  // below are not checked in this call.
  while (!tasks_.empty() && IsCancelledOrEmpty(tasks_.front()))
    dropped.push_back(tasks_.take_front());
  if (dropped.empty())
    return false;
  if (tasks_.empty())
    OnQueueEmptied();
  // A non-empty queue in sets is always in its heap.
  work_queue_sets_->OnQueuesFrontTaskChanged(this);
  return true;
}

// Fills the deque without telling the sets; the caller must report the result afterwards.
void WorkQueue::OnQueueEmptied() {
  if (queue_type_ == QueueType::kImmediate)
    task_queue_->TakeImmediateIncomingQueueTasks(&tasks_);
  tasks_.MaybeShrinkQueue();
}

void WorkQueue::TakeImmediateIncomingQueueTasks() {
  DCHECK(queue_type_ == QueueType::kImmediate);
  // Tasks still waiting here are older and must run first, and a queue that has a front task is
  // already in its heap.
  if (!tasks_.empty())
    return;
  task_queue_->TakeImmediateIncomingQueueTasks(&tasks_);
  if (!tasks_.empty() && work_queue_sets_)
    work_queue_sets_->OnTaskPushedToEmptyQueue(this);
}

}  // namespace base
