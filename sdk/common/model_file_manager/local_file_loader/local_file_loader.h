// LocalFileLoader: model archives that the platform ships inside the
// application, by archive name. This platform has none
// (local_file_loader_dummy.h).
//
// Threads: called on the model file manager's queue (701).
#ifndef SDK_COMMON_MODEL_FILE_MANAGER_LOCAL_FILE_LOADER_LOCAL_FILE_LOADER_H_
#define SDK_COMMON_MODEL_FILE_MANAGER_LOCAL_FILE_LOADER_LOCAL_FILE_LOADER_H_

#include <string>

#include "base/files/file_path.h"

class LocalFileLoader {
 public:
  virtual ~LocalFileLoader() = default;
  virtual bool HasLocalFile(const std::string& archive_name) = 0;
  // Puts the model's files into |folder|; false when it cannot.
  virtual bool LoadLocalFile(const std::string& archive_name, const base::FilePath& folder) = 0;
};

#endif  // SDK_COMMON_MODEL_FILE_MANAGER_LOCAL_FILE_LOADER_LOCAL_FILE_LOADER_H_
