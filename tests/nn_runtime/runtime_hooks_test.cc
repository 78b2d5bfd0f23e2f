#include "nn_runtime/runtime_hooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command_output.h"

namespace mirava {
namespace vexa {
namespace {

std::vector<std::string>* g_logged = nullptr;

void CapturingSink(int level, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof(line), format, args);
  g_logged->push_back(std::to_string(level) + " " + line);
}

// Routes the runtime's log into `lines` for the fixture's lifetime.
class RuntimeHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_logged = &lines_;
    set_log_callback(&CapturingSink);
  }
  void TearDown() override {
    set_log_callback(nullptr);
    g_logged = nullptr;
    reset_model_cipher_keys();
  }
  std::vector<std::string> lines_;
};

TEST_F(RuntimeHooksTest, HexDecode) {
  const std::string kInvalid = "2 Input string contains invalid characters";
  const std::string kOdd = "2 Input string length is not a multiple of 2";
  struct Case {
    const char* text;
    std::string bytes;
    std::vector<std::string> log;
  };
  const Case kCases[] = {
      {"0A1F", std::string("\x0A\x1F", 2), {}},
      {"", "", {}},
      {"FF00", std::string("\xFF\x00", 2), {}},
      // Lower case is not hexadecimal here: 'a' sorts after "F", position 16.
      {"0a", std::string("\x10", 1), {kInvalid}},
      // The missing last digit is the terminating zero.
      {"ABC", std::string("\xAB\xC0", 2), {kOdd, kInvalid}},
      // ':' sorts between '9' and 'A': position 10.
      {":0", std::string("\xA0", 1), {kInvalid}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    lines_.clear();
    std::string bytes = "x";
    hex_decode(c.text, bytes);
    EXPECT_EQ(bytes, "x" + c.bytes);  // appends
    EXPECT_EQ(lines_, c.log);
  }
}

TEST_F(RuntimeHooksTest, DefaultLogSinkTagsLevels) {
  set_log_callback(nullptr);
  const std::pair<int, const char*> kCases[] = {
      {0, "[D]"}, {1, "[I]"}, {2, "[E]"}, {5, "[?]"}, {-1, "[?]"}};
  for (const auto& [level, tag] : kCases) {
    ::testing::internal::CaptureStderr();
    vexa_log(level, "value %d", 7);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("[MiraVA vexa]") + tag + ": value 7\n");
  }
}

int g_hooked_allocations = 0;
void* CountingMalloc(size_t size) {
  ++g_hooked_allocations;
  return std::malloc(size);
}
void CountingFree(void* pointer) {
  --g_hooked_allocations;
  std::free(pointer);
}

TEST_F(RuntimeHooksTest, AllocationHookIsUsedAndRejectsNull) {
  ASSERT_EQ(set_malloc_free_hook(&CountingMalloc, &CountingFree), 0);
  void* p = hooked_malloc(32);
  EXPECT_EQ(g_hooked_allocations, 1);
  void* plain = plain_malloc(8);
  EXPECT_EQ(g_hooked_allocations, 1);
  std::free(plain);
  // A half-installed pair would crash later; it is refused and the old
  // pair stays.
  EXPECT_EQ(set_malloc_free_hook(nullptr, &std::free), -1);
  EXPECT_EQ(set_malloc_free_hook(&std::malloc, nullptr), -1);
  hooked_free(p);
  EXPECT_EQ(g_hooked_allocations, 0);
  ASSERT_EQ(set_malloc_free_hook(&std::malloc, &std::free), 0);
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char digits[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
    out += digits;
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Files enciphered by the openssl command line decipher to the originals,
// with the keys installed as the runtime's setting.
TEST_F(RuntimeHooksTest, DeciphersFilesEncipheredByOpenssl) {
  const ModelCipherKey kKey = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                0xbb, 0xcc, 0xdd, 0xee, 0xff},
                               {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5,
                                0xb4, 0xc3, 0xd2, 0xe1, 0xf0}};
  ASSERT_EQ(set_model_cipher_key(kModelKeySet, kKey), 0);
  const std::string dir = ::testing::TempDir();
  std::mt19937 random(28);
  for (size_t size : {size_t{0}, size_t{15}, size_t{16}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string plain(size, '\0');
    for (char& c : plain)
      c = static_cast<char>(random());
    const std::string plain_path = dir + "/vexa_plain.bin";
    const std::string cipher_path = dir + "/vexa_cipher.bin";
    std::ofstream(plain_path, std::ios::binary) << plain;
    int exit_code = -1;
    test_support::RunCommand("openssl enc -aes-128-cbc -K " + Hex(kKey.key, 16) + " -iv " +
                                 Hex(kKey.iv, 16) + " -in " + plain_path + " -out " + cipher_path,
                             "", &exit_code);
    ASSERT_EQ(exit_code, 0);
    const std::string cipher = ReadFile(cipher_path);
    ASSERT_EQ(cipher.size(), (size / 16 + 1) * 16);

    std::string output = "stale";
    ASSERT_EQ(decrypt_model_buffer(0, cipher, output, kModelKeySet), 1);
    EXPECT_TRUE(output == plain);
    // Enciphering gives openssl's bytes back.
    ASSERT_EQ(decrypt_model_buffer(1, plain, output, kModelKeySet), 1);
    EXPECT_TRUE(output == cipher);

    // A truncated download is not whole blocks; a cut at a block edge loses
    // the padding block (for the 16-byte case, the last block of two). Both
    // fail and leave nothing behind.
    const std::string truncated_cases[] = {cipher.substr(0, cipher.size() - 1),
                                           cipher.substr(0, cipher.size() - 16)};
    for (const std::string& truncated : truncated_cases) {
      if (size == 16 && truncated.size() == 16)
        continue;  // a valid 15-byte file's shape
      output = "stale";
      EXPECT_EQ(decrypt_model_buffer(0, truncated, output, kModelKeySet), 0);
      EXPECT_TRUE(output.empty());
    }
    // The other key set (the param files' default) does not decipher it.
    output = "stale";
    EXPECT_EQ(decrypt_model_buffer(0, cipher, output, kParamKeySet), 0);
    EXPECT_TRUE(output.empty());
    std::remove(plain_path.c_str());
    std::remove(cipher_path.c_str());
  }
}

TEST_F(RuntimeHooksTest, DefaultKeysRoundTripAndBadArgumentsFail) {
  const std::string text = "7767517\n3 3\nInput data 0 1 data\n";
  for (int key_set : {kParamKeySet, kModelKeySet}) {
    std::string cipher, plain;
    ASSERT_EQ(decrypt_model_buffer(1, text, cipher, key_set), 1);
    EXPECT_EQ(cipher.size(), 48u);
    ASSERT_EQ(decrypt_model_buffer(0, cipher, plain, key_set), 1);
    EXPECT_EQ(plain, text);
  }
  std::string output;
  EXPECT_EQ(decrypt_model_buffer(0, std::string(32, 'x'), output, 2), 0);
  EXPECT_EQ(decrypt_model_buffer(2, std::string(32, 'x'), output, 0), 0);
  EXPECT_EQ(decrypt_model_buffer(0, "", output, 0), 0);
  EXPECT_EQ(set_model_cipher_key(2, ModelCipherKey{}), -1);
}

}  // namespace
}  // namespace vexa
}  // namespace mirava
