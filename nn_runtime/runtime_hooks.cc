/*
 * Holds the runtime's process-wide settings (log sink, allocation pair, cipher keys) and the
 * functions that work through them. Logging and allocation load their function pointer on each
 * call, so a newly installed one takes effect at the next call. The key table is a plain array
 * without a lock, so keys must be set before another thread can be in decrypt_model_buffer. Bad
 * hex text is reported through vexa_log, whereas the cipher reports failure by its return value
 * alone.
 */
#include "nn_runtime/runtime_hooks.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace mirava {
namespace vexa {
namespace {

// These three start from constant addresses, so logging and allocation already work while static
// objects elsewhere are being constructed.
std::atomic<LogSink> g_log_sink{&default_log_sink};
std::atomic<MallocFunction> g_malloc{&std::malloc};
std::atomic<FreeFunction> g_free{&std::free};

// The keys and IVs that the shipped param (set 0) and weight (set 1) files
// were enciphered with. They are the defaults of a setting, not a secret of
// this code: set_model_cipher_key replaces them.
constexpr ModelCipherKey kDefaultModelKeys[kModelKeySetCount] = {
    {{0x5d, 0x1e, 0x93, 0x4a, 0xc7, 0x28, 0x6f, 0xb0, 0x3e, 0x81, 0xd4, 0x17, 0x6a, 0xf2, 0x09,
      0xbc},
     {0x92, 0x47, 0x0c, 0xe5, 0x38, 0xaf, 0x71, 0x1d, 0xc6, 0x5b, 0x24, 0x8e, 0xf9, 0x03, 0x6d,
      0xb2}},
    {{0xa3, 0x6c, 0x15, 0xf8, 0x4e, 0x97, 0x2b, 0xd0, 0x71, 0x0a, 0xe6, 0x5f, 0xc9, 0x34, 0x8d,
      0x1b},
     {0x27, 0xd9, 0x80, 0x4b, 0xf3, 0x16, 0xae, 0x65, 0x0c, 0xb7, 0x52, 0xe8, 0x39, 0xc1, 0x74,
      0x9f}},
};

// Writable copy of the defaults, which stay untouched so that reset_model_cipher_keys can restore
// them.
ModelCipherKey g_model_keys[kModelKeySetCount] = {kDefaultModelKeys[0], kDefaultModelKeys[1]};

// Frees the context on every return path of decrypt_model_buffer, early failures included.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Index of `c` in "0123456789ABCDEF": the first alphabet position whose
// character is not below it (16 past the end); `valid` tells whether the
// character there is `c` itself.
int HexPosition(char c, bool* valid) {
  static constexpr char kAlphabet[] = "0123456789ABCDEF";
  const char* end = kAlphabet + 16;
  // Binary search works because the digits and capitals ascend in ASCII. A character outside the
  // alphabet still gets a position: ':' gives 10, 'a' gives 16.
  const char* found = std::lower_bound(kAlphabet, end, c);
  *valid = found != end && *found == c;
  return static_cast<int>(found - kAlphabet);
}

}  // namespace

void vexa_log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_log_sink.load(std::memory_order_acquire)(level, format, args);
  va_end(args);
}

void default_log_sink(int level, const char* format, va_list args) {
  const char* tag = "[?]";
  switch (level) {
    case kLogDebug:
      tag = "[D]";
      break;
    case kLogInfo:
      tag = "[I]";
      break;
    case kLogError:
      tag = "[E]";
      break;
  }
  std::fprintf(stderr, "[MiraVA vexa]%s: ", tag);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

void set_log_callback(LogSink sink) {
  // Null is replaced here, so vexa_log can call the loaded pointer without testing it.
  g_log_sink.store(sink ? sink : &default_log_sink, std::memory_order_release);
}

int set_malloc_free_hook(MallocFunction malloc_function, FreeFunction free_function) {
  if (!malloc_function || !free_function) {
    vexa_log(kLogError, "malloc/free hook needs both functions");
    return -1;
  }
  // Two separate stores, not one atomic swap: a block allocated before or between them could reach
  // a free function that does not match it, so install the pair before the first hooked_malloc.
  g_malloc.store(malloc_function, std::memory_order_release);
  g_free.store(free_function, std::memory_order_release);
  return 0;
}

void* hooked_malloc(size_t size) {
  return g_malloc.load(std::memory_order_acquire)(size);
}

void hooked_free(void* pointer) {
  g_free.load(std::memory_order_acquire)(pointer);
}

// Release this memory with std::free; hooked_free may lead to another allocator.
void* plain_malloc(size_t size) {
  return std::malloc(size);
}

void hex_decode(const std::string& text, std::string& bytes) {
  const size_t length = text.size();
  if (length % 2 != 0)
    vexa_log(kLogError, "Input string length is not a multiple of 2");
  bytes.reserve(bytes.size() + length / 2);
  for (size_t i = 0; i < length; i += 2) {
    bool high_valid = false;
    bool low_valid = false;
    // For an odd length the last pair's second character is the string's
    // terminating zero, which decodes as position 0.
    const int high = HexPosition(text[i], &high_valid);
    const int low = HexPosition(text.c_str()[i + 1], &low_valid);
    if (!high_valid)
      vexa_log(kLogError, "Input string contains invalid characters");
    if (!low_valid)
      vexa_log(kLogError, "Input string contains invalid characters");
    // Bad characters still yield a byte: "1G" gives 1 * 16 + 16 = 0x20, "G1" gives 257, masked to
    // 0x01, and a lone "A" gives 0xA0.
    bytes.push_back(static_cast<char>((high * 16 + low) & 0xFF));
  }
}

int set_model_cipher_key(int key_set, const ModelCipherKey& key) {
  if (key_set < 0 || key_set >= kModelKeySetCount)
    return -1;
  g_model_keys[key_set] = key;
  return 0;
}

void reset_model_cipher_keys() {
  for (int i = 0; i < kModelKeySetCount; ++i)
    g_model_keys[i] = kDefaultModelKeys[i];
}

int decrypt_model_buffer(int direction,
                         const std::string& input,
                         std::string& output,
                         int key_set) {
  // Emptied before input is read, so the two arguments must be different strings.
  output.clear();
  if ((direction != 0 && direction != 1) || key_set < 0 || key_set >= kModelKeySetCount)
    return 0;
  const ModelCipherKey& key = g_model_keys[key_set];
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
  if (!context)
    return 0;
  const bool decrypt = direction == 0;
  int ok = decrypt ? EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.key, key.iv)
                   : EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.key, key.iv);
  if (ok != 1 || input.size() > static_cast<size_t>(INT32_MAX - 16))
    return 0;

  // One spare block covers the padding: enciphering 16 bytes yields 32, exactly this size. It also
  // keeps &output[0] a real buffer when the input is empty.
  output.assign(input.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(&output[0]);
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  const int in_length = static_cast<int>(input.size());
  int updated = 0;
  ok = decrypt ? EVP_DecryptUpdate(context.get(), out, &updated, in, in_length)
               : EVP_EncryptUpdate(context.get(), out, &updated, in, in_length);
  int finalized = 0;
  if (ok == 1) {
    // A truncated file or a wrong key shows here, as a bad last block.
    ok = decrypt ? EVP_DecryptFinal_ex(context.get(), out + updated, &finalized)
                 : EVP_EncryptFinal_ex(context.get(), out + updated, &finalized);
  }
  if (ok != 1) {
    // Blocks deciphered before the failure are already in the buffer, and clear() alone would
    // leave their bytes in memory.
    OPENSSL_cleanse(&output[0], output.size());
    output.clear();
    return 0;
  }
  // Trims the spare room and padding: 20 bytes enciphered to 32 come back as 16 from the update
  // and 4 from the final step.
  output.resize(static_cast<size_t>(updated + finalized));
  return 1;
}

}  // namespace vexa
}  // namespace mirava
