/*
 * Both functions drop the fraction: 1,999 microseconds become 1 ms, and a total of 7 over 2
 * averages 3.
 */
#include "mirava_base/core/internal/task_figures.h"

#include "base/time/time.h"

namespace mirava {
namespace core_internal {

int64_t NowMs(const base::TickClock* clock) {
  const base::MonotonicTime now = clock != nullptr ? clock->NowTicks() : base::MonotonicTime::Now();
  return now.ToInternalValue() / 1000;
}

int64_t Average(int64_t total, uint32_t count) {
  return count == 0 ? 0 : total / count;
}

}  // namespace core_internal
}  // namespace mirava
