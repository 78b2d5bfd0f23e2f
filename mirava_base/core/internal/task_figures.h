// Small figures that the thread statistics, the watchdog and the thread
// manager share.
#ifndef MIRAVA_BASE_CORE_INTERNAL_TASK_FIGURES_H_
#define MIRAVA_BASE_CORE_INTERNAL_TASK_FIGURES_H_

#include <stdint.h>

#include "base/time/tick_clock.h"

namespace mirava {
namespace core_internal {

// Milliseconds of |clock| (not owned; null: the monotonic clock).
int64_t NowMs(const base::TickClock* clock);

// |total| / |count|, 0 without any count.
int64_t Average(int64_t total, uint32_t count);

}  // namespace core_internal
}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_INTERNAL_TASK_FIGURES_H_
