/*
 * Maps dump keys to DumpFile objects and keeps their folder within size and age limits. Writes go
 * through the map, while pruning works from a fresh listing of the folder, so files left by
 * earlier runs count too. ListDumpFiles sorts oldest first, and both pruning passes depend on that
 * order. SetLimits supplies the values that the next Maintain applies.
 */
#include "mirava_base/dump/dump_file_storage.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/time/time.h"
#include "mirava_base/dump/dump_config.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

DumpFileStorage::DumpFileStorage(base::FilePath folder) : folder_(std::move(folder)) {}

DumpFileStorage::~DumpFileStorage() = default;

// The point name may stand anywhere in the stem, so a file put there by something else also
// counts, and can be deleted, if its name contains one.
bool DumpFileStorage::IsDumpFileName(const base::FilePath& path) {
  const std::string stem = path.BaseName().RemoveExtension().value();
  for (const char* point : kDumpPointNames) {
    if (stem.find(point) != std::string::npos)
      return true;
  }
  return false;
}

// An existing registration wins, so callers that want a new name or a new file must call CloseFile
// first.
void DumpFileStorage::OpenFile(const std::string& key, const std::string& name) {
  if (files_.count(key))
    return;
  files_.emplace(key, std::make_shared<DumpFile>(key, name, folder_));
}

void DumpFileStorage::CloseFile(const std::string& key) {
  files_.erase(key);
}

void DumpFileStorage::WriteFile(const std::string& key, const uint8_t* bytes, size_t count) {
  auto found = files_.find(key);
  if (found != files_.end())
    found->second->Write(bytes, count);
}

void DumpFileStorage::SetLimits(int32_t max_storage_kb, int32_t clean_time_s, int32_t max_file_kb) {
  max_storage_kb_ = max_storage_kb;
  clean_time_s_ = clean_time_s;
  for (auto& entry : files_)
    entry.second->set_max_size_kb(max_file_kb);
}

void DumpFileStorage::Maintain() {
  // Runs before the size checks, so files it deletes are already closed and CheckSize passes over
  // them.
  PruneBySize();
  for (auto& entry : files_)
    entry.second->CheckSize();
  PruneByAge();
}

void DumpFileStorage::ClearAll() {
  // Dropping the map's references first lets the open files close before they are deleted.
  files_.clear();
  for (const auto& file : ListDumpFiles())
    base::DeleteFile(file.first, false);
}

std::vector<std::pair<base::FilePath, base::FileInfo>> DumpFileStorage::ListDumpFiles() const {
  std::vector<std::pair<base::FilePath, base::FileInfo>> files;
  // Regular files only; a link counts as the file it leads to (deleting it
  // removes the link).
  base::FileEnumerator enumerator(folder_, false, base::FileEnumerator::kEnumFiles);
  for (base::FilePath path = enumerator.Next(); !path.empty(); path = enumerator.Next()) {
    // Copied before the path is moved from and before the enumerator advances.
    const struct stat stat_data = enumerator.GetInfo().stat();
    if (!S_ISREG(stat_data.st_mode) || !IsDumpFileName(path))
      continue;
    files.emplace_back(std::move(path), base::FileInfo::FromStat(stat_data));
  }
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.second.last_modified < b.second.last_modified;
  });
  return files;
}

int64_t DumpFileStorage::TotalSize() const {
  int64_t total = 0;
  for (const auto& file : ListDumpFiles())
    total += file.second.size;
  return total;
}

std::shared_ptr<DumpFile> DumpFileStorage::GetFile(const std::string& key) const {
  auto found = files_.find(key);
  return found == files_.end() ? nullptr : found->second;
}

void DumpFileStorage::PruneBySize() {
  // With a limit of 204800 KiB, a folder of 204800 KiB must free 204800 - 163840 = 40960 KiB. The
  // early return keeps the difference from going negative before the unsigned cast.
  const uint64_t total_kb = static_cast<uint64_t>(TotalSize()) / 1024;
  const uint32_t limit_kb = static_cast<uint32_t>(max_storage_kb_);
  if (total_kb < limit_kb)
    return;
  // Cut a full folder down to 80 % of its limit.
  Prune(static_cast<uint64_t>(static_cast<double>(total_kb) - 0.8 * limit_kb));
}

// Deletes oldest files until need_kb is freed. The total is tested after each deletion, so at
// least one file is tried even when need_kb is 0.
void DumpFileStorage::Prune(uint64_t need_kb) {
  std::map<std::string, std::string> open_paths;  // path -> key
  for (const auto& entry : files_) {
    if (!entry.second->path().empty())
      open_paths[entry.second->path().value()] = entry.first;
  }
  uint64_t freed_kb = 0;
  for (const auto& file : ListDumpFiles()) {
    auto open = open_paths.find(file.first.value());
    if (open != open_paths.end()) {
      // Closing resets the DumpFile but keeps its key registered, so the next write opens a new
      // file.
      files_[open->second]->Close();
      open_paths.erase(open);
    }
    // Each file is rounded down on its own, so the sum can fall short of the folder's total: three
    // files of 1536 bytes count 3 KiB here but 4 KiB in TotalSize / 1024.
    const uint64_t size_kb = static_cast<uint64_t>(file.second.size) / 1024;
    if (base::DeleteFile(file.first, false))
      freed_kb += size_kb;
    if (freed_kb >= need_kb)
      break;
  }
  if (freed_kb < need_kb) {
    LogPrintf(2, __FILE__, __LINE__, "Fail to prune storage, need delete %zu actually delete %zu",
              static_cast<size_t>(need_kb), static_cast<size_t>(freed_kb));
  }
}

void DumpFileStorage::PruneByAge() {
  const base::Time now = base::Time::Now();
  const base::TimeDelta max_age =
      base::TimeDelta::FromSeconds(static_cast<uint32_t>(clean_time_s_));
  for (const auto& file : ListDumpFiles()) {
    // The list is oldest first, so the first file that is young enough ends the pass. With 3600 s,
    // a file aged exactly 3600 s is deleted.
    if (now - file.second.last_modified < max_age)
      break;
    // An open file is not closed here: its owner notices on the next write.
    base::DeleteFile(file.first, false);
  }
}

}  // namespace mirava
