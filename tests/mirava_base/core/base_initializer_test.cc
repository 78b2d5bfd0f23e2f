/*
 * Checks that the process-wide start-up runs once, whoever calls it, and that it leaves logging
 * ready for use. The state under test (command line, log path, logging thread) belongs to the
 * process, so a test also sees what earlier ones left behind. The concurrent test therefore has to
 * be the first to initialise: it looks for one of its own switches in the resulting command line.
 * The fixture puts the application folder and the script bridge in place before that.
 */
#include "mirava_base/core/base_initializer.h"

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/app_directory_table.h"
#include "base/bind.h"
#include "base/command_line.h"
#include "base/synchronization/sync_event.h"
#include "gtest/gtest.h"
#include "mirava_base/core/sdk_version.h"
#include "mirava_base/log_operator/log_operator_manager_impl.h"
#include "mirava_base/logger/log_setting.h"
#include "mirava_base/ohos/system_info.h"
#include "tests/base/app_directories.h"
#include "tests/base/files/temp_dir.h"

namespace mirava {
namespace {

// Counts the start-up's request to the script side.
class CountingBridge : public SystemInfo::ScriptBridge {
 public:
  void ListenAppBackgroundState() override { ++listen_requests; }
  void QueryAppMemoryUsage(base::OneShotCallback<void(int32_t)>) override {}
  bool QueryMicPermission(base::TimeDelta, int32_t*) override { return false; }

  // Atomic because the start-up may run on any of the racing threads while the others read the
  // count.
  std::atomic<int> listen_requests{0};
};

// Threads of this process whose name is |name| (as the kernel keeps it, cut
// to 15 characters).
int CountThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  // Returning -1 keeps an unreadable task list apart from a true count of zero.
  if (tasks == nullptr)
    return -1;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.')
      continue;
    // A thread may end after its entry was listed; its comm file then cannot be read and the
    // thread is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    // The wanted name is cut in the same way: MiravaBase_LoggingThread is compared as
    // MiravaBase_Logg, so another thread sharing those 15 characters would count too.
    if (std::getline(comm, line) && line == name.substr(0, 15))
      ++count;
  }
  closedir(tasks);
  return count;
}

// Initialisation happens once per process, so the suite shares one
// application folder and one bridge, and every test calls Initialize itself.
class BaseInitializerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_folder_ = new files_test::TempDir;
    files_test::SetApplicationFolders(app_folder_->path());
    bridge_ = std::make_shared<CountingBridge>();
    // Installed before a test can initialise, so that the start-up's single request reaches the
    // bridge that counts it.
    SystemInfo::GetInstance()->SetScriptBridge(bridge_);
  }
  // The logging thread keeps its file open; writes after the removal go to
  // the unlinked file.
  static void TearDownTestSuite() {
    delete app_folder_;
    app_folder_ = nullptr;
  }

  static files_test::TempDir* app_folder_;
  static std::shared_ptr<CountingBridge> bridge_;
};

files_test::TempDir* BaseInitializerTest::app_folder_ = nullptr;
std::shared_ptr<CountingBridge> BaseInitializerTest::bridge_;

// Many SDK objects start at once: exactly one caller runs the start-up, with
// its own settings, and every caller returns only when it is complete.
TEST_F(BaseInitializerTest, ConcurrentCallsStartTheServicesOnce) {
  constexpr int kCallers = 8;
  // What one caller finds directly after its own Initialize() returns. Each thread writes only its
  // own element and the test reads them after the joins, so no lock is needed.
  struct Seen {
    bool command_line = false;
    bool logging_runner = false;
    int listen_requests = 0;
  };
  std::vector<Seen> seen(kCallers);
  std::vector<std::string> args[kCallers];

  std::mutex mutex;
  std::condition_variable go;
  int waiting = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // Caller 3, for example, passes --caller=3 and the log folder logs3, so either setting
    // identifies the caller it came from.
    args[i] = {"sdk", "--caller=" + std::to_string(i)};
    callers.emplace_back([&, i] {
      std::vector<char*> argv;
      for (std::string& arg : args[i])
        argv.push_back(&arg[0]);
      BaseInitializer settings;
      settings.argc = static_cast<int32_t>(argv.size());
      settings.argv = argv.data();
      settings.log_path = app_folder_->Child("logs" + std::to_string(i)).value();
      {
        // Holds every caller until the eighth arrives, so that the calls overlap. The block ends
        // before Initialize() to release the mutex; otherwise the callers would enter one by one.
        std::unique_lock<std::mutex> hold(mutex);
        if (++waiting == kCallers)
          go.notify_all();
        else
          go.wait(hold, [&] { return waiting == kCallers; });
      }
      BaseInitializer::Initialize(settings);
      // Read at once, with no further waiting: a caller let through before the start-up was
      // complete could find a null pointer or a count of 0 here.
      seen[i].command_line = base::CommandLine::Current() != nullptr;
      seen[i].logging_runner = GetLoggingTaskRunner() != nullptr;
      seen[i].listen_requests = bridge_->listen_requests.load();
    });
  }
  for (std::thread& caller : callers)
    caller.join();

  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(seen[i].command_line);
    EXPECT_TRUE(seen[i].logging_runner);
    EXPECT_EQ(seen[i].listen_requests, 1);
  }
  // The winner's arguments and log path, both from the same caller.
  ASSERT_NE(base::CommandLine::Current(), nullptr);
  const std::string winner = base::CommandLine::Current()->GetSwitchValue("caller");
  ASSERT_FALSE(winner.empty());
  // If caller 3 supplied the arguments but caller 5 the path, this would compare logs3 with logs5
  // and fail.
  EXPECT_EQ(GetLogPath(), app_folder_->Child("logs" + winner).value());
  EXPECT_EQ(CountThreadsNamed("MiravaBase_LoggingThread"), 1);
}

TEST_F(BaseInitializerTest, LaterCallsChangeNothing) {
  // Makes sure the process is initialised even when this test runs alone; after another test it is
  // itself a later call.
  BaseInitializer::Initialize(BaseInitializer());
  const std::string log_path = GetLogPath();
  const base::CommandLine* command_line = base::CommandLine::Current();
  // Kept as a copy of the text, since an unchanged pointer would not reveal a command line parsed
  // again in place.
  const std::string program = command_line->GetProgram();
  const auto runner = GetLoggingTaskRunner();
  const int listen_requests = bridge_->listen_requests.load();

  std::string arg0 = "other";
  char* argv[] = {&arg0[0]};
  BaseInitializer later;
  later.argc = 1;
  later.argv = argv;
  later.log_path = app_folder_->Child("ignored").value();
  BaseInitializer::Initialize(later);

  EXPECT_EQ(GetLogPath(), log_path);
  EXPECT_EQ(base::CommandLine::Current(), command_line);
  EXPECT_EQ(base::CommandLine::Current()->GetProgram(), program);
  EXPECT_EQ(GetLoggingTaskRunner(), runner);
  EXPECT_EQ(bridge_->listen_requests.load(), listen_requests);
  EXPECT_EQ(CountThreadsNamed("MiravaBase_LoggingThread"), 1);
}

// Logging hands its thread to the log operator manager.
TEST_F(BaseInitializerTest, LogOperatorItemsRunOnTheLoggingThread) {
  BaseInitializer::Initialize(BaseInitializer());
  const auto runner = GetLoggingTaskRunner();
  ASSERT_NE(runner, nullptr);

  base::SyncEvent delivered;
  std::atomic<bool> on_logging_thread{false};
  LogOperatorItem item;
  item.first_text = "item";
  LogOperatorManagerImpl::GetInstance()->Submit(
      "base_initializer_test", 1, false, item, nullptr,
      base::BindRepeating(
          [](base::SyncEvent* event, std::atomic<bool>* on_thread,
             base::SequencedTaskRunner* runner, const LogOperatorTarget&, int,
             const LogOperatorItem&) {
            // Stored before the signal, because the test reads the flag as soon as its wait
            // returns.
            on_thread->store(runner->RunsTasksInCurrentSequence());
            event->Signal();
          },
          &delivered, &on_logging_thread, runner.get()));
  ASSERT_TRUE(delivered.TimedWait(base::TimeDelta::FromSeconds(5)));
  EXPECT_TRUE(on_logging_thread.load());
}

TEST(SdkVersionTest, TextAndPackedCode) {
  EXPECT_EQ(GetSdkVersion(), "13.6.0.243");
  // In hexadecimal the code is 0x0D6000F3: 13 in the top byte, 6 in the next four bits and 243
  // (0xF3) in the lowest byte, with the zero part leaving the bits between clear.
  EXPECT_EQ(GetSdkVersionCode(), 224395507);
}

}  // namespace
}  // namespace mirava
