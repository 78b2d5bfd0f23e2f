/*
 * Maps a whole file or a byte range of it with mmap and hands out a pointer to the requested
 * bytes, hiding the page alignment that mmap demands. Initialize checks the range, takes the File
 * over and lets MapRegion do the work. MapRegion may have set length_ before a later step fails,
 * so Initialize answers its failure with Unmap, which brings the fields back to the empty state.
 * Validity hangs on data_ alone, which is set last, once the mapping exists.
 */
#include "base/files/memory_mapped_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <utility>

#include "base/files/file_util.h"

namespace base {

namespace {

// mmap wants a page-aligned file offset: the mapping starts at the page that
// holds the region's first byte and covers the region's last byte.
struct AlignedRegion {
  int64_t start;
  size_t size;
  size_t offset_in_page;
};

// With 4096-byte pages, offset 5000 and size 100 give offset_in_page 904, start 4096 and size (100
// + 904 + 4095) / 4096 * 4096 = 4096.
AlignedRegion CalculatePageAlignedRegion(int64_t offset, size_t size, int64_t page_size) {
  AlignedRegion aligned;
  aligned.offset_in_page = static_cast<size_t>(offset % page_size);
  aligned.start = offset - static_cast<int64_t>(aligned.offset_in_page);
  const size_t page = static_cast<size_t>(page_size);
  aligned.size = (size + aligned.offset_in_page + page - 1) / page * page;
  return aligned;
}

}  // namespace

const MemoryMappedFile::Region MemoryMappedFile::Region::kWholeFile = {0, 0};

MemoryMappedFile::MemoryMappedFile() = default;

MemoryMappedFile::~MemoryMappedFile() {
  Unmap();
}

bool MemoryMappedFile::Initialize(File file, const Region& region, Access access) {
  if (region.offset < 0)
    return false;
  // Compared by subtraction because offset + size could itself overflow; the offset is known to be
  // non-negative here.
  if (access == kReadWriteExtend &&
      region.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - region.offset)) {
    return false;
  }
  // Tested before file_ is replaced, so a second call leaves the existing mapping and its File in
  // place.
  if (IsValid())
    return false;

  file_ = std::move(file);
  if (!MapRegion(region, access)) {
    Unmap();
    return false;
  }
  return true;
}

bool MemoryMappedFile::MapRegion(const Region& region, Access access) {
  size_t map_size = 0;
  int64_t map_start = 0;
  size_t offset_in_page = 0;
  if (region == Region::kWholeFile) {
    const int64_t file_length = file_.GetLength();
    if (file_length < 0)
      return false;
    map_size = static_cast<size_t>(file_length);
    length_ = map_size;
  } else {
    const AlignedRegion aligned =
        CalculatePageAlignedRegion(region.offset, region.size, getpagesize());
    map_start = aligned.start;
    map_size = aligned.size;
    offset_in_page = aligned.offset_in_page;
    length_ = region.size;
  }

  int protection = PROT_READ;
  if (access == kReadWrite) {
    protection |= PROT_WRITE;
  } else if (access == kReadWriteExtend) {
    if (!AllocateFileRegion(&file_, region.offset, region.size))
      return false;
    protection |= PROT_WRITE;
  }

  void* mapping = mmap(nullptr, map_size, protection, MAP_SHARED, file_.GetPlatformFile(),
                       static_cast<off_t>(map_start));
  if (mapping == MAP_FAILED)
    return false;
  mapping_ = mapping;
  // munmap needs the address and length of the whole mapping; data_ and length_ describe just the
  // region inside it.
  mapping_size_ = map_size;
  data_ = static_cast<uint8_t*>(mapping) + offset_in_page;
  return true;
}

void MemoryMappedFile::Unmap() {
  // After a failed MapRegion there is no mapping yet, but the File still has to be closed.
  if (mapping_)
    munmap(mapping_, mapping_size_);
  file_.Close();
  mapping_ = nullptr;
  mapping_size_ = 0;
  data_ = nullptr;
  length_ = 0;
}

}  // namespace base
