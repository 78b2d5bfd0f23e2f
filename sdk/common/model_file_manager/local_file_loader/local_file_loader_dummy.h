// LocalFileLoaderDummy: the local loader of a platform that ships no models
// inside the application: it has nothing and loads nothing.
#ifndef SDK_COMMON_MODEL_FILE_MANAGER_LOCAL_FILE_LOADER_LOCAL_FILE_LOADER_DUMMY_H_
#define SDK_COMMON_MODEL_FILE_MANAGER_LOCAL_FILE_LOADER_LOCAL_FILE_LOADER_DUMMY_H_

#include <string>

#include "sdk/common/model_file_manager/local_file_loader/local_file_loader.h"

class LocalFileLoaderDummy : public LocalFileLoader {
 public:
  bool HasLocalFile(const std::string& archive_name) override;
  // Logs a warning and answers false.
  bool LoadLocalFile(const std::string& archive_name, const base::FilePath& folder) override;
};

#endif  // SDK_COMMON_MODEL_FILE_MANAGER_LOCAL_FILE_LOADER_LOCAL_FILE_LOADER_DUMMY_H_
