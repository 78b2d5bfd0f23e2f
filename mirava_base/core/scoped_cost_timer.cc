/*
 * Takes the time at construction and compares it at destruction, logging only when the scope ran
 * over its threshold.
 */
#include "mirava_base/core/scoped_cost_timer.h"

#include "base/logging.h"

namespace mirava {

ScopedCostTimer::ScopedCostTimer(const char* file,
                                 int32_t line,
                                 const char* function,
                                 uint64_t threshold_ms)
    : file_(file),
      line_(line),
      function_(function),
      threshold_ms_(threshold_ms),
      start_(base::MonotonicTime::Now()) {}

ScopedCostTimer::~ScopedCostTimer() {
  const int64_t cost_ms = (base::MonotonicTime::Now() - start_).InMilliseconds();
  // With a threshold of 50, a cost of 50 is silent and 51 warns. The sign is tested first because
  // a negative cost would turn into a huge unsigned one.
  if (cost_ms < 0 || static_cast<uint64_t>(cost_ms) <= threshold_ms_)
    return;
  if (!base::IsLogSeverityEnabled(base::LOGGING_WARNING))
    return;
  base::LogMessage(file_, line_, function_, base::LOGGING_WARNING)
      << "timeout, threshold(ms): " << threshold_ms_ << " cost(ms):" << cost_ms;
}

}  // namespace mirava
