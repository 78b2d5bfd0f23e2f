/*
 * Runs the same checks on SHA-1 and MD5 through a table of function pointers. Digests are compared
 * with what sha1sum and md5sum print for the same bytes. A second test checks the call order: a
 * context takes data only between its own Init and Final.
 */
#include "mirava_base/cipher/digest_context.h"

#include <stdint.h>
#include <stdio.h>

#include <random>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace {

// Two lower-case digits a byte, the form the command line tools print.
std::string Hex(const uint8_t* bytes, size_t length) {
  std::string hex;
  char digit[3];
  for (size_t i = 0; i < length; ++i) {
    snprintf(digit, sizeof(digit), "%02x", bytes[i]);
    hex += digit;
  }
  return hex;
}

// One row for each digest, so both tests are written once; length is in bytes.
struct Algorithm {
  const char* reference_tool;
  size_t length;
  DigestContext* (*create)();
  bool (*init)(DigestContext*);
  bool (*update)(DigestContext*, const void*, size_t);
  bool (*final)(DigestContext*, uint8_t*);
};

const Algorithm kAlgorithms[] = {
    {"sha1sum", kSha1DigestLength, &CreateSha1Context, &Sha1Init, &Sha1Update, &Sha1Final},
    {"md5sum", kMd5DigestLength, &CreateMd5Context, &Md5Init, &Md5Update, &Md5Final},
};

// Feeds |input| in uneven chunks, the way a file reader does.
std::string Digest(const Algorithm& algorithm, DigestContext* context, const std::string& input) {
  EXPECT_TRUE(algorithm.init(context));
  size_t offset = 0;
  // Chunks grow as 1, 4, 13, 40, 121, so their ends rarely fall on a 64-byte block. A 64-byte
  // input goes in as 1 + 4 + 13 + 40 + 6; an empty one makes no update call.
  for (size_t chunk = 1; offset < input.size(); chunk = chunk * 3 + 1) {
    const size_t n = std::min(chunk, input.size() - offset);
    EXPECT_TRUE(algorithm.update(context, input.data() + offset, n));
    offset += n;
  }
  // Sized for SHA-1, the longer digest at 20 bytes; MD5 fills 16 and only those are printed.
  uint8_t digest[kSha1DigestLength] = {0};
  EXPECT_TRUE(algorithm.final(context, digest));
  return Hex(digest, algorithm.length);
}

TEST(DigestContextTest, MatchesTheCoreutilsTools) {
  // The fixed seed gives the same megabyte on every run.
  std::mt19937 random(7);
  std::string large(1 << 20, '\0');
  for (char& c : large)
    c = static_cast<char>(random());
  const std::string kInputs[] = {"", "abc", std::string(64, 'a'), std::string("\0\xff\n", 3),
                                 large};

  for (const Algorithm& algorithm : kAlgorithms) {
    DigestContext* context = algorithm.create();
    ASSERT_NE(context, nullptr);
    // One context serves every input: Init starts a fresh digest.
    for (const std::string& input : kInputs) {
      // The tool prints a file name after the digest, so only the first 40 or 32 characters are
      // kept.
      const std::string expected =
          test_support::RunCommand(algorithm.reference_tool, input).substr(0, algorithm.length * 2);
      EXPECT_EQ(Digest(algorithm, context, input), expected)
          << algorithm.reference_tool << " of " << input.size() << " bytes";
    }
    FreeDigestContext(&context);
    EXPECT_EQ(context, nullptr);
  }
}

TEST(DigestContextTest, RefusesUpdatesOutsideInitAndFinal) {
  for (const Algorithm& algorithm : kAlgorithms) {
    DigestContext* context = algorithm.create();
    uint8_t digest[kSha1DigestLength];
    // Creating a context is not enough: Init must come first, and Final closes the context again
    // until the next Init.
    EXPECT_FALSE(algorithm.update(context, "x", 1)) << "before Init";
    EXPECT_FALSE(algorithm.final(context, digest)) << "before Init";
    ASSERT_TRUE(algorithm.init(context));
    ASSERT_TRUE(algorithm.final(context, digest));
    EXPECT_FALSE(algorithm.update(context, "x", 1)) << "after Final";
    EXPECT_FALSE(algorithm.update(nullptr, "x", 1));
    EXPECT_FALSE(algorithm.init(nullptr));
    FreeDigestContext(&context);
  }
  // A context prepared for one algorithm is not fed to the other.
  DigestContext* context = CreateSha1Context();
  ASSERT_TRUE(Sha1Init(context));
  EXPECT_FALSE(Md5Update(context, "x", 1));
  FreeDigestContext(&context);

  // The first call nulled the variable through its address, so freeing twice is harmless, as is
  // passing a null address.
  FreeDigestContext(&context);  // holds null now
  FreeDigestContext(nullptr);
}

}  // namespace
}  // namespace mirava
