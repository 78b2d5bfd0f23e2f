#include "mirava_base/logger/log_setting.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base_paths.h"
#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/scoped_refptr.h"
#include "base/path_service.h"
#include "base/process/process_wind_down.h"
#include "base/synchronization/sync_event.h"
#include "base/task/common/pending_task.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_observer.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hilog_capture.h"
#include "mirava_base/log_operator/log_operator_manager_impl.h"
#include "tests/base/app_directories.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/logger/clog_reader.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/temp_path.h"

namespace mirava {
namespace {

using files_test::TempDir;

// Every log file directly in |folder|, inflated and concatenated by name.
std::string ReadLogFiles(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".clog") == 0)
        names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names)
    text += logger_test::InflateFile(base::FilePath(folder + "/" + name));
  return text;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& marker) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(marker) != std::string::npos)
      found.push_back(line);
  }
  return found;
}

// The folder of a death test. Its child process runs the test body again and
// must find the parent's folder, which the environment carries over.
std::string DeathTestFolder(const char* variable) {
  if (const char* folder = getenv(variable))
    return folder;
  std::string name = test_support::TempPattern("mirava_log_setting_test_");
  EXPECT_NE(mkdtemp(name.data()), nullptr);
  setenv(variable, name.c_str(), 1);
  return name;
}

void RemoveFolder(const std::string& folder) {
  test_support::RunCommand("rm -rf '" + folder + "'");
}

// Each child starts logging in a fresh process, logs lines from this thread
// (so they queue up for the logging thread) and ends at once.
TEST(LogSettingDeathTest, FatalLineAndTheLinesBeforeItReachTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = DeathTestFolder("MIRAVA_LOG_SETTING_FATAL_DIR");
  EXPECT_DEATH(
      {
        SetLogPath(folder);
        InitializeLogging();
        for (int i = 0; i < 300; ++i)
          LOG(INFO) << "before the end " << i;
        LOG(FATAL) << "the end";
      },
      "the end");

  const std::string text = ReadLogFiles(folder);
  const std::vector<std::string> lines = LinesWith(text, "before the end ");
  ASSERT_EQ(lines.size(), 300u);
  for (int i = 0; i < 300; ++i)
    EXPECT_NE(lines[i].find("before the end " + std::to_string(i)), std::string::npos);
  const std::vector<std::string> fatal = LinesWith(text, "the end");
  ASSERT_FALSE(fatal.empty());
  EXPECT_EQ(fatal.back().compare(0, 3, "[F]"), 0) << fatal.back();
  EXPECT_EQ(text.substr(text.size() - 8), "the end\n") << "the fatal line comes last";
  RemoveFolder(folder);
}

// The log file ends with the process's wind-down, whose last stage writes
// out the lines still queued (here behind a busy logging thread) and those
// the other stages logged; nothing reaches the file after it.
TEST(LogSettingDeathTest, LinesUpToTheEndOfTheWindDownReachTheFileAndNoneAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = DeathTestFolder("MIRAVA_LOG_SETTING_EXIT_DIR");
  EXPECT_EXIT(
      {
        SetLogPath(folder);
        InitializeLogging();
        base::ProcessWindDown::Add(base::ProcessWindDown::Stage::kNetwork,
                                   base::BindOnce([] { LOG(INFO) << "in the wind-down"; }));
        // A busy logging thread: the lines queue up behind this task.
        GetLoggingTaskRunner()->PostTask(FROM_HERE, base::BindOnce([] { usleep(300 * 1000); }));
        for (int i = 0; i < 300; ++i)
          LOG(INFO) << "before exit " << i;
        base::ProcessWindDown::Run();
        LOG(INFO) << "after the wind-down";
        // Waits until the logging thread has handled the line.
        LogSetting::GetInstance()->FlushLogFile(nullptr, /*close=*/false,
                                                base::TimeDelta::FromSeconds(10));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const std::string text = ReadLogFiles(folder);
  const std::vector<std::string> lines = LinesWith(text, "before exit ");
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_NE(lines.back().find("before exit 299"), std::string::npos);
  EXPECT_GT(text.find("in the wind-down"), text.find("before exit 299"));
  EXPECT_EQ(text.find("after the wind-down"), std::string::npos);
  RemoveFolder(folder);
}

// An application removes its folders in its exit handler, which runs before
// the wind-down: the lines logged then do not make them again.
std::string g_removed_on_exit;

void RemoveApplicationFolder() {
  base::DeleteFile(base::FilePath(g_removed_on_exit), /*recursive=*/true);
}

TEST(LogSettingDeathTest, AFolderRemovedAtExitIsNotMadeAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = DeathTestFolder("MIRAVA_LOG_SETTING_REMOVED_DIR");
  const std::string application = folder + "/application";
  EXPECT_EXIT(
      {
        g_removed_on_exit = application;
        SetLogPath(application + "/logs");
        InitializeLogging();
        LOG(INFO) << "while running";
        LogSetting::GetInstance()->FlushLogFile(nullptr, /*close=*/false,
                                                base::TimeDelta::FromSeconds(10));
        base::ProcessWindDown::Add(base::ProcessWindDown::Stage::kNetwork, base::BindOnce([] {
                                     LOG(INFO) << "in the wind-down";
                                     LogSetting::GetInstance()->FlushLogFile(
                                         nullptr, /*close=*/false,
                                         base::TimeDelta::FromSeconds(10));
                                   }));
        // Installed after the wind-down's exit handler: runs before it.
        atexit(&RemoveApplicationFolder);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  EXPECT_NE(access(folder.c_str(), F_OK), -1);
  EXPECT_EQ(access(application.c_str(), F_OK), -1) << "made again";
  RemoveFolder(folder);
}

// Prints the posting site of every task the logging thread finishes, from
// the one that was running when it was installed on.
class TaskSitePrinter : public base::TaskObserver {
 public:
  void WillProcessTask(const base::PendingTask& /*task*/) override {}
  void DidProcessTask(const base::PendingTask& task) override {
    const char* file = task.posted_from.file_name();
    fprintf(stderr, "task from %s:%d\n", file != nullptr ? file : "",
            task.posted_from.line_number());
  }
};

// Installs |printer| on the thread that writes the first line of the logging
// thread: inside the task that InitializeLogging posted there.
void InstallOnInitializeLine(int, int, unsigned int, const char*, const char* text, void* printer) {
  if (strstr(text, "Initialize success") == nullptr)
    return;
  if (base::SequenceManager* manager = base::SequenceManager::GetCurrent())
    manager->AddTaskObserver(static_cast<TaskSitePrinter*>(printer));
}

TEST(LogSettingDeathTest, LinesAndTasksCarryTheirFixedSites) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = DeathTestFolder("MIRAVA_LOG_SETTING_SITES_DIR");
  using ::testing::AllOf;
  using ::testing::HasSubstr;
  EXPECT_EXIT(
      {
        // Never destroyed: it stays registered until the process ends.
        auto* printer = new TaskSitePrinter();
        HilogSetCaptureHook(&InstallOnInitializeLine, printer);
        SetLogPath(folder + "/first");
        InitializeLogging();
        auto wait_for_logging_thread = [] {
          LogSetting::GetInstance()->FlushLogFile(nullptr, /*close=*/false,
                                                  base::TimeDelta::FromSeconds(10));
        };
        wait_for_logging_thread();
        HilogSetCaptureHook(nullptr, nullptr);
        // A line of this thread moves to the logging thread, and so does the
        // writer's new folder.
        LOG(INFO) << "from the test thread";
        SetLogPath(folder + "/second");
        wait_for_logging_thread();
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      AllOf(HasSubstr("[log_setting:125]Initialize success. path:" + folder + "/first"),
            HasSubstr("[log_setting:153]Set log path. path: " + folder + "/second"),
            HasSubstr("task from log_setting:122\n"), HasSubstr("task from log_setting:242\n"),
            HasSubstr("task from logging_thread:514\n")));
  RemoveFolder(folder);
}

// Posts nowhere. Its last reference goes inside InitializeLogging, when the
// log operator manager is given the logging thread's runner, and its
// destructor holds InitializeLogging there until the logging thread has run
// every task posted to it so far.
class HoldsInitializeForTheLoggingThread : public base::SequencedTaskRunner {
 public:
  bool PostDelayedTask(const base::Location&, base::OneShotClosure, base::TimeDelta) override {
    return false;
  }
  bool PostNonNestableDelayedTask(const base::Location&,
                                  base::OneShotClosure,
                                  base::TimeDelta) override {
    return false;
  }
  bool RunsTasksInCurrentSequence() const override { return false; }

 private:
  ~HoldsInitializeForTheLoggingThread() override {
    base::SyncEvent ran;
    if (GetLoggingTaskRunner()->PostTask(FROM_HERE,
                                         base::BindOnce(&base::SyncEvent::Signal, &ran))) {
      ran.TimedWait(base::TimeDelta::FromSeconds(10));
    }
  }
};

// The first line, written by the task InitializeLogging posts, reaches the
// user callback and the file however soon the logging thread runs that task.
TEST(LogSettingDeathTest, TheFirstLineReachesTheCallbackAndTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = DeathTestFolder("MIRAVA_LOG_SETTING_FIRST_LINE_DIR");
  EXPECT_EXIT(
      {
        SetLogCallback(base::BindRepeating([](const std::string& line, int) {
          if (line.find("Initialize success") != std::string::npos)
            fprintf(stderr, "the callback got the first line\n");
        }));
        SetLogPath(folder);
        LogOperatorManagerImpl::GetInstance()->SetTaskRunner(
            base::MakeRefCounted<HoldsInitializeForTheLoggingThread>());
        InitializeLogging();
        LogSetting::GetInstance()->FlushLogFile(nullptr, /*close=*/false,
                                                base::TimeDelta::FromSeconds(10));
        exit(0);
      },
      ::testing::ExitedWithCode(0), "the callback got the first line\n");

  EXPECT_EQ(LinesWith(ReadLogFiles(folder), "Initialize success. path:" + folder).size(), 1u);
  RemoveFolder(folder);
}

// An empty path after the start is the path service's log folder, never the
// working directory.
TEST(LogSettingDeathTest, AnEmptyPathAfterTheStartIsTheLogFolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = DeathTestFolder("MIRAVA_LOG_SETTING_EMPTY_PATH_DIR");
  const std::string work = folder + "/work";
  EXPECT_EXIT(
      {
        files_test::SetApplicationFolders(base::FilePath(folder + "/files"));
        base::FilePath log_folder;
        if (!base::PathService::Get(base::DIR_LOG, &log_folder))
          exit(2);
        if (!base::CreateDirectory(base::FilePath(work)) || chdir(work.c_str()) != 0)
          exit(3);
        SetLogPath(folder + "/first");
        InitializeLogging();
        SetLogPath("");
        LOG(WARNING) << "after the empty path";
        LogSetting::GetInstance()->FlushLogFile(nullptr, /*close=*/false,
                                                base::TimeDelta::FromSeconds(10));
        // Checked here: only this process knows where the path service put it.
        if (LinesWith(ReadLogFiles(log_folder.value()), "after the empty path").size() == 1 &&
            ReadLogFiles(work).empty()) {
          fprintf(stderr, "the line is in the log folder\n");
        }
        exit(0);
      },
      ::testing::ExitedWithCode(0), "the line is in the log folder\n");
  RemoveFolder(folder);
}

TEST(LogSettingTest, LevelSetsBothCoreMinimumsAndKeepsFatalLines) {
  struct Case {
    int32_t level;
    const char* text;
    int32_t severity;  // LogLevelToSeverity
    int32_t minimum;   // what the core stores
  };
  const Case kCases[] = {
      {0, "kAll = 0", -1, -1},          {1, "kInfo = 1", 0, 0},
      {2, "kWarning = 2", 1, 1},        {3, "kError = 3", 2, 2},
      {4, "kFatal = 4", 3, 3},          {5, "kNone = 5", 4, 3},
      {7, "LogLevel::UN_DEF(7)", 0, 0}, {-2, "LogLevel::UN_DEF(-2)", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::ostringstream text;
    text << static_cast<LogLevel>(c.level);
    EXPECT_EQ(text.str(), c.text);
    EXPECT_EQ(LogLevelToSeverity(c.level), c.severity);
    SetLogLevel(static_cast<LogLevel>(c.level));
    EXPECT_EQ(base::GetMinLogLevel(), c.minimum);
    EXPECT_EQ(base::GetSystemLogMinLevel(), c.minimum);
  }

  SetLogLevel(kNone);
  EXPECT_FALSE(base::IsLogSeverityEnabled(base::LOGGING_ERROR));
  EXPECT_TRUE(base::IsLogSeverityEnabled(base::LOGGING_FATAL));

  SetLogLevel(kInfo);
  logger_test::HilogLines hilog;
  SetLogLevel(kWarning);
  SetLogLevel(kWarning);
  const std::vector<logger_test::HilogLine> changes = hilog.With("SetLogLevel:kWarning = 2");
  ASSERT_EQ(changes.size(), 1u) << "only a change is logged";
  EXPECT_NE(changes[0].text.find("[log_setting:202]SetLogLevel:"), std::string::npos)
      << changes[0].text;
  SetLogLevel(kInfo);
}

TEST(LogSettingTest, LinesReachTheCallbackAndTheFileOnTheLoggingThread) {
  TempDir first_folder;
  TempDir second_folder;
  struct Received {
    std::string line;
    int level;
    bool on_logging_thread;
  };
  std::mutex lock;
  std::vector<Received> received;
  SetLogCallback(base::BindRepeating(
      [](std::mutex* lock, std::vector<Received>* received, const std::string& line, int level) {
        const bool on_logging_thread = GetLoggingTaskRunner()->RunsTasksInCurrentSequence();
        std::lock_guard<std::mutex> hold(*lock);
        received->push_back({line, level, on_logging_thread});
      },
      &lock, &received));
  SetLogPath(first_folder.path().value());
  InitializeLogging();
  InitializeLogging();
  auto wait_for_logging_thread = [] {
    LogSetting::GetInstance()->FlushLogFile(nullptr, /*close=*/false,
                                            base::TimeDelta::FromSeconds(10));
  };
  wait_for_logging_thread();

  // The kernel keeps 15 bytes of a thread name.
  int logging_threads = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.' &&
          files_test::ReadText(base::FilePath(std::string("/proc/self/task/") + entry->d_name +
                                              "/comm")) == "MiravaBase_Logg\n") {
        ++logging_threads;
      }
    }
    closedir(dir);
  }
  EXPECT_EQ(logging_threads, 1);

  SetLogLevel(kAll);
  VLOG(1) << "sink check verbose";
  LOG(INFO) << "sink check info";
  std::thread([] { LOG(WARNING) << "sink check warning"; }).join();
  LOG(ERROR) << "sink check error";
  SetLogLevel(kInfo);
  wait_for_logging_thread();

  {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<int> levels;
    for (const Received& r : received) {
      if (r.line.find("sink check") == std::string::npos)
        continue;
      levels.push_back(r.level);
      EXPECT_TRUE(r.on_logging_thread) << r.line;
      EXPECT_EQ(r.line.back(), '\n');
    }
    EXPECT_EQ(levels, (std::vector<int>{0, 1, 2, 3}));
  }
  const std::vector<std::string> in_file =
      LinesWith(ReadLogFiles(first_folder.path().value()), "sink check");
  ASSERT_EQ(in_file.size(), 4u);
  EXPECT_NE(in_file[0].find("verbose"), std::string::npos);
  EXPECT_NE(in_file[3].find("error"), std::string::npos);

  // A new folder takes the lines from the next one on.
  SetLogPath(second_folder.path().value());
  LOG(INFO) << "sink check moved";
  wait_for_logging_thread();
  EXPECT_EQ(LinesWith(ReadLogFiles(second_folder.path().value()), "sink check").size(), 1u);
  EXPECT_EQ(LinesWith(ReadLogFiles(first_folder.path().value()), "sink check").size(), 4u);

  SetLogCallback(UserLogCallback());
}

// The callback runs on the logging thread, inline with the line; the lines
// that SetLogLevel and SetLogPath write then run it again, nested.
TEST(LogSettingTest, TheCallbackMayCallTheSettersOnTheLoggingThread) {
  TempDir folder;
  TempDir other_folder;
  SetLogPath(folder.path().value());
  InitializeLogging();
  struct Calls {
    std::string other;
    std::atomic<bool> setters_returned{false};
    std::atomic<int> nested_lines{0};
  } calls;
  calls.other = other_folder.path().value();
  SetLogCallback(base::BindRepeating(
      [](Calls* calls, const std::string& line, int level) {
        // An application's own filter reads the setting for every line.
        if (level < LogSetting::GetInstance()->GetLogLevel())
          return;
        if (line.find("SetLogLevel:kInfo = 1") != std::string::npos ||
            line.find("Set log path. path: " + calls->other) != std::string::npos) {
          ++calls->nested_lines;
        }
        if (line.find("call the setters") == std::string::npos)
          return;
        SetLogLevel(kWarning);
        SetLogLevel(kInfo);
        SetLogPath(calls->other);
        calls->setters_returned = true;
      },
      &calls));
  LOG(INFO) << "call the setters";
  LogSetting::GetInstance()->FlushLogFile(nullptr, /*close=*/false,
                                          base::TimeDelta::FromSeconds(10));
  SetLogCallback(UserLogCallback());
  // Otherwise the logging thread waits for the lock, which GetLogPath takes.
  ASSERT_TRUE(calls.setters_returned);
  EXPECT_EQ(calls.nested_lines, 2);
  EXPECT_EQ(GetLogPath(), calls.other);
}

}  // namespace
}  // namespace mirava
