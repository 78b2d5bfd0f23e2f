// The exit status that CTest reads to tell a skipped run from a passed or a
// failed one (skipped_parts.h): from main() of the GoogleTest programs
// (this program's own, run again on its disabled probe tests) and from the
// script tests' `node --test` command (on skip_status_cases.js). Whatever
// was skipped, a failure must end the run as failed.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/command_output.h"
#include "tests/support/skipped_parts.h"

namespace {

constexpr char kProbeEnvironment[] = "MIRAVA_SKIP_STATUS_PROBE_ENVIRONMENT";

// Skips every test from the global set-up when the driver asks for it.
class ProbeEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (getenv(kProbeEnvironment) != nullptr)
      GTEST_SKIP() << "the global set-up skips on purpose";
  }
};

[[maybe_unused]] testing::Environment* const kEnvironment =
    testing::AddGlobalTestEnvironment(new ProbeEnvironment);

// The probes: disabled, so that only the driver's child runs reach them.
TEST(SkipStatusProbe, DISABLED_Passes) {}

TEST(SkipStatusProbe, DISABLED_Skips) {
  GTEST_SKIP() << "skips on purpose";
}

TEST(SkipStatusProbe, DISABLED_SkipsPart) {
  test_support::SkipPart("half of this probe skips on purpose");
  EXPECT_EQ(1 + 1, 2);
}

TEST(SkipStatusProbe, DISABLED_Fails) {
  ADD_FAILURE() << "fails on purpose";
}

std::string Self() {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
    return std::string();
  return self;
}

TEST(SkipStatusTest, GoogleTestPrograms) {
  const std::string self = Self();
  ASSERT_FALSE(self.empty());
  struct Case {
    const char* name;
    const char* probes;  // SkipStatusProbe.DISABLED_<probe>, joined by ':'
    bool skip_environment;
    int expected;
  };
  const int kSkipped = test_support::kSkippedExitCode;
  const Case kCases[] = {
      {"a pass", "Passes", false, 0},
      {"a skipped test beside a passed one", "Passes:Skips", false, kSkipped},
      {"a skipped part of a test", "SkipsPart", false, kSkipped},
      {"a global set-up that skips", "Passes", true, kSkipped},
      {"a failure beside a skipped test", "Skips:Fails", false, 1},
      {"a failure beside a skipped part", "SkipsPart:Fails", false, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string filter;
    for (std::string probes = c.probes; !probes.empty();) {
      const size_t end = probes.find(':');
      filter += (filter.empty() ? "" : ":") + std::string("SkipStatusProbe.DISABLED_") +
                probes.substr(0, end);
      probes = end == std::string::npos ? "" : probes.substr(end + 1);
    }
    const std::string environment =
        c.skip_environment ? std::string(kProbeEnvironment) + "=1 " : "";
    int exit_code = -1;
    const std::string output = test_support::RunCommand(
        environment + "'" + self + "' --gtest_also_run_disabled_tests --gtest_filter=" + filter +
            " 2>&1",
        "", &exit_code);
    EXPECT_EQ(exit_code, c.expected) << output;
  }
}

TEST(SkipStatusTest, NodeTestPrograms) {
  struct Case {
    const char* cases;
    int expected;
  };
  const Case kCases[] = {
      {"pass", 0},
      {"pass,skip", test_support::kSkippedExitCode},
      {"skip,fail", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cases);
    int exit_code = -1;
    const std::string output = test_support::RunCommand(
        std::string("MIRAVA_SKIP_STATUS_CASES=") + c.cases + " " + MIRAVA_NODE_TEST_COMMAND + " '" +
            SKIP_STATUS_CASES_SCRIPT + "' 2>&1",
        "", &exit_code);
    EXPECT_EQ(exit_code, c.expected) << output;
  }
}

}  // namespace
