// The delayed tasks of a task queue that are not due yet.
#ifndef BASE_TASK_SEQUENCE_MANAGER_DELAYED_INCOMING_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_DELAYED_INCOMING_QUEUE_H_

#include <stddef.h>

#include <vector>

#include "base/task/sequence_manager/task.h"

namespace base {

// A heap whose top is the task with the earliest delayed run time and, among
// equal times, the lowest sequence number (the order of PendingTask).
//
// Threads: the scheduler's thread only.
class DelayedIncomingQueue {
 public:
  DelayedIncomingQueue();
  DelayedIncomingQueue(const DelayedIncomingQueue&) = delete;
  DelayedIncomingQueue& operator=(const DelayedIncomingQueue&) = delete;
  ~DelayedIncomingQueue();

  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  const Task& top() const;

  void push(Task task);
  // Removes the top task and destroys it.
  void pop();
  // Removes the top task and hands it over.
  Task take_top();

  // Drops every task whose callback is cancelled (or empty), re-heapifying
  // once. Answers how many were dropped.
  size_t SweepCancelledTasks();

  // Tasks that asked for a precise wake-up.
  size_t pending_high_res_tasks() const { return pending_high_res_tasks_; }

  void swap(DelayedIncomingQueue& other);

 private:
  struct Compare {
    bool operator()(const Task& a, const Task& b) const { return a < b; }
  };

  std::vector<Task> queue_;
  size_t pending_high_res_tasks_ = 0;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_DELAYED_INCOMING_QUEUE_H_
