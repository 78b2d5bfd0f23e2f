// RepeatingTimer: runs a task at a fixed interval on a chosen dispatch queue
// rather than on the thread that starts it. StartBaseTimer: starts a base
// timer on a member function.
#ifndef MIRAVA_BASE_CORE_REPEATING_TIMER_H_
#define MIRAVA_BASE_CORE_REPEATING_TIMER_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"

namespace mirava {

// Always a shared object (Create). Start and Stop may be called on any
// thread; the ticks, and the set-up of each start, run on the queue. The
// interval is measured from the start of one tick to the posting of the
// next, so a tick's own run time does not delay the following one; ticks
// never overlap.
//
// A start while running is ignored (its task is dropped). A stop ends the
// tick chain; a later start begins a new chain that ticks of the old one,
// still queued, cannot disturb. Releasing the last reference also ends the
// chain (ticks hold the timer weakly).
//
// Departures from the documented behaviour:
// - The generation of a chain. Described: the set-up on the queue moves it.
//   Here Start moves it, and a set-up overtaken by a later start does
//   nothing. Why: with a stop and a start off the queue, an old tick already
//   waiting ahead of the set-up found the timer running and its generation
//   current, so the stopped task ran once more, in place of the new one.
class RepeatingTimer : public std::enable_shared_from_this<RepeatingTimer> {
 public:
  // A timer ticking on |queue| (must not be null).
  static std::shared_ptr<RepeatingTimer> Create(std::shared_ptr<DispatchQueue> queue);
  // The queue every user of this system passes: the main queue.
  static std::shared_ptr<DispatchQueue> DefaultDispatchQueue();

  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // Runs |task| every |interval_us| microseconds, the first time one
  // interval from the set-up, which runs on the queue (inside this call when
  // called there). An interval of 0 or less schedules no tick, yet the timer
  // counts as running until stopped.
  void Start(const base::Location& posted_from, int64_t interval_us, base::RepeatableClosure task);
  // Ticks already posted find the timer stopped and end; the task itself may
  // call it.
  void Stop();

  bool IsRunning() const { return running_.load(); }

 private:
  explicit RepeatingTimer(std::shared_ptr<DispatchQueue> queue);

  // On the queue.
  void SetUp(const base::Location& posted_from,
             int64_t interval_us,
             base::RepeatableClosure task,
             int32_t generation);
  void Tick(int32_t generation);
  void PostTick(int32_t generation);

  // Written and read on the queue only.
  base::Location posted_from_;
  int64_t interval_us_ = 0;

  // Shared between threads: moved by Start, read on the queue.
  std::atomic<int32_t> generation_{0};
  std::atomic<bool> running_{false};
  // Written and read on the queue only.
  base::RepeatableClosure task_;

  const std::shared_ptr<DispatchQueue> queue_;
};

// Starts |timer| (a base::OneShotTimer or base::PeriodicTimer) with |delay_us|
// and |method| of |object|, which is not retained: it must outlive every run
// of the timer. Call it on the timer's sequence.
template <class Timer, class Object>
void StartBaseTimer(Timer* timer,
                    const base::Location& posted_from,
                    int64_t delay_us,
                    Object* object,
                    void (Object::*method)()) {
  timer->Start(posted_from, base::TimeDelta::FromMicroseconds(delay_us),
               base::BindRepeating(method, object));
}

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_REPEATING_TIMER_H_
