// "Now", read from a clock at most once per scheduling step.
#ifndef BASE_TASK_SEQUENCE_MANAGER_LAZY_NOW_H_
#define BASE_TASK_SEQUENCE_MANAGER_LAZY_NOW_H_

#include "base/time/time.h"

namespace base {

class TickClock;

// Either made from a clock, which is read on the first Now() and never again,
// or from a fixed time. Cheap to pass by pointer through one step of the
// scheduler so that every decision in it sees the same instant.
//
// Threads: used by one thread at a time; the clock must outlive it.
class LazyNow {
 public:
  explicit LazyNow(MonotonicTime now) : has_value_(true), now_(now) {}
  explicit LazyNow(const TickClock* clock) : clock_(clock) {}

  LazyNow(LazyNow&& other) noexcept = default;
  LazyNow& operator=(LazyNow&& other) noexcept = default;
  LazyNow(const LazyNow&) = delete;
  LazyNow& operator=(const LazyNow&) = delete;

  // The stored time; the first call on a clock-made LazyNow reads the clock.
  MonotonicTime Now();

  // Whether the time has been read (or was given).
  bool has_value() const { return has_value_; }

 private:
  const TickClock* clock_ = nullptr;
  bool has_value_ = false;
  MonotonicTime now_;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_LAZY_NOW_H_
