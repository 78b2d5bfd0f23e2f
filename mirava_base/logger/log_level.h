// LogLevel: the public log level that the application sets, and its mapping
// to the logging core's severities.
#ifndef MIRAVA_BASE_LOGGER_LOG_LEVEL_H_
#define MIRAVA_BASE_LOGGER_LOG_LEVEL_H_

#include <stdint.h>

#include <ostream>

namespace mirava {

// Values outside 0..5 may arrive from the script; they print as
// "LogLevel::UN_DEF(n)" and map to the information severity.
enum LogLevel : int32_t {
  kAll = 0,
  kInfo = 1,
  kWarning = 2,
  kError = 3,
  kFatal = 4,
  kNone = 5,
};

// "kAll = 0" ... "kNone = 5"; any other value "LogLevel::UN_DEF(" n ")".
std::ostream& operator<<(std::ostream& out, LogLevel level);

// level - 1 for 0..5 (kAll gives the verbose severity -1), 0 otherwise.
int32_t LogLevelToSeverity(int32_t level);

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_LOG_LEVEL_H_
