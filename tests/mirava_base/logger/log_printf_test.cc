/*
 * Checks the printf-style logging calls by capturing the emitted lines with HilogLines and
 * comparing their texts: tags, the per-site filter on repeated numbers, throttling, the severity
 * gate and long texts. The first tests read their lines straight after the call. The fixture near
 * the end installs a logging thread's runner instead, so its tests must flush before they read. A
 * call site remembers what it logged beyond a single call, which is why the tests use separate
 * file names.
 */
#include "mirava_base/logger/log_printf.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/synchronization/sync_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mirava_base/logger/internal/logging_task_runner.h"
#include "mirava_base/logger/throtter_filter.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using logger_test::HilogLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Call sites are told apart by file and line; each test names its own file.
void LogValue(const char* file, int value) {
  // The line number is fixed at 10, so the file name alone decides which site a call belongs to.
  LogPrintf(0, file, 10, "value %d", value);
}

TEST(LogPrintfTest, TagsShowInFrontOfTheText) {
  struct Case {
    // The second member chooses the brackets: {"audio", true} gives "[audio]", while {"audio ",
    // false} is put in front as it stands, space included. An empty or null name adds nothing, not
    // even empty brackets.
    LogTag tag;
    const char* expected;
  };
  const Case kCases[] = {
      {{"audio", true}, "[audio]tag-case"},
      {{"audio ", false}, "audio tag-case"},
      {{"", true}, "tag-case"},
      {{nullptr, false}, "tag-case"},
  };
  for (const Case& c : kCases) {
    // Captures anew for each case, so the count of one below covers this case's line alone. The
    // last two cases produce the same text from the same site, and both are still expected.
    HilogLines lines;
    LogPrintfTagged(0, "src/logger/tagged.cc", 21, &c.tag, "%s", "tag-case");
    const std::vector<logger_test::HilogLine> found = lines.With("tag-case");
    ASSERT_EQ(found.size(), 1u) << c.expected;
    // The tags enter the core's file text, but only the file's own name
    // shows in its group.
    EXPECT_THAT(found[0].text, HasSubstr("][tagged.cc:21]")) << c.expected;
    EXPECT_THAT(lines.TextsWith("tag-case"), ElementsAre(c.expected));
  }
}

TEST(LogPrintfTest, ACallSiteLogsWhenItsNumbersChange) {
  HilogLines lines;
  // A value is compared with the site's previous one, not with all it has seen: 5 logs, 5 is held
  // back, 6 logs, 6 is held back, and the last 5 logs again.
  for (int value : {5, 5, 6, 6, 5})
    LogValue("change.cc", value);
  LogValue("other_site.cc", 5);  // another site has its own memory
  EXPECT_THAT(lines.TextsWith("value"), ElementsAre("value 5", "value 6", "value 5", "value 5"));

  struct Step {
    int first;
    double second;
    bool emitted;
  };
  // One changed number is enough: the third step changes just the int, the fourth just the double.
  const Step kSteps[] = {{1, 0.5, true}, {1, 0.5, false}, {2, 0.5, true}, {2, 0.75, true}};
  for (const Step& step : kSteps)
    LogPrintf(0, "two_numbers.cc", 1, "pair %d %.2f", step.first, step.second);
  EXPECT_THAT(lines.TextsWith("pair"), ElementsAre("pair 1 0.50", "pair 2 0.50", "pair 2 0.75"));
}

TEST(LogPrintfTest, ThrottledCallsIgnoreTheirNumbers) {
  HilogLines lines;
  const LogTag tag = {"t", true};
  for (int i = 0; i < 3; ++i) {
    LogPrintfThrottled(0, "throttled.cc", 1, 60000, "throttled %d", i);
    LogPrintfPlainTaggedThrottled(0, "throttled.cc", 2, &tag, 60000, "plain throttled %d", i);
  }
  EXPECT_THAT(lines.TextsWith("throttled"), ElementsAre("throttled 0", "[t]plain throttled 0"));
}

// Time stands still until a test moves now_us, which counts microseconds, whereas the throttle
// intervals are given in milliseconds.
class FakeThrottleClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_us);
  }
  int64_t now_us = 1000000000;
};

// The test seam: throttles measured with a test's clock, every site's state
// forgotten (a site that has just logged logs again), and the real clock
// back once it is reset.
TEST(LogPrintfTest, ThrottlesFollowTheTestClockWhileItIsSet) {
  HilogLines lines;
  LogPrintfThrottled(0, "seam.cc", 1, 20000, "seam %d", 0);
  FakeThrottleClock clock;
  // Setting the clock also clears the sites' state, so "seam 1" logs although "seam 0" has just
  // used up the interval.
  SetLogThrottleClockForTesting(&clock);
  LogPrintfThrottled(0, "seam.cc", 1, 20000, "seam %d", 1);
  clock.now_us += 20000000;  // the interval, not more
  LogPrintfThrottled(0, "seam.cc", 1, 20000, "seam %d", 2);
  // Now 20001 ms have passed since "seam 1", just over the interval. The held-back "seam 2" did
  // not restart the count, or "seam 3" would be held back too.
  clock.now_us += 1000;
  LogPrintfThrottled(0, "seam.cc", 1, 20000, "seam %d", 3);
  // The clock is a local, so it must be unset before the test returns. This clears the state once
  // more: "seam 4" logs, and "seam 5" falls within the interval on the real clock.
  SetLogThrottleClockForTesting(nullptr);
  LogPrintfThrottled(0, "seam.cc", 1, 20000, "seam %d", 4);
  LogPrintfThrottled(0, "seam.cc", 1, 20000, "seam %d", 5);
  EXPECT_THAT(lines.TextsWith("seam"), ElementsAre("seam 0", "seam 1", "seam 3", "seam 4"));
}

TEST(LogPrintfTest, PlainCallsAlwaysEmit) {
  HilogLines lines;
  const LogTag tag = {"p", true};
  for (int i = 0; i < 3; ++i) {
    LogPrintfPlain(0, "plain.cc", 1, "plain %d", 7);
    LogPrintfPlainTagged(0, "plain.cc", 2, &tag, "tagged plain %d", 7);
  }
  // Three rounds from two sites make six; the search text also matches inside "tagged plain 7".
  // The value never changes, so a filtered call would have logged once per site.
  EXPECT_EQ(lines.With("plain 7").size(), 6u);
}

TEST(LogPrintfTest, DisabledSeveritiesFormatNothing) {
  HilogLines lines;
  base::SetMinLogLevel(base::LOGGING_ERROR);
  // Formatting this argument would crash.
  const char* const unreadable = reinterpret_cast<const char*>(1);
  LogPrintf(base::LOGGING_WARNING, "gate.cc", 1, "gated %s", unreadable);
  // The minimum is inclusive: a line at exactly ERROR still passes.
  LogPrintfPlain(base::LOGGING_ERROR, "gate.cc", 2, "gated error");
  // The minimum is global; left at ERROR, it would silence the severity 0 lines of later tests.
  base::SetMinLogLevel(base::LOGGING_INFO);
  EXPECT_THAT(lines.TextsWith("gated"), ElementsAre("gated error"));
}

TEST(LogPrintfTest, TextIsNeverCut) {
  HilogLines lines;
  const std::string long_text(100000, 'x');
  LogPrintf(0, "long.cc", 1, "long:%s:end", long_text.c_str());
  EXPECT_THAT(lines.TextsWith("long:"), ElementsAre("long:" + long_text + ":end"));

  const LogTag tag = {"only-tag", true};
  // An empty text still makes a line, which holds just the tag.
  LogPrintfTagged(0, "empty.cc", 1, &tag, "%s", "");
  EXPECT_THAT(lines.TextsWith("only-tag"), ElementsAre("[only-tag]"));
}

// ERROR goes first so that the site already remembers 5 when the FATAL line arrives with the same
// number. That second call ends the process, so this must run inside a death test.
void LogFatalSiteTwice() {
  for (int severity : {base::LOGGING_ERROR, base::LOGGING_FATAL})
    LogPrintf(severity, "fatal.cc", 7, "fatal site %d", 5);
}

// The pattern asks for [F] on the same line as the text, so the ERROR line, whose text is
// identical, cannot satisfy it.
TEST(LogPrintfDeathTest, FatalLinesAreNeverFiltered) {
  // The second line repeats the first's value, which would hold it back.
  EXPECT_DEATH(LogFatalSiteTwice(), R"(\[F\]\[[^\n]*\]fatal site 5)");
}

// With a logging thread, lines are filtered and emitted there.
class LogPrintfOnLoggingThreadTest : public ::testing::Test {
 protected:
  LogPrintfOnLoggingThreadTest() : logging_thread_("test_logging") {
    EXPECT_TRUE(logging_thread_.Start());
    runner_ = logging_thread_.task_runner();
    logger_internal::SetFrontEndLoggingTaskRunnerForTesting(runner_);
  }
  ~LogPrintfOnLoggingThreadTest() override {
    // Unhooked before the thread stops, so that no later line is posted to a stopped thread.
    logger_internal::SetFrontEndLoggingTaskRunnerForTesting(nullptr);
    logging_thread_.Stop();
  }

  // Waits until everything posted to the logging thread so far has run.
  void Flush() {
    // Relies on the runner keeping posting order. The event lives on this stack, and the wait
    // keeps it alive until the task has signalled it. Calling this on the logging thread itself
    // would block forever.
    base::SyncEvent done;
    runner_->PostTask(FROM_HERE, base::BindOnce(&base::SyncEvent::Signal, &done));
    done.Wait();
  }

  base::Thread logging_thread_;
  base::scoped_refptr<base::SequencedTaskRunner> runner_;
};

TEST_F(LogPrintfOnLoggingThreadTest, LinesShowTheThreadThatFinishedThem) {
  HilogLines lines;
  for (int value : {1, 1, 2})
    LogValue("posted.cc", value);
  Flush();
  const std::vector<logger_test::HilogLine> found = lines.With("value");
  ASSERT_EQ(found.size(), 2u);
  // The stamp carries the id of this thread, which made the call, even though the logging thread
  // emits the line.
  const std::string stamp = "[" + std::to_string(getpid()) + "," +
                            std::to_string(base::PlatformThread::CurrentId()) + "]";
  for (const logger_test::HilogLine& line : found) {
    EXPECT_EQ(line.emitting_thread, logging_thread_.GetThreadId());
    EXPECT_THAT(line.text, HasSubstr(stamp));
  }
}

TEST_F(LogPrintfOnLoggingThreadTest, LinesOfTheLoggingThreadOvertakeQueuedOnes) {
  HilogLines lines;
  // The two events hold the logging thread inside a task while "order: queued" is posted behind
  // it. Once released, that task logs directly, without going through the queue, so its line comes
  // out first although it was logged later.
  base::SyncEvent started;
  base::SyncEvent go;
  runner_->PostTask(FROM_HERE, base::BindOnce(
                                   [](base::SyncEvent* started, base::SyncEvent* go) {
                                     started->Signal();
                                     go->Wait();
                                     LogPrintfPlain(0, "order.cc", 2, "order: inline");
                                   },
                                   &started, &go));
  started.Wait();
  LogPrintfPlain(0, "order.cc", 1, "order: queued");
  go.Signal();
  Flush();
  EXPECT_THAT(lines.TextsWith("order:"), ElementsAre("order: inline", "order: queued"));
}

}  // namespace
}  // namespace mirava
