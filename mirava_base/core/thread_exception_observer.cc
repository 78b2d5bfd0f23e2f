/*
 * Turns exception kinds into fixed texts for log lines; the results are string literals, so
 * callers need not free them.
 */
#include "mirava_base/core/thread_exception_observer.h"

namespace mirava {

const char* ThreadExceptionTypeName(int32_t type) {
  switch (type) {
    case kThreadExceptionNone:
      return "Unknown";
    case kThreadExceptionAnr:
      return "Anr";
    case kThreadExceptionAvgTaskDelay:
      return "Avg task delay";
    case kThreadExceptionMaxTaskCost:
      return "Max task cost";
    case kThreadExceptionAvgTaskCost:
      return "Avg task cost";
    case kThreadExceptionMaxTaskDelay:
      return "Max task delay";
    // Values are matched whole, not as bit sets: 48 lands here too.
    default:
      return "Load rate overload";
  }
}

}  // namespace mirava
