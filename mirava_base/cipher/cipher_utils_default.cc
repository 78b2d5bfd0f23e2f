#include "mirava_base/cipher/cipher_utils_default.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "base/base64.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// Logs the calling thread's oldest library error and empties the thread's
// error queue, so that no stale error reaches the next caller on this thread.
void LogLibraryError() {
  const unsigned long code = ERR_get_error();
  char message[1024] = {0};
  ERR_error_string_n(code, message, sizeof(message));
  LogPrintfPlain(2, __FILE__, __LINE__, "err:%lu, msg:%s", code, message);
  ERR_clear_error();
}

// Never asks for a passphrase: a public key is never encrypted, and the
// library's default would read one from the terminal.
int NoPassphrase(char*, int, int, void*) {
  return 0;
}

}  // namespace

base::ByteBuffer CipherUtils::Base64Decode(const base::ByteBuffer& text) {
  if (text.size() % 4 != 0) {
    LogPrintfPlain(2, __FILE__, __LINE__, "Invalid encoded_len, must be a multiple of 4.");
    return base::ByteBuffer();
  }
  if (text.empty())
    return base::ByteBuffer();
  base::ByteBuffer decoded(text.size() / 4 * 3);
  const int64_t length = base::Base64DecodeBlocks(
      decoded.MutableData(), reinterpret_cast<const char*>(text.data()), text.size());
  if (length < 0) {
    LogPrintfPlain(2, __FILE__, __LINE__, "Invalid base64 data.");
    return base::ByteBuffer();
  }
  decoded.Resize(static_cast<size_t>(length));
  return decoded;
}

base::ByteBuffer CipherUtils::RsaPublicDecrypt(const base::ByteBuffer& data,
                                               const base::ByteBuffer& public_key_pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  if (bio)
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, &NoPassphrase, nullptr));
  if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    // Another kind of key is no RSA key to read: the library's own error
    // for that case.
    key.reset();
    ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
  }
  if (!key) {
    LogLibraryError();
    return base::ByteBuffer();
  }
  if (data.empty())
    return base::ByteBuffer();

  const int key_size = EVP_PKEY_get_size(key.get());
  // The public-key "recover" operation without a digest is the raw public
  // decryption of one block with the chosen padding.
  std::unique_ptr<EVP_PKEY_CTX, PkeyContextFree> context(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (key_size <= 0 || !context || EVP_PKEY_verify_recover_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1) {
    LogLibraryError();
    return base::ByteBuffer();
  }

  // Whole blocks only: a remainder shorter than a block ends the walk, and so
  // does the first block that fails; the blocks before stay.
  const size_t block_size = static_cast<size_t>(key_size);
  const size_t block_count = data.size() / block_size;
  std::vector<uint8_t> plain_block(block_size + 1, 0);
  base::ByteBuffer result;
  result.Reserve(data.size());
  for (size_t block = 0; block < block_count; ++block) {
    size_t plain_length = plain_block.size();
    if (EVP_PKEY_verify_recover(context.get(), plain_block.data(), &plain_length,
                                data.data() + block * block_size, block_size) != 1) {
      // No line: the shortened result is the only sign. No stale error
      // stays on the thread either.
      ERR_clear_error();
      break;
    }
    result.AppendData(plain_block.data(), plain_length);
  }
  return result;
}

}  // namespace mirava
