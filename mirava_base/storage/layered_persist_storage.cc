/*
 * Joins two storages into one view. Each call goes straight to the domain storage, and only the
 * four typed getters go on to the global one, when the domain's answer is empty. Nothing is cached
 * or copied between the two, so each read sees their current contents.
 */
#include "mirava_base/storage/layered_persist_storage.h"

#include <utility>

namespace mirava {

LayeredPersistStorage::LayeredPersistStorage(RefPtr<PersistStorage> global,
                                             RefPtr<PersistStorage> domain)
    : global_(std::move(global)), domain_(std::move(domain)) {}

LayeredPersistStorage::~LayeredPersistStorage() = default;

void LayeredPersistStorage::SetInt(base::StringView key, int32_t value) {
  domain_->SetInt(key, value);
}

void LayeredPersistStorage::SetInt64(base::StringView key, int64_t value) {
  domain_->SetInt64(key, value);
}

void LayeredPersistStorage::SetString(base::StringView key, base::StringView value) {
  domain_->SetString(key, value);
}

void LayeredPersistStorage::SetBytes(base::StringView key, const base::PooledByteBlock& value) {
  domain_->SetBytes(key, value);
}

// The global value of the key, if there is one, becomes visible to the getters again after this.
void LayeredPersistStorage::Remove(base::StringView key) {
  domain_->Remove(key);
}

void LayeredPersistStorage::Store() {
  domain_->Store();
}

// Presence decides, not the value: a domain value of 0 hides a global value of 5.
std::optional<int32_t> LayeredPersistStorage::GetInt(base::StringView key) {
  std::optional<int32_t> value = domain_->GetInt(key);
  return value ? value : global_->GetInt(key);
}

std::optional<int64_t> LayeredPersistStorage::GetInt64(base::StringView key) {
  std::optional<int64_t> value = domain_->GetInt64(key);
  return value ? value : global_->GetInt64(key);
}

std::optional<std::string> LayeredPersistStorage::GetString(base::StringView key) {
  std::optional<std::string> value = domain_->GetString(key);
  return value ? value : global_->GetString(key);
}

std::unique_ptr<base::PooledByteBlock> LayeredPersistStorage::GetBytes(base::StringView key) {
  std::unique_ptr<base::PooledByteBlock> value = domain_->GetBytes(key);
  // The block has a single owner, so it has to be moved out of the local.
  return value ? std::move(value) : global_->GetBytes(key);
}

std::vector<std::string> LayeredPersistStorage::GetAllKeys() {
  return domain_->GetAllKeys();
}

}  // namespace mirava
