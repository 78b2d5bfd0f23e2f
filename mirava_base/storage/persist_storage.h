// PersistStorage: small typed key-value settings kept across runs of the
// application, one file per named domain.
//
//   RefPtr<PersistStorage> storage = PersistStorage::Get(kGlobalPersistDomain);
//   storage->SetInt64("last_utc_time", now_ms);
//   storage->Store();  // nothing reaches the disk before this
//
// The domain "com.mirava.storage.global" is shared by every component. Any
// other domain is private to one component; its reads fall back to the
// global domain when the domain itself has no value.
//
// Every key may hold an int32, an int64 and a string at the same time: the
// three kinds are separate maps, and each getter sees only its own (bytes
// share the string map).
//
// Ownership: storages are reference counted (RefPtr). Domain storages live
// until the process ends; the views handed out for private domains are
// new objects on every Get.
//
// Threads: any thread; every operation is atomic with respect to the others
// on the same domain. Store holds the domain's lock while it writes, so a
// concurrent setter waits for the write to finish.
//
// Errors: operations never fail. File errors are logged at error level with
// the file's path; the storage then starts empty or keeps its memory
// contents.
#ifndef MIRAVA_BASE_STORAGE_PERSIST_STORAGE_H_
#define MIRAVA_BASE_STORAGE_PERSIST_STORAGE_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/memory/pooled_byte_block.h"
#include "base/strings/string_view.h"
#include "mirava_base/core/ref_ptr.h"

namespace mirava {

// The domain that every component shares and that private domains fall
// back to.
inline constexpr char kGlobalPersistDomain[] = "com.mirava.storage.global";

class PersistStorage : public base::RefCountedThreadSafe<PersistStorage> {
 public:
  // The storage of |domain|: the global storage itself for
  // kGlobalPersistDomain, otherwise a new layered view over the domain and
  // the global storage. The first request of a domain (and of the global
  // domain, on the first request of any) reads its file. The file is
  // |domain| inside the folder of base::DIR_PERSIST_STORAGE; while that
  // folder cannot be resolved (no application folders), inside the user's
  // folder base::GetUserDataFolder() / "config/persist_storage", and without
  // that either the domain has no file and lives in memory only.
  static RefPtr<PersistStorage> Get(const std::string& domain);

  PersistStorage(const PersistStorage&) = delete;
  PersistStorage& operator=(const PersistStorage&) = delete;

  // Setters replace the key's value in their own map. SetBytes stores the
  // block's bytes in the string map.
  virtual void SetInt(base::StringView key, int32_t value) = 0;
  virtual void SetInt64(base::StringView key, int64_t value) = 0;
  virtual void SetString(base::StringView key, base::StringView value) = 0;
  virtual void SetBytes(base::StringView key, const base::PooledByteBlock& value) = 0;
  // Erases the key from all three maps.
  virtual void Remove(base::StringView key) = 0;
  // Writes the whole domain to its file, replacing the old file only once
  // the new one is complete (a crash leaves the old or the new contents,
  // never a cut file). A domain with no values deletes its file.
  virtual void Store() = 0;

  virtual std::optional<int32_t> GetInt(base::StringView key) = 0;
  virtual std::optional<int64_t> GetInt64(base::StringView key) = 0;
  virtual std::optional<std::string> GetString(base::StringView key) = 0;
  // A new block holding exactly the string value's bytes; null when none.
  virtual std::unique_ptr<base::PooledByteBlock> GetBytes(base::StringView key) = 0;
  // The keys of the int map, then of the int64 map, then of the string map,
  // each group in ascending byte order; a key in two maps is listed twice.
  virtual std::vector<std::string> GetAllKeys() = 0;

 protected:
  friend class base::RefCountedThreadSafe<PersistStorage>;

  PersistStorage() = default;
  virtual ~PersistStorage() = default;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_STORAGE_PERSIST_STORAGE_H_
