// The two ways ZipReader feeds an archive to the zip library: through a
// duplicate of a file descriptor, or from bytes in memory.
#ifndef MIRAVA_BASE_ZIP_INTERNAL_ZIP_FILE_FUNCTIONS_H_
#define MIRAVA_BASE_ZIP_INTERNAL_ZIP_FILE_FUNCTIONS_H_

#include <stddef.h>

#include "unzip.h"

namespace mirava {
namespace internal {

// The state the library's file functions reach through their opaque pointer.
// The caller owns it and keeps it alive until unzClose of the handle returned
// below (or at once when that handle is null): the file functions never free
// it, so no path through the library can leak or free it twice.
struct FdArchive {
  int fd = -1;
};

struct MemoryArchive {
  const char* data = nullptr;
  size_t length = 0;
  size_t offset = 0;
};

// Opens the archive through a close-on-exec duplicate of |archive|->fd; the
// caller's descriptor stays open and is never closed here. Null on failure.
unzFile OpenFdForUnzipping(FdArchive* archive);

// Opens the archive in |archive|'s bytes, which are not copied and must not
// change while the handle is open. Writing is refused. Null on failure.
unzFile OpenMemoryForUnzipping(MemoryArchive* archive);

// The zip library cannot find an end record at offset 0, so it refuses
// archives without entries, which are nothing but that record. These
// recognise such an archive: an end record at offset 0 that counts no entries
// and no directory, followed by exactly its comment.
bool IsArchiveWithoutEntries(const char* data, size_t length);
// As above for the file open at |fd| (read with pread; the position stays).
bool IsArchiveWithoutEntries(int fd);

}  // namespace internal
}  // namespace mirava

#endif  // MIRAVA_BASE_ZIP_INTERNAL_ZIP_FILE_FUNCTIONS_H_
