// ConfigCenter: the process-wide store of tunable settings, by dotted key.
//
//   int32_t interval =
//   ConfigCenter::GetInstance()->GetInt("Mirava.Network.ntp.sync.interval.seconds", 3600);
//
// A setting holds an int64 or a string; the two kinds are separate, so a key
// set as a string is invisible to the integer lookups and the reverse. Each
// key may have a value at three levels:
//   0  in memory, the strongest;
//   1  persisted in the persist-storage domain "com.mirava.config." plus the
//      application id (remote configuration); survives restarts;
//   2  in memory: the application's private configuration
//      (private_config_command.h).
// A lookup answers from the lowest-numbered level that has the key, else
// with the caller's default (reported as level 3). An entry may hold "no
// value": it still ends the lookup at its level, so a level-0 entry without
// a value hides levels 1 and 2 and yields the caller's default.
//
// Level-1 writes reach the storage's memory at once and its file one second
// after the last of a burst of writes (one write per burst), on the common
// queue (purpose 701). Observers of a key are told on the main queue
// (purpose 0) after a change of the key's effective value.
//
// Threads: every operation may be called from any thread. The value maps are
// guarded by one reader-writer lock; observer registries are touched only on
// the main queue and the store timer only on the common queue.
//
// Ownership: GetInstance's centre (a ConfigCenterImpl, impl/) lives for the
// process. The centre keeps
// observers weakly: an observer that is gone is skipped.
//
// Errors: a level outside 0 to 2 makes the setters and Remove do nothing
// (false). Storage errors are logged by the storage.
//
// Departures from the documented behaviour:
// - One absent set per kind. Described: a single set of absent keys serves both
//   kinds. Here integers and strings have an absent set each. Why: with one
//   set, a GetInt of a key persisted as a string hid it: every later GetString
//   answered the default.
// - Level-1 writes under the write lock. Described: the cache is written under
//   the write lock, then the storage under the read lock; a lookup caches what
//   it found in the storage. Here the storage is written under the write lock
//   too, and a lookup prefers a level-1 entry written while it read the
//   storage. Why: two writers of one key could leave the cache with one value
//   and the file with the other, and a lookup racing a write answered (and
//   cached) the value from before it.
// - A level-1 Remove stores. Described: Remove takes the key out of the
//   storage; no store is scheduled. Here a store is scheduled as for a write.
//   Why: the removal reached only the storage's memory, and the key came back
//   from the file at the next start.
#ifndef MIRAVA_BASE_CONFIG_CENTER_CONFIG_CENTER_H_
#define MIRAVA_BASE_CONFIG_CENTER_CONFIG_CENTER_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>

#include "base/strings/string_view.h"

namespace mirava {

// The level that answered a lookup: 0, 1 or 2, or kConfigDefaultLevel when
// the caller's default was used.
constexpr int32_t kConfigDefaultLevel = 3;

template <typename T>
struct ConfigLookup {
  std::optional<T> value;
  int32_t level = kConfigDefaultLevel;
};

class ConfigCenter {
 public:
  // Told on the main queue, after the effective value of a key it observes
  // may have changed. Implementations are owned by shared pointers; the
  // centre holds them weakly.
  class Observer {
   public:
    virtual void OnConfigChanged(const std::string& key) = 0;

   protected:
    virtual ~Observer() = default;
  };

  // The process's centre, created on first call (thread-safe) over the
  // persist domain named by the global storage's "mirava.config.center.appid"
  // (0 when absent).
  static ConfigCenter* GetInstance();
  // The name of the level-1 domain for |app_id|: "com.mirava.config." plus
  // the id in decimal.
  static std::string PersistDomainName(uint32_t app_id);

  ConfigCenter(const ConfigCenter&) = delete;
  ConfigCenter& operator=(const ConfigCenter&) = delete;

  virtual ConfigLookup<int64_t> GetValue(base::StringView key,
                                         std::optional<int64_t> default_value) = 0;
  virtual ConfigLookup<std::string> GetStringValue(base::StringView key,
                                                   std::optional<std::string> default_value) = 0;
  // The integer's low 32 bits, or |default_value| when the lookup gives no
  // value.
  virtual int32_t GetInt(base::StringView key, int32_t default_value) = 0;
  virtual std::string GetString(base::StringView key, const std::string& default_value) = 0;

  // Stores |value| (no value: an entry that holds none; at level 1 the key
  // is removed from the storage) at |level|. True when the key's observers
  // must be told: the level that answered before was |level| or a higher
  // number, and the value differs from the one it gave (with
  // |default_value| standing for an unset key). The caller then calls
  // PostNotify.
  virtual bool SetInt(base::StringView key,
                      std::optional<int64_t> value,
                      int32_t level,
                      std::optional<int64_t> default_value) = 0;
  // As SetInt for strings, but posts the notification itself.
  virtual bool Set(base::StringView key,
                   std::optional<std::string> value,
                   int32_t level,
                   std::optional<std::string> default_value) = 0;
  // Erases the key's integer entry at |level|, or when there is none its
  // string entry, and posts the notification when something was erased. At
  // level 1 the key also leaves the storage, and the file is rewritten as
  // after a level-1 write.
  virtual void Remove(base::StringView key, int32_t level) = 0;

  // Both post to the main queue (and run at once when called there).
  virtual void AddObserver(const std::string& key, std::weak_ptr<Observer> observer) = 0;
  virtual void RemoveObserver(const std::string& key, std::weak_ptr<Observer> observer) = 0;
  // Tells the key's live observers, in a later task on the main queue.
  virtual void PostNotify(const std::string& key) = 0;

 protected:
  ConfigCenter() = default;
  // Centres live for the process.
  virtual ~ConfigCenter() = default;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_CONFIG_CENTER_CONFIG_CENTER_H_
