/*
 * Formats printf-style messages into a LogStream and attaches the filters for the line. The
 * variadic functions differ only in the change flag, interval and tag they pass to VLog, each
 * between its own va_start and va_end. VLog checks the severity before any other work, then sets
 * up the stream, adds the text and finally scans the arguments for change filters.
 */
#include "mirava_base/logger/log_printf.h"

#include <stdio.h>

#include <memory>

#include "base/logging.h"
#include "mirava_base/logger/internal/change_filter_scanner.h"
#include "mirava_base/logger/log_stream.h"
#include "mirava_base/logger/throtter_filter.h"

namespace mirava {

namespace {

constexpr LogTag kNoTag = {nullptr, true};
const char* const kNoModule = nullptr;

}  // namespace

void VLog(int severity,
          const char* file,
          int line,
          bool change_filter,
          int throttle_ms,
          const char* const* module,
          const LogTag* tag,
          const char* format,
          va_list args) {
  if (!base::IsLogSeverityEnabled(severity))
    return;

  LogStream stream(file, line, nullptr, severity, 0);
  stream.SetModule(module ? *module : nullptr);
  stream.SetTag(tag ? *tag : kNoTag);
  if (throttle_ms > 0)
    stream.AddFilter(std::make_shared<ThrotterFilterDescription>(throttle_ms));
  // By now the stream has its module, tag and any throttle filter; a null format only skips the
  // text and the change filters.
  if (!format)
    return;

  // vsnprintf leaves the va_list it reads unusable, so measuring, writing and scanning each walk
  // their own copy of |args|.
  va_list measure;
  va_copy(measure, args);
  // With no buffer this only returns the length without the terminator: "rate %d" with 16000 gives
  // 10. Empty text gives 0 and a failure a negative number, and both skip the append.
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length > 0) {
    va_list write;
    va_copy(write, args);
    stream.AppendFormatted(static_cast<size_t>(length), format, write);
    va_end(write);
  }

  // A positive interval overrides |change_filter|. A LogFilterSet passes a line as soon as one
  // filter does, so a change filter beside the throttle could let lines through before the
  // interval is over.
  if (throttle_ms <= 0 && change_filter) {
    LogFilterDescriptions changes;
    va_list scan;
    va_copy(scan, args);
    logger_internal::ScanFormatForChangeFilters(format, scan, &changes);
    va_end(scan);
    for (std::shared_ptr<LogFilterDescription>& change : changes)
      stream.AddFilter(std::move(change));
  }
}

void LogPrintf(int severity, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLog(severity, file, line, true, 0, &kNoModule, &kNoTag, format, args);
  va_end(args);
}

void LogPrintfThrottled(int severity,
                        const char* file,
                        int line,
                        int throttle_ms,
                        const char* format,
                        ...) {
  va_list args;
  va_start(args, format);
  // With an interval of 0 or less the true flag takes effect, and the call filters on changed
  // arguments as LogPrintf does.
  VLog(severity, file, line, true, throttle_ms, &kNoModule, &kNoTag, format, args);
  va_end(args);
}

void LogPrintfTagged(int severity,
                     const char* file,
                     int line,
                     const LogTag* tag,
                     const char* format,
                     ...) {
  va_list args;
  va_start(args, format);
  VLog(severity, file, line, true, 0, &kNoModule, tag, format, args);
  va_end(args);
}

void LogPrintfPlain(int severity, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLog(severity, file, line, false, 0, &kNoModule, &kNoTag, format, args);
  va_end(args);
}

void LogPrintfPlainTagged(int severity,
                          const char* file,
                          int line,
                          const LogTag* tag,
                          const char* format,
                          ...) {
  va_list args;
  va_start(args, format);
  VLog(severity, file, line, false, 0, &kNoModule, tag, format, args);
  va_end(args);
}

void LogPrintfPlainTaggedThrottled(int severity,
                                   const char* file,
                                   int line,
                                   const LogTag* tag,
                                   int throttle_ms,
                                   const char* format,
                                   ...) {
  va_list args;
  va_start(args, format);
  // With the flag false, an interval of 0 or less leaves VLog no filter to add.
  VLog(severity, file, line, false, throttle_ms, &kNoModule, tag, format, args);
  va_end(args);
}

}  // namespace mirava
