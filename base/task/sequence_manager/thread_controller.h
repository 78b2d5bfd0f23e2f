// Binds a thread's sequence manager to its message pump.
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <utility>

#include "base/memory/scoped_refptr.h"
#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"
#include "base/synchronization/lock.h"
#include "base/task/common/task_annotator.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/time/time.h"

namespace base {

class LazyNow;
class SequencedTaskRunner;
class SequencedTaskSource;
class ThreadTaskRunnerHandle;
class TickClock;
struct PendingTask;

// Keeps posting threads from waking the pump more than once per pass: a post
// wakes the pump only when it finds the thread idle; posts during a pass only
// set a pending bit, which the end of the pass turns into "more work".
//
// Threads: OnWorkRequested and OnDelayedWorkRequested on any thread; the rest
// on the bound thread. The state is one atomic word, so no lock is taken.
class WorkDeduplicator {
 public:
  enum class ShouldScheduleWork : int32_t { kScheduleImmediate = 0, kNotNeeded = 1 };
  enum class NextTask { kIsImmediate, kIsDelayed };

  // |associated_thread| is the thread identity the owning controller binds.
  explicit WorkDeduplicator(scoped_refptr<AssociatedThreadId> associated_thread)
      : associated_thread_(std::move(associated_thread)) {}
  WorkDeduplicator(const WorkDeduplicator&) = delete;
  WorkDeduplicator& operator=(const WorkDeduplicator&) = delete;

  // Answers kScheduleImmediate when work was requested before binding.
  ShouldScheduleWork BindToCurrentThread();
  // Immediate work was posted. kScheduleImmediate only when the thread was
  // idle, so exactly one of several concurrent posters wakes the pump.
  ShouldScheduleWork OnWorkRequested();
  ShouldScheduleWork OnDelayedWorkRequested() const;
  // A pass starts; also used to keep posters from waking the pump while a
  // task runs with task execution disallowed.
  void OnWorkStarted();
  // The pass is about to ask the task source for more work; posts from now
  // on are noticed by DidCheckForMoreWork.
  void WillCheckForMoreWork();
  // The pass ends. kScheduleImmediate when the next task is immediate or a
  // post arrived since WillCheckForMoreWork.
  ShouldScheduleWork DidCheckForMoreWork(NextTask next_task);

  // For tests and diagnostics.
  int32_t state() const { return state_.load(); }
  ShouldScheduleWork last_decision() const { return last_decision_; }

  // State bits and the states they form.
  static constexpr int32_t kInDoWorkBit = 1;
  static constexpr int32_t kPendingWorkBit = 2;
  static constexpr int32_t kBoundBit = 4;
  static constexpr int32_t kUnbound = 0;
  static constexpr int32_t kIdle = kBoundBit;
  static constexpr int32_t kInDoWork = kBoundBit | kInDoWorkBit;
  static constexpr int32_t kDoWorkPending = kBoundBit | kPendingWorkBit;

 private:
  std::atomic<int32_t> state_{kUnbound};
  const scoped_refptr<AssociatedThreadId> associated_thread_;
  // Bound thread only.
  ShouldScheduleWork last_decision_ = ShouldScheduleWork::kNotNeeded;
};

// The thread's scheduler loop: the message pump calls it for work, it takes
// tasks from its SequencedTaskSource (the sequence manager) in batches of
// SetWorkBatchSize and runs each through the TaskAnnotator, then tells the
// pump when to call again. It is also the thread's RunLoopDelegate, so
// RunLoop::Run ends up in Run() here, and it forwards nested-loop
// notifications to its nesting observer (the sequence manager).
//
// Ownership: owned by the sequence manager; owns the pump, the default task
// runner reference and the thread's ThreadTaskRunnerHandle. The task source
// and the clock must outlive it.
//
// Threads: created unbound on any thread. ScheduleWork, EnsureWorkScheduled
// and WillQueueTask may be called from any thread; SetDefaultTaskRunner and
// GetDefaultTaskRunner too, with the limit noted there; SetSequencedTaskSource
// and SetWorkBatchSize before binding or on the bound thread; everything else
// on the bound thread, which BindToCurrentThread fixes. Destroyed on the
// bound thread (or, when never bound, on any).
//
// Departures from the documented behaviour:
// - Timed runs. Described: a pass that finds no task at all answers "no
//   delayed work" (sleep without limit). Here, inside a run with a timeout,
//   DoWork and DoDelayedWork answer the run's end instead (nothing once it
//   has passed). Why: DoIdleWork, which ends a timed-out run, runs only
//   between passes, and a pump told to sleep without limit wakes only for
//   posted work, so a run with a timeout and nothing to do would never end.
// - Null pump. Described: BindToCurrentThread binds whatever pump it gets.
//   Here a null pump stops the process. Why: binding none is a programming
//   error that would crash at the first scheduled work instead.
// - Bound flag. Described: the fields end with the work id; "when already
//   bound" has no field of its own. Here a bound flag follows the default
//   runner under the task-runner lock. Why: a creator may set the default
//   runner on another thread while the thread binds; deciding "bound" under
//   the lock that also guards the handle's creation keeps the two from both
//   installing, or both skipping, the handle.
// - Table order. Described: the controller's own operations (SetWorkBatchSize
//   to GetAssociatedThread, then the delegate implementations) lead the
//   primary table. Here they are virtual in that order after the message
//   pump delegate's slots, which lead. Why: the compiler extends the first
//   polymorphic base's table with a class's own operations; leading with them
//   would need an interface class above this one that nothing else
//   implements. Pumps and run loops reach the same operations.
class ThreadController : public MessagePumpDelegate,
                         public RunLoopDelegate,
                         public NestingObserver {
 public:
  // Delayed wake-ups never lie further ahead than this; longer delays are
  // re-evaluated when it passes.
  static constexpr TimeDelta kMaxDelayedWakeUp = TimeDelta::FromSeconds(24 * 60 * 60);

  // |time_source| answers "now" for the scheduling decisions; it must outlive
  // the controller.
  explicit ThreadController(const TickClock* time_source);
  ~ThreadController() override;
  ThreadController(const ThreadController&) = delete;
  ThreadController& operator=(const ThreadController&) = delete;

  virtual void SetWorkBatchSize(int32_t work_batch_size);
  // Links |task| to the task running on the calling thread (any thread).
  virtual void WillQueueTask(PendingTask* task, const char* queue_name);
  // Immediate work was posted (any thread): wakes the pump unless a pass is
  // running or a wake-up is already on its way.
  virtual void ScheduleWork();
  // The earliest delayed task changed to |run_time| (MonotonicTime::Max()
  // when none is left).
  virtual void SetNextDelayedDoWork(LazyNow* lazy_now, MonotonicTime run_time);
  virtual void SetSequencedTaskSource(SequencedTaskSource* task_source);
  virtual void SetTimerSlack(int32_t timer_slack);
  // Binds to the calling thread and takes |pump|: records the thread, becomes
  // the thread's RunLoopDelegate, installs the ThreadTaskRunnerHandle for the
  // default runner (when one is set) and wakes the pump when work was posted
  // before binding.
  virtual void BindToCurrentThread(std::unique_ptr<MessagePump> pump);
  virtual void SetTaskExecutionAllowed(bool allowed);
  virtual bool IsTaskExecutionAllowed() const;
  virtual MessagePump* GetBoundMessagePump() const;
  virtual bool ShouldQuitRunLoopWhenIdle();
  virtual bool RunsTasksInCurrentSequence();
  virtual const TickClock* GetClock();
  // Before binding, from any thread; after binding, on the bound thread
  // (the ThreadTaskRunnerHandle is replaced there).
  virtual void SetDefaultTaskRunner(scoped_refptr<SequencedTaskRunner> task_runner);
  virtual scoped_refptr<SequencedTaskRunner> GetDefaultTaskRunner();
  // Removes the ThreadTaskRunnerHandle; bound thread.
  virtual void RestoreDefaultTaskRunner();
  // One observer at a time; registered with the thread's run loops.
  virtual void AddNestingObserver(NestingObserver* observer);
  virtual void RemoveNestingObserver(NestingObserver* observer);
  virtual const scoped_refptr<AssociatedThreadId>& GetAssociatedThread() const;

  // NestingObserver:
  void OnBeginNestedRunLoop() override;
  void OnExitNestedRunLoop() override;

  // MessagePumpDelegate:
  // Counts as one unit of work on the thread's work id, as a task or an idle
  // pass does.
  void BeforeInternalWork() override;
  NextWorkInfo DoWork() override;
  // A pass like DoWork's; true when a task ran or the next one is immediate.
  bool DoImmediateOnlyWork() override;
  // A pass like DoWork's. The time written is when the next task is due
  // (now when it is immediate), capped at a day ahead and no later than the
  // end of a run with a timeout; null for none. When more immediate work
  // waits the pump is woken with ScheduleWork, unless the previous pass
  // already asked for that.
  bool DoDelayedWork(MonotonicTime* next_delayed_work_time) override;
  bool DoIdleWork() override;

  // RunLoopDelegate:
  void Run(bool application_tasks_allowed, TimeDelta timeout) override;
  void Quit() override;
  void EnsureWorkScheduled() override;

 private:
  // Runs up to a batch of tasks; answers the delay until the next one.
  TimeDelta DoWorkImpl(LazyNow* continuation_lazy_now, bool* ran_task);

  const scoped_refptr<AssociatedThreadId> associated_thread_;
  SequencedTaskSource* task_source_ = nullptr;
  NestingObserver* nesting_observer_ = nullptr;
  // Present while bound and a default runner is set; lives on the bound
  // thread.
  std::unique_ptr<ThreadTaskRunnerHandle> task_runner_handle_;

  // Bound-thread state.
  bool quit_pending_ = false;
  int32_t work_batch_size_ = 1;
  int32_t run_level_count_ = 0;
  MonotonicTime next_delayed_do_work_ = MonotonicTime::Max();
  MonotonicTime quit_run_loop_after_ = MonotonicTime::Max();
  bool task_execution_allowed_ = true;

  // Guards the default runner (creators set it on another thread before
  // binding) and the bound flag, which tells SetDefaultTaskRunner whether the
  // handle must be replaced.
  Lock task_runner_lock_;
  scoped_refptr<SequencedTaskRunner> default_task_runner_;
  bool bound_ = false;

  WorkDeduplicator work_deduplicator_;
  // Written once on the bound thread before the deduplicator is bound; read
  // by posting threads only after they saw the bound state.
  std::unique_ptr<MessagePump> pump_;
  TaskAnnotator task_annotator_;
  const TickClock* const time_source_;
  // The thread's work counter (per-thread storage), advanced for every task
  // and idle pass; null until bound.
  int32_t* work_id_ = nullptr;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
