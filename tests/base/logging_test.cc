/*
 * Drives the logging macros and LogMessage and checks what arrives in the system log, on standard
 * error and at the registered callback. A hook collects system-log lines in the fixture's
 * system_log_, while gtest captures standard error until Stderr() is called. Logging settings are
 * process-wide, so TearDown resets them for the next test. Cases that end the process or set its
 * command line run in death-test children.
 */
#include "base/logging.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/callback.h"
#include "base/command_line.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hilog_capture.h"

namespace base {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

struct SystemLogLine {
  int type;
  int level;
  unsigned int domain;
  std::string tag;
  std::string text;
};

std::mutex g_capture_lock;  // the hook runs on every logging thread

// The context is the address of the fixture's system_log_, handed over in SetUp. Tag and text are
// copied into the entry, and a null tag becomes an empty string because std::string can't be built
// from a null pointer.
void CaptureLine(int type,
                 int level,
                 unsigned int domain,
                 const char* tag,
                 const char* text,
                 void* context) {
  std::lock_guard<std::mutex> guard(g_capture_lock);
  static_cast<std::vector<SystemLogLine>*>(context)->push_back(
      {type, level, domain, tag ? tag : "", text});
}

struct CallbackCall {
  std::string line;
  int severity;
  size_t system_log_lines_before;  // how many lines hilog had seen by then
};

// Captures the system log and standard error, and restores the process-wide
// logging state after each test.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HilogSetCaptureHook(&CaptureLine, &system_log_);
    ::testing::internal::CaptureStderr();
  }
  // The capture is closed first, as gtest allows only one at a time and the next SetUp opens
  // another. The hook goes before system_log_ is destroyed, so that no later line is written
  // through a dangling pointer.
  void TearDown() override {
    StopCapture();
    HilogSetCaptureHook(nullptr, nullptr);
    SetMinLogLevel(LOGGING_INFO);
    SetSystemLogMinLevel(-1);
    InitLogging(LoggingSettings());
  }

  // Everything written to standard error so far (stops capturing).
  const std::string& Stderr() {
    StopCapture();
    return stderr_;
  }

  std::vector<SystemLogLine> system_log_;

 private:
  // Each CaptureStderr allows one GetCapturedStderr. The flag lets a test call Stderr() and
  // TearDown still run this again without a second fetch.
  void StopCapture() {
    if (capturing_) {
      stderr_ = ::testing::internal::GetCapturedStderr();
      capturing_ = false;
    }
  }

  bool capturing_ = true;
  std::string stderr_;
};

// Four bracketed groups: severity letter, local time with milliseconds and zone offset in hours,
// process and thread id, file and line. An example is
// [W][11-14/17:13:20.123+-5.0][100,101][logging_test.cc:20]. The plus is literal and a zone behind
// UTC adds its own minus, hence the optional '-' after it. Verbose prefixes such as [V1] don't
// match.
constexpr char kPrefixPattern[] =
    R"(\[[IWEF]\]\[[0-9]{2}-[0-9]{2}/[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\+-?[0-9]+\.[0-9]\])"
    R"(\[[0-9]+,[0-9]+\]\[logging_test\.cc:[0-9]+\])";

TEST_F(LoggingTest, LineReachesSystemLogAndStderrWithPrefix) {
  LOG(WARNING) << "hello " << 42;
  // MatchesRegex has to match the whole text, so this also proves that the line ends in a single
  // newline with nothing behind it.
  const std::string line_regex = std::string(kPrefixPattern) + "hello 42\n";

  ASSERT_EQ(system_log_.size(), 1u);
  EXPECT_EQ(system_log_[0].type, 0);
  EXPECT_EQ(system_log_[0].domain, 0u);
  EXPECT_EQ(system_log_[0].level, 5);
  EXPECT_EQ(system_log_[0].tag, "mirava");
  EXPECT_THAT(system_log_[0].text, MatchesRegex(line_regex));
  EXPECT_THAT(system_log_[0].text, StartsWith("[W]"));
  EXPECT_THAT(system_log_[0].text, HasSubstr("[" + std::to_string(getpid()) + "," +
                                             std::to_string(syscall(SYS_gettid)) + "]"));
  EXPECT_EQ(Stderr(), system_log_[0].text);
}

TEST_F(LoggingTest, SeverityPicksLetterAndSystemLogLevel) {
  // A negative severity prints as V and its absolute value, so -3 gives [V3]. The value 5 has no
  // letter and ends up as [UNKNOWN], at the same system-log level 3 as verbose lines.
  struct Case {
    LogSeverity severity;
    const char* first_group;
    int system_log_level;
  } const kCases[] = {
      {-1, "[V1]", 3}, {-3, "[V3]", 3}, {0, "[I]", 4},
      {1, "[W]", 5},   {2, "[E]", 6},   {5, "[UNKNOWN]", 3},
  };
  // Both minimums go below -3, the lowest severity in the table, so that filtering can't swallow
  // the verbose rows.
  SetMinLogLevel(-5);
  SetSystemLogMinLevel(-5);
  for (const Case& c : kCases) {
    LogMessage(__FILE__, __LINE__, "Fn", c.severity) << "x";
    ASSERT_FALSE(system_log_.empty());
    EXPECT_THAT(system_log_.back().text, StartsWith(c.first_group)) << c.severity;
    EXPECT_EQ(system_log_.back().level, c.system_log_level) << c.severity;
  }
  EXPECT_EQ(system_log_.size(), std::size(kCases));
}

// The general minimum drops a line for both sinks, the system-log minimum for that sink alone. Of
// the four lines, "kept" and "both" therefore reach the system log, while "stderr only" is held
// back from it.
TEST_F(LoggingTest, MinimumLevelsFilter) {
  SetMinLogLevel(LOGGING_WARNING);
  LOG(INFO) << "dropped";
  LOG(WARNING) << "kept";
  SetSystemLogMinLevel(LOGGING_ERROR);
  LOG(WARNING) << "stderr only";
  LOG(ERROR) << "both";

  ASSERT_EQ(system_log_.size(), 2u);
  EXPECT_THAT(system_log_[0].text, HasSubstr("kept"));
  EXPECT_THAT(system_log_[1].text, HasSubstr("both"));
  const std::string err = Stderr();
  EXPECT_THAT(err, Not(HasSubstr("dropped")));
  EXPECT_THAT(err, HasSubstr("stderr only"));

  // Both setters clamp to fatal, so fatal lines can never be switched off.
  SetMinLogLevel(7);
  SetSystemLogMinLevel(9);
  EXPECT_EQ(GetMinLogLevel(), LOGGING_FATAL);
  EXPECT_EQ(GetSystemLogMinLevel(), LOGGING_FATAL);
  EXPECT_TRUE(IsLogSeverityEnabled(LOGGING_FATAL));
  EXPECT_FALSE(IsLogSeverityEnabled(LOGGING_ERROR));
}

TEST_F(LoggingTest, DestinationsSelectSinks) {
  struct Case {
    int32_t destinations;
    LogSeverity severity;
    // What IsLogSeverityEnabled should return. It can be true although neither captured sink gets
    // the line, as for a warning with destination 1.
    bool enabled;
    bool to_system_log;
    bool to_stderr;
  } const kCases[] = {
      {kLogToSystemLog, LOGGING_ERROR, true, true, false},
      {kLogToStderr, LOGGING_INFO, true, false, true},
      // Without a destination, only errors are written, and to stderr.
      {kLogToNone, LOGGING_INFO, false, false, false},
      {kLogToNone, LOGGING_ERROR, true, false, true},
      {1, LOGGING_WARNING, true, false, false},
      {1, LOGGING_ERROR, true, false, true},
  };
  Stderr();  // one capture at a time
  for (const Case& c : kCases) {
    LoggingSettings settings;
    settings.logging_dest = c.destinations;
    InitLogging(settings);
    EXPECT_EQ(IsLogSeverityEnabled(c.severity), c.enabled) << c.destinations;
    ::testing::internal::CaptureStderr();
    system_log_.clear();
    LogMessage(__FILE__, __LINE__, "Fn", c.severity) << "payload";
    // Every row opens and closes its own capture, so a payload from an earlier row can't satisfy
    // the search below.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(system_log_.size(), c.to_system_log ? 1u : 0u) << c.destinations;
    EXPECT_EQ(err.find("payload") != std::string::npos, c.to_stderr) << c.destinations;
  }
}

TEST_F(LoggingTest, FileBaseNameAndStreamFormatting) {
  struct Case {
    const char* file;
    // Either slash style separates directories and the last separator of any kind counts, so
    // mixed/dir\name.h gives name.h. A null file leaves the name empty.
    const char* fourth_group;
  } const kCases[] = {
      {"src/a/b/module_file.cc", "[module_file.cc:91]"},
      {"src\\a\\b\\module_file.cc", "[module_file.cc:91]"},
      {"mixed/dir\\name.h", "[name.h:91]"},
      {"plain.cc", "[plain.cc:91]"},
      {nullptr, "[:91]"},
  };
  for (const Case& c : kCases) {
    LogMessage(c.file, 91, "AnyFunction", LOGGING_INFO) << "|";
    ASSERT_FALSE(system_log_.empty());
    EXPECT_THAT(system_log_.back().text, HasSubstr(std::string(c.fourth_group) + "|"));
    EXPECT_THAT(system_log_.back().text, Not(HasSubstr("AnyFunction")));
  }

  // A null char pointer adds nothing to the line, so "a" and "b" end up adjacent. The double keeps
  // one decimal (3.14159 gives 3.1) and true prints as 1.
  const char* null_text = nullptr;
  LOG(INFO) << "a" << null_text << "b " << 3.14159 << " " << std::string("s") << ' ' << true;
  EXPECT_THAT(system_log_.back().text, HasSubstr("]ab 3.1 s 1\n"));
}

TEST_F(LoggingTest, TimeStampAndThreadIdFromCaller) {
  struct Case {
    // POSIX zone strings count hours west of UTC, so XXX-8 lies eight hours ahead: 22:13:20
    // becomes 06:13:20 on the next day, shown as +8.0. Half hours turn into a fraction, 5:30 into
    // 5.5.
    const char* tz;
    const char* second_group;
  } const kCases[] = {
      // 1700000000 is 2023-11-14 22:13:20 UTC.
      {"UTC0", "[11-14/22:13:20.123+0.0]"},
      {"XXX-8", "[11-15/06:13:20.123+8.0]"},
      {"XXX+5", "[11-14/17:13:20.123+-5.0]"},
      {"XXX-5:30", "[11-15/03:43:20.123+5.5]"},
  };
  const char* old_tz = getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved_tz = old_tz ? old_tz : "";
  const int32_t thread_id = 4242;
  for (const Case& c : kCases) {
    setenv("TZ", c.tz, 1);
    tzset();
    // 123999 microseconds must print as .123: the milliseconds are cut off, where rounding would
    // give .124.
    const struct timeval stamp = {1700000000, 123999};
    LogMessage("f.cc", 7, "", LOGGING_INFO, LogThrottleRecord(), stamp, &thread_id) << "t";
    ASSERT_FALSE(system_log_.empty());
    EXPECT_EQ(system_log_.back().text, std::string("[I]") + c.second_group + "[" +
                                           std::to_string(getpid()) + ",4242][f.cc:7]t\n");
  }
  // From here on old_tz only tells whether TZ was set; the value comes from the copy.
  if (old_tz)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  // Makes the C library reread TZ, or later tests could still format times in the last row's zone.
  tzset();
}

TEST_F(LoggingTest, ErrnoSurvivesAndPlogAppendsErrorText) {
  errno = ENOENT;
  LOG(INFO) << "no change";
  EXPECT_EQ(errno, ENOENT);

  // Building the message may change errno; the statement still restores it.
  auto clobber = [] {
    errno = EACCES;
    return "x";
  };
  // Differs from the value clobber sets, so saving errno only after the operands have run would be
  // noticed.
  errno = EBADF;
  LOG(INFO) << clobber();
  EXPECT_EQ(errno, EBADF);

  // PLOG appends a colon, the strerror text and the number in parentheses. The literal 13 is
  // EACCES on Linux.
  errno = EACCES;
  PLOG(ERROR) << "open failed";
  EXPECT_EQ(errno, EACCES);
  ASSERT_FALSE(system_log_.empty());
  EXPECT_THAT(system_log_.back().text,
              HasSubstr("]open failed: " + std::string(strerror(EACCES)) + " (13)\n"));
  EXPECT_EQ(system_log_.back().level, 6);
}

// The counter would rise if a skipped statement still ran its stream operands. LOG(INFO) and
// VLOG(1) fall below the error minimum, and CHECK skips its message because the condition holds.
TEST_F(LoggingTest, DisabledStatementEvaluatesNothing) {
  int evaluations = 0;
  auto count = [&evaluations] { return ++evaluations; };
  SetMinLogLevel(LOGGING_ERROR);
  LOG(INFO) << count();
  VLOG(1) << count();
  CHECK(true) << count();
  EXPECT_EQ(evaluations, 0);
  EXPECT_TRUE(system_log_.empty());
}

TEST_F(LoggingTest, VerboseDefaultsFollowMinimumLevel) {
  // The verbose level is the negated minimum but stops at -1: a minimum of -2 gives 2, while 3
  // gives -1 and not -3.
  struct Case {
    int32_t min_level;
    int vlog_level;
  } const kCases[] = {{0, 0}, {-2, 2}, {1, -1}, {3, -1}};
  for (const Case& c : kCases) {
    SetMinLogLevel(c.min_level);
    EXPECT_EQ(GetVlogLevel(__FILE__), c.vlog_level) << c.min_level;
  }
  SetMinLogLevel(-1);
  VLOG(1) << "shown";
  VLOG(2) << "hidden";
  ASSERT_EQ(system_log_.size(), 1u);
  EXPECT_THAT(system_log_[0].text, StartsWith("[V1]"));
  EXPECT_EQ(system_log_[0].level, 3);
}

TEST_F(LoggingTest, CallbackGetsLinesAfterOtherSinks) {
  std::vector<CallbackCall> calls;
  // Reads the system log's size at the moment of the call, which is what reveals the order of the
  // sinks: 1 for the first line means hilog already had it.
  const LogCallback callback = BindRepeating(
      [](std::vector<CallbackCall>* calls, const std::vector<SystemLogLine>* system_log,
         const std::string& line, int severity) {
        calls->push_back({line, severity, system_log->size()});
      },
      &calls, &system_log_);
  LoggingSettings settings;
  settings.log_callback = &callback;
  InitLogging(settings);

  LOG(ERROR) << "first";
  SetSystemLogMinLevel(LOGGING_ERROR);
  LOG(WARNING) << "second";  // below the system-log minimum: callback only
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].line, system_log_[0].text);
  EXPECT_EQ(calls[0].severity, LOGGING_ERROR);
  EXPECT_EQ(calls[0].system_log_lines_before, 1u);
  EXPECT_THAT(calls[1].line, MatchesRegex(std::string(kPrefixPattern) + "second\n"));
  EXPECT_EQ(calls[1].severity, LOGGING_WARNING);
  EXPECT_EQ(system_log_.size(), 1u);

  // A script's fatal line reaches the system log at fatal level, then the
  // callback, and the process goes on.
  {
    // The line goes out when message is destroyed, so the expectations have to stay behind the
    // closing brace. MarkAsScriptLine is what lets the process survive this fatal severity.
    LogMessage message("napi_log", 39, "WriteLogToNative", LOGGING_FATAL);
    message.MarkAsScriptLine();
    message << "[tag]message";
  }
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].severity, LOGGING_FATAL);
  // Two entries are "first" and this line; "second" never got into the system log.
  EXPECT_EQ(calls[2].system_log_lines_before, 2u);
  EXPECT_EQ(system_log_.back().level, 7);
  EXPECT_THAT(system_log_.back().text, StartsWith("[F]"));
  EXPECT_THAT(Stderr(), HasSubstr("[napi_log:39][tag]message\n"));

  // Without a callback in the settings, none is called any more.
  InitLogging(LoggingSettings());
  LOG(ERROR) << "third";
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(LoggingTest, ConcurrentLoggingKeepsLinesWhole) {
  std::atomic<int> callback_lines{0};
  const LogCallback callback =
      BindRepeating([](std::atomic<int>* count, const std::string&, int) { count->fetch_add(1); },
                    &callback_lines);
  LoggingSettings settings;
  settings.logging_dest = kLogToSystemLog;
  settings.log_callback = &callback;
  InitLogging(settings);

  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop variable changes while earlier
    // threads are still running.
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i)
        LOG(INFO) << "thread " << t << " line " << i;
    });
  }
  // Settings change while others log.
  for (int i = 0; i < 20; ++i) {
    // Both values admit INFO lines and the settings stay the same, so these changes may not cost a
    // single one of the 4 * 100 lines.
    SetSystemLogMinLevel(i % 2 == 0 ? LOGGING_INFO : -1);
    InitLogging(settings);
  }
  // The counts are final only once every writer is done, and the bound counter must outlive the
  // threads.
  for (std::thread& thread : threads)
    thread.join();

  EXPECT_EQ(callback_lines.load(), kThreads * kLinesPerThread);
  std::lock_guard<std::mutex> guard(g_capture_lock);
  ASSERT_EQ(system_log_.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  for (const SystemLogLine& line : system_log_)
    EXPECT_THAT(line.text,
                MatchesRegex(std::string(kPrefixPattern) + "thread [0-9] line [0-9]+\n"));
}

using LoggingDeathTest = LoggingTest;

// In the SIGABRT case, a callback that ran before the abort would end the child with code 42 and
// fail the expectation.
TEST_F(LoggingDeathTest, FatalLineIsWrittenThenStops) {
  // This style starts the child by running the test binary again, so the statements ahead of each
  // death assertion are repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Stderr();  // the death test captures the child's stderr itself
  EXPECT_DEATH(LOG(FATAL) << "fatal text", R"(\[F\]\[.*\]\[logging_test\.cc:[0-9]+\]fatal text)");
  // The callback never sees a native fatal line: the process stops first.
  EXPECT_EXIT(
      {
        const LogCallback exit_early = BindRepeating([](const std::string&, int) { _exit(42); });
        LoggingSettings settings;
        settings.log_callback = &exit_early;
        InitLogging(settings);
        LOG(FATAL) << "before callback";
      },
      ::testing::KilledBySignal(SIGABRT), "before callback");
  EXPECT_DEATH(CHECK(1 + 1 == 3) << "extra", R"(Check failed: 1 \+ 1 == 3\. extra)");
  // Null makes the condition below false in both builds: an active DCHECK has to stop the process,
  // an inactive one has to let the test go on.
  int* null_pointer = nullptr;
#if DCHECK_IS_ON()
  EXPECT_DEATH(DCHECK(null_pointer) << "dcheck", "Check failed: null_pointer. dcheck");
#else
  DCHECK(null_pointer) << "never evaluated";
#endif
}

// Runs in a child: sets the process command line, which exists once per
// process. Exits 0 when InitLogging applied "v" and "vmodule".
[[noreturn]] void CheckVerboseSwitchesAndExit(const std::vector<SystemLogLine>& system_log) {
  // Expected levels: 3 for this file and 0 for other.cc from --vmodule, whose names carry neither
  // directory nor extension. third.cc matches no entry and falls back to the 1 from --v.
  const char* const argv[] = {"prog", "--v=1", "--vmodule=logging_test=3,other=0"};
  CommandLine::Init(3, argv);
  std::string failure;
  // The command line is already set here, but the switches must not count until InitLogging has
  // read them.
  if (GetVlogLevel(__FILE__) != 0)
    failure += "verbose level before InitLogging; ";
  InitLogging(LoggingSettings());
  // --v=1 is stored as its negative, a minimum level of -1.
  if (GetMinLogLevel() != -1)
    failure += "min level not -1; ";
  if (GetVlogLevel(__FILE__) != 3)
    failure += "this file not at level 3; ";
  if (GetVlogLevel("dir/other.cc") != 0 || GetVlogLevel("dir/third.cc") != 1)
    failure += "other files; ";
  // Moves the system-log minimum out of the way, so that the file's verbose level alone decides
  // between the next two statements.
  SetSystemLogMinLevel(-5);
  VLOG(3) << "shown at three";
  VLOG(4) << "hidden at four";
  if (system_log.size() != 1 || system_log[0].text.find("[V3]") != 0)
    failure += "VLOG output; ";
  // The parent sees only the exit code and standard error, so the collected failures are printed
  // there instead of using gtest expectations.
  fprintf(stderr, "%s\n", failure.c_str());
  _exit(failure.empty() ? 0 : 1);
}

TEST_F(LoggingDeathTest, InitLoggingAppliesVerboseSwitches) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Stderr();
  // The child runs this test body itself, so the vector passed here is the one its own hook fills.
  EXPECT_EXIT(CheckVerboseSwitchesAndExit(system_log_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
