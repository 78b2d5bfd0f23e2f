#include "base/base64.h"

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace base {
namespace {

constexpr const char* kBad = nullptr;

TEST(Base64Test, DecodesPaddedStandardAlphabet) {
  struct Case {
    const char* input;
    const char* expected;  // kBad: -1 expected.
  };
  const Case kCases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"QR==", "A"},  // Spare bits of the last character are ignored.
      {"TWF=", "Ma"},
      {"TWFuTWFu", "ManMan"},
      {"TWFuTQ==", "ManM"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"TWFu\n", kBad},  // Length 5.
      {"TWF", kBad},     // Length 3.
      {"TWFuTWE", kBad},
      {"TW=u", kBad},  // "=" before the last two positions.
      {"T=Fu", kBad},
      {"TW-u", kBad},  // URL-safe characters.
      {"TW_u", kBad},
      {"TW u", kBad},
      {"====", kBad},  // Two pads dropped, two invalid characters left.
      {"T===", kBad},
      {"TWFu====", kBad},
      {"TWFu\xC3\xA9==", kBad},
      {"TWFuTW=u", kBad},  // Bad data in the last group after good groups.
      {"TW\x01u", kBad},
  };
  for (const Case& c : kCases) {
    const std::string input = c.input;
    std::vector<uint8_t> buffer(input.size() / 4 * 3 + 1, 0xEE);
    const int64_t size = Base64DecodeBlocks(buffer.data(), input.data(), input.size());
    std::string decoded = "previous";
    const bool ok = Base64Decode(input, &decoded);
    if (c.expected == kBad) {
      EXPECT_EQ(size, -1) << input;
      EXPECT_FALSE(ok) << input;
      EXPECT_EQ(decoded, "previous") << input;
    } else {
      ASSERT_GE(size, 0) << input;
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + size), c.expected) << input;
      EXPECT_EQ(buffer[input.size() / 4 * 3], 0xEE) << "wrote past the stated size: " << input;
      EXPECT_TRUE(ok) << input;
      EXPECT_EQ(decoded, c.expected) << input;
    }
  }
}

TEST(Base64Test, NeverReadsBeyondTheLength) {
  // The valid text continues past the stated length with bad characters, and
  // a bad character sits just past it; neither may be seen.
  const std::string text = "TWFuTWFu!";
  std::string decoded;
  EXPECT_TRUE(Base64Decode(StringView(text.data(), 8), &decoded));
  EXPECT_EQ(decoded, "ManMan");
  // A copy in its own heap block, so AddressSanitizer flags any overread.
  const std::vector<char> exact(text.begin(), text.begin() + 4);
  uint8_t out[3];
  EXPECT_EQ(Base64DecodeBlocks(out, exact.data(), exact.size()), 3);
}

// Random bytes of every length residue, encoded by Python and decoded by both
// coreutils and us, must give back the same bytes.
TEST(Base64Test, AgreesWithCoreutilsOnValidInput) {
  std::mt19937 random(4242);
  std::vector<std::string> payloads;
  for (size_t length = 0; length < 40; ++length) {
    std::string bytes;
    for (size_t i = 0; i < length; ++i)
      bytes.push_back(static_cast<char>(random() & 0xFF));
    payloads.push_back(bytes);
  }
  payloads.push_back(std::string(30000, '\xFF'));
  std::string request;
  for (const std::string& payload : payloads)
    request += HexEncode(payload) + "\n";
  const std::string reply = test_support::RunPython(
      "import base64, sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(base64.b64encode(bytes.fromhex(line)).decode())\n",
      request);
  size_t line_begin = 0;
  for (const std::string& payload : payloads) {
    const size_t line_end = reply.find('\n', line_begin);
    ASSERT_NE(line_end, std::string::npos);
    const std::string encoded = reply.substr(line_begin, line_end - line_begin);
    line_begin = line_end + 1;
    int exit_code = -1;
    const std::string reference = test_support::RunCommand("base64 -d", encoded, &exit_code);
    ASSERT_EQ(exit_code, 0) << encoded;
    ASSERT_EQ(reference, payload);
    std::string decoded;
    ASSERT_TRUE(Base64Decode(encoded, &decoded)) << encoded;
    EXPECT_EQ(decoded, reference) << encoded;
  }
}

TEST(Base64Test, RejectsWhatCoreutilsRejects) {
  const char* const kInvalid[] = {"TWE",  "TW=u", "====",  "T===",    "TW-u",
                                  "TW_u", "TW u", "TWFu=", "TWFuTW=u"};
  for (const char* input : kInvalid) {
    int exit_code = 0;
    test_support::RunCommand("base64 -d 2>/dev/null", input, &exit_code);
    EXPECT_NE(exit_code, 0) << input;
    std::string decoded = "kept";
    EXPECT_FALSE(Base64Decode(input, &decoded)) << input;
    EXPECT_EQ(decoded, "kept");
  }
}

}  // namespace
}  // namespace base
