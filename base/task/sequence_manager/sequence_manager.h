// The per-thread task scheduler: owns the thread's task queues, picks the
// next task among them and hands it to the thread controller that runs it.
//
// Departures from the documented behaviour:
// - Native-work holds. Described: a native-work handle's end notes the smallest
//   pending priority and erases every entry equal to the handle's priority.
//   Here it erases one entry of its priority. Why: with two handles of one
//   priority the first to end freed the second's hold, and a handle of priority
//   6 erased the permanent entry 6, leaving an empty set whose begin()
//   CanRunPriority then read.
// - Execution stack. Described: a vector of ExecutingTask with capacity 10
//   reserved. Here a deque. Why: TakeTask hands the controller a pointer into
//   the stack, which the annotator reads after the task returns; an eleventh
//   nested task reallocated the vector and the outer pointers dangled.
// - Table order. Described: the manager's own operations lead its virtual
//   table, the task-source, selector-observer and nesting-observer operations
//   follow. Here the own operations are virtual in the described order, but
//   follow the task-source slots in the primary table, the selector and
//   nesting observers keep tables of their own. Why: the compiler extends the
//   first polymorphic base's table with a class's own operations, so leading
//   with them would need an interface class above this one that nothing
//   else implements; what callers reach is the same.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "base/containers/circular_deque.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/atomic_flag_set.h"
#include "base/task/sequence_manager/enqueue_order.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/task/sequence_manager/sequenced_task_source.h"
#include "base/task/sequence_manager/task.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/task_queue_priority.h"
#include "base/task/sequence_manager/task_queue_selector.h"
#include "base/task/sequence_manager/task_timing.h"
#include "base/time/time.h"

namespace base {

class MessagePump;
class RealTimeDomain;
class SequencedTaskRunner;
class TaskObserver;
class TaskQueue;
class TaskTimeObserver;
class ThreadController;
class TickClock;
class TimeDomain;

// How a sequence manager is made. Creators normally set only the pump kind.
struct SequenceManagerSettings {
  // The MessagePumpType the thread layer makes for this manager.
  int32_t message_pump_type = 0;
  // Samples the thread CPU time of 1% of the timed tasks.
  bool randomised_sampling_enabled = false;
  // The clock of every scheduling decision; must outlive the manager and be
  // callable from any thread. Null: the process's monotonic clock.
  const TickClock* clock = nullptr;
  // Stamp each task with the time it was queued.
  bool add_queue_time_to_tasks = false;
  // Serve priorities strictly by their tolerance, without the selection
  // count that keeps lower priorities from starving.
  bool anti_starvation_logic_for_priorities_disabled = false;
};

// Created unbound on any thread (queues may then be created and posted to;
// the posts wait), bound once to the thread that runs it (with a pump by
// BindToMessagePump, or without one by BindToCurrentThread), and destroyed on
// that thread while no task runs. Destruction unregisters every queue: their
// pending tasks are destroyed unrun and later posts answer false.
//
// Within one priority (every queue of this system has the normal one) tasks
// of all queues run in enqueue order: an immediate task's order is drawn
// when it is posted, a delayed task's when it becomes due. So the delayed
// tasks of a queue run in (run time, posting order) order, and no task runs
// before its run time.
//
// Ownership: owns its thread controller (and through it the pump), its real
// time domain and its queues while they shut down. TaskQueue handles own
// their queue until they release it.
//
// Threads: GetNextSequenceNumber, ScheduleWork, WillQueueTask and the posts
// of the queues' runners may run on any thread; everything else on the
// bound thread (or, before binding, on the creating thread).
class SequenceManager : public SequencedTaskSource,
                        public NestingObserver,
                        public TaskQueueSelector::Observer {
 public:
  // Told when a nested run loop starts or ends on the manager's thread.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnBeginNestedRunLoop() = 0;
    virtual void OnExitNestedRunLoop() = 0;
  };

  // While it exists, queues of a numerically greater priority yield to
  // native work (their tasks wait). Destroy it on the manager's thread.
  class NativeWorkHandle {
   public:
    NativeWorkHandle(const NativeWorkHandle&) = delete;
    NativeWorkHandle& operator=(const NativeWorkHandle&) = delete;
    ~NativeWorkHandle();

   private:
    friend class SequenceManager;
    NativeWorkHandle(WeakPtr<SequenceManager> sequence_manager, TaskQueuePriority priority)
        : sequence_manager_(std::move(sequence_manager)), priority_(priority) {}

    const WeakPtr<SequenceManager> sequence_manager_;
    const TaskQueuePriority priority_;
  };

  struct MetricRecordingSettings {
    // Share of timed tasks whose thread CPU time is sampled.
    double task_sampling_rate_for_recording_cpu_time = 0;
  };

  // Idle native work: lets every priority run.
  static constexpr TaskQueuePriority kNoNativeWorkPriority = kBestEffortPriority;
  // How often, at most, an idle thread reclaims memory from its queues.
  static constexpr TimeDelta kReclaimMemoryInterval = TimeDelta::FromSeconds(30);

  SequenceManager(const SequenceManager&) = delete;
  SequenceManager& operator=(const SequenceManager&) = delete;
  ~SequenceManager() override;

  // Binding. Both record the calling thread; only the pump form makes the
  // manager current for SequenceManager::GetCurrent.
  virtual void BindToCurrentThread();
  // The runner the innermost running task was posted through; null when no
  // task runs.
  virtual scoped_refptr<SequencedTaskRunner> GetTaskRunnerForCurrentTask();
  virtual void BindToMessagePump(std::unique_ptr<MessagePump> pump);

  virtual void SetObserver(Observer* observer);
  virtual void AddTaskTimeObserver(TaskTimeObserver* task_time_observer);
  virtual void RemoveTaskTimeObserver(TaskTimeObserver* task_time_observer);

  // An extra time domain; it must outlive the queues that use it and be
  // unregistered before it is destroyed.
  virtual void RegisterTimeDomain(TimeDomain* time_domain);
  virtual void UnregisterTimeDomain(TimeDomain* time_domain);
  virtual TimeDomain* GetRealTimeDomain() const;
  virtual const TickClock* GetTickClock() const;
  virtual MonotonicTime NowTicks() const;

  // The runner the controller installs as the thread's ThreadTaskRunnerHandle
  // when it binds (any thread before binding).
  virtual void SetDefaultTaskRunner(scoped_refptr<SequencedTaskRunner> task_runner);

  // Drops cancelled delayed tasks and shrinks the queues' storage.
  virtual void ReclaimMemory();
  // True when no task of a quiescence-monitored queue ran since the last
  // call; clears the record.
  virtual bool GetAndClearSystemIsQuiescentBit();
  virtual void SetWorkBatchSize(int32_t work_batch_size);
  virtual void SetTimerSlack(int32_t timer_slack);
  virtual MetricRecordingSettings GetMetricRecordingSettings() const;

  // Makes a queue at the normal priority. Its default runner is
  // TaskQueue::task_runner().
  virtual scoped_refptr<TaskQueue> CreateTaskQueue(const TaskQueueSpec& spec);

  // Whether nothing may run now (cancelled tasks at the queue fronts do not
  // count).
  virtual bool IsIdle();
  virtual size_t GetPendingTaskCount() const;

  virtual std::unique_ptr<NativeWorkHandle> OnNativeWorkPending(TaskQueuePriority priority);

  virtual void AddTaskObserver(TaskObserver* task_observer);
  virtual void RemoveTaskObserver(TaskObserver* task_observer);

  virtual std::unique_ptr<TaskQueueImpl> CreateTaskQueueImpl(const TaskQueueSpec& spec);

  // SequencedTaskSource:
  PendingTask* TakeTask() override;
  void DidRunTask() override;
  TimeDelta DelayTillNextTask(LazyNow* lazy_now) override;
  bool HasPendingHighResolutionTasks() override;
  bool OnSystemIdle() override;

  // TaskQueueSelector::Observer:
  void OnTaskQueueEnabled(TaskQueueImpl* queue) override;

  // NestingObserver:
  void OnBeginNestedRunLoop() override;
  void OnExitNestedRunLoop() override;

  // For task queues, handles, time domains and the controller.

  // Unique, increasing across all queues of the manager. Any thread.
  EnqueueOrder GetNextSequenceNumber();
  // The manager whose pump runs on the calling thread, or null.
  static SequenceManager* GetCurrent();
  scoped_refptr<SequencedTaskRunner> GetDefaultTaskRunner();
  // The pump the controller runs, or null before BindToMessagePump.
  MessagePump* GetMessagePump() const;
  // Stamp every task queued from now on with its queue time. Any thread.
  void SetAddQueueTimeToTasks(bool enable);
  // Any thread.
  bool add_queue_time_to_tasks() const {
    return add_queue_time_to_tasks_.load(std::memory_order_relaxed);
  }
  const scoped_refptr<AssociatedThreadId>& associated_thread() const { return associated_thread_; }
  // Wakes the thread for immediate work. Any thread.
  void ScheduleWork();
  void SetNextDelayedDoWork(LazyNow* lazy_now, MonotonicTime run_time);
  // Links |task| to the task running on the calling thread. Any thread.
  void WillQueueTask(Task* task, const char* task_queue_name);
  // A reload flag whose raising makes the next TakeTask run |callback|.
  AtomicFlagSet::AtomicFlag GetFlagToRequestReloadForEmptyQueue(RepeatableClosure callback);
  // The queue runs its remaining tasks and is unregistered once empty.
  void ShutdownTaskQueueGracefully(std::unique_ptr<TaskQueueImpl> task_queue);
  // Unregisters the queue now; it is deleted at the next clean-up.
  void UnregisterTaskQueueImpl(std::unique_ptr<TaskQueueImpl> task_queue);

 private:
  friend std::unique_ptr<SequenceManager> CreateUnboundSequenceManager(
      const SequenceManagerSettings& settings);

  static constexpr uint32_t kMemoryCorruptionSentinelValue = 0xdeadbeef;

  struct ExecutingTask {
    ExecutingTask(Task task, TaskQueueImpl* task_queue, TaskTiming task_timing);
    ExecutingTask(ExecutingTask&&) noexcept;
    ~ExecutingTask();

    Task pending_task;
    TaskQueueImpl* task_queue;
    const char* task_queue_name;
    TaskTiming task_timing;
    TaskQueuePriority priority;
    uint8_t task_type;
  };

  struct MainThreadOnly {
    explicit MainThreadOnly(scoped_refptr<AssociatedThreadId> associated_thread,
                            const SequenceManagerSettings& settings);
    ~MainThreadOnly();

    int32_t nesting_depth = 0;
    CircularDeque<DeferredNonNestableTask> non_nestable_task_queue;
    std::mt19937_64 random_generator{5489u};
    std::uniform_real_distribution<double> uniform_distribution{0.0, 1.0};
    TaskQueueSelector selector;
    std::vector<TaskObserver*> task_observers;
    std::vector<TaskTimeObserver*> task_time_observers;
    std::set<TimeDomain*> time_domains;
    std::unique_ptr<RealTimeDomain> real_time_domain;
    bool memory_reclaim_scheduled = false;
    MonotonicTime next_time_to_reclaim_memory;
    std::set<TaskQueueImpl*> active_queues;
    std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> queues_to_gracefully_shutdown;
    std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> queues_to_delete;
    bool task_was_run_on_quiescence_monitored_queue = false;
    bool nesting_observer_registered = false;
    // Innermost last. A deque, so the running tasks handed to the controller
    // stay put while nested tasks come and go.
    std::deque<ExecutingTask> task_execution_stack;
    Observer* observer = nullptr;
    // Priorities of pending native work; kNoNativeWorkPriority always stays.
    std::multiset<TaskQueuePriority> pending_native_work{kNoNativeWorkPriority};
  };

  SequenceManager(std::unique_ptr<ThreadController> controller,
                  const SequenceManagerSettings& settings);

  void CompleteInitializationOnBoundThread();
  void ReloadEmptyWorkQueues() const;
  void MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now);
  TimeDelta GetDelayTillNextDelayedTask(LazyNow* lazy_now);
  // Whether tasks of |priority| may run while native work is pending.
  bool CanRunPriority(TaskQueuePriority priority) const;
  TaskTiming InitializeTaskTiming(TaskQueueImpl* task_queue);
  bool ShouldRecordCPUTimeForTask();
  void NotifyWillProcessTask(ExecutingTask* executing_task, LazyNow* lazy_now);
  void NotifyDidProcessTask(ExecutingTask* executing_task, LazyNow* lazy_now);
  void CleanUpQueues();
  void ReclaimMemoryFromQueue(TaskQueueImpl* queue,
                              std::map<TimeDomain*, MonotonicTime>* now_by_domain);
  void RemoveAllCanceledTasksFromFrontOfWorkQueues();
  void OnNativeWorkHandleDestroyed(TaskQueuePriority priority);

  const scoped_refptr<AssociatedThreadId> associated_thread_;
  std::atomic<uint64_t> enqueue_order_generator_{kFirstEnqueueOrder};
  const std::unique_ptr<ThreadController> controller_;
  const SequenceManagerSettings settings_;
  const double metric_recording_sampling_rate_;
  std::atomic<bool> add_queue_time_to_tasks_;
  AtomicFlagSet empty_queues_to_reload_;
  uint32_t memory_corruption_sentinel_ = kMemoryCorruptionSentinelValue;
  MainThreadOnly main_thread_only_;
  WeakPtrFactory<SequenceManager> weak_factory_{this};
};

// Makes a manager that is not bound to any thread yet; see the class.
std::unique_ptr<SequenceManager> CreateUnboundSequenceManager(
    const SequenceManagerSettings& settings = SequenceManagerSettings());

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
