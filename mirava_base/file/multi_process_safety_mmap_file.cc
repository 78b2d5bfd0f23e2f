/*
 * Stores length-prefixed records in a memory-mapped file whose ownership is settled by a companion
 * lock file. Open takes the first free name, maps its file and then moves in the records of
 * sibling files nobody holds. Append works at write_offset_ and ReadNext at read_offset_,
 * independently of each other. Growing keeps records and offsets, whereas shrinking or clearing
 * wipes the records and resets both offsets. A failed resize leaves the object without a mapping,
 * after which reads end and appends do nothing.
 */
#include "mirava_base/file/multi_process_safety_mmap_file.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// Each record is a length in native byte order followed by that many bytes; a length of zero marks
// the end.
constexpr uint64_t kLengthFieldSize = 4;
constexpr int kMaxVariants = 4095;
// Shrink when the capacity is more than this above the need.
constexpr uint64_t kShrinkSlack = 49152;
// Below this need (60 % of one step) the file falls back to one step.
constexpr uint64_t kSmallNeed = 19661;
// Needs beyond this are refused rather than rounded into an overflow.
constexpr uint64_t kMaxNeed = uint64_t{1} << 62;
// The lock sits on a companion because MapFile opens the data file anew on each resize, and
// closing any descriptor of a file drops the process's record locks on it.
constexpr char kLockExtension[] = ".lock";

base::FilePath LockPathFor(const base::FilePath& data_path) {
  return base::FilePath(data_path.value() + kLockExtension);
}

// The result is strictly greater than the need: 0 gives one step, and a need of exactly one step
// gives two.
uint64_t CapacityAbove(uint64_t need) {
  return (need / MultiProcessSafetyMmapFile::kCapacityStep + 1) *
         MultiProcessSafetyMmapFile::kCapacityStep;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

MultiProcessSafetyMmapFile::MultiProcessSafetyMmapFile() : lock_(base::FilePath()) {}

MultiProcessSafetyMmapFile::MultiProcessSafetyMmapFile(
    std::unique_ptr<base::MemoryMappedFile> mapping,
    LockedFile lock,
    int32_t access,
    const base::FilePath& path)
    : mapping_(std::move(mapping)), lock_(std::move(lock)), access_(access), path_(path) {
  // DataSize answers 0 unless mapping and lock are in place, so this has to follow the
  // initializers.
  write_offset_ = DataSize();
}

MultiProcessSafetyMmapFile::~MultiProcessSafetyMmapFile() {
  Close();
}

bool MultiProcessSafetyMmapFile::Open(const base::FilePath& path, int32_t access, int64_t size) {
  Close();
  if (path.empty())
    return false;
  const base::FilePath folder = path.DirName();
  const base::FilePath name = path.BaseName();
  if (folder.empty() || name.empty())
    return false;
  if (!base::DirectoryExists(folder) && !base::CreateDirectory(folder))
    return false;

  LockedFile lock{base::FilePath()};
  base::FilePath candidate;
  for (int variant = 0; variant <= kMaxVariants; ++variant) {
    // For "a.dat" the names tried are "a.dat", "a_1.dat", "a_2.dat" and so on, up to "a_4095.dat".
    candidate = variant == 0 ? name : name.InsertBeforeExtension("_" + std::to_string(variant));
    if (candidate.empty())
      return false;
    lock = LockedFile(LockPathFor(folder.Append(candidate)));
    if (lock.IsValid())
      break;
  }
  if (!lock.IsValid())
    return false;

  const base::FilePath data_path = folder.Append(candidate);
  // A negative size counts as 0 and so asks for one step. The result matters only for a new or
  // empty file, since MapFile keeps the size of one that has contents.
  const uint64_t wanted = size < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(size), kMaxNeed);
  std::unique_ptr<base::MemoryMappedFile> mapping =
      MapFile(data_path, access, static_cast<int64_t>(CapacityAbove(wanted)), false);
  if (!mapping) {
    LogPrintf(2, __FILE__, __LINE__, "open mmap file in %s failed and file size is %ld",
              data_path.value().c_str(), static_cast<long>(size));
    return false;
  }

  // The members change only once lock and mapping both exist; on the earlier returns the local
  // lock releases itself and the object stays closed.
  mapping_ = std::move(mapping);
  lock_ = std::move(lock);
  access_ = access;
  path_ = data_path;
  read_offset_ = 0;
  write_offset_ = DataSize();

  // Comes last because recovery appends to this object, which must be open with its write offset
  // behind its own records.
  RecoverAbandonedFiles(folder, name.InsertBeforeExtension("*").value(), this);
  return true;
}

void MultiProcessSafetyMmapFile::Close() {
  // Unmapped before the lock is released, so the next holder never shares the file with this
  // mapping. The file stays on disk with its records.
  mapping_.reset();
  read_offset_ = 0;
  write_offset_ = 0;
  path_.clear();
  lock_.Unlock();
}

bool MultiProcessSafetyMmapFile::IsOpen() const {
  return mapping_ && lock_.IsValid() && mapping_->IsValid();
}

uint8_t* MultiProcessSafetyMmapFile::data() {
  return IsOpen() ? mapping_->data() : nullptr;
}

uint64_t MultiProcessSafetyMmapFile::capacity() const {
  return IsOpen() ? mapping_->length() : 0;
}

uint32_t MultiProcessSafetyMmapFile::LengthAt(uint64_t offset) const {
  // Copied rather than read through a pointer, because records are not padded: after a 5-byte
  // record at 0 the next length sits at offset 9.
  uint32_t length;
  memcpy(&length, mapping_->data() + offset, sizeof(length));
  return length;
}

// Finds the end by walking the records from the start. Records of 3 and 5 bytes take the offset
// from 0 to 7 to 16, and a zero length there gives 16. A length that would run past the end of the
// file also stops the walk.
uint64_t MultiProcessSafetyMmapFile::DataSize() const {
  if (!IsOpen())
    return 0;
  const uint64_t end = capacity();
  uint64_t offset = 0;
  while (offset + kLengthFieldSize < end) {
    const uint32_t length = LengthAt(offset);
    if (length == 0)
      break;
    const uint64_t next = offset + kLengthFieldSize + length;
    if (next > end)
      break;
    offset = next;
  }
  return offset;
}

MultiProcessSafetyMmapFile::Record MultiProcessSafetyMmapFile::ReadNext() {
  Record record;
  if (!IsOpen() || read_offset_ + kLengthFieldSize >= capacity())
    return record;
  const uint32_t length = LengthAt(read_offset_);
  // A record may end exactly at the end of the file, as DataSize counts it.
  if (length == 0 || read_offset_ + kLengthFieldSize + length > capacity())
    return record;
  // Points into the mapping, so it is valid only until the file is resized, cleared or closed.
  record.data = mapping_->data() + read_offset_ + kLengthFieldSize;
  record.size = length;
  read_offset_ += kLengthFieldSize + length;
  return record;
}

void MultiProcessSafetyMmapFile::Append(const void* bytes, uint64_t count) {
  if (!IsOpen() || !bytes || count == 0 || count > kMaxRecordSize)
    return;
  // The offset just behind the new record: with 16 bytes in use, a record of 10 gives 30.
  const uint64_t need = write_offset_ + count + kLengthFieldSize;
  // Equality also grows the file, so at least one byte stays free behind the record. Since the
  // need is not below the capacity, Resize can only grow here, and the offsets survive.
  if (need >= capacity())
    Resize(need);
  if (!IsOpen() || need >= capacity())
    return;

  // Bytes first, then the end mark after them, and the length last: until
  // the length is stored the record reads as the end, so a process killed
  // part-way leaves no half record behind. Every store made before a kill
  // reaches the shared pages; only the compiler could reorder them, which the
  // fence forbids. (Readers are other processes after this one is gone, or
  // this thread, so no inter-thread ordering is needed.)
  uint8_t* const start = mapping_->data() + write_offset_;
  memcpy(start + kLengthFieldSize, bytes, count);
  // With fewer than four bytes left the mark is cut short, which is enough: DataSize and ReadNext
  // stop where no whole length field plus data fits.
  memset(mapping_->data() + need, 0, std::min(kLengthFieldSize, capacity() - need));
  std::atomic_signal_fence(std::memory_order_release);
  const uint32_t length = static_cast<uint32_t>(count);
  memcpy(start, &length, sizeof(length));
  write_offset_ = need;
}

// Picks a capacity with some slack, so small changes in need do not remap each time. A need of
// 20000 keeps a capacity above one step up to 69152 and shrinks a larger one; a need of 19000 goes
// back to one step.
bool MultiProcessSafetyMmapFile::Resize(uint64_t need) {
  if (need > kMaxNeed)
    return false;
  const uint64_t old_capacity = capacity();
  uint64_t new_capacity;
  if (old_capacity <= need || old_capacity > need + kShrinkSlack) {
    new_capacity = CapacityAbove(need);
  } else {
    new_capacity = old_capacity;
    if (old_capacity <= kCapacityStep || need < kSmallNeed)
      new_capacity = kCapacityStep;
  }
  if (!lock_.IsValid())
    return false;
  if (new_capacity == old_capacity)
    return true;

  // Released before the file changes size, as touching mapped pages beyond a shortened file would
  // fault. The companion lock stays held throughout, so no other process can step in.
  mapping_.reset();
  mapping_ = MapFile(path_, access_, static_cast<int64_t>(new_capacity), true);
  if (!mapping_) {
    LogPrintf(2, __FILE__, __LINE__, "resize mmap file in %s failed and new file size is %ld",
              path_.value().c_str(), static_cast<long>(new_capacity));
    return false;
  }
  // Shrinking may cut through a record, so everything is dropped; growing leaves the old bytes and
  // clears only the added part.
  if (new_capacity < old_capacity) {
    read_offset_ = 0;
    write_offset_ = 0;
    memset(mapping_->data(), 0, mapping_->length());
  } else {
    memset(mapping_->data() + old_capacity, 0, new_capacity - old_capacity);
  }
  return true;
}

bool MultiProcessSafetyMmapFile::Clear(uint64_t need) {
  if (!Resize(need) || !IsOpen())
    return false;
  // Resize returns true without touching the contents when the capacity already fits, so the wipe
  // is done here in any case.
  read_offset_ = 0;
  write_offset_ = 0;
  memset(mapping_->data(), 0, mapping_->length());
  return true;
}

void MultiProcessSafetyMmapFile::Delete() {
  const base::FilePath lock_path = LockPathFor(path_);
  if (path_.empty() || !base::PathExists(lock_path) || !base::PathExists(path_) ||
      !lock_.IsValid()) {
    return;
  }
  mapping_.reset();
  // The companion goes last: while it is held, no other process can take this name and lose its
  // new data file to this delete.
  base::DeleteFile(path_, /*recursive=*/false);
  lock_.Delete();
}

// Copies from the current read position onwards, so records already read are not moved. The two
// objects must differ, because appending may remap the file that the record points into.
void MultiProcessSafetyMmapFile::MoveAllTo(MultiProcessSafetyMmapFile* other) {
  if (!other || !IsOpen() || !other->IsOpen())
    return;
  for (Record record = ReadNext(); record.data; record = ReadNext())
    other->Append(record.data, record.size);
  // Emptied first, so if the deletion fails, a later recovery finds no records to copy a second
  // time.
  Clear(0);
  Delete();
}

// static
std::unique_ptr<base::MemoryMappedFile> MultiProcessSafetyMmapFile::MapFile(
    const base::FilePath& path,
    int32_t access,
    int64_t length,
    bool force_size) {
  if (path.empty())
    return nullptr;
  int64_t existing = 0;
  if (!base::GetFileSize(path, &existing))
    existing = 0;

  base::File file(path,
                  base::File::kFileOpenAlways | base::File::kFileRead | base::File::kFileWrite);
  if (!file.IsValid()) {
    LogPrintf(2, __FILE__, __LINE__, "open file %s failed! detail=%d", path.value().c_str(),
              static_cast<int>(file.error_details()));
    return nullptr;
  }
  int64_t mapped_length;
  // Contents set the mapped length unless the caller forces one; only Resize does, as it must
  // change the size of a file in use.
  if (existing > 0 && !force_size) {
    mapped_length = existing;
  } else {
    mapped_length = length < 1 ? static_cast<int64_t>(kCapacityStep) : length;
    if (!file.SetLength(mapped_length))
      return nullptr;
  }

  auto mapping = std::make_unique<base::MemoryMappedFile>();
  const base::MemoryMappedFile::Region region = {0, static_cast<size_t>(mapped_length)};
  if (!mapping->Initialize(std::move(file), region,
                           static_cast<base::MemoryMappedFile::Access>(access))) {
    LogPrintf(2, __FILE__, __LINE__, "init mmap with file in %s failed and file size is %ld",
              path.value().c_str(), static_cast<long>(mapped_length));
    return nullptr;
  }
  if (!mapping->IsValid()) {
    LogPrintf(2, __FILE__, __LINE__, "get data of mmap file in %s failed and file size is %ld",
              path.value().c_str(), static_cast<long>(mapped_length));
    return nullptr;
  }
  if (!mapping->data() || mapping->length() != static_cast<size_t>(mapped_length))
    return nullptr;
  // Only a file that was new or empty is cleared here; otherwise the records must survive, and
  // Resize clears what it adds.
  if (existing <= 0)
    memset(mapping->data(), 0, mapping->length());
  return mapping;
}

// static
void MultiProcessSafetyMmapFile::RecoverAbandonedFiles(const base::FilePath& folder,
                                                       const std::string& pattern,
                                                       MultiProcessSafetyMmapFile* target) {
  if (!base::DirectoryExists(folder) || pattern.empty() || !target->IsOpen())
    return;
  // Names are collected before any is handled, because the loop below creates and deletes files in
  // the folder being listed.
  std::vector<base::FilePath> candidates;
  base::FileEnumerator enumerator(folder, /*recursive=*/false, base::FileEnumerator::kEnumFiles,
                                  pattern);
  for (base::FilePath path = enumerator.Next(); !path.empty(); path = enumerator.Next()) {
    // A name without an extension makes a pattern that also matches the
    // companions.
    if (!EndsWith(path.value(), kLockExtension))
      candidates.push_back(path);
  }

  for (const base::FilePath& path : candidates) {
    // Another process may have recovered the file since the listing; going on would create a
    // companion and an empty data file for it.
    if (!base::PathExists(path))
      continue;
    // Fails for files a live process holds, and for this process's own.
    LockedFile lock(LockPathFor(path));
    if (!lock.IsValid())
      continue;
    std::unique_ptr<base::MemoryMappedFile> mapping =
        MapFile(path, base::MemoryMappedFile::kReadWrite, 0, false);
    if (!mapping)
      continue;
    // Takes over the lock, so the file stays held until its records are copied and both files are
    // deleted.
    MultiProcessSafetyMmapFile abandoned(std::move(mapping), std::move(lock),
                                         base::MemoryMappedFile::kReadWrite, path);
    abandoned.MoveAllTo(target);
  }
}

}  // namespace mirava
