// Replacing a file's contents so that a crash or a power cut at any moment
// leaves either the old or the new contents under the path, never a cut or
// empty file.
#ifndef MIRAVA_BASE_STORAGE_INTERNAL_REPLACE_FILE_H_
#define MIRAVA_BASE_STORAGE_INTERNAL_REPLACE_FILE_H_

#include <string>

#include "base/files/file_path.h"
#include "base/strings/string_view.h"

namespace mirava {
namespace internal {

// The companion that ReplaceFile writes first: |path| plus ".tmp", in the
// same folder so that the final rename stays within one file system.
base::FilePath ReplacementPath(const base::FilePath& path);

// Writes |bytes| to the companion (created or truncated, mode 0666 before
// the umask), flushes it to the device, renames it over |path| and flushes
// the folder. On failure the companion is removed, |path| is untouched, and
// the answer is false with |failed_step| naming the step and errno set.
// Any thread; callers serialise writers of one path.
bool ReplaceFile(const base::FilePath& path, base::StringView bytes, std::string* failed_step);

}  // namespace internal
}  // namespace mirava

#endif  // MIRAVA_BASE_STORAGE_INTERNAL_REPLACE_FILE_H_
