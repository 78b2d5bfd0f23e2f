// LayeredPersistStorage: the view of a private domain that falls back to the
// global domain on reads.
//
// Writes, Remove, Store and GetAllKeys concern the domain alone; GetInt,
// GetInt64, GetString and GetBytes ask the domain first and the global
// storage when the domain has no value. The view holds no lock of its own:
// each storage below it is thread-safe, so a read that falls through may see
// the global value of a moment later than the domain's. Threads, ownership
// and errors as PersistStorage.
#ifndef MIRAVA_BASE_STORAGE_LAYERED_PERSIST_STORAGE_H_
#define MIRAVA_BASE_STORAGE_LAYERED_PERSIST_STORAGE_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirava_base/storage/persist_storage.h"

namespace mirava {

class LayeredPersistStorage : public PersistStorage {
 public:
  LayeredPersistStorage(RefPtr<PersistStorage> global, RefPtr<PersistStorage> domain);

  void SetInt(base::StringView key, int32_t value) override;
  void SetInt64(base::StringView key, int64_t value) override;
  void SetString(base::StringView key, base::StringView value) override;
  void SetBytes(base::StringView key, const base::PooledByteBlock& value) override;
  void Remove(base::StringView key) override;
  void Store() override;

  std::optional<int32_t> GetInt(base::StringView key) override;
  std::optional<int64_t> GetInt64(base::StringView key) override;
  std::optional<std::string> GetString(base::StringView key) override;
  std::unique_ptr<base::PooledByteBlock> GetBytes(base::StringView key) override;
  std::vector<std::string> GetAllKeys() override;

 private:
  ~LayeredPersistStorage() override;

  const RefPtr<PersistStorage> global_;
  const RefPtr<PersistStorage> domain_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_STORAGE_LAYERED_PERSIST_STORAGE_H_
