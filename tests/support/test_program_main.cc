// main() of every GoogleTest program (mirava_test() and
// mirava_test_program() in tests/CMakeLists.txt).
//
// --mirava_test_file=<path> runs only the tests defined in the source file
// whose path ends with <path>, e.g. "base/strings/string_view_test.cc". CTest
// runs each file of a mirava_test_program() that way, so every file still
// gets a process of its own: process-wide singletons (the command line, the
// directory table and path cache, the config centre), the environment and
// gtest's death-test style are never left behind by another file's tests. An explicit
// --gtest_filter (or GTEST_FILTER) wins over the file; a death test's child process, which gtest
// starts with a filter naming its one test, relies on that.
//
// Exit status: 1 when a test failed, test_support::kSkippedExitCode when none
// failed but something was skipped (see skipped_parts.h), else 0.
#include <stdio.h>
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/skipped_parts.h"

namespace {

constexpr char kFileFlag[] = "--mirava_test_file=";

// True when |file| is |path| or ends with "/" followed by |path|.
bool IsFile(const std::string& file, const std::string& path) {
  if (file.size() < path.size() || file.compare(file.size() - path.size(), path.size(), path) != 0)
    return false;
  return file.size() == path.size() || file[file.size() - path.size() - 1] == '/';
}

// The full names of the tests defined in |path|, as a gtest filter; empty
// when there are none.
std::string FilterForFile(const std::string& path) {
  std::string filter;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      if (!IsFile(test.file(), path))
        continue;
      if (!filter.empty())
        filter += ':';
      filter += std::string(suite.name()) + "." + test.name();
    }
  }
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the flag out before gtest sees the arguments, so that the copies
  // of this program that death tests start do not get it.
  std::string file;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], kFileFlag, sizeof(kFileFlag) - 1) == 0)
      file = argv[i] + sizeof(kFileFlag) - 1;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;

  testing::InitGoogleTest(&argc, argv);
  if (!file.empty() && GTEST_FLAG_GET(filter) == "*") {
    const std::string filter = FilterForFile(file);
    if (filter.empty()) {
      fprintf(stderr, "%s defines no test in this program\n", file.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  if (RUN_ALL_TESTS() != 0)
    return 1;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  // A skip in a global environment's SetUp lands in the ad hoc result and
  // runs no test at all.
  if (unit.skipped_test_count() > 0 || unit.ad_hoc_test_result().Skipped() ||
      test_support::PartSkipped())
    return test_support::kSkippedExitCode;
  return 0;
}
