// How a test program says that it did not run all it holds. CTest shows a
// program that exits with kSkippedExitCode as skipped, not passed (its
// SKIP_RETURN_CODE, see tests/CMakeLists.txt), so that a missing device,
// tool or processor feature is seen rather than hidden in a pass.
//
// main() of the test programs (test_program_main.cc) exits with it when no
// test failed and something was skipped: a whole test (GTEST_SKIP), every
// test (GTEST_SKIP in a global environment's SetUp) or part of a test's
// body (SkipPart below). A failure always wins: the program then exits 1 and
// CTest shows it as failed.
//
//   if (!device_has_half)
//     test_support::SkipPart("the device has no half precision");
//
// Threads: SkipPart from any thread. Test-only.
#ifndef TESTS_SUPPORT_SKIPPED_PARTS_H_
#define TESTS_SUPPORT_SKIPPED_PARTS_H_

#include <string>

namespace test_support {

// The exit status of a test program that skipped something and failed
// nothing; the same number as MIRAVA_TEST_SKIPPED_EXIT_CODE in
// tests/CMakeLists.txt, which hands it to CTest.
constexpr int kSkippedExitCode = MIRAVA_TEST_SKIPPED_EXIT_CODE;

// Notes that part of what this program holds does not run here, for
// |reason|, and prints the reason on standard output (once per reason). The
// caller goes on with the rest; the program then ends as skipped unless a
// test fails.
void SkipPart(const std::string& reason);

// True once SkipPart has been called in this process.
bool PartSkipped();

}  // namespace test_support

#endif  // TESTS_SUPPORT_SKIPPED_PARTS_H_
