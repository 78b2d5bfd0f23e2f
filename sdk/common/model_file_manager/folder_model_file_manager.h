// FolderModelFileManager: a model file manager for tests that serves model
// folders from disk instead of downloading them.
//
//   FolderModelFileManager manager(base::FilePath("/tmp/models"));
//   SetModelFileManagerForTesting(&manager);
//   ... GetModelFileManager()->RequestModelFile(23, listener, 0, false):
//   reports (23, true, false, "/tmp/models/23", "test") when that folder
//   exists, else (23, false, false, "", "").
//   SetModelFileManagerForTesting(nullptr);
//
// Threads: as ModelFileManager; reports run on the common dispatch queue.
// Errors: ids outside the model table are refused (false, no report), as
// with the real one.
#ifndef SDK_COMMON_MODEL_FILE_MANAGER_FOLDER_MODEL_FILE_MANAGER_H_
#define SDK_COMMON_MODEL_FILE_MANAGER_FOLDER_MODEL_FILE_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/files/file_path.h"
#include "sdk/common/model_file_manager/model_file_manager.h"

class FolderModelFileManager : public ModelFileManager {
 public:
  explicit FolderModelFileManager(base::FilePath root);
  bool RequestModelFile(int32_t id,
                        std::weak_ptr<ModelFileListener> listener,
                        int32_t option,
                        bool flag) override;

  // Requests received so far (known ids only).
  int32_t request_count() const { return request_count_.load(); }

 private:
  const base::FilePath root_;
  std::atomic<int32_t> request_count_{0};
};

#endif  // SDK_COMMON_MODEL_FILE_MANAGER_FOLDER_MODEL_FILE_MANAGER_H_
