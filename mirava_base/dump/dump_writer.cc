/*
 * Gates debug dumps by point and hands their bytes to a storage object on a task queue. Producers
 * check the enabled points under a read lock, copy their data and post WriteTask; the same check
 * posts a Refresh when the last one is old enough. Refresh re-reads the DEBUG file, replaces the
 * set of enabled points and then maintains the dump folder. Storage, limits and the per-point maps
 * have no lock of their own, so they must be touched only on the queue once construction is over.
 */
#include "mirava_base/dump/dump_writer.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/base_paths.h"
#include "base/bind.h"
#include "base/files/file_info.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/path_service.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/dump/debug_file_key.h"
#include "mirava_base/dump/internal/debug_file_reader.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/storage/persist_storage.h"

namespace mirava {

namespace {

constexpr int64_t kRefreshIntervalMs = 30000;
constexpr char kDebugFileName[] = "DEBUG";
constexpr char kStorageFolderName[] = "mirava_debug";

// Microseconds cut to seconds, counted from base::Time's own zero. IsConfigValid adds the stored
// number to base::Time(), so both must keep using the same origin.
int64_t WallSeconds() {
  return base::Time::Now().ToInternalValue() / 1000000;
}

// Seconds, compared unsigned, as a duration.
base::TimeDelta Seconds(int32_t seconds) {
  // The cast makes a negative setting a very long time instead of a negative one: -1 becomes
  // 4294967295 s.
  return base::TimeDelta::FromSeconds(static_cast<uint32_t>(seconds));
}

}  // namespace

base::FilePath GetDumpFolder() {
  base::FilePath folder;
  if (!base::PathService::Get(base::DIR_DUMP, &folder))
    return base::FilePath();
  return folder;
}

base::FilePath GetDumpStorageFolder() {
  const base::FilePath folder = GetDumpFolder();
  return folder.empty() ? folder : folder.Append(kStorageFolderName);
}

DumpWriter* DumpWriter::GetInstance() {
  // Never deleted, so the raw this bound into queued tasks stays valid until the process ends.
  static DumpWriter* const instance = new DumpWriter(GetDumpFolder(), GetLowPriorityDispatchQueue(),
                                                     PersistStorage::Get(kGlobalPersistDomain));
  return instance;
}

DumpWriter::DumpWriter(base::FilePath dump_folder,
                       std::shared_ptr<DispatchQueue> queue,
                       RefPtr<PersistStorage> global_storage)
    : dump_folder_(std::move(dump_folder)),
      queue_(std::move(queue)),
      storage_(dump_folder_.empty() ? base::FilePath() : dump_folder_.Append(kStorageFolderName)),
      global_storage_(std::move(global_storage)) {
  // Read only here, so a later change of the stored key has no effect on this writer.
  std::optional<int32_t> forbid = global_storage_->GetInt(kForbidLocalDumpingKey);
  forbid_dumping_.store(forbid && *forbid != 0, std::memory_order_relaxed);
  // Runs directly, before any task can have been posted. It leaves last_check_ms_ at 0, so an
  // early IsPointEnabled call may post another refresh.
  Refresh();
}

DumpWriter::~DumpWriter() = default;

// Answers from the current map without waiting for the refresh it may post, so a change in the
// DEBUG file shows only in later calls. With last = 1000, a call at 31000 posts nothing and one at
// 31001 does.
bool DumpWriter::IsPointEnabled(const std::string& point) {
  const int64_t now = base::MonotonicTime::NowInMilliseconds();
  int64_t last = last_check_ms_.load(std::memory_order_relaxed);
  // One caller wins the exchange, so one refresh per interval is posted.
  if (static_cast<uint64_t>(now - last) > static_cast<uint64_t>(kRefreshIntervalMs) &&
      last_check_ms_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    PostRefresh();
  }
  base::AutoReadLock hold(points_lock_);
  return enabled_points_.count(point) != 0;
}

void DumpWriter::Write(const std::string& point,
                       const std::string& name,
                       const uint8_t* bytes,
                       size_t count,
                       const std::string& sub_point) {
  // Tested before the copy, so a point that is off costs no allocation. While dumping is
  // forbidden, the short circuit also means that writes post no refresh.
  if (forbid_dumping_.load(std::memory_order_relaxed) || !IsPointEnabled(point))
    return;
  auto block = std::make_unique<base::PooledByteBlock>();
  block->SetData(bytes, count);
  queue_->PostTaskDirect(FROM_HERE, base::BindOnce(&DumpWriter::WriteTask, this, point, sub_point,
                                                   name, std::move(block)));
}

void DumpWriter::ResetDumpFiles(const std::string& point, const std::string& sub_point) {
  queue_->PostTaskDirect(FROM_HERE, base::BindOnce(&DumpWriter::ResetTask, this, point, sub_point));
}

void DumpWriter::PostRefresh() {
  queue_->PostTaskDirect(FROM_HERE, base::BindOnce(&DumpWriter::Refresh, this));
}

// Runs on the queue and tests the point again, because a refresh may have run since Write.
// Changing the suffix of a key replaces its DumpFile; otherwise the bytes go to the one already
// registered.
void DumpWriter::WriteTask(const std::string& point,
                           const std::string& sub_point,
                           const std::string& name,
                           std::unique_ptr<base::PooledByteBlock> block) {
  auto found = enabled_points_.find(point);
  if (found == enabled_points_.end())
    return;  // switched off after the write was queued
  const std::string key = point + sub_point;
  // Nothing is stored while the name stays the empty suffix of a sub-point
  // not yet seen.
  auto suffix = found->second.find(sub_point);
  // The conditional yields a temporary string, not a reference into the map; binding it to the
  // const reference keeps it alive to the end of the function.
  const std::string& stored = suffix == found->second.end() ? std::string() : suffix->second;
  if (stored != name) {
    // OpenFile ignores a key that is registered, so the old file has to go first.
    storage_.CloseFile(key);
    storage_.OpenFile(key, name);
    found->second[sub_point] = name;
  }
  storage_.WriteFile(key, block->data(), block->size());
}

// Replaces each matching DumpFile with a fresh one under the same suffix. The recorded suffix
// stays equal to the next write's name, so WriteTask would not reopen the file by itself.
void DumpWriter::ResetTask(const std::string& point, const std::string& sub_point) {
  auto found = enabled_points_.find(point);
  if (found == enabled_points_.end())
    return;
  for (const auto& entry : found->second) {
    if (!sub_point.empty() && entry.first != sub_point)
      continue;
    const std::string key = point + entry.first;
    storage_.CloseFile(key);
    storage_.OpenFile(key, entry.second);
  }
}

void DumpWriter::Refresh() {
  // Must come first: MaintainStorage uses the limits, the cleaning time and the enabled points set
  // here.
  ReloadConfig();
  MaintainStorage();
}

void DumpWriter::ClearPoints() {
  base::AutoWriteLock hold(points_lock_);
  enabled_points_.clear();
}

void DumpWriter::ReloadConfig() {
  // An unknown dump folder must not turn "DEBUG" into a path relative to
  // the working directory: treat it as a missing file.
  const base::FilePath debug =
      dump_folder_.empty() ? base::FilePath() : dump_folder_.Append(kDebugFileName);
  if (debug.empty() || !base::PathExists(debug)) {
    // With the DEBUG file gone the validity period ends too; a file that appears later gets a new
    // first-found time.
    ForgetFirstFound();
    ClearPoints();
    return;
  }
  const std::string text = dump_internal::DecryptDebugFile(debug, DebugFileKey::GetPublicKeyPem());
  DumpConfig config;
  parser_.Parse(text, &config);
  // Unusable text leaves the set empty as well. The first-found time is kept, so a file broken for
  // a while does not restart its validity period.
  if (config.enabled_points.empty()) {
    ClearPoints();
    return;
  }
  // Stored before the check because IsConfigValid reads valid_time_s_. The storage limits apply
  // even if the config turns out to be expired, as MaintainStorage still runs afterwards.
  valid_time_s_ = config.valid_time_s;
  clean_time_s_ = config.clean_time_s;
  storage_.SetLimits(config.max_storage_kb, config.clean_time_s, config.max_single_file_size_kb);
  if (!IsConfigValid(debug)) {
    DisableAll();
    LogPrintf(2, __FILE__, __LINE__, "Invalid dump config");
    return;
  }
  RecordFirstFound();
  {
    // The map is updated in place under the write lock, so producers never see it half changed.
    base::AutoWriteLock hold(points_lock_);
    for (auto it = enabled_points_.begin(); it != enabled_points_.end();) {
      if (config.enabled_points.count(it->first)) {
        ++it;
        continue;
      }
      // Needs the sub-point map to build the keys, so it has to precede the erase.
      ClosePointFiles(it->first, it->second);
      it = enabled_points_.erase(it);
    }
    // emplace leaves a point that is already on untouched, so its sub-points, suffixes and files
    // carry on across refreshes.
    for (const std::string& point : config.enabled_points)
      enabled_points_.emplace(point, SubPoints());
  }
  // Only this thread changes the map, so reading it unlocked here is safe.
  for (const auto& entry : enabled_points_)
    LogPrintf(0, __FILE__, __LINE__, "Enabled dump point %s", entry.first.c_str());
}

// Both ages must be within the limit: the time since a config was first found and the age of the
// DEBUG file itself. With 3600 s, a first find 3601 s ago fails even if the file was created a
// minute ago.
bool DumpWriter::IsConfigValid(const base::FilePath& debug) {
  const base::Time now = base::Time::Now();
  const base::TimeDelta valid_for = Seconds(valid_time_s_);
  if (std::optional<int64_t> first = global_storage_->GetInt64(kFirstFindDumpConfigTimestampKey)) {
    const base::Time first_found =
        base::Time() + base::TimeDelta::FromSeconds(*first);  // saturating
    if (now - first_found > valid_for)
      return false;
  }
  base::FileInfo info;
  if (!base::GetFileInfo(debug, &info)) {
    LogPrintf(2, __FILE__, __LINE__, "Fail to get config file info");
    return false;
  }
  return now - info.creation_time <= valid_for;
}

// Keeps the earliest time: writing it on every refresh would extend the validity period without
// end.
void DumpWriter::RecordFirstFound() {
  if (global_storage_->GetInt64(kFirstFindDumpConfigTimestampKey))
    return;
  global_storage_->SetInt64(kFirstFindDumpConfigTimestampKey, WallSeconds());
  global_storage_->Store();
}

void DumpWriter::ForgetFirstFound() {
  // Avoids a Store on every refresh while there is no DEBUG file.
  if (!global_storage_->GetInt64(kFirstFindDumpConfigTimestampKey))
    return;
  global_storage_->Remove(kFirstFindDumpConfigTimestampKey);
  global_storage_->Store();
}

void DumpWriter::MaintainStorage() {
  const base::FilePath& folder = storage_.folder();
  if (folder.empty() || !base::PathExists(folder))
    return;
  base::FileInfo info;
  if (!base::GetFileInfo(folder, &info)) {
    LogPrintf(2, __FILE__, __LINE__, "Fail to get dump dir info");
    storage_.ClearAll();
    return;
  }
  // Only this thread changes the map, so reading it unlocked here is safe.
  if (base::Time::Now() - info.last_modified <= Seconds(clean_time_s_) ||
      !enabled_points_.empty()) {
    storage_.Maintain();
  } else {
    storage_.ClearAll();
  }
}

void DumpWriter::DisableAll() {
  // Files are closed before the points are cleared, since the keys are built from the sub-point
  // maps.
  for (const auto& entry : enabled_points_)
    ClosePointFiles(entry.first, entry.second);
  ClearPoints();
}

void DumpWriter::ClosePointFiles(const std::string& point, const SubPoints& sub_points) {
  for (const auto& entry : sub_points)
    storage_.CloseFile(point + entry.first);
}

}  // namespace mirava
