// Loading a persist-storage domain file. Whatever loads stores and loads
// again to the same keys and values.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "fuzz/fuzz_target.h"
#include "mirava_base/storage/persist_storage_default.h"

namespace {

using Entry = std::
    tuple<std::string, std::optional<int32_t>, std::optional<int64_t>, std::optional<std::string>>;

// Reads each key through all three typed getters, so comparing two results catches a value that
// changed type as well as one that changed content. The vectors compare in order, so GetAllKeys
// must list the keys alike both times.
std::vector<Entry> Contents(mirava::PersistStorageDefault* storage) {
  std::vector<Entry> entries;
  for (const std::string& key : storage->GetAllKeys())
    entries.emplace_back(key, storage->GetInt(key), storage->GetInt64(key),
                         storage->GetString(key));
  return entries;
}

}  // namespace

MIRAVA_FUZZ_TARGET(persist_storage) {
  const base::FilePath path =
      base::FilePath(mirava_fuzz::ScratchFolder()).Append("storage").Append("com.mirava.fuzz");
  // Every input uses this same path, so what the previous run stored has to go first. An empty
  // input then leaves no file, and Create meets a missing one.
  base::DeleteFile(path, false);
  if (size > 0) {
    base::CreateDirectory(path.DirName());
    FUZZ_CHECK(base::WriteFile(path, reinterpret_cast<const char*>(data), static_cast<int>(size)) ==
               static_cast<int>(size));
  }
  const mirava::RefPtr<mirava::PersistStorageDefault> loaded =
      mirava::PersistStorageDefault::Create(path);
  // Taken before Store, so the comparison below is against what the input itself loaded as.
  const std::vector<Entry> contents = Contents(loaded.get());
  loaded->Store();
  const mirava::RefPtr<mirava::PersistStorageDefault> reloaded =
      mirava::PersistStorageDefault::Create(path);
  FUZZ_CHECK(Contents(reloaded.get()) == contents);
  return 0;
}
