// One task queue of a sequence manager: where posts land, and the work
// queues the scheduler takes tasks from.
//
// Departures from the documented behaviour:
// - Unregistration keeps empty work queues. Described: UnregisterTaskQueue
//   swaps the delayed queue out and takes both work queues out. Here fresh
//   empty work queues stay in place of the ones taken out, which leave their
//   sets here. Why: a TaskQueue handle that outlives its manager forwards
//   GetNumberOfPendingTasks to queries that read the work queues, and a
//   deferred non-nestable task of a queue shut down in a nested loop is
//   requeued into them: both read null queues.
// - Observer of an unregistered queue. Described: SetObserver stores the
//   observer in the main-thread state and, under the lock, in the cross-thread
//   state. Here once unregistered the cross-thread observer stays cleared. Why:
//   unregistration cleared it; posts are refused from then on, so nothing may
//   observe them.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/operation_gate.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/atomic_flag_set.h"
#include "base/task/sequence_manager/delayed_incoming_queue.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/task.h"
#include "base/task/sequence_manager/task_queue_priority.h"
#include "base/task/sequence_manager/task_ring_deque.h"
#include "base/task/sequence_manager/task_timing.h"
#include "base/task/sequence_manager/time_domain.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base {

class SequenceManager;
class SequencedTaskRunner;
class TaskObserver;
class TaskQueueObserver;

// How a task queue is made; see SequenceManager::CreateTaskQueue.
struct TaskQueueSpec {
  // |name| must be static text (it is kept, not copied).
  explicit TaskQueueSpec(const char* name) : name(name) {}

  const char* name;
  // Whether tasks of this queue count against
  // SequenceManager::GetAndClearSystemIsQuiescentBit.
  bool should_monitor_quiescence = false;
  // Null: the manager's real time domain.
  TimeDomain* time_domain = nullptr;
  // Whether task observers and timing hooks see this queue's tasks.
  bool should_notify_observers = true;
  // Whether immediate tasks are stamped with their posting time.
  bool delayed_fence_allowed = false;
};

// A task the scheduler took out of a work queue but could not run yet (a
// non-nestable task met inside a nested run loop).
struct DeferredNonNestableTask {
  Task task;
  TaskQueueImpl* task_queue;
  WorkQueue::QueueType work_queue_type;
};

// Posts arrive through the queue's task runners from any thread: immediate
// tasks go to an incoming queue under the queue's lock, delayed tasks (after
// a hop to the queue's thread when posted elsewhere) to a delayed queue. The
// scheduler's thread moves them into two work queues, "immediate" and
// "delayed", which the selector compares by enqueue order.
//
// Ownership: held by its TaskQueue handle, then by the sequence manager
// while it shuts down. Owns its pending tasks; its runners share the task
// poster, which refuses posts once the queue is unregistered.
//
// Threads: PostTask (through the poster), IsUnregistered and
// CreateTaskRunner on any thread; everything else on the manager's thread.
// Lock order: the queue's lock is a leaf; nothing is called under it except
// the time domain's clock, the queue observer's OnPostTask and the task
// annotator.
class TaskQueueImpl {
 public:
  using OnTaskStartedHandler = RepeatableCallback<void(const Task&, const TaskTiming&)>;
  using OnTaskCompletedHandler = RepeatableCallback<void(const Task&, TaskTiming*, LazyNow*)>;

  // The gate every runner of the queue posts through. Admits posts from
  // creation until unregistration, and lets unregistration wait for the
  // posts already admitted. Any thread.
  class GuardedTaskPoster : public RefCountedThreadSafe<GuardedTaskPoster> {
   public:
    explicit GuardedTaskPoster(TaskQueueImpl* outer) : outer_(outer) {}

    // True when the queue took the task; false (task destroyed) once it is
    // unregistered.
    bool PostTask(PostedTask task);

    void StartAcceptingOperations() { operation_gate_.StartAcceptingOperations(); }
    void ShutdownAndWaitForZeroOperations() { operation_gate_.ShutdownAndWaitForZeroOperations(); }

   private:
    friend class RefCountedThreadSafe<GuardedTaskPoster>;
    ~GuardedTaskPoster() = default;

    OperationGate operation_gate_;
    TaskQueueImpl* const outer_;
  };

  // |sequence_manager| and |time_domain| must outlive the queue.
  TaskQueueImpl(SequenceManager* sequence_manager,
                TimeDomain* time_domain,
                const TaskQueueSpec& spec);
  TaskQueueImpl(const TaskQueueImpl&) = delete;
  TaskQueueImpl& operator=(const TaskQueueImpl&) = delete;
  ~TaskQueueImpl();

  const char* GetName() const { return name_; }
  const scoped_refptr<AssociatedThreadId>& associated_thread() const { return associated_thread_; }

  // A runner posting here with |task_type|. Any thread.
  scoped_refptr<SequencedTaskRunner> CreateTaskRunner(uint8_t task_type) const;

  // Queues |task|; called by the task poster once the gate admitted the post.
  // Any thread. An empty callback stops the process.
  void PostTask(PostedTask task);

  // Refuses further posts (waiting for admitted ones to finish), then
  // destroys every pending task without running it. Manager's thread.
  void UnregisterTaskQueue();
  // Any thread.
  bool IsUnregistered() const;

  // Queries (manager's thread).
  bool IsEmpty() const;
  size_t GetNumberOfPendingTasks() const;
  // A work queue is non-empty, a delayed task is due, or a post is waiting.
  bool HasTaskToRunImmediately() const;
  bool HasPendingImmediateWork();
  TaskQueuePriority GetQueuePriority() const;
  bool IsQueueEnabled() const { return main_thread_only_.is_enabled; }
  bool RequiresTaskTiming() const;

  void AddTaskObserver(TaskObserver* observer);
  void RemoveTaskObserver(TaskObserver* observer);
  // Null removes it. The observer must outlive its registration.
  void SetObserver(TaskQueueObserver* observer);
  void SetOnTaskStartedHandler(OnTaskStartedHandler handler);
  void SetOnTaskCompletedHandler(OnTaskCompletedHandler handler);

  // Scheduler work (manager's thread).

  // Moves the delayed tasks due by |lazy_now| into the delayed work queue, in
  // run-time order, giving each its enqueue order; drops cancelled ones on
  // the way; then updates the queue's wake-up.
  void MoveReadyDelayedTasksToWorkQueue(LazyNow* lazy_now);
  // Hands every incoming immediate task, in posting order, to |queue| (which
  // must be empty).
  void TakeImmediateIncomingQueueTasks(TaskRingDeque* queue);
  // Puts a deferred non-nestable task back at the front of its work queue.
  void RequeueDeferredNonNestableTask(DeferredNonNestableTask task);
  // Drops cancelled delayed tasks and lets the deques shrink.
  void ReclaimMemory(MonotonicTime now);

  void NotifyWillProcessTask(const Task& task);
  void NotifyDidProcessTask(const Task& task);
  void OnTaskStarted(const Task& task, const TaskTiming& timing);
  void OnTaskCompleted(const Task& task, TaskTiming* timing, LazyNow* lazy_now);

  WorkQueue* delayed_work_queue() { return main_thread_only_.delayed_work_queue.get(); }
  WorkQueue* immediate_work_queue() { return main_thread_only_.immediate_work_queue.get(); }
  TimeDomain* GetTimeDomain() const { return main_thread_only_.time_domain; }

  bool should_monitor_quiescence() const { return should_monitor_quiescence_; }
  bool should_notify_observers() const { return should_notify_observers_; }

  // Position in the time domain's wake-up heap (kNotInHeap when none).
  int64_t wake_up_heap_position() const { return main_thread_only_.wake_up_heap_position; }
  void set_wake_up_heap_position(int64_t position) {
    main_thread_only_.wake_up_heap_position = position;
  }

 private:
  struct AnyThread {
    explicit AnyThread(TimeDomain* time_domain);
    ~AnyThread();

    TimeDomain* time_domain;
    TaskQueueObserver* queue_observer = nullptr;
    TaskRingDeque immediate_incoming_queue;
    // Mirrors of main-thread facts, for posting threads.
    bool immediate_work_queue_empty = true;
    bool post_immediate_task_should_schedule_work = true;
    bool unregistered = false;
  };

  struct MainThreadOnly {
    MainThreadOnly(TaskQueueImpl* task_queue, TimeDomain* time_domain);
    ~MainThreadOnly();

    TimeDomain* time_domain;
    TaskQueueObserver* queue_observer = nullptr;
    std::unique_ptr<WorkQueue> delayed_work_queue;
    std::unique_ptr<WorkQueue> immediate_work_queue;
    DelayedIncomingQueue delayed_incoming_queue;
    std::vector<TaskObserver*> task_observers;
    int64_t wake_up_heap_position = sequence_manager_internal::kNotInHeap;
    bool is_enabled = true;
    OnTaskStartedHandler on_task_started_handler;
    OnTaskCompletedHandler on_task_completed_handler;
    // The wake-up last handed to the time domain.
    std::optional<DelayedWakeUp> scheduled_wake_up;
  };

  void PostImmediateTaskImpl(PostedTask task);
  void PostDelayedTaskImpl(PostedTask task);
  // Runs on the queue's thread for a delayed task posted from elsewhere.
  void ScheduleDelayedWorkTask(Task task);
  void PushOntoDelayedIncomingQueueFromMainThread(Task task, LazyNow* lazy_now);
  void UpdateDelayedWakeUp(LazyNow* lazy_now);
  std::optional<DelayedWakeUp> GetNextScheduledWakeUp() const;
  // Callback of the reload flag: refills an empty immediate work queue.
  void ReloadEmptyImmediateWorkQueue();
  // Recomputes AnyThread's mirrors; caller holds |any_thread_lock_|.
  void UpdateCrossThreadQueueStateLocked();

  const char* const name_;
  SequenceManager* const sequence_manager_;
  const scoped_refptr<AssociatedThreadId> associated_thread_;
  const scoped_refptr<GuardedTaskPoster> task_poster_;

  mutable Lock any_thread_lock_;
  AnyThread any_thread_;  // Guarded by |any_thread_lock_|.

  MainThreadOnly main_thread_only_;

  AtomicFlagSet::AtomicFlag empty_queues_to_reload_handle_;
  const bool should_monitor_quiescence_;
  const bool should_notify_observers_;
  const bool delayed_fence_allowed_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
