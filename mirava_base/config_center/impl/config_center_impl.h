// The config centre behind ConfigCenter (config_center.h): the three levels
// per kind, the level-1 storage, the debounced file write and the observer
// registry. The behaviour, threads and departures are those of the public
// header.
#ifndef MIRAVA_BASE_CONFIG_CENTER_IMPL_CONFIG_CENTER_IMPL_H_
#define MIRAVA_BASE_CONFIG_CENTER_IMPL_CONFIG_CENTER_IMPL_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "base/strings/string_view.h"
#include "base/synchronization/read_write_lock.h"
#include "base/timer/one_shot_timer.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/ref_ptr.h"
#include "mirava_base/storage/persist_storage.h"

namespace mirava {

class ConfigCenterImpl final : public ConfigCenter {
 public:
  // A centre over |storage| (level 1). GetInstance's is the one the system
  // uses; others serve tests and tools. The tasks a centre posts refer to
  // it, so it must live for the process.
  explicit ConfigCenterImpl(RefPtr<PersistStorage> storage);

  ConfigLookup<int64_t> GetValue(base::StringView key,
                                 std::optional<int64_t> default_value) override;
  ConfigLookup<std::string> GetStringValue(base::StringView key,
                                           std::optional<std::string> default_value) override;
  int32_t GetInt(base::StringView key, int32_t default_value) override;
  std::string GetString(base::StringView key, const std::string& default_value) override;
  bool SetInt(base::StringView key,
              std::optional<int64_t> value,
              int32_t level,
              std::optional<int64_t> default_value) override;
  bool Set(base::StringView key,
           std::optional<std::string> value,
           int32_t level,
           std::optional<std::string> default_value) override;
  void Remove(base::StringView key, int32_t level) override;
  void AddObserver(const std::string& key, std::weak_ptr<Observer> observer) override;
  void RemoveObserver(const std::string& key, std::weak_ptr<Observer> observer) override;
  void PostNotify(const std::string& key) override;

 private:
  using ObserverSet = std::set<std::weak_ptr<Observer>, std::owner_less<std::weak_ptr<Observer>>>;
  template <typename T>
  using LevelMap = std::map<std::string, std::optional<T>, std::less<>>;
  template <typename T>
  struct Levels {
    LevelMap<T> memory0;
    LevelMap<T> cache1;  // what level 1 read from or wrote to the storage
    LevelMap<T> memory2;
    // Keys whose storage lookup found nothing, so it is not repeated.
    std::unordered_set<std::string> absent;
  };

  template <typename T>
  ConfigLookup<T> Lookup(Levels<T>& levels, base::StringView key, std::optional<T> default_value);
  template <typename T>
  bool Store(Levels<T>& levels,
             base::StringView key,
             std::optional<T> value,
             int32_t level,
             std::optional<T> default_value);
  template <typename T>
  bool Erase(Levels<T>& levels, base::StringView key, int32_t level);

  std::optional<int64_t> ReadStorage(const int64_t*, base::StringView key);
  std::optional<std::string> ReadStorage(const std::string*, base::StringView key);
  void WriteStorage(base::StringView key, const std::optional<int64_t>& value);
  void WriteStorage(base::StringView key, const std::optional<std::string>& value);

  // Asks the common queue to write the storage one second from now.
  void ScheduleStore();
  // On the common queue.
  void DoScheduleStore();
  void DoStore();
  // On the main queue.
  void DoAddObserver(const std::string& key, std::weak_ptr<Observer> observer);
  void DoRemoveObserver(const std::string& key, std::weak_ptr<Observer> observer);
  void DoNotify(const std::string& key);

  base::ReadWriteLock lock_;
  // Guarded by |lock_|.
  Levels<int64_t> ints_;
  Levels<std::string> strings_;
  // Set once at construction; it has its own lock.
  const RefPtr<PersistStorage> storage_;

  // Set once at construction.
  const std::shared_ptr<DispatchQueue> common_queue_;
  // Common queue only.
  base::OneShotTimer store_timer_;

  // Main queue only.
  std::map<std::string, ObserverSet> observers_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CONFIG_CENTER_IMPL_CONFIG_CENTER_IMPL_H_
