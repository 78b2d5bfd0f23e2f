/*
 * Checks base64 decoding and RSA block decryption by comparing both the returned bytes and the
 * captured log lines. Decoding runs from a table of texts. The RSA tests share a folder of keys
 * that the openssl command makes once for the suite: they sign chunks with a private key, join the
 * blocks and decrypt them with a public key. Keys, chunks and blocks all pass through that folder,
 * so it must exist before a test body starts.
 */
#include "mirava_base/cipher/cipher_utils_default.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/command_output.h"

namespace mirava {
namespace {

using logger_test::HilogLines;

// Takes the length from the buffer, so zero bytes survive: a C string would cut the four bytes 00
// ff 0a 6e to nothing.
std::string ToString(const base::ByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

TEST(CipherUtilsTest, Base64Decode) {
  struct Case {
    std::string text;
    std::string expected;
    const char* logged;  // null: nothing logged
  };
  // "aGVsb" has five characters and fails the length check. The later bad texts have four or
  // eight, the newline counted, so they pass it and fail on content: a character outside the
  // alphabet, or "a===", whose single symbol carries 6 bits and cannot fill a byte.
  const Case kCases[] = {
      {"", "", nullptr},
      {"aGVsbG8=", "hello", nullptr},
      {"aGVsbA==", "hell", nullptr},
      {"AP8Kbg==", std::string("\0\xff\nn", 4), nullptr},
      {"aGVsb", "", "Invalid encoded_len, must be a multiple of 4."},
      {"aGV*bG8=", "", "Invalid base64 data."},
      {"aGVs\nbG8", "", "Invalid base64 data."},
      {"aGVsbG8_", "", "Invalid base64 data."},
      {"a===", "", "Invalid base64 data."},
  };
  for (const Case& c : kCases) {
    // A new capture for each case, since several cases expect the same message exactly once.
    HilogLines lines;
    const base::ByteBuffer decoded = CipherUtils::Base64Decode(base::ByteBuffer(c.text));
    EXPECT_EQ(ToString(decoded), c.expected) << c.text;
    if (c.logged)
      EXPECT_EQ(lines.With(c.logged).size(), 1u) << c.text;
    else
      EXPECT_TRUE(lines.With("").empty()) << c.text;
  }
}

// Blocks made by the reference tool with a private key: each chunk of plain
// text is encrypted alone into one block of the key's size.
class RsaPublicDecryptTest : public ::testing::Test {
 protected:
  // A block is as long as the modulus, 2048 / 8 = 256 bytes, so block n of the joined data starts
  // at n * 256.
  static constexpr size_t kBlockSize = 256;  // 2048-bit keys
  // The tool signs at most a digest's worth of bytes per block.
  static constexpr size_t kMaxChunk = 64;

  // Makes three public keys: one that matches the signing key, one from an unrelated RSA pair, and
  // one of another key type.
  static void SetUpTestSuite() {
    folder_ = new files_test::TempDir;
    Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Path("key.pem"));
    Run("openssl pkey -in " + Path("key.pem") + " -pubout -out " + Path("public.pem"));
    Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Path("other.pem"));
    Run("openssl pkey -in " + Path("other.pem") + " -pubout -out " + Path("other_public.pem"));
    Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Path("ec.pem"));
    Run("openssl pkey -in " + Path("ec.pem") + " -pubout -out " + Path("ec_public.pem"));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static std::string Path(const std::string& name) { return folder_->Child(name).value(); }

  // The code starts at -1, so a command that never reports one counts as failed. ASSERT_EQ returns
  // from this helper only; the caller goes on to its next step.
  static void Run(const std::string& command) {
    int exit_code = -1;
    test_support::RunCommand(command + " 2>&1", "", &exit_code);
    ASSERT_EQ(exit_code, 0) << command;
  }

  static base::ByteBuffer Key(const std::string& name) {
    return base::ByteBuffer(files_test::ReadText(folder_->Child(name)));
  }

  // One block per chunk, in order.
  static std::string Encrypt(const std::vector<std::string>& chunks) {
    std::string blocks;
    for (const std::string& chunk : chunks) {
      EXPECT_LE(chunk.size(), kMaxChunk);
      files_test::WriteText(folder_->Child("chunk"), chunk);
      // With PKCS#1 padding and no digest option the tool pads the raw chunk and applies the
      // private key, which the public key can undo.
      Run("openssl pkeyutl -sign -inkey " + Path("key.pem") +
          " -pkeyopt rsa_padding_mode:pkcs1 -in " + Path("chunk") + " -out " + Path("block"));
      const std::string block = files_test::ReadText(folder_->Child("block"));
      // Callers cut and corrupt the joined data by multiples of kBlockSize, so each block must
      // have exactly that length.
      EXPECT_EQ(block.size(), kBlockSize);
      blocks += block;
    }
    return blocks;
  }

  static files_test::TempDir* folder_;
};

files_test::TempDir* RsaPublicDecryptTest::folder_ = nullptr;

TEST_F(RsaPublicDecryptTest, DecryptsEveryBlockInOrder) {
  // The chunks hold 64, 3, 13 and 0 bytes: four blocks, 1024 bytes in all, give back 80 bytes. The
  // empty chunk still takes a whole block.
  const std::vector<std::string> chunks = {std::string(kMaxChunk, 'a'),
                                           std::string("\0\x01\xff", 3), "{\"dump\":true}", ""};
  const std::string blocks = Encrypt(chunks);
  HilogLines lines;
  const base::ByteBuffer plain =
      CipherUtils::RsaPublicDecrypt(base::ByteBuffer(blocks), Key("public.pem"));
  EXPECT_EQ(ToString(plain), chunks[0] + chunks[1] + chunks[2] + chunks[3]);
  EXPECT_TRUE(lines.With("").empty());
}

TEST_F(RsaPublicDecryptTest, AFailingOrPartialBlockEndsTheWalkKeepingTheBlocksBefore) {
  const std::string blocks = Encrypt({"first block", "second block", "third block"});
  std::string corrupt_second = blocks;
  // Byte 256 + 100 = 356 lies in the second block. The third stays intact, yet its text must not
  // appear in the result.
  corrupt_second[kBlockSize + 100] ^= 0x40;
  struct Case {
    const char* name;
    std::string data;
    const char* key;
    std::string expected;
  };
  // 256 * 5 / 2 = 640 bytes are two blocks and 128 bytes over; one byte short of 768 leaves 255
  // after two blocks. With another key the first block already fails, so nothing is kept.
  const Case kCases[] = {
      {"corrupt second block", corrupt_second, "public.pem", "first block"},
      {"two and a half blocks", blocks.substr(0, kBlockSize * 5 / 2), "public.pem",
       "first blocksecond block"},
      {"one byte short", blocks.substr(0, blocks.size() - 1), "public.pem",
       "first blocksecond block"},
      {"half a block", blocks.substr(0, kBlockSize / 2), "public.pem", ""},
      {"another key", blocks, "other_public.pem", ""},
  };
  for (const Case& c : kCases) {
    HilogLines lines;
    EXPECT_EQ(ToString(CipherUtils::RsaPublicDecrypt(base::ByteBuffer(c.data), Key(c.key))),
              c.expected)
        << c.name;
    // The shortened result is the only sign.
    EXPECT_TRUE(lines.With("").empty()) << c.name;
  }
}

TEST_F(RsaPublicDecryptTest, KeysThatCannotServe) {
  // The data is a good block, so an empty result can only come from the key.
  const base::ByteBuffer blocks(Encrypt({"text"}));
  struct Case {
    const char* name;
    base::ByteBuffer key;
    const char* logged;
  };
  const Case kCases[] = {
      {"not a key", base::ByteBuffer(std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n")), "err:"},
      {"empty text", base::ByteBuffer(), "err:"},
      {"a private key", Key("key.pem"), "err:"},
      {"an EC key", Key("ec_public.pem"), "err:"},
  };
  for (const Case& c : kCases) {
    HilogLines lines;
    EXPECT_TRUE(CipherUtils::RsaPublicDecrypt(blocks, c.key).empty()) << c.name;
    EXPECT_EQ(lines.With(c.logged).size(), 1u) << c.name;
  }
}

// With a usable key and no block to walk, an empty result is not an error, unlike the logged
// failures for bad keys.
TEST_F(RsaPublicDecryptTest, EmptyDataGivesAnEmptyResultQuietly) {
  HilogLines lines;
  EXPECT_TRUE(CipherUtils::RsaPublicDecrypt(base::ByteBuffer(), Key("public.pem")).empty());
  EXPECT_TRUE(lines.With("").empty());
}

}  // namespace
}  // namespace mirava
