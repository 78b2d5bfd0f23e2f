// ScopedCostTimer: a warning when a scope took longer than a threshold.
#ifndef MIRAVA_BASE_CORE_SCOPED_COST_TIMER_H_
#define MIRAVA_BASE_CORE_SCOPED_COST_TIMER_H_

#include <stdint.h>

#include "base/time/time.h"

namespace mirava {

// Measures monotonic time from construction to destruction. When the scope
// took more than |threshold_ms| whole milliseconds, the destructor writes a
// warning attributed to |file|:|line| in |function|:
//   "timeout, threshold(ms): <threshold> cost(ms):<cost>"
//
//   ScopedCostTimer timer(__FILE__, __LINE__, __func__, 50);
//
// |file| and |function| are not copied; they must outlive the timer (string
// literals in practice). Lives on one thread.
class ScopedCostTimer {
 public:
  ScopedCostTimer(const char* file, int32_t line, const char* function, uint64_t threshold_ms);
  ScopedCostTimer(const ScopedCostTimer&) = delete;
  ScopedCostTimer& operator=(const ScopedCostTimer&) = delete;
  ~ScopedCostTimer();

 private:
  const char* const file_;
  const int32_t line_;
  const char* const function_;
  const uint64_t threshold_ms_;
  const base::MonotonicTime start_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_SCOPED_COST_TIMER_H_
