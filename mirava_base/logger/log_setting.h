// LogSetting: the process-wide owner of what happens to a log line after the
// logging core built it. It holds the public log level, the log folder and
// the script's log callback, runs the logging thread
// ("MiravaBase_LoggingThread"), installs itself as the core's log sink and
// owns the LogFileWriter that keeps the compressed log files.
//
//   SetLogPath("/data/app/files/logs");
//   InitializeLogging();                  // once per process
//   SetLogLevel(kWarning);
//
// Every non-fatal line then reaches the user callback (with its LogLevel) and
// the current log file, on the logging thread, in the order the lines reached
// that thread. Fatal lines of native code first write out whatever is still
// queued or buffered, waiting at most 2 s for the logging thread, so that the
// files end with the last lines logged.
//
// Process end (base::ProcessWindDown): once the wind-down has begun, the
// log folder is not made again when it is missing (the application may have
// removed its folders in its exit handler). The last stage writes out what
// is queued and closes the file for good, waiting at most 2 s for the
// logging thread; later lines reach hilog and the user callback only.
//
// Threads: every function may be called from any thread. The user callback
// runs on the logging thread, outside every lock of this class; it may call
// these functions. Lock order: the setting lock, then the callback lock; no
// lock is held while a line is logged.
//
// Errors: none come back; see LogFileWriter for lines that cannot be written.
//
// Departures from the documented behaviour:
// - The first line. Described: InitializeLogging posts the task that opens
//   the folder and logs "Initialize success", and only then installs the
//   sink. Here the sink comes first. Why: the logging thread may run that
//   task before the sink is in place, and the first line then never reached
//   the user callback or the file.
// - The lock. Described: SetLogLevel and SetLogPath write their lines while
//   holding the setting lock, and InitializeLogging starts the logging thread
//   after releasing it. Here the lines are written outside the lock (in the
//   described order: SetLogPath's before the path is stored) and the thread
//   starts under it. Why: on the logging thread a line runs the user callback
//   inline, and a callback that calls these functions would wait for the
//   lock forever; and a SetLogPath that saw the setting initialised before
//   the thread had started changed the writer's folder on its own thread
//   while another thread was starting the writer (a data race).
// - Fatal lines reach the file. Described: a native fatal line stops the
//   process after hilog and standard error; the log file has no fatal path.
//   Here a fatal hook writes the queued lines and the fatal line into the file
//   and closes it, waiting up to 2 s, before the stop. Why: the stop discards
//   the stdio buffer: up to 5 s of lines and the fatal line itself never
//   reached the file.
// - Process end. Described: the file is not closed at process end, lines stay
//   buffered until the process's normal exit, and a missing folder is made
//   again at every open. Here at process end the queued lines are drained (up
//   to 2 s), the file is closed for good, and a folder removed by then is not
//   made again; lines logged after that reach hilog and the callback only. Why:
//   nothing waited for the logging thread, so lines posted to it were lost at
//   exit, and a folder the application removed in its exit handler came back
//   with a fresh file.
// - An empty log path. Described: SetLogPath hands the path to the writer as
//   given. Here an empty path after initialisation means the path service's log
//   folder, and an empty folder opens nothing. Why: with "" the writer's folder
//   creation failed and the file opened in the process's working directory.
#ifndef MIRAVA_BASE_LOGGER_LOG_SETTING_H_
#define MIRAVA_BASE_LOGGER_LOG_SETTING_H_

#include <stdint.h>

#include <atomic>
#include <string>

#include "base/callback.h"
#include "base/logging.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "mirava_base/logger/log_file_writer.h"
#include "mirava_base/logger/log_level.h"

namespace mirava {

// Receives each finished line (its line end included) and its LogLevel:
// 0 verbose, 1 information, 2 warning, 3 error.
using UserLogCallback = base::RepeatableCallback<void(const std::string& line, int level)>;

class LogSetting {
 public:
  // Created on first use, never destroyed.
  static LogSetting* GetInstance();

  LogSetting(const LogSetting&) = delete;
  LogSetting& operator=(const LogSetting&) = delete;

  // Sets the core's minimum levels to LogLevelToSeverity(level) (fatal lines
  // always pass, also with kNone) and logs the change.
  void SetLogLevel(LogLevel level);
  LogLevel GetLogLevel();

  // The folder of the log files; empty means the path service's DIR_LOG.
  // Once logging is initialised the current file is closed and the next line
  // opens one in the folder, also when the path did not change.
  void SetLogPath(const std::string& path);
  // The stored path, or DIR_LOG when it is empty (empty when that is not
  // known yet either).
  std::string GetLogPath();

  // Replaces the user callback; an empty one removes it.
  void SetLogCallback(UserLogCallback callback);

  // Starts the logging thread, opens the log folder there, gives the thread's
  // runner to the log operator manager and installs the sink, the fatal-line
  // hook and the end of the log file at process end. Later calls do nothing.
  void InitializeLogging();

  // The logging thread's runner; null before InitializeLogging.
  base::scoped_refptr<base::SequencedTaskRunner> GetLoggingTaskRunner() const;

  // The sink the core calls for every finished non-fatal line, on the thread
  // that logged it; lines from other threads move to the logging thread.
  void LogSinkCallback(const std::string& line, int severity);

  // Writes |last_line| (when not null) after every line already queued,
  // flushes the file and, with |close|, closes it; waits up to |timeout| for
  // the logging thread. Does nothing before InitializeLogging.
  void FlushLogFile(const std::string* last_line, bool close, base::TimeDelta timeout);

 private:
  LogSetting();

  static void OnFatalLine(const std::string& line);
  // The process's wind-down: the log file is finished (see above).
  void EndLogFile();

  // Runs on the logging thread.
  void OpenLogFolder();
  void FlushOnLoggingThread(const std::string* last_line, bool close);
  void WriteToFile(const std::string& line);

  base::Lock lock_;
  // Guarded by |lock_|.
  bool initialised_ = false;
  std::string log_path_;
  LogLevel level_ = kInfo;

  // Installed in the core by InitializeLogging; never changes afterwards.
  base::LogCallback sink_callback_;

  base::Lock callback_lock_;
  UserLogCallback user_callback_;  // guarded by |callback_lock_|

  // Published once by InitializeLogging; kept alive by |writer_|. Read
  // without a lock, also from the fatal-line hook.
  std::atomic<base::SequencedTaskRunner*> logging_runner_{nullptr};

  LogFileWriter writer_;
};

// The forms the script binding and the base initialiser call.
void SetLogLevel(LogLevel level);
void SetLogPath(const std::string& path);
void SetLogCallback(UserLogCallback callback);
void InitializeLogging();
std::string GetLogPath();
base::scoped_refptr<base::SequencedTaskRunner> GetLoggingTaskRunner();

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_LOG_SETTING_H_
