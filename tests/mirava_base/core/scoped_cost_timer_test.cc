/*
 * Checks that a scope slower than its threshold logs one warning with its place and cost, and that
 * a fast one logs nothing, by capturing the log lines.
 */
#include "mirava_base/core/scoped_cost_timer.h"

#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using logger_test::HilogLines;

constexpr char kPrefix[] = "timeout, threshold(ms): 50 cost(ms):";

TEST(ScopedCostTimerTest, WarnsAboutSlowScopesOnly) {
  HilogLines lines;
  {
    ScopedCostTimer timer("audio/device.cc", 321, "Start", 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  const auto warnings = lines.With(kPrefix);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, 5);  // warning
  EXPECT_NE(warnings[0].text.find("device.cc:321"), std::string::npos) << warnings[0].text;
  const std::string& text = warnings[0].text;
  // Skips the prefix, less its terminating zero, and parses the number behind it.
  const long cost = strtol(text.c_str() + text.find(kPrefix) + sizeof(kPrefix) - 1, nullptr, 10);
  EXPECT_GE(cost, 60);

  { ScopedCostTimer timer(__FILE__, __LINE__, __func__, 60000); }
  // This shorter prefix fits any threshold, so the count is still the first scope's warning alone.
  EXPECT_EQ(lines.With("timeout, threshold(ms): ").size(), 1u);
}

}  // namespace
}  // namespace mirava
