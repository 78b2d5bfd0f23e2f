// Reading the DEBUG file: RSA blocks, each the public-key decryption input of
// one PKCS #1 v1.5 (block type 1) piece of the JSON text.
#ifndef MIRAVA_BASE_DUMP_INTERNAL_DEBUG_FILE_READER_H_
#define MIRAVA_BASE_DUMP_INTERNAL_DEBUG_FILE_READER_H_

#include <stdint.h>

#include <string>

#include "base/files/file_path.h"

namespace mirava {
namespace dump_internal {

inline constexpr int64_t kMaxDebugFileSize = 1048576;

// The plain text of the DEBUG file at |path|, or "" (logged) when it cannot
// be read, is larger than kMaxDebugFileSize or its first block does not
// decrypt with |public_key_pem|. The blocks are decrypted in order and the
// first that fails (or a trailing partial one) ends the text: the text of
// the full blocks before it is answered.
std::string DecryptDebugFile(const base::FilePath& path, const std::string& public_key_pem);

}  // namespace dump_internal
}  // namespace mirava

#endif  // MIRAVA_BASE_DUMP_INTERNAL_DEBUG_FILE_READER_H_
