/*
 * Resolves settings across three levels and keeps integers and strings in separate sets of maps. A
 * lookup tries memory, then the cached or persisted value, then the weaker memory level, and
 * remembers both storage hits and misses. A setter first looks up the present answer to decide
 * whether observers are affected, then writes its level. Level-1 changes also go to the storage
 * and arm a timer on the common queue that writes the file, while observer bookkeeping and
 * notification run as tasks on the main queue.
 */
#include "mirava_base/config_center/impl/config_center_impl.h"

#include <utility>

#include "base/bind.h"
#include "base/containers/string_key_map_util.h"
#include "base/location.h"
#include "base/time/time.h"

namespace mirava {

namespace {

// Level-1 writes within this delay of each other share one file write.
constexpr int64_t kStoreDelayUs = 1000000;

}  // namespace

ConfigCenterImpl::ConfigCenterImpl(RefPtr<PersistStorage> storage)
    : storage_(std::move(storage)), common_queue_(GetDispatchQueue(kThreadBizIdCommon)) {}

// The unnamed pointer only selects the overload for T, as Lookup passes a typed null; it must not
// be dereferenced.
std::optional<int64_t> ConfigCenterImpl::ReadStorage(const int64_t*, base::StringView key) {
  return storage_->GetInt64(key);
}

std::optional<std::string> ConfigCenterImpl::ReadStorage(const std::string*, base::StringView key) {
  return storage_->GetString(key);
}

void ConfigCenterImpl::WriteStorage(base::StringView key, const std::optional<int64_t>& value) {
  if (value)
    storage_->SetInt64(key, *value);
  else
    storage_->Remove(key);
}

void ConfigCenterImpl::WriteStorage(base::StringView key, const std::optional<std::string>& value) {
  if (value)
    storage_->SetString(key, *value);
  else
    storage_->Remove(key);
}

template <typename T>
ConfigLookup<T> ConfigCenterImpl::Lookup(Levels<T>& levels,
                                         base::StringView key,
                                         std::optional<T> default_value) {
  bool known_absent = false;
  {
    base::AutoReadLock hold(lock_);
    // An entry is tested for presence, not for a value, so one holding nullopt still ends the
    // lookup at its level.
    if (const std::optional<T>* entry = base::FindByKey(levels.memory0, key))
      return {*entry, 0};
    if (const std::optional<T>* entry = base::FindByKey(levels.cache1, key))
      return {*entry, 1};
    known_absent = levels.absent.count(std::string(key)) != 0;
  }
  if (!known_absent) {
    // Read with no hold on |lock_|, so a slow storage does not block callers that need only the
    // maps.
    std::optional<T> persisted = ReadStorage(static_cast<const T*>(nullptr), key);
    base::AutoWriteLock hold(lock_);
    // A level-1 write may have come in since the read: its entry is newer
    // than what was read, so it is kept and answered.
    if (const std::optional<T>* entry = base::FindByKey(levels.cache1, key))
      return {*entry, 1};
    if (persisted) {
      levels.cache1.emplace(std::string(key), persisted);
      return {std::move(persisted), 1};
    }
    levels.absent.insert(std::string(key));
  }
  base::AutoReadLock hold(lock_);
  if (const std::optional<T>* entry = base::FindByKey(levels.memory2, key))
    return {*entry, 2};
  return {std::move(default_value), kConfigDefaultLevel};
}

template <typename T>
bool ConfigCenterImpl::Store(Levels<T>& levels,
                             base::StringView key,
                             std::optional<T> value,
                             int32_t level,
                             std::optional<T> default_value) {
  if (level < 0 || level > 2)
    return false;
  // Looked up before the write, and outside any hold, because Lookup takes |lock_| itself.
  const ConfigLookup<T> previous = Lookup(levels, key, std::move(default_value));
  // With level 0 answering 5, a level-2 write of 7 fails 0 >= 2 and reports no change. For an
  // unset key with default 8, writing 8 is stored but also reports no change, while writing 9
  // passes 3 >= level with a different value and reports one.
  const bool changed = previous.level >= level && previous.value != value;
  if (level == 1) {
    {
      // The cache and the storage change under one hold, so that racing
      // writers of one key leave both with the same last value. Lock order:
      // this lock, then the storage's.
      base::AutoWriteLock hold(lock_);
      if (value)
        levels.absent.erase(std::string(key));
      else
        levels.absent.insert(std::string(key));
      // Has to precede the SetByKey below, which moves |value| away.
      WriteStorage(key, value);
      base::SetByKey(levels.cache1, key, std::move(value));
    }
    ScheduleStore();
  } else {
    base::AutoWriteLock hold(lock_);
    base::SetByKey(level == 0 ? levels.memory0 : levels.memory2, key, std::move(value));
  }
  return changed;
}

// The caller holds the write lock. |absent| needs no update: at level 1 Remove also takes the key
// out of the storage, so the next lookup that reaches it finds nothing and records the miss.
template <typename T>
bool ConfigCenterImpl::Erase(Levels<T>& levels, base::StringView key, int32_t level) {
  switch (level) {
    case 0:
      return base::EraseByKey(levels.memory0, key);
    case 1:
      return base::EraseByKey(levels.cache1, key);
    case 2:
      return base::EraseByKey(levels.memory2, key);
    default:
      return false;
  }
}

ConfigLookup<int64_t> ConfigCenterImpl::GetValue(base::StringView key,
                                                 std::optional<int64_t> default_value) {
  return Lookup(ints_, key, default_value);
}

ConfigLookup<std::string> ConfigCenterImpl::GetStringValue(
    base::StringView key,
    std::optional<std::string> default_value) {
  return Lookup(strings_, key, std::move(default_value));
}

int32_t ConfigCenterImpl::GetInt(base::StringView key, int32_t default_value) {
  // Asking with no default makes a missing key and an entry without a value look alike, and both
  // yield |default_value|. The cast below keeps the low 32 bits: 4294967297 reads as 1.
  const ConfigLookup<int64_t> lookup = GetValue(key, std::nullopt);
  return lookup.value ? static_cast<int32_t>(*lookup.value) : default_value;
}

std::string ConfigCenterImpl::GetString(base::StringView key, const std::string& default_value) {
  ConfigLookup<std::string> lookup = GetStringValue(key, std::nullopt);
  return lookup.value ? std::move(*lookup.value) : default_value;
}

bool ConfigCenterImpl::SetInt(base::StringView key,
                              std::optional<int64_t> value,
                              int32_t level,
                              std::optional<int64_t> default_value) {
  return Store(ints_, key, value, level, default_value);
}

bool ConfigCenterImpl::Set(base::StringView key,
                           std::optional<std::string> value,
                           int32_t level,
                           std::optional<std::string> default_value) {
  const bool changed = Store(strings_, key, std::move(value), level, std::move(default_value));
  if (changed)
    PostNotify(std::string(key));
  return changed;
}

void ConfigCenterImpl::Remove(base::StringView key, int32_t level) {
  if (level < 0 || level > 2)
    return;
  bool erased = false;
  {
    base::AutoWriteLock hold(lock_);
    erased = Erase(ints_, key, level) || Erase(strings_, key, level);
    // The storage may hold the key although this process never read it.
    if (level == 1)
      storage_->Remove(key);
  }
  if (level == 1)
    ScheduleStore();
  if (erased)
    PostNotify(std::string(key));
}

void ConfigCenterImpl::ScheduleStore() {
  common_queue_->PostTask(FROM_HERE, base::BindOnce(&ConfigCenterImpl::DoScheduleStore, this));
}

void ConfigCenterImpl::DoScheduleStore() {
  // Each request restarts the one-second wait: writes at 0, 0.6 and 1.2 seconds give a single file
  // write at about 2.2. A steady stream with shorter gaps keeps postponing it.
  if (store_timer_.IsRunning()) {
    store_timer_.Reset();
    return;
  }
  store_timer_.SetTaskRunner(common_queue_->GetTaskRunner());
  store_timer_.Start(FROM_HERE, base::TimeDelta::FromMicroseconds(kStoreDelayUs),
                     base::BindOnce(&ConfigCenterImpl::DoStore, this));
}

// The read hold lets cached lookups go on during the file write but keeps setters waiting, so this
// centre does not change the storage midway.
void ConfigCenterImpl::DoStore() {
  // Lock order centre, then storage, as in the level-1 writes.
  base::AutoReadLock hold(lock_);
  storage_->Store();
}

void ConfigCenterImpl::AddObserver(const std::string& key, std::weak_ptr<Observer> observer) {
  PostTaskToMainQueue(
      FROM_HERE, base::BindOnce(&ConfigCenterImpl::DoAddObserver, this, key, std::move(observer)));
}

void ConfigCenterImpl::RemoveObserver(const std::string& key, std::weak_ptr<Observer> observer) {
  PostTaskToMainQueue(FROM_HERE, base::BindOnce(&ConfigCenterImpl::DoRemoveObserver, this, key,
                                                std::move(observer)));
}

void ConfigCenterImpl::PostNotify(const std::string& key) {
  // The task runs later even when posted from the main queue, so observers are not called from
  // inside Set or Remove.
  PostTaskToMainQueueDirect(FROM_HERE, base::BindOnce(&ConfigCenterImpl::DoNotify, this, key));
}

void ConfigCenterImpl::DoAddObserver(const std::string& key, std::weak_ptr<Observer> observer) {
  // The set orders by owner, so adding the same observer twice keeps one entry, and an expired one
  // can still be found and removed.
  observers_[key].insert(std::move(observer));
}

void ConfigCenterImpl::DoRemoveObserver(const std::string& key, std::weak_ptr<Observer> observer) {
  const auto found = observers_.find(key);
  if (found == observers_.end())
    return;
  found->second.erase(observer);
  if (found->second.empty())
    observers_.erase(found);
}

void ConfigCenterImpl::DoNotify(const std::string& key) {
  const auto found = observers_.find(key);
  if (found == observers_.end())
    return;
  // A copy: an observer may add or remove observers while it is told.
  const ObserverSet observers = found->second;
  // Locking keeps the observer alive through its call. One that an earlier observer removes during
  // this round is still told if it is alive, as the copy holds it.
  for (const std::weak_ptr<Observer>& weak : observers) {
    if (std::shared_ptr<Observer> observer = weak.lock())
      observer->OnConfigChanged(key);
  }
}

}  // namespace mirava
