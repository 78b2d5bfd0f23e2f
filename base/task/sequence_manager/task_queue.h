// The handle through which a task queue's creator posts to it and shuts it
// down.
//
// Departures from the documented behaviour:
// - Foreign-thread release. Described: the last release of the handle clears
//   the observer, takes the queue out under the lock and hands it to
//   ShutdownTaskQueueGracefully, from whatever thread. Here that last release
//   off the manager's thread while the manager runs stops the process, and so
//   does a registered queue without a manager. Why: ShutdownTaskQueueGracefully
//   writes the manager's main-thread state: a release from another thread raced
//   with it.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_

#include <stddef.h>

#include <memory>

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

class SequenceManager;
class TaskObserver;
class TaskQueueObserver;

// Made by SequenceManager::CreateTaskQueue. Owns the queue until it is shut
// down or released:
// - ShutdownTaskQueue() unregisters it at once: pending tasks are destroyed
//   unrun, later posts answer false.
// - Releasing the last reference shuts it down gracefully: the tasks already
//   queued still run, then the queue is unregistered.
//
// Threads: task_runner() and GetName() on any thread. Everything else,
// including dropping the last reference, on the sequence manager's thread
// (or before it is bound, on its creating thread), or after the manager is
// gone (with its destruction visible to the caller, e.g. after joining its
// thread); dropping the last reference on another thread while the manager
// runs stops the process.
class TaskQueue : public RefCountedThreadSafe<TaskQueue> {
 public:
  TaskQueue(std::unique_ptr<TaskQueueImpl> impl, WeakPtr<SequenceManager> sequence_manager);
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Unregisters the queue now (nothing when already shut down).
  virtual void ShutdownTaskQueue();
  // The name given at creation.
  virtual const char* GetName() const;

  // The runner that posts here (task type 0); a NullTaskRunner for a handle
  // made without a queue. Valid for the handle's life.
  const scoped_refptr<SequencedTaskRunner>& task_runner() const { return default_task_runner_; }

  // 0 once shut down.
  size_t GetNumberOfPendingTasks() const;
  void AddTaskObserver(TaskObserver* task_observer);
  void RemoveTaskObserver(TaskObserver* task_observer);
  void SetObserver(TaskQueueObserver* observer);

 protected:
  friend class RefCountedThreadSafe<TaskQueue>;
  virtual ~TaskQueue();

 private:
  std::unique_ptr<TaskQueueImpl> TakeTaskQueueImpl();

  // Guards |impl_|, which ShutdownTaskQueue takes out.
  mutable Lock impl_lock_;
  std::unique_ptr<TaskQueueImpl> impl_;
  const WeakPtr<SequenceManager> sequence_manager_;
  const scoped_refptr<AssociatedThreadId> associated_thread_;
  const scoped_refptr<SequencedTaskRunner> default_task_runner_;
  const char* const name_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
