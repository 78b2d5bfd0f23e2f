/*
 * Builds a log line and sends it out when its LogMessage is destroyed. The constructors write the
 * bracketed prefix through Init, the caller streams the text, and the destructor passes the
 * finished line to DeliverLine, which tries the system log, standard error, and then either the
 * fatal stop or the callback. The settings are separate atomics; the filter and callback pointers
 * are stored with release and loaded with acquire, so a logger that sees a pointer also sees the
 * finished object behind it.
 */
#include "base/logging.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iomanip>
#include <memory>
#include <vector>

#include "base/callback.h"
#include "base/command_line.h"
#include "base/posix/safe_strerror.h"
#include "base/synchronization/lock.h"
#include "base/vlog.h"
#include "hilog/log.h"

namespace base {

namespace {

constexpr char kSystemLogTag[] = "mirava";

std::atomic<int32_t> g_min_log_level{LOGGING_INFO};
std::atomic<int32_t> g_system_log_min_level{-1};
std::atomic<int32_t> g_logging_destinations{kLogToSystemLogAndStderr};
std::atomic<VerboseLogFilter*> g_vlog_filter{nullptr};
std::atomic<const LogCallback*> g_log_callback{nullptr};
std::atomic<LogFatalHook> g_fatal_hook{nullptr};
// Set by the first fatal line that runs the hook, so that a fatal line raised
// inside the hook stops the process without re-entering it.
std::atomic<bool> g_fatal_hook_entered{false};

// Owns every object InitLogging installed. Replaced ones are never freed: a
// logger on another thread may still be using one. InitLogging runs once in
// practice, so this holds one or two of each.
struct InstalledLoggingState {
  // Guards the two vectors; loggers read the published pointers from the atomics and do not take
  // it.
  Lock lock;
  std::vector<std::unique_ptr<VerboseLogFilter>> filters;
  std::vector<std::unique_ptr<LogCallback>> callbacks;
};

InstalledLoggingState& Installed() {
  // Allocated and not destroyed, since a line logged during process exit may still need the filter
  // or callback.
  static InstalledLoggingState* installed = new InstalledLoggingState();  // lives for the process
  return *installed;
}

constexpr char kVerboseSwitch[] = "v";
constexpr char kVerboseModuleSwitch[] = "vmodule";

int32_t CurrentThreadId() {
  return static_cast<int32_t>(syscall(SYS_gettid));
}

const char* SeverityName(LogSeverity severity) {
  static constexpr const char* kNames[] = {"I", "W", "E", "F"};
  return severity >= 0 && severity <= LOGGING_FATAL ? kNames[severity] : "UNKNOWN";
}

// Text after the last '/' or '\'; the whole text when it has neither.
const char* BaseName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\')
      name = p + 1;
  }
  return name;
}

LogLevel SystemLogLevel(LogSeverity severity) {
  switch (severity) {
    case LOGGING_INFO:
      return LOG_INFO;
    case LOGGING_WARNING:
      return LOG_WARN;
    case LOGGING_ERROR:
      return LOG_ERROR;
    case LOGGING_FATAL:
      return LOG_FATAL;
    default:  // verbose and out-of-range severities
      return LOG_DEBUG;
  }
}

void WriteToStderr(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stderr);
  // Flushed at once because abort() need not write out buffered text.
  fflush(stderr);
}

// Sink order matters: a fatal line must reach the system log and standard
// error before the process stops, and native fatal lines never reach the
// callback.
void DeliverLine(LogSeverity severity, const std::string& text, bool script_line) {
  const int32_t destinations = g_logging_destinations.load(std::memory_order_relaxed);
  if (severity >= g_system_log_min_level.load(std::memory_order_relaxed) &&
      (destinations & kLogToSystemLog) != 0) {
    // The line is an argument, not the format, so a percent sign in it stays literal; hilog masks
    // string arguments that lack the {public} mark.
    OH_LOG_Print(LOG_APP, SystemLogLevel(severity), 0, kSystemLogTag, "%{public}s", text.c_str());
  }
  // With no sink bit set (bit 0 names none), errors and fatal lines still go to standard error.
  // IsLogSeverityEnabled lets them through for the same reason.
  if ((destinations & kLogToStderr) != 0 ||
      ((destinations == 0 || destinations == 1) && severity >= LOGGING_ERROR)) {
    WriteToStderr(text);
  }
  if (severity == LOGGING_FATAL && !script_line) {
    const LogFatalHook hook = g_fatal_hook.load(std::memory_order_acquire);
    // The exchange lets one fatal line in the process run the hook; a later one goes straight to
    // abort().
    if (hook != nullptr && !g_fatal_hook_entered.exchange(true))
      hook(text);
    abort();
  }
  const LogCallback* callback = g_log_callback.load(std::memory_order_acquire);
  if (callback != nullptr)
    callback->Run(text, severity);
}

}  // namespace

bool InitLogging(const LoggingSettings& settings) {
  const CommandLine* command_line = CommandLine::Current();
  if (command_line != nullptr &&
      (command_line->HasSwitch(kVerboseSwitch) || command_line->HasSwitch(kVerboseModuleSwitch))) {
    auto filter = std::make_unique<VerboseLogFilter>(
        command_line->GetSwitchValue(kVerboseSwitch),
        command_line->GetSwitchValue(kVerboseModuleSwitch), &g_min_log_level);
    InstalledLoggingState& installed = Installed();
    AutoLock guard(installed.lock);
    installed.filters.push_back(std::move(filter));
    // Stored after the filter is in the vector. Later growth moves the unique_ptr, not the filter,
    // so the published address stays valid.
    g_vlog_filter.store(installed.filters.back().get(), std::memory_order_release);
  }
  g_logging_destinations.store(settings.logging_dest, std::memory_order_relaxed);
  const LogCallback* callback = nullptr;
  if (settings.log_callback != nullptr && !settings.log_callback->is_null()) {
    InstalledLoggingState& installed = Installed();
    AutoLock guard(installed.lock);
    installed.callbacks.push_back(std::make_unique<LogCallback>(*settings.log_callback));
    callback = installed.callbacks.back().get();
  }
  // Stored even when null, so a later call without a callback removes the earlier one. The filter
  // differs: without the switches it is left as it was.
  g_log_callback.store(callback, std::memory_order_release);
  return true;
}

void SetLogFatalHook(LogFatalHook hook) {
  g_fatal_hook.store(hook, std::memory_order_release);
}

void SetMinLogLevel(int32_t level) {
  // A level of 5 is held at 3, so LOG(FATAL) still passes; low values are not clamped.
  g_min_log_level.store(std::min(level, LOGGING_FATAL), std::memory_order_relaxed);
}

int32_t GetMinLogLevel() {
  return g_min_log_level.load(std::memory_order_relaxed);
}

void SetSystemLogMinLevel(int32_t level) {
  g_system_log_min_level.store(std::min(level, LOGGING_FATAL), std::memory_order_relaxed);
}

int32_t GetSystemLogMinLevel() {
  return g_system_log_min_level.load(std::memory_order_relaxed);
}

int32_t GetLoggingDestinations() {
  return g_logging_destinations.load(std::memory_order_relaxed);
}

bool IsLogSeverityEnabled(LogSeverity severity) {
  return severity >= GetMinLogLevel() &&
         (severity >= LOGGING_ERROR || GetLoggingDestinations() != kLogToNone);
}

// Without an installed filter the answer is the negated minimum level, but at least -1: minimum 0
// enables VLOG(0), minimum -2 enables up to VLOG(2), and minimum 3 gives -1, which turns VLOG(0)
// off.
int GetVlogLevel(const char* file, size_t length) {
  const VerboseLogFilter* filter = g_vlog_filter.load(std::memory_order_acquire);
  if (filter != nullptr)
    return filter->GetLevel(StringView(file, length));
  // Widened: the minimum level may be INT_MIN.
  return static_cast<int>(std::max<int64_t>(-1, -static_cast<int64_t>(GetMinLogLevel())));
}

int GetErrno() {
  return errno;
}

std::string FormatSystemError(int error) {
  std::string text = ": " + SafeStrError(error);
  char number[24];
  snprintf(number, sizeof(number), " (%d)", error);
  return text + number;
}

LogMessage::LogMessage(const char* file, int line, const char* function, LogSeverity severity)
    : severity_(severity),
      file_(file),
      line_(line),
      function_(function),
      saved_errno_(errno),
      thread_id_(nullptr) {
  // The old value is already in |saved_errno_|. Operands streamed after this find errno 0 unless
  // they set it, which is why PLOG fetches the value beforehand with GetErrno.
  errno = 0;
  gettimeofday(&time_stamp_, nullptr);
  Init();
}

LogMessage::LogMessage(const char* file,
                       int line,
                       const char* function,
                       LogSeverity severity,
                       const LogThrottleRecord& throttle,
                       const struct timeval& time_stamp,
                       const int32_t* thread_id)
    : severity_(severity),
      file_(file),
      line_(line),
      function_(function),
      throttle_(throttle),
      saved_errno_(errno),
      time_stamp_(time_stamp),
      thread_id_(thread_id) {
  errno = 0;
  Init();
}

LogMessage::~LogMessage() {
  stream_ << '\n';
  DeliverLine(severity_, stream_.str(), script_line_);
  // Restored last, because the sinks may change errno.
  errno = saved_errno_;
}

void LogMessage::StreamCString(const char* text) {
  if (text != nullptr)
    stream_ << text;
}

void LogMessage::Init() {
  stream_ << '[';
  // Severity -2 shows as "[V2]"; widening to 64 bits lets the lowest int32_t be negated.
  if (severity_ >= 0)
    stream_ << SeverityName(severity_);
  else
    stream_ << 'V' << -static_cast<int64_t>(severity_);
  stream_ << ']';

  struct tm local_time = {};
  const time_t seconds = time_stamp_.tv_sec;
  localtime_r(&seconds, &local_time);
  // setw covers one field, while the zero fill, fixed notation and one-decimal precision stay on
  // the stream for the caller's text too: a streamed 3.14 prints as "3.1". Milliseconds are cut,
  // not rounded (42900 us gives "042"), and an offset of 19800 s gives "+5.5".
  stream_ << std::setfill('0') << '[' << std::setw(2) << local_time.tm_mon + 1 << '-'
          << std::setw(2) << local_time.tm_mday << '/' << std::setw(2) << local_time.tm_hour << ':'
          << std::setw(2) << local_time.tm_min << ':' << std::setw(2) << local_time.tm_sec << '.'
          << std::setw(3) << time_stamp_.tv_usec / 1000 << '+' << std::fixed << std::setprecision(1)
          << local_time.tm_gmtoff / 3600.0 << ']';

  stream_ << '[' << getpid() << ',' << (thread_id_ != nullptr ? *thread_id_ : CurrentThreadId())
          << ']';

  stream_ << '[' << (file_ != nullptr ? BaseName(file_) : "") << ':' << line_ << ']';
}

ErrnoLogMessage::ErrnoLogMessage(const char* file,
                                 int line,
                                 const char* function,
                                 LogSeverity severity,
                                 int error)
    : error_(error), message_(file, line, function, severity) {}

// This body runs before |message_| is destroyed, so the error text joins the line before the
// LogMessage destructor sends it.
ErrnoLogMessage::~ErrnoLogMessage() {
  message_.stream() << FormatSystemError(error_);
}

}  // namespace base
