#include "mirava_base/logger/log_setting.h"

#include <stdlib.h>

#include <memory>
#include <utility>

#include "base/base_paths.h"
#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/location.h"
#include "base/path_service.h"
#include "base/process/process_wind_down.h"
#include "base/synchronization/sync_event.h"
#include "mirava_base/log_operator/log_operator_manager_impl.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

// The log lines and task sites of the log setting carry fixed texts and
// lines ("log_setting" 202, 153, 125; tasks from "log_setting" 122 and 242),
// not this file's path and lines: they read the same in every build, where
// the sources lie and however this file is edited.

namespace {

// How long a fatal line or the process's wind-down waits for the logging
// thread to write out what is queued; a stuck logging thread must not hold
// the process.
constexpr base::TimeDelta kFinalFlushTimeout = base::TimeDelta::FromSeconds(2);

// The path service's log folder; empty while the application's folders are
// not known.
base::FilePath DefaultLogFolder() {
  base::FilePath folder;
  if (!base::PathService::Get(base::DIR_LOG, &folder))
    folder.clear();
  return folder;
}

}  // namespace

LogSetting* LogSetting::GetInstance() {
  static LogSetting* const instance = new LogSetting();  // lives for the process
  return instance;
}

LogSetting::LogSetting() = default;

void LogSetting::SetLogLevel(LogLevel level) {
  bool changed;
  {
    base::AutoLock hold(lock_);
    changed = level != level_;
    level_ = level;
  }
  // Outside the lock (see the header).
  if (changed)
    base::LogMessage("log_setting", 202, "SetLogLevel", base::LOGGING_INFO).stream()
        << "SetLogLevel:" << level;
  const int32_t severity = LogLevelToSeverity(level);
  base::SetMinLogLevel(severity);
  base::SetSystemLogMinLevel(severity);
}

LogLevel LogSetting::GetLogLevel() {
  base::AutoLock hold(lock_);
  return level_;
}

void LogSetting::SetLogPath(const std::string& path) {
  bool changed;
  {
    base::AutoLock hold(lock_);
    changed = path != log_path_;
  }
  // Before the writer moves, so that the line goes to the old folder; outside
  // the lock (see the header).
  if (changed)
    LogPrintf(0, "log_setting", 153, "Set log path. path: %s", path.c_str());
  base::AutoLock hold(lock_);
  log_path_ = path;
  // Under the lock, so that the writer sees folders in the order they were
  // stored. Only posts (or, on the logging thread, closes a file).
  if (initialised_)
    writer_.SetDirectory(path.empty() ? DefaultLogFolder() : base::FilePath(path));
}

std::string LogSetting::GetLogPath() {
  {
    base::AutoLock hold(lock_);
    if (!log_path_.empty())
      return log_path_;
  }
  return DefaultLogFolder().value();
}

void LogSetting::SetLogCallback(UserLogCallback callback) {
  base::AutoLock hold(callback_lock_);
  user_callback_ = std::move(callback);
}

void LogSetting::InitializeLogging() {
  base::scoped_refptr<base::SequencedTaskRunner> runner;
  {
    base::AutoLock hold(lock_);
    if (initialised_)
      return;
    initialised_ = true;
    base::SetSystemLogMinLevel(LogLevelToSeverity(level_));
    // Under the lock (see the header): SetLogPath posts to the writer as
    // soon as it sees |initialised_|.
    writer_.Start();
    runner = writer_.task_runner();
    logging_runner_.store(runner.get(), std::memory_order_release);
  }

  // The sink before the first task (see the header), which logs the first
  // line on the logging thread, however soon that thread runs it.
  sink_callback_ = base::BindRepeating(&LogSetting::LogSinkCallback, this);
  base::SetLogFatalHook(&LogSetting::OnFatalLine);
  // Last at process end, after the wind-downs that log; refused when the
  // process is ending already, and then nothing is written from now on.
  if (base::ProcessWindDown::Add(base::ProcessWindDown::Stage::kFiles,
                                 base::BindOnce(&LogSetting::EndLogFile, this)) == 0) {
    writer_.Finish();
  }
  base::LoggingSettings settings;
  settings.logging_dest = base::kLogToSystemLogAndStderr;
  settings.log_callback = &sink_callback_;
  base::InitLogging(settings);

  runner->PostTask(base::Location("log_setting", 122),
                   base::BindOnce(&LogSetting::OpenLogFolder, this));
  LogOperatorManagerImpl::GetInstance()->SetTaskRunner(runner);
}

base::scoped_refptr<base::SequencedTaskRunner> LogSetting::GetLoggingTaskRunner() const {
  return base::scoped_refptr<base::SequencedTaskRunner>(
      logging_runner_.load(std::memory_order_acquire));
}

void LogSetting::LogSinkCallback(const std::string& line, int severity) {
  if (!writer_.IsOnWriterThread()) {
    writer_.task_runner()->PostTask(
        base::Location("log_setting", 242),
        base::BindOnce(&LogSetting::LogSinkCallback, this, line, severity));
    return;
  }
  UserLogCallback callback;
  {
    base::AutoLock hold(callback_lock_);
    callback = user_callback_;
  }
  if (callback) {
    const int level = severity + 1 >= kAll && severity + 1 <= kNone ? severity + 1 : kInfo;
    callback.Run(line, level);
  }
  WriteToFile(line);
}

void LogSetting::WriteToFile(const std::string& line) {
  // The application may have removed the log folder in its own exit
  // handler, which runs before the wind-down.
  if (base::ProcessWindDown::IsWindingDown())
    writer_.StopMakingFolders();
  writer_.Write(line);
}

void LogSetting::FlushLogFile(const std::string* last_line, bool close, base::TimeDelta timeout) {
  base::SequencedTaskRunner* runner = logging_runner_.load(std::memory_order_acquire);
  if (runner == nullptr)
    return;
  if (runner->RunsTasksInCurrentSequence()) {
    // Lines still queued behind the running task cannot be reached from here.
    FlushOnLoggingThread(last_line, close);
    return;
  }
  auto done = std::make_shared<base::SyncEvent>();
  const bool has_line = last_line != nullptr;
  const bool posted = runner->PostTask(
      FROM_HERE, base::BindOnce(
                     [](LogSetting* self, const std::string& line, bool has_line, bool close,
                        const std::shared_ptr<base::SyncEvent>& done) {
                       self->FlushOnLoggingThread(has_line ? &line : nullptr, close);
                       done->Signal();
                     },
                     this, has_line ? *last_line : std::string(), has_line, close, done));
  if (posted)
    done->TimedWait(timeout);
}

void LogSetting::OpenLogFolder() {
  const std::string path = GetLogPath();
  writer_.SetDirectory(base::FilePath(path));
  LogPrintf(0, "log_setting", 125, "Initialize success. path:%s", path.c_str());
}

void LogSetting::FlushOnLoggingThread(const std::string* last_line, bool close) {
  if (last_line != nullptr)
    WriteToFile(*last_line);
  if (close)
    writer_.Close();
  else
    writer_.Flush();
}

// static
void LogSetting::OnFatalLine(const std::string& line) {
  GetInstance()->FlushLogFile(&line, /*close=*/true, kFinalFlushTimeout);
}

void LogSetting::EndLogFile() {
  base::SequencedTaskRunner* runner = logging_runner_.load(std::memory_order_acquire);
  if (runner->RunsTasksInCurrentSequence()) {
    writer_.Finish();
    return;
  }
  // After the lines queued before it.
  auto done = std::make_shared<base::SyncEvent>();
  const bool posted = runner->PostTask(
      FROM_HERE, base::BindOnce(
                     [](LogSetting* self, const std::shared_ptr<base::SyncEvent>& done) {
                       self->writer_.Finish();
                       done->Signal();
                     },
                     this, done));
  if (posted)
    done->TimedWait(kFinalFlushTimeout);
}

void SetLogLevel(LogLevel level) {
  LogSetting::GetInstance()->SetLogLevel(level);
}

void SetLogPath(const std::string& path) {
  LogSetting::GetInstance()->SetLogPath(path);
}

void SetLogCallback(UserLogCallback callback) {
  LogSetting::GetInstance()->SetLogCallback(std::move(callback));
}

void InitializeLogging() {
  LogSetting::GetInstance()->InitializeLogging();
}

std::string GetLogPath() {
  return LogSetting::GetInstance()->GetLogPath();
}

base::scoped_refptr<base::SequencedTaskRunner> GetLoggingTaskRunner() {
  return LogSetting::GetInstance()->GetLoggingTaskRunner();
}

}  // namespace mirava
