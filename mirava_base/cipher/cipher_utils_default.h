// CipherUtils: the few public-key and encoding operations that the platform
// services and the model code need, over the crypto library (libcrypto).
//
//   base::ByteBuffer plain = CipherUtils::RsaPublicDecrypt(cipher_text, key_pem);
//   if (plain.empty()) { /* refused: logged already */ }
//
// Threads: any thread; nothing is shared between calls.
//
// Errors: failures are logged at error level and answered with an empty
// buffer (RsaPublicDecrypt: see there). An empty buffer is also the honest
// answer for empty input, so callers that need a non-empty result treat
// empty as failure.
#ifndef MIRAVA_BASE_CIPHER_CIPHER_UTILS_DEFAULT_H_
#define MIRAVA_BASE_CIPHER_CIPHER_UTILS_DEFAULT_H_

#include "base/memory/byte_buffer.h"

namespace mirava {

class CipherUtils {
 public:
  CipherUtils() = delete;

  // Decodes padded base64 in the standard alphabet. The length must be a
  // multiple of 4 ("Invalid encoded_len, must be a multiple of 4." otherwise);
  // white space, line breaks and any other character outside the alphabet
  // fail ("Invalid base64 data."). The result holds exactly the decoded
  // bytes, padding removed.
  static base::ByteBuffer Base64Decode(const base::ByteBuffer& text);

  // Recovers data that the holder of the private key encrypted in PKCS #1
  // v1.5 blocks (block type 1), given the RSA public key as a PEM
  // "PUBLIC KEY" (subject public key info) text.
  //
  // |data| is walked in blocks of the key's modulus size and the plaintexts
  // are concatenated. The walk ends at a trailing partial block or at the
  // first block that fails to decrypt, keeping the plaintext of the blocks
  // before it, without a log line: a shortened result is the only sign. A
  // key that cannot be read (one of another kind included) logs
  // "err:%lu, msg:%s" with the library's error and gives an empty result.
  // Empty |data| gives an empty result without a log line.
  static base::ByteBuffer RsaPublicDecrypt(const base::ByteBuffer& data,
                                           const base::ByteBuffer& public_key_pem);
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CIPHER_CIPHER_UTILS_DEFAULT_H_
