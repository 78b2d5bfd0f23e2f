// The logging core: turns one log statement into one text line and delivers
// it to the system log (tag "mirava"), to standard error and to the callback
// that InitLogging installs. It is the only writer of its lines to standard
// error (the system log does not echo them there), so each shows once.
//
// Usage:
//   LOG(INFO) << "opened " << path;
//   PLOG(ERROR) << "read failed";        // appends ": <errno text> (<errno>)"
//   VLOG(2) << "details";                // filtered by "v" / "vmodule"
//   CHECK(fd >= 0) << "no descriptor";   // fatal when false
//   DCHECK(ptr);                         // as CHECK, in debug builds only
//
// A line reads
//   [I][MM-DD/hh:mm:ss.mmm+<utc offset hours>][pid,tid][file.cc:42]text\n
//
// Threads: any thread may log. Each message is built on the calling thread's
// stack and delivered on that thread without a lock; the settings below are
// atomics, meant to be written at start-up and when the log level changes.
// errno is the same after a log statement as before it.
//
// A fatal line (severity 3) stops the process after it reached the system log
// and standard error; the callback never sees it. Lines the script writes are
// the one exception (LogMessage::MarkAsScriptLine).
//
// Departures from the documented behaviour:
// - Fatal hook. Described: a native fatal line stops the process after it was
//   written to hilog and standard error; nothing else sees it. Here an
//   installed fatal hook (SetLogFatalHook) receives it first; the log setting
//   writes the queued lines and the fatal line into the log file with it. Why:
//   the stop discards the stdio buffer: up to 5 s of lines and the fatal line
//   itself, the ones that explain the stop, never reached the file.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

#include "base/callback_forward.h"

namespace base {

// Negative values are verbose levels (-1 is verbose level 1, ...).
using LogSeverity = int32_t;

constexpr LogSeverity LOGGING_VERBOSE = -1;
constexpr LogSeverity LOGGING_INFO = 0;
constexpr LogSeverity LOGGING_WARNING = 1;
constexpr LogSeverity LOGGING_ERROR = 2;
constexpr LogSeverity LOGGING_FATAL = 3;

// Bits of the destination set.
enum LoggingDestination : int32_t {
  kLogToNone = 0,
  kLogToSystemLog = 1 << 1,
  kLogToStderr = 1 << 2,
  kLogToSystemLogAndStderr = kLogToSystemLog | kLogToStderr,
};

// Receives every finished line (newline included) with its severity, on the
// thread that logged, after the system log and standard error. Fatal lines of
// native code never reach it. It must do its own locking.
using LogCallback = RepeatableCallback<void(const std::string&, int)>;

struct LoggingSettings {
  int32_t logging_dest = kLogToSystemLogAndStderr;
  // Copied by InitLogging; null (or an empty callback) installs none.
  const LogCallback* log_callback = nullptr;
};

// Applies the "v" / "vmodule" switches of the process command line (when
// either is present) and installs the destinations and the callback. Meant to
// be called once at start-up; a later call replaces both, and the objects it
// replaces stay alive so that concurrent loggers never see them freed.
// Returns true.
bool InitLogging(const LoggingSettings& settings);

// Called with each fatal line of native code after the system log and
// standard error, on the thread that logged it, just before the process
// stops, so that the log files can keep the line and what came before it.
// The hook must not log fatally itself (a nested fatal line skips it). Null
// removes it; any thread may set it.
using LogFatalHook = void (*)(const std::string& line);
void SetLogFatalHook(LogFatalHook hook);

// Messages below the minimum level are dropped; it also sets the default
// verbose level (its negation). Both setters clamp to LOGGING_FATAL, so fatal
// lines always pass.
void SetMinLogLevel(int32_t level);
int32_t GetMinLogLevel();
// Messages below this level do not reach the system log (default -1).
void SetSystemLogMinLevel(int32_t level);
int32_t GetSystemLogMinLevel();

// Current destination bit set (default kLogToSystemLogAndStderr).
int32_t GetLoggingDestinations();

// True when a message of |severity| would be written: it is at least the
// minimum level, and it is an error or worse or some destination is set.
bool IsLogSeverityEnabled(LogSeverity severity);

// Highest verbose level enabled for the source file |file| (|length| bytes).
// A VLOG(n) statement is emitted when n is at most this value.
int GetVlogLevel(const char* file, size_t length);

template <size_t N>
int GetVlogLevel(const char (&file)[N]) {
  return GetVlogLevel(file, N - 1);
}

int GetErrno();

// Opaque to the core: the rate-limit parameters the printf-style front end
// carries with each message. Laid out as 20 bytes.
struct LogThrottleRecord {
  uint16_t enabled = 1;
  int32_t interval_ms = 5000;
  int32_t burst = 5;
  int32_t max_pending = 50;
  uint8_t flags = 0;
};
static_assert(sizeof(LogThrottleRecord) == 20, "the front end relies on the record's size");

// One log line in the making. Built and destroyed on the same thread; the
// destructor delivers the line (system log, standard error, then fatal stop
// or callback) and restores errno.
class LogMessage {
 public:
  // |file| and |function| must outlive the message (string literals in
  // practice). A null |file| shows as nothing.
  LogMessage(const char* file, int line, const char* function, LogSeverity severity);
  // Used by the front end, which stamps time and thread when the message was
  // finished rather than when it is written. A null |thread_id| means the
  // calling thread.
  LogMessage(const char* file,
             int line,
             const char* function,
             LogSeverity severity,
             const LogThrottleRecord& throttle,
             const struct timeval& time_stamp,
             const int32_t* thread_id);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return stream_; }
  LogSeverity severity() const { return severity_; }
  const char* file() const { return file_; }
  int line() const { return line_; }
  const char* function() const { return function_; }
  const LogThrottleRecord& throttle() const { return throttle_; }

  // A line the script wrote: a fatal one is delivered like an error line after
  // the system log and standard error, and the process goes on.
  void MarkAsScriptLine() { script_line_ = true; }

  // Streaming, with null C strings writing nothing.
  template <typename T>
  LogMessage& operator<<(const T& value) {
    if constexpr (std::is_convertible_v<const T&, const char*>) {
      StreamCString(static_cast<const char*>(value));
    } else {
      stream_ << value;
    }
    return *this;
  }
  LogMessage& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    manipulator(stream_);
    return *this;
  }
  LogMessage& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    manipulator(stream_);
    return *this;
  }

  void StreamCString(const char* text);

 private:
  void Init();

  LogSeverity severity_;
  std::ostringstream stream_;
  const char* file_;
  int line_;
  const char* function_;
  LogThrottleRecord throttle_;
  int saved_errno_;
  struct timeval time_stamp_;
  const int32_t* thread_id_;
  bool script_line_ = false;
};

// A LogMessage that ends with ": " + the system's text for |error| + " (n)".
class ErrnoLogMessage {
 public:
  ErrnoLogMessage(const char* file,
                  int line,
                  const char* function,
                  LogSeverity severity,
                  int error);
  ErrnoLogMessage(const ErrnoLogMessage&) = delete;
  ErrnoLogMessage& operator=(const ErrnoLogMessage&) = delete;
  ~ErrnoLogMessage();

  LogMessage& message() { return message_; }
  std::ostream& stream() { return message_.stream(); }

  template <typename T>
  LogMessage& operator<<(const T& value) {
    return message_ << value;
  }
  LogMessage& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    return message_ << manipulator;
  }
  LogMessage& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    return message_ << manipulator;
  }

 private:
  int error_;
  LogMessage message_;
};

// ": " + the system's text for |error| + " (error)".
std::string FormatSystemError(int error);

namespace logging_internal {

// Turns the streaming expression into void so it fits a conditional
// operator; & binds looser than << and tighter than ?:.
struct Voidify {
  void operator&(const LogMessage&) {}
};

}  // namespace logging_internal
}  // namespace base

#define MIRAVA_LOG_SEVERITY_INFO ::base::LOGGING_INFO
#define MIRAVA_LOG_SEVERITY_WARNING ::base::LOGGING_WARNING
#define MIRAVA_LOG_SEVERITY_ERROR ::base::LOGGING_ERROR
#define MIRAVA_LOG_SEVERITY_FATAL ::base::LOGGING_FATAL

// Evaluates the stream operands only when |condition| holds.
#define MIRAVA_LAZY_STREAM(message, condition) \
  !(condition) ? (void)0 : ::base::logging_internal::Voidify() & (message)

#define LOG_IS_ON(severity) ::base::IsLogSeverityEnabled(MIRAVA_LOG_SEVERITY_##severity)

#define LOG(severity)                                                                   \
  MIRAVA_LAZY_STREAM(                                                                   \
      ::base::LogMessage(__FILE__, __LINE__, __func__, MIRAVA_LOG_SEVERITY_##severity), \
      LOG_IS_ON(severity))

// errno is read before the message is built (building it clears errno).
#define PLOG(severity)                                                                           \
  MIRAVA_LAZY_STREAM(::base::ErrnoLogMessage(__FILE__, __LINE__, __func__,                       \
                                             MIRAVA_LOG_SEVERITY_##severity, ::base::GetErrno()) \
                         .message(),                                                             \
                     LOG_IS_ON(severity))

#define VLOG_IS_ON(verbose_level) ((verbose_level) <= ::base::GetVlogLevel(__FILE__))

#define VLOG(verbose_level)                                                              \
  MIRAVA_LAZY_STREAM(::base::LogMessage(__FILE__, __LINE__, __func__, -(verbose_level)), \
                     VLOG_IS_ON(verbose_level))

#define CHECK(condition)                                                                      \
  MIRAVA_LAZY_STREAM(::base::LogMessage(__FILE__, __LINE__, __func__, ::base::LOGGING_FATAL), \
                     !(condition))                                                            \
      << "Check failed: " #condition ". "

#if !defined(NDEBUG) || defined(MIRAVA_DCHECK_ALWAYS_ON)
#define DCHECK_IS_ON() 1
#define DCHECK(condition) CHECK(condition)
#else
#define DCHECK_IS_ON() 0
// Compiled (so its operands stay valid code) but never evaluated.
#define DCHECK(condition)                                                                     \
  MIRAVA_LAZY_STREAM(::base::LogMessage(__FILE__, __LINE__, __func__, ::base::LOGGING_FATAL), \
                     false && (condition))
#endif

#endif  // BASE_LOGGING_H_
