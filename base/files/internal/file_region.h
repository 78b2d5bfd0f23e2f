// The fallback of AllocateFileRegion for file systems without fallocate.
#ifndef BASE_FILES_INTERNAL_FILE_REGION_H_
#define BASE_FILES_INTERNAL_FILE_REGION_H_

#include <stdint.h>

namespace base {
namespace files_internal {

// Allocates the blocks of |fd| from |original_length| (rounded up to a block)
// to |end| by writing one zero byte into each block that reads as zero. The
// file must already be at least |end| bytes long.
bool AllocateFileRegionByWriting(int fd, int64_t original_length, int64_t end);

}  // namespace files_internal
}  // namespace base

#endif  // BASE_FILES_INTERNAL_FILE_REGION_H_
