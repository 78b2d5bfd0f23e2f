// MultiProcessSafetyMmapFile: a growable list of records in a memory-mapped
// file that one process at a time holds, with the records of files whose
// holder is gone taken over.
//
// Departures from the documented behaviour:
// - The length last. Described: Append stores the length at the write offset,
//   then copies the bytes after it. Here it copies the bytes, zeroes the 4
//   bytes after the record, then stores the length. Why: a process killed
//   between the length and the end of the copy left a record whose length was
//   there and whose bytes were partly zero, which the next process read back
//   and sent as a packet.
// - A record that ends at the capacity. Described: DataSize counts it (it stops
//   only past the capacity) while ReadNext needs offset + 4 + L < capacity.
//   Here ReadNext returns it too. Why: such a record (in a file this class did
//   not write) was counted but never read, and every record after it was lost.
// - Needs beyond 2^62. Described: the capacity is (need / 32768 + 1) x 32768
//   for any need. Here Open clamps its size and Resize refuses needs above
//   2^62. Why: the formula wraps for needs near 2^64, and a size near the int64
//   maximum overflowed.
#ifndef MIRAVA_BASE_FILE_MULTI_PROCESS_SAFETY_MMAP_FILE_H_
#define MIRAVA_BASE_FILE_MULTI_PROCESS_SAFETY_MMAP_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/files/memory_mapped_file.h"
#include "mirava_base/file/locked_file.h"

namespace mirava {

// The data file holds records back to back, each a 4-byte length (machine
// order, 1 to kMaxRecordSize) and its bytes; the first zero length, or the end
// of the file, ends them. The file's length is its capacity (a multiple of
// kCapacityStep once this class created or resized it); all bytes after the
// records are zero. A companion file, the data path plus ".lock", carries the
// record lock that makes the holder exclusive (see LockedFile).
//
// Open takes the preferred name, or the first of name_1 ... name_4095 (the
// number inserted before the extension) that no one holds, and then moves
// into it the records of every sibling (name*ext, ".lock" files excepted)
// that no process holds any more, deleting the sibling. A record is written
// before its length, so a holder killed mid-append leaves the records before
// it intact and the cut one invisible.
//
// Threads: no lock of its own; one thread at a time. Pointers from ReadNext
// point into the mapping and stay valid until the next Append, Resize, Clear
// or Close.
//
// Errors: false, an empty record or a dropped record, with the reason logged;
// nothing throws. A failed Resize leaves the object closed but still holding
// its lock.
class MultiProcessSafetyMmapFile {
 public:
  static constexpr uint64_t kCapacityStep = 32768;
  static constexpr uint64_t kMaxRecordSize = 524288;

  struct Record {
    const uint8_t* data = nullptr;  // null at the end
    uint32_t size = 0;
  };

  MultiProcessSafetyMmapFile();
  MultiProcessSafetyMmapFile(const MultiProcessSafetyMmapFile&) = delete;
  MultiProcessSafetyMmapFile& operator=(const MultiProcessSafetyMmapFile&) = delete;
  ~MultiProcessSafetyMmapFile();

  // |access|: a base::MemoryMappedFile::Access value. A new file gets a
  // capacity just above |size|; an existing one keeps its length and its
  // records, and appends continue after them. Creates the folder when
  // missing.
  bool Open(const base::FilePath& path, int32_t access, int64_t size);
  // Unmaps and unlocks; the files stay on disk.
  void Close();
  bool IsOpen() const;

  // The mapped bytes; null and 0 when not open.
  uint8_t* data();
  uint64_t capacity() const;
  // The data file in use; empty when closed.
  const base::FilePath& path() const { return path_; }

  // Bytes taken by the records, length fields included.
  uint64_t DataSize() const;
  // The record after the previous one ReadNext returned (the first one after
  // Open or Clear).
  Record ReadNext();
  // Adds a record of 1 to kMaxRecordSize bytes, growing the file when needed.
  // Anything else, or a record that does not fit after a failed growth, is
  // dropped.
  void Append(const void* bytes, uint64_t count);
  // Sets the capacity for |need| bytes: grows in kCapacityStep steps just past
  // it, and shrinks back when the capacity exceeds it by more than 48 KiB or it
  // is below 19661 bytes (a shrink drops every record).
  bool Resize(uint64_t need);
  // Drops every record and sets the capacity for |need| bytes.
  bool Clear(uint64_t need);
  // Deletes the data and lock files; the object is closed afterwards.
  void Delete();
  // Appends all records to |other|, then clears and deletes this file.
  void MoveAllTo(MultiProcessSafetyMmapFile* other);

 private:
  MultiProcessSafetyMmapFile(std::unique_ptr<base::MemoryMappedFile> mapping,
                             LockedFile lock,
                             int32_t access,
                             const base::FilePath& path);

  // Maps |path| with a length of |length| bytes (32768 when below 1), or,
  // unless |force_size|, the length the file already has.
  static std::unique_ptr<base::MemoryMappedFile> MapFile(const base::FilePath& path,
                                                         int32_t access,
                                                         int64_t length,
                                                         bool force_size);
  static void RecoverAbandonedFiles(const base::FilePath& folder,
                                    const std::string& pattern,
                                    MultiProcessSafetyMmapFile* target);

  uint32_t LengthAt(uint64_t offset) const;

  std::unique_ptr<base::MemoryMappedFile> mapping_;
  LockedFile lock_;
  int32_t access_ = base::MemoryMappedFile::kReadWrite;
  base::FilePath path_;
  uint64_t read_offset_ = 0;
  uint64_t write_offset_ = 0;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_FILE_MULTI_PROCESS_SAFETY_MMAP_FILE_H_
