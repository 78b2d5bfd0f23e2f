#include "base/task/sequence_manager/delayed_incoming_queue.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"

namespace base {

namespace {

bool IsCancelledOrEmpty(const Task& task) {
  return task.task.is_null() || task.task.IsCancelled();
}

}  // namespace

DelayedIncomingQueue::DelayedIncomingQueue() = default;
DelayedIncomingQueue::~DelayedIncomingQueue() = default;

const Task& DelayedIncomingQueue::top() const {
  DCHECK(!queue_.empty());
  return queue_.front();
}

void DelayedIncomingQueue::push(Task task) {
  if (task.is_high_res)
    ++pending_high_res_tasks_;
  queue_.push_back(std::move(task));
  std::push_heap(queue_.begin(), queue_.end(), Compare());
}

Task DelayedIncomingQueue::take_top() {
  DCHECK(!queue_.empty());
  if (queue_.front().is_high_res)
    --pending_high_res_tasks_;
  std::pop_heap(queue_.begin(), queue_.end(), Compare());
  Task task = std::move(queue_.back());
  queue_.pop_back();
  return task;
}

void DelayedIncomingQueue::pop() {
  // The task dies here, after the heap is consistent again: its destructor
  // may post back to this queue.
  take_top();
}

size_t DelayedIncomingQueue::SweepCancelledTasks() {
  // Destroying a task may run arbitrary code (even a post back to this
  // queue), so the dropped tasks die only after the heap is whole again.
  std::vector<Task> dropped;
  for (size_t i = 0; i < queue_.size();) {
    if (!IsCancelledOrEmpty(queue_[i])) {
      ++i;
      continue;
    }
    if (queue_[i].is_high_res)
      --pending_high_res_tasks_;
    // Swap with the last and drop it; the same index is looked at again.
    if (i != queue_.size() - 1)
      std::swap(queue_[i], queue_.back());
    dropped.push_back(std::move(queue_.back()));
    queue_.pop_back();
  }
  if (!dropped.empty())
    std::make_heap(queue_.begin(), queue_.end(), Compare());
  return dropped.size();
}

void DelayedIncomingQueue::swap(DelayedIncomingQueue& other) {
  queue_.swap(other.queue_);
  std::swap(pending_high_res_tasks_, other.pending_high_res_tasks_);
}

}  // namespace base
