/*
 * Turns log levels into printable text and into the logging core's severities.
 */
#include "mirava_base/logger/log_level.h"

namespace mirava {

std::ostream& operator<<(std::ostream& out, LogLevel level) {
  switch (level) {
    case kAll:
      return out << "kAll = 0";
    case kInfo:
      return out << "kInfo = 1";
    case kWarning:
      return out << "kWarning = 2";
    case kError:
      return out << "kError = 3";
    case kFatal:
      return out << "kFatal = 4";
    case kNone:
      return out << "kNone = 5";
  }
  // The cast matters: streaming |level| itself would pick this operator again and recurse without
  // end.
  return out << "LogLevel::UN_DEF(" << static_cast<int32_t>(level) << ")";
}

// kError (3) gives 2 and kNone (5) gives 4, while 6 or -1 gives 0.
int32_t LogLevelToSeverity(int32_t level) {
  return level >= kAll && level <= kNone ? level - 1 : 0;
}

}  // namespace mirava
