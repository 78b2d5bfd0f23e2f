/*
 * Checks how dotted version text is split into numbers. One table pairs each text with the
 * components expected, and the loop compares both that list and the validity flag, where an empty
 * list stands for refused text.
 */
#include "base/version_number.h"

#include <stdint.h>

#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(VersionNumberTest, Parses) {
  struct Case {
    const char* text;
    std::vector<uint32_t> components;  // empty: invalid
  } const kCases[] = {
      {"13.6.0.243", {13, 6, 0, 243}},
      {"1.02", {1, 2}},  // leading zeros are refused in the first part only
      {"0", {0}},
      {"0.0", {0, 0}},
      {"4294967295.1", {4294967295u, 1}},
      {"", {}},
      {"1..2", {}},
      {"1.", {}},
      {".1", {}},
      {"+1.2", {}},
      {"1.+2", {}},
      {"1.-2", {}},
      {"01.2", {}},
      {"00", {}},
      {" 1.2", {}},
      {"1.2 ", {}},
      {"1.2a", {}},
      {"4294967296", {}},
  };
  // A part may reach 4294967295, the largest uint32_t; one more makes the text invalid instead of
  // wrapping to 0.
  for (const Case& c : kCases) {
    const VersionNumber version(c.text);
    EXPECT_EQ(version.components(), c.components) << '"' << c.text << '"';
    EXPECT_EQ(version.IsValid(), !c.components.empty()) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace base
