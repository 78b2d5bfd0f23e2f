// The records a task queue keeps for a posted task.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_H_

#include <stdint.h>

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/common/pending_task.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"

namespace base {

// What a task runner hands to its queue: the post as the caller made it.
// Threads: built and consumed on the posting thread.
struct PostedTask {
  PostedTask(scoped_refptr<SequencedTaskRunner> task_runner,
             OneShotClosure callback,
             const Location& location,
             TimeDelta delay = TimeDelta(),
             bool nestable = true,
             uint8_t task_type = 0);
  PostedTask(PostedTask&& other) noexcept;
  PostedTask& operator=(PostedTask&& other) noexcept;
  ~PostedTask();

  OneShotClosure callback;
  Location location;
  TimeDelta delay;
  bool nestable;
  uint8_t task_type;
  // Keeps the runner alive while the task waits, so the running task can
  // tell which runner it came through.
  scoped_refptr<SequencedTaskRunner> task_runner;
  MonotonicTime queue_time;
};

// A queued task: the pending task plus the queue's own bookkeeping.
// Threads: owned by its queue; touched on the posting thread under the
// queue's lock, then only on the queue's thread.
struct Task : public PendingTask {
  // |sequence_number| is the full number drawn from the sequence manager; the
  // pending task keeps its low 32 bits. |enqueue_order| is kNoEnqueueOrder
  // for delayed tasks until they become due.
  Task(PostedTask posted_task,
       MonotonicTime delayed_run_time,
       EnqueueOrder sequence_number,
       EnqueueOrder enqueue_order = kNoEnqueueOrder);
  Task(Task&& other) noexcept;
  Task& operator=(Task&& other) noexcept;
  ~Task();

  EnqueueOrder enqueue_order() const { return enqueue_order_; }
  void set_enqueue_order(EnqueueOrder order) { enqueue_order_ = order; }
  bool enqueue_order_set() const { return enqueue_order_ != kNoEnqueueOrder; }

  uint8_t task_type = 0;
  scoped_refptr<SequencedTaskRunner> task_runner;

 private:
  EnqueueOrder enqueue_order_ = kNoEnqueueOrder;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_H_
