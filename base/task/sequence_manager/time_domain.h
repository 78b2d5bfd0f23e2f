// The source of "now" for a set of task queues and the keeper of their
// delayed wake-ups.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TIME_DOMAIN_H_
#define BASE_TASK_SEQUENCE_MANAGER_TIME_DOMAIN_H_

#include <stdint.h>

#include <optional>

#include "base/memory/scoped_refptr.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/internal/intrusive_heap.h"
#include "base/task/sequence_manager/lazy_now.h"
#include "base/time/time.h"

namespace base {

class SequenceManager;
class TaskQueueImpl;

// When a queue next needs to run a delayed task: the task's run time and its
// sequence number (which orders wake-ups due at the same time).
struct DelayedWakeUp {
  MonotonicTime time;
  int32_t sequence_num = 0;

  bool operator==(const DelayedWakeUp& other) const {
    return time == other.time && sequence_num == other.sequence_num;
  }
  bool operator!=(const DelayedWakeUp& other) const { return !(*this == other); }
};

// Whether a wake-up needs a precise timer. The scheduler only uses kLow.
enum class WakeUpResolution : int32_t { kLow = 0, kHigh = 1 };

// Keeps, per task queue, the queue's earliest delayed wake-up in a heap, and
// tells the sequence manager whenever the earliest of all of them changes,
// so the thread can sleep until then.
//
// Threads: CreateLazyNow() and Now() may be called on any thread (posting
// threads read the time under a queue's lock); everything else runs on the
// sequence manager's thread. Owned by the sequence manager, which registers
// it; every queue must have left the domain before it is destroyed (a queue
// still in the heap is left with no position).
class TimeDomain {
 public:
  TimeDomain(const TimeDomain&) = delete;
  TimeDomain& operator=(const TimeDomain&) = delete;
  virtual ~TimeDomain();

  virtual LazyNow CreateLazyNow() const = 0;
  virtual MonotonicTime Now() const = 0;

  // Time until the earliest wake-up (zero when it is due); none without one.
  virtual std::optional<TimeDelta> DelayTillNextTask(LazyNow* lazy_now) = 0;

  // For virtual-time domains: jump to the next wake-up when the thread is
  // idle. Answers whether it did.
  virtual bool MaybeFastForwardToNextTask(bool quit_when_idle_requested) = 0;

 protected:
  // Asks for the thread to wake at |run_time| (the maximum: never).
  virtual void SetNextDelayedDoWork(LazyNow* lazy_now, MonotonicTime run_time);
  // Asks for the thread to run work now.
  virtual void RequestDoWork();

 public:
  virtual const char* GetName() const = 0;

  // Called once by the sequence manager that registers this domain: records
  // the manager and takes its associated thread. Overrides call it first.
  virtual void OnRegisterWithSequenceManager(SequenceManager* sequence_manager);

  // Sets (or, with none, removes) the wake-up of |queue|; called by the queue
  // whenever its next delayed task changes. Tells the sequence manager when
  // the earliest wake-up moved: immediate work when it is already due,
  // otherwise a delayed wake-up at that time (the maximum time once there is
  // no wake-up left).
  void SetNextWakeUpForQueue(TaskQueueImpl* queue,
                             std::optional<DelayedWakeUp> wake_up,
                             WakeUpResolution resolution,
                             LazyNow* lazy_now);

  // Removes the wake-up of |queue|, which is being unregistered.
  void UnregisterQueue(TaskQueueImpl* queue);

  // Lets every queue whose wake-up is due by |lazy_now| move its ready
  // delayed tasks to its work queue, earliest wake-up first.
  void MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now);

  // The earliest wake-up time, if any.
  std::optional<MonotonicTime> NextScheduledRunTime() const;

  bool HasPendingHighResolutionTasks() const { return pending_high_res_wake_up_count_ != 0; }

  // The thread the domain belongs to: an unbound one of its own until
  // registration gives it the manager's.
  const scoped_refptr<AssociatedThreadId>& associated_thread() const { return associated_thread_; }

 protected:
  TimeDomain();

  SequenceManager* sequence_manager() const { return sequence_manager_; }

 private:
  struct ScheduledWakeUp {
    DelayedWakeUp wake_up;
    WakeUpResolution resolution;
    TaskQueueImpl* queue;
  };
  struct WakeUpLess {
    bool operator()(const ScheduledWakeUp& a, const ScheduledWakeUp& b) const;
  };
  struct SetPosition {
    void operator()(const ScheduledWakeUp& entry, int64_t position) const;
  };

  scoped_refptr<AssociatedThreadId> associated_thread_;
  SequenceManager* sequence_manager_ = nullptr;
  sequence_manager_internal::IntrusiveHeap<ScheduledWakeUp, WakeUpLess, SetPosition>
      delayed_wake_up_queue_;
  int32_t pending_high_res_wake_up_count_ = 0;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TIME_DOMAIN_H_
