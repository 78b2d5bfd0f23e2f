/*
 * Stores records in one locked file and recovers those left in sibling files. Open takes the lock
 * first, then copies the records of siblings it can lock into its own file, then rewinds so that
 * reading starts at the oldest record. ReadRecord and WriteRecord take the file as an argument, so
 * the same framing code serves the own file and the siblings. Reading and appending share the
 * file's single position, which AppendRecord therefore saves and restores.
 */
#include "mirava_base/data_report/https/report_cache_file.h"

#include <limits>
#include <string>
#include <utility>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"

namespace mirava {
namespace {

constexpr int64_t kLengthFieldSize = 8;
constexpr int kMaxAlternativeNames = 4095;

}  // namespace

ReportCacheFile::ReportCacheFile() = default;
ReportCacheFile::~ReportCacheFile() = default;

bool ReportCacheFile::Open(const base::FilePath& path) {
  file_.reset();
  const base::FilePath folder = path.DirName();
  if (!base::PathExists(folder) && !base::CreateDirectory(folder))
    return false;
  for (int number = 0; number <= kMaxAlternativeNames; ++number) {
    // Number 0 tries the preferred name itself; for "a.cache" the next tries are "a_1.cache",
    // "a_2.cache" and so on until one can be locked.
    const base::FilePath candidate =
        number == 0 ? path : path.InsertBeforeExtension("_" + std::to_string(number));
    auto file = std::make_unique<LockedFile>(candidate);
    if (file->IsValid()) {
      file_ = std::move(file);
      break;
    }
  }
  if (!file_)
    return false;
  // Needs file_ to be set, since the merged records are appended to it. The appends leave the
  // position at the end, hence the rewind that follows.
  MergeAbandonedSiblings(path);
  file_->Seek(0, 0);
  return true;
}

bool ReportCacheFile::IsOpen() const {
  return file_ != nullptr;
}

base::FilePath ReportCacheFile::path() const {
  return file_ ? file_->path() : base::FilePath();
}

void ReportCacheFile::MergeAbandonedSiblings(const base::FilePath& preferred) {
  const base::FilePath own = file_->path();
  // Built from the preferred name, not the own one: a process that holds "a_3.cache" still
  // searches "a*.cache" and so finds "a.cache" and "a_1.cache".
  const std::string pattern =
      preferred.BaseName().RemoveExtension().value() + "*" + preferred.Extension();
  base::FileEnumerator siblings(own.DirName(), false, base::FileEnumerator::kEnumFiles, pattern);
  for (base::FilePath sibling = siblings.Next(); !sibling.empty(); sibling = siblings.Next()) {
    if (sibling == own)
      continue;
    LockedFile abandoned(sibling);
    if (!abandoned.IsValid())
      continue;  // Held by a live process (or by this one).
    abandoned.Seek(0, 0);
    base::ByteBuffer record;
    while (ReadRecord(&abandoned, &record))
      WriteRecord(file_.get(), record.data(), record.size());
    abandoned.Delete();
  }
}

bool ReportCacheFile::ReadNextRecord(base::ByteBuffer* record) {
  return file_ && ReadRecord(file_.get(), record);
}

bool ReportCacheFile::AppendRecord(const void* data, size_t size) {
  if (!file_)
    return false;
  // The first argument of Seek picks the origin: 0 the start, 1 the current position, 2 the end.
  // Seeking by 0 from the current position just reports it.
  const int64_t read_position = file_->Seek(1, 0);
  const bool written = WriteRecord(file_.get(), data, size);
  file_->Seek(0, read_position);
  return written;
}

bool ReportCacheFile::Reset() {
  return file_ && file_->SetLength(0) && file_->Seek(0, 0) == 0;
}

// static
bool ReportCacheFile::ReadRecord(LockedFile* file, base::ByteBuffer* record) {
  const int64_t start = file->Seek(1, 0);
  const int64_t length = file->GetLength();
  if (start < 0 || length < 0)
    return false;
  const int64_t remaining = length - start;
  if (remaining <= 0)
    return false;
  uint64_t size = 0;
  bool complete = false;
  // The order of the tests matters: the first keeps the later subtraction from going negative, and
  // the size is compared only once it was read. With 30 bytes remaining, a size of 12 passes (12
  // <= 22) and a size of 25 does not. The last test keeps the int32 casts below exact.
  if (remaining > kLengthFieldSize &&
      file->Read(reinterpret_cast<char*>(&size), kLengthFieldSize) == kLengthFieldSize &&
      size <= static_cast<uint64_t>(remaining - kLengthFieldSize) &&
      size <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    record->Resize(size);
    complete = size == 0 || file->Read(reinterpret_cast<char*>(record->MutableData()),
                                       static_cast<int32_t>(size)) == static_cast<int32_t>(size);
  }
  if (complete)
    return true;
  // A damaged tail: drop it so that appends continue on a record boundary.
  file->Seek(0, start);
  file->SetLength(start);
  record->Clear();
  return false;
}

// static
bool ReportCacheFile::WriteRecord(LockedFile* file, const void* data, size_t size) {
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return false;
  const int64_t end = file->Seek(2, 0);
  if (end < 0)
    return false;
  // A fixed 64-bit type, so that the field takes 8 bytes whatever the width of size_t.
  const uint64_t length = size;
  bool written =
      file->Write(reinterpret_cast<const char*>(&length), kLengthFieldSize) == kLengthFieldSize;
  if (written && size > 0) {
    written = file->Write(static_cast<const char*>(data), static_cast<int32_t>(size)) ==
              static_cast<int32_t>(size);
  }
  if (!written)
    file->SetLength(end);
  return written;
}

}  // namespace mirava
