// The process and system figures that thread warnings carry.
#ifndef MIRAVA_BASE_CORE_INTERNAL_MEMORY_FIGURES_H_
#define MIRAVA_BASE_CORE_INTERNAL_MEMORY_FIGURES_H_

#include <stdint.h>

namespace mirava {
namespace core_internal {

// -1 where a figure is not known.
struct MemoryFigures {
  // The platform gives no thread count of the application: always -1.
  int32_t app_thread_count = -1;
  int32_t system_total_mb = -1;
  int32_t system_used_mb = -1;
  // As the script side last reported it (0 before its first answer).
  int32_t app_memory_mb = -1;
};

// From the system-information store. Any thread; never blocks (the
// application's figure is asked for in the background).
MemoryFigures CurrentMemoryFigures();

}  // namespace core_internal
}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_INTERNAL_MEMORY_FIGURES_H_
