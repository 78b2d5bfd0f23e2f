/*
 * Hooks the system log and checks which lines reach it, first printed directly and then through
 * the LOG macro. Both tests give Capture a local vector as its context, catch standard error
 * around the logging, and take the hook off again before that vector goes out of scope. The second
 * test also installs a log callback and compares what arrived at all three places.
 */
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/callback.h"
#include "base/logging.h"
#include "gtest/gtest.h"
#include "hilog/log.h"
#include "hilog_capture.h"

namespace {

struct Captured {
  int type;
  int level;
  unsigned int domain;
  std::string tag;
  std::string text;
};

// The context is the vector given to HilogSetCaptureHook; tag and text are copied into strings, so
// a record doesn't depend on the caller's pointers.
void Capture(int type,
             int level,
             unsigned int domain,
             const char* tag,
             const char* text,
             void* context) {
  static_cast<std::vector<Captured>*>(context)->push_back({type, level, domain, tag, text});
}

// The search goes on one character after a match, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

TEST(HilogTest, FormatsAndDropsPrivacyQualifiers) {
  std::vector<Captured> lines;
  HilogSetCaptureHook(&Capture, &lines);
  ::testing::internal::CaptureStderr();
  OH_LOG_Print(LOG_APP, LOG_ERROR, 0, "mirava", "%{public}s", "[E] whole line\n");
  // %{private}d and %d take 1 and 2, %% gives one percent sign and %s takes x: "1-2 % x".
  OH_LOG_Print(LOG_APP, LOG_DEBUG, 7, "tag", "%{private}d-%d %% %s", 1, 2, "x");
  const std::string err = ::testing::internal::GetCapturedStderr();
  HilogSetCaptureHook(nullptr, nullptr);

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].type, LOG_APP);
  EXPECT_EQ(lines[0].level, LOG_ERROR);
  EXPECT_EQ(lines[0].domain, 0u);
  EXPECT_EQ(lines[0].tag, "mirava");
  EXPECT_EQ(lines[0].text, "[E] whole line\n");
  EXPECT_EQ(lines[1].level, LOG_DEBUG);
  EXPECT_EQ(lines[1].domain, 7u);
  EXPECT_EQ(lines[1].text, "1-2 % x");
  // The system log is no writer of standard error.
  EXPECT_EQ(err, "");
}

// With the default destinations a line reaches the system log, standard
// error and the log callback, each exactly once.
TEST(HilogTest, LoggedLineShowsOnceOnStderr) {
  std::vector<std::string> callback_lines;
  const base::LogCallback callback = base::BindRepeating(
      [](std::vector<std::string>* lines, const std::string& line, int) { lines->push_back(line); },
      &callback_lines);
  base::LoggingSettings settings;
  settings.log_callback = &callback;
  base::InitLogging(settings);
  std::vector<Captured> system_log;
  HilogSetCaptureHook(&Capture, &system_log);
  ::testing::internal::CaptureStderr();

  LOG(WARNING) << "one line, shown once";

  const std::string err = ::testing::internal::GetCapturedStderr();
  HilogSetCaptureHook(nullptr, nullptr);
  // Fresh settings replace the ones that point at callback, a local of this test.
  base::InitLogging(base::LoggingSettings());

  EXPECT_EQ(Occurrences(err, "one line, shown once"), 1u) << err;
  ASSERT_EQ(system_log.size(), 1u);
  EXPECT_EQ(system_log[0].level, LOG_WARN);
  EXPECT_EQ(system_log[0].text, err);
  ASSERT_EQ(callback_lines.size(), 1u);
  EXPECT_EQ(callback_lines[0], err);
}

}  // namespace
