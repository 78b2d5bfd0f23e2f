/*
 * Checks that the processor count is at least one, stays the same on a second call and equals the
 * number that nproc --all prints.
 */
#include "base/sys_info.h"

#include <stdlib.h>

#include <string>

#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace base {
namespace {

TEST(SysInfoTest, ProcessorCountIsStableAndMatchesSystem) {
  const int count = GetProcessorCount();
  EXPECT_GE(count, 1);
  EXPECT_EQ(GetProcessorCount(), count);
  int exit_code = -1;
  const std::string reference = test_support::RunCommand("nproc --all", "", &exit_code);
  ASSERT_EQ(exit_code, 0);
  EXPECT_EQ(count, atoi(reference.c_str()));
}

}  // namespace
}  // namespace base
