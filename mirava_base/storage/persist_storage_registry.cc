#include "mirava_base/storage/persist_storage_registry.h"

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/path_service.h"
#include "mirava_base/storage/layered_persist_storage.h"
#include "mirava_base/storage/persist_storage_default.h"

namespace mirava {

// static
void PersistStorageRegistry::Initialize() {
  GetInstance();
}

// static
PersistStorageRegistry* PersistStorageRegistry::GetInstance() {
  static PersistStorageRegistry* const instance = new PersistStorageRegistry;
  return instance;
}

PersistStorageRegistry::PersistStorageRegistry() = default;

RefPtr<PersistStorageDefault> PersistStorageRegistry::MakeDomainStorage(const std::string& domain) {
  base::FilePath folder;
  if (!base::PathService::Get(base::DIR_PERSIST_STORAGE, &folder))
    return PersistStorageDefault::Create(base::FilePath(domain));
  return PersistStorageDefault::Create(folder.Append(domain));
}

RefPtr<PersistStorage> PersistStorageRegistry::GetStorage(const std::string& domain) {
  base::AutoLock hold(lock_);
  if (!global_)
    global_ = MakeDomainStorage(kGlobalPersistDomain);
  if (domain == kGlobalPersistDomain)
    return global_;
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
