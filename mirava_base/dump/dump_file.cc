/*
 * Writes one key's bytes to a time-stamped file that is opened lazily. Each Write goes through
 * EnsureOpen, which reuses the open file or creates a new one, and any failure ends in Close so
 * that the next write starts afresh. CheckSize closes a full file in the same way, which makes the
 * following write roll over to a new name.
 */
#include "mirava_base/dump/dump_file.h"

#include <stdio.h>

#include <array>
#include <utility>

#include "base/files/file_util.h"
#include "base/time/time.h"

namespace mirava {

namespace {

// Byte -> byte; built once, on first use.
const std::array<char, 256>& FileNameBytes() {
  static const std::array<char, 256> table = [] {
    std::array<char, 256> bytes{};
    for (int byte = 0; byte < 256; ++byte)
      bytes[byte] = (byte < 32 || byte >= 127) ? '_' : static_cast<char>(byte);
    // The cast keeps the index within 0..255 where char is signed.
    for (const char* special = "<>:\"/\\|?*"; *special; ++special)
      bytes[static_cast<unsigned char>(*special)] = '_';
    return bytes;
  }();
  return table;
}

}  // namespace

DumpFile::DumpFile(std::string key, std::string name, base::FilePath folder)
    : key_(std::move(key)), name_(std::move(name)), folder_(std::move(folder)) {}

DumpFile::~DumpFile() = default;

std::string DumpFile::MakeFileName() const {
  const base::Time::Exploded now = base::Time::Now().LocalExplode();
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "-%04d-%02d-%02d-%02d-%02d-%02d-", now.year, now.month,
           now.day_of_month, now.hour, now.minute, now.second);
  // Replacement runs over the joined string, so a slash in the key or name cannot add a folder
  // level. Key "a/b" and name "x.pcm" give "a_b-2024-01-02-03-04-05-x.pcm".
  std::string file_name = key_ + stamp + name_;
  const std::array<char, 256>& bytes = FileNameBytes();
  for (char& c : file_name)
    c = bytes[static_cast<unsigned char>(c)];
  return file_name;
}

bool DumpFile::EnsureOpen() {
  // Pruning, or someone outside, deleted the file: start a new one.
  if (!path_.empty() && !base::PathExists(path_))
    Close();
  if (!file_) {
    path_ = folder_.Append(MakeFileName());
    if (!base::DirectoryExists(folder_))
      base::CreateDirectory(folder_);
    // A name already taken (same key and name within one second) is opened
    // at offset 0 and overwritten in place.
    file_ =
        std::make_unique<base::File>(path_, base::File::kFileOpenAlways | base::File::kFileWrite);
    base::SetPosixFilePermissions(path_, 0660);
  }
  // An invalid file object must not stay in file_, or later writes would skip the opening step.
  if (!file_->IsValid()) {
    Close();
    return false;
  }
  return true;
}

void DumpFile::Write(const uint8_t* bytes, size_t count) {
  if (EnsureOpen() &&
      !file_->WriteAtCurrentPosChecked(reinterpret_cast<const char*>(bytes), count)) {
    Close();
  }
}

// Path and file are reset together: a non-empty path means an open file, which
// DumpFileStorage::Prune relies on.
void DumpFile::Close() {
  file_.reset();
  path_ = base::FilePath();
}

void DumpFile::CheckSize() {
  if (!file_)
    return;
  const int64_t length = file_->GetLength();
  // Whole KiB, rounded down: with a limit of 10240, 10485759 bytes stay open and 10485760 close. A
  // negative length means the query failed and closes nothing.
  if (length >= 0 && static_cast<uint64_t>(length) / 1024 >= static_cast<uint32_t>(max_size_kb_)) {
    Close();
  }
}

}  // namespace mirava
