// LogStream: one log message under construction.
#ifndef MIRAVA_BASE_LOGGER_LOG_STREAM_H_
#define MIRAVA_BASE_LOGGER_LOG_STREAM_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "mirava_base/logger/log_filter_description.h"
#include "mirava_base/logger/log_tag.h"

namespace mirava {

// Built on the caller's stack and used by one thread; its destruction
// finishes the message:
// - a severity that is not enabled (any more) drops it;
// - a fatal message (severity 3) is emitted at once, unfiltered, and stops
//   the process;
// - otherwise, before logging is initialised or on the logging thread
//   itself, the message is filtered and emitted right here; everywhere else
//   it moves (text, strings and filter descriptions, nothing copied) into a
//   task on the logging thread, which filters and emits it there.
// The line shows the time and the thread id of the moment it was finished.
//
//   LogStream(__FILE__, __LINE__, __func__, 0).SetTag({"audio-io", true})
//       << "frames: " << frame_count;
//
// Numbers and booleans streamed in while the change filter is on (the
// default) also add a value-change description, so the call site only logs
// when one of them differs from what it logged last.
class LogStream {
 public:
  // |file| and |function| are copied; null counts as "". |site_value| only
  // enters the call site's filter key.
  LogStream(const char* file,
            int line,
            const char* function,
            int severity,
            uintptr_t site_value = 0);
  ~LogStream();

  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // Ignores a null or empty text.
  LogStream& SetModule(const char* text);
  // Appends the tag; tags accumulate in call order.
  LogStream& SetTag(const LogTag& tag);
  LogStream& SetChangeFilterEnabled(bool enabled);
  // Ignores a null description.
  LogStream& AddFilter(std::shared_ptr<LogFilterDescription> description);

  // Null appends nothing.
  LogStream& operator<<(const char* text);
  // "true" or "false"; with the change filter on, a value change of 1 or 0.
  LogStream& operator<<(bool value);
  // Decimal; with the change filter on, a value change of the value
  // sign-extended to 64 bits.
  LogStream& operator<<(int value);

  // Appends the printf-style text of |format| and |args|, whose length the
  // caller measured as |length| bytes: it is written straight into the
  // message, grown by exactly that much (plus the formatter's NUL).
  void AppendFormatted(size_t length, const char* format, va_list args);

  int severity() const { return severity_; }

 private:
  void AddValueChange(uint64_t value);

  std::string message_;
  std::string file_;
  int line_;
  std::string function_;
  int severity_;
  uintptr_t site_value_;
  std::string module_;
  std::string tag_;
  std::string reserved_;  // always empty; part of the call site's key
  bool change_filter_ = true;
  LogFilterDescriptions filters_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_LOG_STREAM_H_
