// One finished log message on its way to the filters and the logging core.
#ifndef MIRAVA_BASE_LOGGER_INTERNAL_LOG_RECORD_H_
#define MIRAVA_BASE_LOGGER_INTERNAL_LOG_RECORD_H_

#include <stdint.h>
#include <sys/time.h>

#include <string>

#include "mirava_base/logger/log_filter_description.h"

namespace mirava {
namespace logger_internal {

// Everything a LogStream held, moved out of it when it was finished, plus
// the time and the thread of that moment (which the line shows, wherever it
// is emitted).
struct LogRecord {
  std::string file;
  int line = 0;
  std::string function;
  int severity = 0;
  uintptr_t site_value = 0;
  std::string module;
  std::string tag;
  std::string reserved;
  LogFilterDescriptions filters;
  std::string message;
  struct timeval time = {0, 0};
  int32_t thread_id = 0;
};

// Runs the message through its call site's filters (when it has any) and
// emits it when they let it through. On the logging thread, or on the
// caller's thread before logging is initialised.
void FilterAndEmitLog(const LogRecord& record);

// Hands the message to the logging core without filters. The core writes it
// to the system log and standard error, then to its callback; a fatal
// message stops the process.
void EmitLogLine(const LogRecord& record);

}  // namespace logger_internal
}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_INTERNAL_LOG_RECORD_H_
