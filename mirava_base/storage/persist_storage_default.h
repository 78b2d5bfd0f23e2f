// PersistStorageDefault: the storage of one domain file, and the file format.
//
// The file is the wire serialisation of one message with four fields, none
// packed: field 1 (length-delimited) every key, first those of the int map,
// then the int64 map, then the string map, each group in ascending byte
// order; field 2 (varint) the int values as unsigned 32-bit varints (so a
// negative one takes five bytes); field 3 (varint) the int64 values as
// unsigned 64-bit varints; field 4 (length-delimited) the string values. With
// I int and J int64 values, key i names int value i below I, int64 value
// i - I below I + J, and string value i - I - J after that.
//
// Threads, ownership and errors as PersistStorage. PersistStorage::Get keeps
// one per domain; tests and tools may make one over any path.
//
// Departures from the documented behaviour:
// - The safe store. Store was described as writing the serialisation straight
//   to the domain's file (created or truncated), logging "Store failed.
//   path:%s" when the write fails. Here it writes a companion file (the path
//   plus ".tmp"), flushes it to the device and renames it over the domain's
//   file (internal/replace_file.h); a failure leaves the old file as it was and
//   logs "Store failed at %s with code %d. path:%s" with the failed step and
//   errno ("Store failed. path:%s" stays for a failed serialisation). Why: a
//   crash or power cut during a truncating write leaves a cut or empty file,
//   which the next start reads as corrupt and ignores: every setting of the
//   domain was lost.
// - A domain never stored. Described: every file error, a missing file
//   included, is logged at error level ("GetFileSize failed. path:%s"). Here a
//   missing file logs that line at information level; every other failure stays
//   an error. Why: every first run of every domain meets it, and a clean run
//   must log no error line: the application's log checks flagged the SDK's
//   normal start as a failure.
#ifndef MIRAVA_BASE_STORAGE_PERSIST_STORAGE_DEFAULT_H_
#define MIRAVA_BASE_STORAGE_PERSIST_STORAGE_DEFAULT_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/synchronization/lock.h"
#include "mirava_base/storage/persist_storage.h"

namespace mirava {

class PersistStorageDefault : public PersistStorage {
 public:
  // Reads |path| before returning. A missing folder is created (mode 0755);
  // a file that cannot be read, or that does not parse, is logged and the
  // storage starts empty. Where two entries of the file name the same key of
  // one map, the first wins; values beyond the last key get the empty key.
  // An empty |path| makes a storage without a file: nothing is read or
  // written.
  static RefPtr<PersistStorageDefault> Create(const base::FilePath& path);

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

  const base::FilePath& path() const { return path_; }

 private:
  explicit PersistStorageDefault(const base::FilePath& path);
  ~PersistStorageDefault() override;

  void Load();
  // The file's bytes, or the empty text after logging why there are none.
  std::string ReadFileBytes();

  const base::FilePath path_;

  base::Lock lock_;
  // Guarded by |lock_|. std::less<> lets lookups take a StringView.
  std::map<std::string, int32_t, std::less<>> int_values_;
  std::map<std::string, int64_t, std::less<>> int64_values_;
  std::map<std::string, std::string, std::less<>> string_values_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_STORAGE_PERSIST_STORAGE_DEFAULT_H_
