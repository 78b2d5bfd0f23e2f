/*
 * Turns the encrypted DEBUG file into text in one pass: it checks the size, reads the bytes under
 * the same limit, decrypts them with the public key and copies the plain bytes out, and any
 * failing step returns an empty string.
 */
#include "mirava_base/dump/internal/debug_file_reader.h"

#include "base/files/file_util.h"
#include "base/memory/byte_buffer.h"
#include "mirava_base/cipher/cipher_utils_default.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {
namespace dump_internal {

std::string DecryptDebugFile(const base::FilePath& path, const std::string& public_key_pem) {
  int64_t size = 0;
  if (!base::GetFileSize(path, &size))
    return std::string();
  // A file of exactly 1048576 bytes passes; one byte more is refused before anything is read.
  if (size > kMaxDebugFileSize) {
    LogPrintf(2, __FILE__, __LINE__, "Invalid file size %ld", static_cast<long>(size));
    return std::string();
  }
  std::string cipher_text;
  // The bound also holds when the file grows between the size check and
  // the read.
  if (!base::ReadFileToStringWithMaxSize(path, &cipher_text,
                                         static_cast<size_t>(kMaxDebugFileSize))) {
    LogPrintf(2, __FILE__, __LINE__, "DEBUG file decrypt failed.");
    return std::string();
  }
  const base::ByteBuffer plain = CipherUtils::RsaPublicDecrypt(base::ByteBuffer(cipher_text),
                                                               base::ByteBuffer(public_key_pem));
  if (plain.empty()) {
    LogPrintf(2, __FILE__, __LINE__, "DEBUG file decrypt failed.");
    return std::string();
  }
  // Built from pointer and length, so a NUL byte in the plain text does not cut it short.
  return std::string(reinterpret_cast<const char*>(plain.data()), plain.size());
}

}  // namespace dump_internal
}  // namespace mirava
