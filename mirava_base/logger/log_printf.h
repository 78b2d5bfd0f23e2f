// The printf-style log calls: the one way components write diagnostics.
//
//   LogPrintf(0, __FILE__, __LINE__, "[sonaric-asr] %s: started, rate %d", __func__, rate);
//
// Severity: 0 information, 1 warning, 2 error, 3 fatal (stops the process
// once the line is written); negative values are verbose levels. A severity
// the logging core has disabled costs one check: nothing is formatted.
//
// Filters decide per call site (file, line, tag) whether a line is emitted:
// - the plain calls emit every line;
// - LogPrintf and LogPrintfTagged emit a line when one of its numeric
//   arguments differs from the last line of the same call site (or it is the
//   site's first line);
// - the throttled calls (throttle_ms > 0) emit at most one line per
//   throttle_ms, whatever their arguments; 0 or less means no throttle.
// Fatal lines are never filtered. Dropped lines leave no trace.
//
// The text is never cut. Tags show in front of the text, "[" tag "]" when
// bracketed; |tag| must not be null.
//
// Threads: any thread. Lines of one thread keep their order; the filters and
// the sinks run on the logging thread once logging is initialised (see
// LogStream).
#ifndef MIRAVA_BASE_LOGGER_LOG_PRINTF_H_
#define MIRAVA_BASE_LOGGER_LOG_PRINTF_H_

#include <stdarg.h>

#include "mirava_base/logger/log_tag.h"

#define MIRAVA_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))

namespace mirava {

void LogPrintf(int severity, const char* file, int line, const char* format, ...)
    MIRAVA_PRINTF_FORMAT(4, 5);
void LogPrintfThrottled(int severity,
                        const char* file,
                        int line,
                        int throttle_ms,
                        const char* format,
                        ...) MIRAVA_PRINTF_FORMAT(5, 6);
void LogPrintfTagged(int severity,
                     const char* file,
                     int line,
                     const LogTag* tag,
                     const char* format,
                     ...) MIRAVA_PRINTF_FORMAT(5, 6);
void LogPrintfPlain(int severity, const char* file, int line, const char* format, ...)
    MIRAVA_PRINTF_FORMAT(4, 5);
void LogPrintfPlainTagged(int severity,
                          const char* file,
                          int line,
                          const LogTag* tag,
                          const char* format,
                          ...) MIRAVA_PRINTF_FORMAT(5, 6);
void LogPrintfPlainTaggedThrottled(int severity,
                                   const char* file,
                                   int line,
                                   const LogTag* tag,
                                   int throttle_ms,
                                   const char* format,
                                   ...) MIRAVA_PRINTF_FORMAT(6, 7);

// What all of the above forward to. |module| points to the module text (null
// or pointing to null: none); |change_filter| adds a value-change filter per
// numeric argument unless the call is throttled.
void VLog(int severity,
          const char* file,
          int line,
          bool change_filter,
          int throttle_ms,
          const char* const* module,
          const LogTag* tag,
          const char* format,
          va_list args) MIRAVA_PRINTF_FORMAT(8, 0);

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_LOG_PRINTF_H_
