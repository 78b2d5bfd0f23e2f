// MemoryMappedFile: a file, or a region of it, mapped into memory.
#ifndef BASE_FILES_MEMORY_MAPPED_FILE_H_
#define BASE_FILES_MEMORY_MAPPED_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include "base/files/file.h"

namespace base {

// Owns the File it maps and the shared mapping (MAP_SHARED: writes reach the
// file and other processes that map it). The mapping lives until destruction.
//
// Threads: Initialize and destruction on one thread; the mapped bytes may be
// read (and, when writable, written) from any thread with the caller's own
// synchronisation. Touching mapped bytes beyond the end of the file raises
// SIGBUS: read-only and read-write mappings of a region must lie within the
// file; kReadWriteExtend grows the file first.
//
// Errors: Initialize answers false and leaves the object invalid.
class MemoryMappedFile {
 public:
  enum Access {
    kReadOnly = 0,
    kReadWrite = 1,
    // The file is grown, and the region's blocks are allocated, before it is
    // mapped read-write.
    kReadWriteExtend = 2,
  };

  // A byte range of the file; {0, 0} is the whole file.
  struct Region {
    static const Region kWholeFile;

    bool operator==(const Region& other) const {
      return offset == other.offset && size == other.size;
    }

    int64_t offset;
    size_t size;
  };

  MemoryMappedFile();
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
  ~MemoryMappedFile();

  // Takes |file| over and maps |region| of it. False for a negative offset, a
  // region whose end overflows, an object that already maps something, or a
  // failing map (an empty file cannot be mapped whole).
  bool Initialize(File file, const Region& region = Region::kWholeFile, Access access = kReadOnly);

  bool IsValid() const { return data_ != nullptr; }
  // The region's bytes (not those of the page-aligned mapping around them).
  const uint8_t* data() const { return data_; }
  uint8_t* data() { return data_; }
  size_t length() const { return length_; }

 private:
  bool MapRegion(const Region& region, Access access);
  void Unmap();

  File file_;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  // The page-aligned mapping that holds the region, as mmap returned it.
  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
};

}  // namespace base

#endif  // BASE_FILES_MEMORY_MAPPED_FILE_H_
