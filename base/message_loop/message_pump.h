// The loop at the bottom of every worker thread.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_

#include <stdint.h>

#include <memory>

#include "base/time/time.h"

namespace base {

// What a pump calls for work: the thread controller. Called on the pump's
// thread only.
//
// The pumps of this tree call DoWork and DoIdleWork only. BeforeInternalWork,
// DoImmediateOnlyWork and DoDelayedWork serve a pump that splits a pass into
// its own work, immediate work and delayed work.
class MessagePumpDelegate {
 public:
  // The answer of DoWork: when the delegate wants to be called again.
  struct NextWorkInfo {
    // Null: more immediate work is waiting. MonotonicTime::Max(): no delayed
    // work. Otherwise the run time of the next delayed task.
    MonotonicTime delayed_run_time;
    // The "now" the delegate used for its answer (null when it read none).
    MonotonicTime recent_now;

    bool is_immediate() const { return delayed_run_time.is_null(); }
  };

  virtual ~MessagePumpDelegate() = default;

  // The pump is about to do work of its own, not a task.
  virtual void BeforeInternalWork() = 0;
  // Runs a batch of immediate work and tells when to come back.
  virtual NextWorkInfo DoWork() = 0;
  // Runs a batch of immediate work and answers whether to come back at once
  // (a task ran, or another is waiting); says nothing of delayed work.
  virtual bool DoImmediateOnlyWork() = 0;
  // Runs a batch of work and answers whether a task ran. Sets
  // |*next_delayed_work_time| to the time to come back for the next delayed
  // task, or to the null time when there is none.
  virtual bool DoDelayedWork(MonotonicTime* next_delayed_work_time) = 0;
  // Called before the pump sleeps. True asks for another pass without
  // sleeping.
  virtual bool DoIdleWork() = 0;
};

// The kinds of pump a thread can ask for, by number.
enum class MessagePumpType : int32_t {
  kDefault = 0,
  // A pump from a factory that the embedding process installs. Nothing in
  // this system installs one, so this kind gives no pump.
  kEmbedderFactory = 1,
  // The thread supplies its own pump through its start options;
  // MessagePump::Create makes none.
  kCustom = 2,
  // Sleeps in a libevent loop so the thread can also watch descriptors.
  kLibevent = 3,
};

// A message pump asks its delegate for work, runs it through the delegate and
// sleeps until work is scheduled or the next delayed task is due.
//
// Threads: ScheduleWork may be called from any thread; everything else on the
// thread that runs the pump. The pump is owned by the thread controller that
// binds it.
class MessagePump {
 public:
  // A new pump of |type|, or null for the kinds that have no pump here
  // (kEmbedderFactory, kCustom and unknown numbers).
  static std::unique_ptr<MessagePump> Create(MessagePumpType type);

  virtual ~MessagePump() = default;

  // Loops until Quit(). Runs may nest (a task may run a nested loop); Quit
  // ends the innermost one and the outer one resumes as it was.
  virtual void Run(MessagePumpDelegate* delegate) = 0;
  // Makes the innermost Run return once the current callback finishes.
  virtual void Quit() = 0;
  // Wakes the loop because immediate work was posted. Any thread.
  virtual void ScheduleWork() = 0;
  // The pumps compute their sleep from DoWork's answer on every pass, so a
  // separate delayed wake-up request needs no action.
  virtual void ScheduleDelayedWork(MonotonicTime /*delayed_work_time*/) {}
  // Timer coalescing is not used by these pumps.
  virtual void SetTimerSlack(int32_t /*timer_slack*/) {}
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
