// PersistStorageRegistry: the process-wide table of domain storages behind
// PersistStorage::Get.
//
// Departures from the documented behaviour:
// - No storage folder. Described: when the path key cannot be resolved the file
//   name alone is used. Here the file goes to the user's data folder, or
//   nowhere when there is none (each with an information line). Why: a bare
//   file name opens relative to the working directory of whoever started the
//   process, which the SDK neither owns nor knows.
#ifndef MIRAVA_BASE_STORAGE_PERSIST_STORAGE_REGISTRY_H_
#define MIRAVA_BASE_STORAGE_PERSIST_STORAGE_REGISTRY_H_

#include <map>
#include <string>

#include "base/synchronization/lock.h"
#include "mirava_base/core/ref_ptr.h"
#include "mirava_base/storage/persist_storage.h"

namespace mirava {

class PersistStorageDefault;

// Created on first use, never destroyed. Any thread; the registry's lock
// serialises the lookups and the first reading of each domain's file.
class PersistStorageRegistry {
 public:
  // Called once by the base initialiser; later calls do nothing.
  // PersistStorage::Get creates the registry as well when needed.
  static void Initialize();
  static PersistStorageRegistry* GetInstance();

  PersistStorageRegistry(const PersistStorageRegistry&) = delete;
  PersistStorageRegistry& operator=(const PersistStorageRegistry&) = delete;

  // See PersistStorage::Get.
  RefPtr<PersistStorage> GetStorage(const std::string& domain);

 private:
  PersistStorageRegistry();
  ~PersistStorageRegistry() = delete;

  // Made and read under |lock_|.
  RefPtr<PersistStorageDefault> MakeDomainStorage(const std::string& domain);

  base::Lock lock_;
  // Guarded by |lock_|; entries live until the process ends.
  RefPtr<PersistStorageDefault> global_;
  std::map<std::string, RefPtr<PersistStorageDefault>> domains_;
  // Guarded by |lock_|: the folder used without application folders has
  // been logged.
  bool told_fallback_ = false;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_STORAGE_PERSIST_STORAGE_REGISTRY_H_
