/*
 * Hashes a byte string with OpenSSL's one-shot EVP_Digest and spells each digest byte as two
 * hexadecimal characters.
 */
#include "gpu_runtime/md5.h"

#include <openssl/evp.h>

#include <cstdio>

namespace mirava {
namespace dvx {

std::string Md5HexOfString(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  // Two digits and the terminating zero: a byte of 10 gives "0a".
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace dvx
}  // namespace mirava
