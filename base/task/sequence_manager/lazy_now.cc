/*
 * Reads the clock on the first call only and returns that instant afterwards.
 */
#include "base/task/sequence_manager/lazy_now.h"

#include "base/logging.h"
#include "base/time/tick_clock.h"

namespace base {

MonotonicTime LazyNow::Now() {
  if (!has_value_) {
    DCHECK(clock_);
    now_ = clock_->NowTicks();
    has_value_ = true;
  }
  return now_;
}

}  // namespace base
