// The DEBUG file found in the dump folder: RSA blocks that decrypt to a JSON
// text, which the parser turns into the dump settings.
//
// The first byte chooses how the rest becomes the file: bit 0 clear, the
// bytes are the file as found (a damaged or forged one); set, they are the
// text, signed in 117-byte pieces with the target's own key as the issuing
// tool does, with every "@now" replaced by the current time in seconds so
// that a text can be in date. A signed text decrypts back whole. Whatever the
// file, the settings stay within their caps, the single-file limit within
// the storage limit, and only known dump points are switched on.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <string>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/time/time.h"
#include "fuzz/fuzz_target.h"
#include "mirava_base/dump/dump_config.h"
#include "mirava_base/dump/dump_config_parser.h"
#include "mirava_base/dump/internal/debug_file_reader.h"

namespace {

constexpr size_t kPieceSize = 117;  // a 1024-bit key's PKCS #1 v1.5 room
// Signing is slow; longer texts add nothing the parser has not seen.
constexpr size_t kMaxSignedText = 8192;

struct SigningKey {
  EVP_PKEY* key = nullptr;
  std::string public_pem;
};

const SigningKey& Key() {
  static const SigningKey* made = [] {
    auto* result = new SigningKey;  // lives for the process
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    FUZZ_CHECK(context && EVP_PKEY_keygen_init(context) == 1 &&
               EVP_PKEY_CTX_set_rsa_keygen_bits(context, 1024) == 1 &&
               EVP_PKEY_keygen(context, &result->key) == 1);
    EVP_PKEY_CTX_free(context);
    BIO* bio = BIO_new(BIO_s_mem());
    FUZZ_CHECK(bio && PEM_write_bio_PUBKEY(bio, result->key) == 1);
    char* pem = nullptr;
    const long length = BIO_get_mem_data(bio, &pem);
    result->public_pem.assign(pem, static_cast<size_t>(length));
    BIO_free(bio);
    return result;
  }();
  return *made;
}

// What the issuing tool writes: each piece signed with block type 1.
std::string Sign(const std::string& text) {
  std::string out;
  for (size_t offset = 0; offset < text.size(); offset += kPieceSize) {
    const size_t piece = std::min(kPieceSize, text.size() - offset);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(Key().key, nullptr);
    unsigned char block[128];
    size_t block_size = sizeof(block);
    FUZZ_CHECK(context && EVP_PKEY_sign_init(context) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_sign(context, block, &block_size,
                             reinterpret_cast<const unsigned char*>(text.data()) + offset,
                             piece) == 1);
    EVP_PKEY_CTX_free(context);
    out.append(reinterpret_cast<const char*>(block), block_size);
  }
  return out;
}

std::string WithTimeFilledIn(std::string text) {
  const std::string now = std::to_string((base::Time::Now() - base::Time::UnixEpoch()).InSeconds());
  for (size_t at = text.find("@now"); at != std::string::npos; at = text.find("@now", at)) {
    text.replace(at, 4, now);
    at += now.size();
  }
  return text;
}

bool IsDumpPoint(const std::string& name) {
  for (const char* known : mirava::kDumpPointNames) {
    if (name == known)
      return true;
  }
  return false;
}

}  // namespace

MIRAVA_FUZZ_TARGET(debug_config) {
  mirava_fuzz::InputReader input(data, size);
  const bool signed_text = (input.Byte() & 1) != 0;
  std::string text;
  std::string file_bytes;
  if (signed_text) {
    text = WithTimeFilledIn(input.Bytes(kMaxSignedText));
    file_bytes = Sign(text);
  } else {
    file_bytes = input.Rest();
  }
  const base::FilePath path = base::FilePath(mirava_fuzz::ScratchFolder()).Append("DEBUG");
  FUZZ_CHECK(base::WriteFile(path, file_bytes.data(), static_cast<int>(file_bytes.size())) ==
             static_cast<int>(file_bytes.size()));
  const std::string plain = mirava::dump_internal::DecryptDebugFile(path, Key().public_pem);
  if (signed_text)
    FUZZ_CHECK(plain == text);

  mirava::DumpConfig config;
  mirava::DumpConfigParser().Parse(plain, &config);
  FUZZ_CHECK(config.valid_time_s > 0 && config.valid_time_s <= 86400);
  FUZZ_CHECK(config.clean_time_s > 0 && config.clean_time_s <= 86400);
  FUZZ_CHECK(config.max_storage_kb > 0 && config.max_storage_kb <= 10485760);
  FUZZ_CHECK(config.max_single_file_size_kb > 0 &&
             config.max_single_file_size_kb <= config.max_storage_kb);
  for (const std::string& name : config.enabled_points)
    FUZZ_CHECK(IsDumpPoint(name));
  return 0;
}
