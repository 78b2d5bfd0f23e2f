/*
 * Pins down how an errno value becomes text: the system's wording where there is one, otherwise a
 * fallback naming both the retrieval error and the code asked about. The caller's errno must
 * survive the call, and the buffer variant must stay inside the size it is given, terminator
 * included.
 */
#include "base/posix/safe_strerror.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(SafeStrErrorTest, MatchesSystemTextOrNamesTheFailure) {
  for (int error : {0, EPERM, ENOENT, EACCES, EINVAL, ERANGE}) {
    errno = EDOM;
    EXPECT_EQ(SafeStrError(error), std::string(strerror(error))) << error;
    EXPECT_EQ(errno, EDOM);
  }
  // No text for these: the system's own "Unknown error" is not taken.
  for (int error : {4000, -1}) {
    errno = EDOM;
    EXPECT_EQ(SafeStrError(error), "Error " + std::to_string(EINVAL) + " while retrieving error " +
                                       std::to_string(error));
    EXPECT_EQ(errno, EDOM);
  }
}

TEST(SafeStrErrorTest, ATextThatDoesNotFitNamesTheFailureCut) {
  const std::string full = strerror(ENOENT);
  ASSERT_GT(full.size(), 6u);
  const std::string failure =
      "Error " + std::to_string(ERANGE) + " while retrieving error " + std::to_string(ENOENT);
  // The size counts the terminator: 5 leaves room for 4 characters. At full.size() the system text
  // is one byte short, so the cut failure text is expected instead.
  struct Case {
    size_t size;
    std::string expected;
  } const kCases[] = {
      {1, ""},
      {5, failure.substr(0, 4)},
      {full.size(), failure.substr(0, full.size() - 1)},
      {full.size() + 1, full},
  };
  for (const Case& c : kCases) {
    char buffer[64];
    memset(buffer, '#', sizeof(buffer));
    SafeStrErrorToBuffer(ENOENT, buffer, c.size);
    EXPECT_EQ(std::string(buffer), c.expected) << c.size;
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer of " << c.size;
  }

  char untouched[4] = {'#', '#', '#', '#'};
  SafeStrErrorToBuffer(ENOENT, untouched, 0);
  SafeStrErrorToBuffer(ENOENT, nullptr, 16);
  EXPECT_EQ(untouched[0], '#');
}

}  // namespace
}  // namespace base
