// DumpFileStorage: the files of the dump folder. One DumpFile per dump key
// (point name + sub-point text), the folder kept within its total size and
// age limits by deleting the oldest dump files.
//
// A dump file is a regular file directly in the folder whose name without
// extension contains one of kDumpPointNames; no other file is ever counted,
// pruned or cleared.
//
// Threads: no locks; one thread at a time (the dump writer's task thread).
// Errors: nothing is reported to callers; a prune that frees less than it
// needs is logged.
#ifndef MIRAVA_BASE_DUMP_DUMP_FILE_STORAGE_H_
#define MIRAVA_BASE_DUMP_DUMP_FILE_STORAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_info.h"
#include "base/files/file_path.h"
#include "mirava_base/dump/dump_file.h"

namespace mirava {

class DumpFileStorage {
 public:
  explicit DumpFileStorage(base::FilePath folder);
  DumpFileStorage(const DumpFileStorage&) = delete;
  DumpFileStorage& operator=(const DumpFileStorage&) = delete;
  ~DumpFileStorage();

  // Registers a DumpFile for |key| unless one is registered (which keeps its
  // name and state). Nothing is opened before the first write.
  void OpenFile(const std::string& key, const std::string& name);
  // Unregisters |key|; its file closes when the last reference goes.
  void CloseFile(const std::string& key);
  // Nothing when |key| is not registered.
  void WriteFile(const std::string& key, const uint8_t* bytes, size_t count);
  // Limits in KiB and seconds, compared unsigned. |max_file_kb| applies to
  // the files registered now; later ones start with 10240.
  void SetLimits(int32_t max_storage_kb, int32_t clean_time_s, int32_t max_file_kb);
  // Size pruning, per-file size checks, then age pruning.
  void Maintain();
  // Unregisters every key, then deletes every dump file of the folder.
  void ClearAll();

  // The folder's dump files, oldest modification time first.
  std::vector<std::pair<base::FilePath, base::FileInfo>> ListDumpFiles() const;
  // Bytes in all dump files.
  int64_t TotalSize() const;

  // True when the base name without extension of |path| contains a dump
  // point name.
  static bool IsDumpFileName(const base::FilePath& path);

  const base::FilePath& folder() const { return folder_; }
  std::shared_ptr<DumpFile> GetFile(const std::string& key) const;

 private:
  void PruneBySize();
  void Prune(uint64_t need_kb);
  void PruneByAge();

  const base::FilePath folder_;
  int32_t max_storage_kb_ = 204800;  // compared unsigned
  int32_t clean_time_s_ = 3600;      // compared unsigned
  std::map<std::string, std::shared_ptr<DumpFile>> files_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_DUMP_DUMP_FILE_STORAGE_H_
