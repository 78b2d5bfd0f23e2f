/*
 * Gathers a log message's text, tag and filter descriptions through chained calls and hands them
 * over as one record on destruction. Setters and streaming operators only change members and
 * return the stream, so a temporary collects the whole chain before its destructor runs. Streamed
 * values can leave change descriptions beside the text, and both reach the filtering step
 * together.
 */
#include "mirava_base/logger/log_stream.h"

#include <stdio.h>
#include <sys/time.h>

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "mirava_base/logger/internal/log_record.h"
#include "mirava_base/logger/internal/logging_task_runner.h"
#include "mirava_base/logger/value_range_changed_filter.h"

namespace mirava {

LogStream::LogStream(const char* file,
                     int line,
                     const char* function,
                     int severity,
                     uintptr_t site_value)
    : file_(file ? file : ""),
      line_(line),
      function_(function ? function : ""),
      severity_(severity),
      site_value_(site_value) {}

LogStream::~LogStream() {
  // Tested only here, so a disabled message has still built its text and descriptions.
  if (!base::IsLogSeverityEnabled(severity_))
    return;

  logger_internal::LogRecord record;
  gettimeofday(&record.time, nullptr);
  record.thread_id = base::PlatformThread::CurrentId();
  record.file = std::move(file_);
  record.line = line_;
  record.function = std::move(function_);
  record.severity = severity_;
  record.site_value = site_value_;
  record.module = std::move(module_);
  record.tag = std::move(tag_);
  record.reserved = std::move(reserved_);
  record.filters = std::move(filters_);
  record.message = std::move(message_);

  const base::scoped_refptr<base::TaskRunner> runner =
      logger_internal::GetFrontEndLoggingTaskRunner();
  // Comes before the runner test, so a fatal message is never left waiting in a queue.
  if (severity_ == base::LOGGING_FATAL) {
    logger_internal::EmitLogLine(record);
    return;
  }
  if (!runner || runner->RunsTasksInCurrentSequence()) {
    logger_internal::FilterAndEmitLog(record);
    return;
  }
  runner->PostTask(base::Location("log_stream", 167),
                   base::BindOnce(&logger_internal::FilterAndEmitLog, std::move(record)));
}

LogStream& LogStream::SetModule(const char* text) {
  // A later call replaces the module, whereas tags add up.
  if (text && *text)
    module_ = text;
  return *this;
}

LogStream& LogStream::SetTag(const LogTag& tag) {
  if (!tag.text || !*tag.text)
    return *this;
  if (tag.bracketed) {
    tag_ += '[';
    tag_ += tag.text;
    tag_ += ']';
  } else {
    tag_ += tag.text;
  }
  return *this;
}

LogStream& LogStream::SetChangeFilterEnabled(bool enabled) {
  // Affects only values streamed after this call; descriptions already added stay.
  change_filter_ = enabled;
  return *this;
}

LogStream& LogStream::AddFilter(std::shared_ptr<LogFilterDescription> description) {
  if (description)
    filters_.push_back(std::move(description));
  return *this;
}

LogStream& LogStream::operator<<(const char* text) {
  if (text)
    message_ += text;
  return *this;
}

LogStream& LogStream::operator<<(bool value) {
  message_ += value ? "true" : "false";
  if (change_filter_)
    AddValueChange(value ? 1 : 0);
  return *this;
}

LogStream& LogStream::operator<<(int value) {
  message_ += std::to_string(value);
  // The filter compares unsigned values, so -1 is recorded as 2^64 - 1.
  if (change_filter_)
    AddValueChange(static_cast<uint64_t>(static_cast<int64_t>(value)));
  return *this;
}

void LogStream::AppendFormatted(size_t length, const char* format, va_list args) {
  const size_t start = message_.size();
  // vsnprintf ends its output with a NUL, which needs a byte of its own until the second resize
  // drops it. With 5 bytes present and a length of 3, the string grows to 9 and ends at 8.
  message_.resize(start + length + 1);
  vsnprintf(&message_[start], length + 1, format, args);
  message_.resize(start + length);
}

void LogStream::AddValueChange(uint64_t value) {
  filters_.push_back(std::make_shared<ValueRangeChangedFilterDescription<uint64_t>>(value));
}

}  // namespace mirava
