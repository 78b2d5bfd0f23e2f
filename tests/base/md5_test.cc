/*
 * Compares Md5HexString with the md5sum command over empty, short, binary, block-boundary and
 * large inputs, and checks that the digest is lowercase hex.
 */
#include "base/md5.h"

#include <string>

#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace base {
namespace {

// The reference is coreutils' md5sum on the same bytes.
std::string ReferenceMd5(const std::string& bytes) {
  // Starts at a failing value, so the expectation holds only if a zero exit code was stored.
  int exit_code = -1;
  const std::string output = test_support::RunCommand("md5sum", bytes, &exit_code);
  EXPECT_EQ(exit_code, 0);
  // md5sum prints the 32 hex digits first and a name after them.
  return output.substr(0, 32);
}

TEST(Md5Test, MatchesReference) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i)
    all_bytes.push_back(static_cast<char>(i));
  // The row with the embedded NUL passes its length of 10, as a plain literal would end at "nul".
  const std::string kInputs[] = {
      "",
      "a",
      "abc",
      "The quick brown fox jumps over the lazy dog",
      std::string("nul\0inside", 10),
      all_bytes,
      std::string(55, 'x'),  // padding boundaries of the 64-byte block
      std::string(56, 'x'),
      std::string(64, 'x'),
      std::string(200000, '\xA5'),
  };
  for (const std::string& input : kInputs) {
    const std::string digest = Md5HexString(input);
    EXPECT_EQ(digest, ReferenceMd5(input)) << "input of " << input.size() << " bytes";
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace base
