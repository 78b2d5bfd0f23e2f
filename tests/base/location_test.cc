/*
 * Checks the file, line and program counter that FROM_HERE records, that copies keep them, and how
 * ToString renders a location with and without a file name.
 */
#include "base/location.h"

#include <cstdio>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// Must not be inlined: the range check in RecordsTheSite compares the captured program counter
// with this function's own address.
__attribute__((noinline)) Location PostingSite() {
  return FROM_HERE;
}

TEST(LocationTest, RecordsTheSite) {
  // The + 1 names the next line, so these two declarations must stay adjacent.
  const int line = __LINE__ + 1;
  const Location here = FROM_HERE;
  EXPECT_STREQ(here.file_name(), __FILE__);
  EXPECT_EQ(here.line_number(), line);
  EXPECT_EQ(here.ToString(), "@" + std::string(__FILE__) + ":" + std::to_string(line));

  // The program counter lies inside the function that wrote FROM_HERE.
  const auto pc = reinterpret_cast<uintptr_t>(PostingSite().program_counter());
  const auto start = reinterpret_cast<uintptr_t>(&PostingSite);
  EXPECT_GT(pc, start);
  EXPECT_LT(pc, start + 256);

  const Location copy = here;
  EXPECT_EQ(copy.file_name(), here.file_name());
  EXPECT_EQ(copy.line_number(), here.line_number());
  EXPECT_EQ(copy.program_counter(), here.program_counter());
}

TEST(LocationTest, NoSite) {
  const Location none;
  EXPECT_EQ(none.file_name(), nullptr);
  EXPECT_EQ(none.line_number(), -1);
  EXPECT_EQ(none.program_counter(), nullptr);
  EXPECT_EQ(none.ToString(), "pc:(nil)");

  // Without a file name the text falls back to the program counter.
  Location pc_only = PostingSite();
  pc_only = Location(nullptr, 12);
  char expected[32];
  std::snprintf(expected, sizeof(expected), "pc:%p", pc_only.program_counter());
  EXPECT_EQ(pc_only.ToString(), expected);
  EXPECT_NE(pc_only.program_counter(), nullptr);
}

}  // namespace
}  // namespace base
