#include "base/md5.h"

#include <openssl/evp.h>

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"

namespace base {

std::string Md5HexString(StringView text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // Fails only when the crypto library cannot allocate or lacks MD5, which
  // would leave every caller's digest meaningless.
  CHECK(EVP_Digest(text.data(), text.size(), digest, &digest_length, EVP_md5(), nullptr) == 1)
      << "MD5 unavailable";
  return ToLowerASCII(HexEncode(digest, digest_length));
}

}  // namespace base
