/*
 * Hands out the storage of a domain by name, creating it under one lock at the first request and
 * keeping it for later ones. The global storage is made before any other, because every other
 * domain is answered with a layered object built over the global storage and the domain's own. The
 * place of the file is decided at creation: the application's folder, else the user's data folder,
 * else no file at all.
 */
#include "mirava_base/storage/persist_storage_registry.h"

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/path_service.h"
#include "base/product_folders.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/storage/layered_persist_storage.h"
#include "mirava_base/storage/persist_storage_default.h"

namespace mirava {

// static
void PersistStorageRegistry::Initialize() {
  GetInstance();
}

// static
PersistStorageRegistry* PersistStorageRegistry::GetInstance() {
  // The initialisation of a function-local static is thread-safe, so racing first callers get the
  // same object. Holding it by pointer means no destructor runs at exit.
  static PersistStorageRegistry* const instance = new PersistStorageRegistry;
  return instance;
}

PersistStorageRegistry::PersistStorageRegistry() = default;

RefPtr<PersistStorageDefault> PersistStorageRegistry::MakeDomainStorage(const std::string& domain) {
  base::FilePath folder;
  if (base::PathService::Get(base::DIR_PERSIST_STORAGE, &folder))
    return PersistStorageDefault::Create(folder.Append(domain));

  // No application folders: a program that never called napiOnLoad. Never
  // the current directory, which belongs to whoever started the program.
  const bool per_user = base::GetUserDataFolder(&folder);
  if (per_user)
    folder = folder.Append("config").Append("persist_storage");
  // Checked once per process, so ten domains opened without application folders log one line, not
  // ten.
  if (!told_fallback_) {
    told_fallback_ = true;
    if (per_user) {
      LogPrintfPlain(0, __FILE__, __LINE__,
                     "persist storage: no application folders, using the user's folder %s",
                     folder.value().c_str());
    } else {
      LogPrintfPlain(0, __FILE__, __LINE__,
                     "persist storage: no application folders and no user folder, settings "
                     "are kept in memory only");
    }
  }
  return PersistStorageDefault::Create(per_user ? folder.Append(domain) : base::FilePath());
}

RefPtr<PersistStorage> PersistStorageRegistry::GetStorage(const std::string& domain) {
  base::AutoLock hold(lock_);
  if (!global_)
    global_ = MakeDomainStorage(kGlobalPersistDomain);
  if (domain == kGlobalPersistDomain)
    return global_;
  // operator[] inserts a null entry for an unknown domain, and the reference lets the next step
  // fill that entry in place.
  RefPtr<PersistStorageDefault>& storage = domains_[domain];
  if (!storage)
    storage = MakeDomainStorage(domain);
  return base::MakeRefCounted<LayeredPersistStorage>(global_, storage);
}

// static
RefPtr<PersistStorage> PersistStorage::Get(const std::string& domain) {
  return PersistStorageRegistry::GetInstance()->GetStorage(domain);
}

}  // namespace mirava
