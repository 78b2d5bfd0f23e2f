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
#ifndef TESTS_SDK_COMMON_MODEL_FILE_MANAGER_FOLDER_MODEL_FILE_MANAGER_H_
#define TESTS_SDK_COMMON_MODEL_FILE_MANAGER_FOLDER_MODEL_FILE_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"
#include "sdk/common/model_file_manager/model_file_manager.h"

class FolderModelFileManager : public ModelFileManager {
 public:
  explicit FolderModelFileManager(base::FilePath root) : root_(std::move(root)) {}
  bool RequestModelFile(int32_t id,
                        std::weak_ptr<ModelFileListener> listener,
                        int32_t /*option*/,
                        bool /*flag*/) override {
    if (!IsKnownModelFileID(id))
      return false;
    request_count_.fetch_add(1);
    const base::FilePath folder = root_.Append(std::to_string(id));
    mirava::GetDispatchQueue(mirava::kThreadBizIdCommon)
        ->PostTaskDirect(
            FROM_HERE,
            base::BindOnce(
                [](int32_t id, base::FilePath folder, std::weak_ptr<ModelFileListener> weak) {
                  std::shared_ptr<ModelFileListener> listener = weak.lock();
                  if (!listener)
                    return;
                  if (base::DirectoryExists(folder))
                    listener->OnModelFileCompleted(id, true, false, folder, "test");
                  else
                    listener->OnModelFileCompleted(id, false, false, base::FilePath(),
                                                   std::string());
                },
                id, folder, std::move(listener)));
    return true;
  }
  // Folders are served whatever the configuration says of model files.
  bool ModelFilesEnabled() override { return true; }

  // Requests received so far (known ids only).
  int32_t request_count() const { return request_count_.load(); }

 private:
  const base::FilePath root_;
  std::atomic<int32_t> request_count_{0};
};

#endif  // TESTS_SDK_COMMON_MODEL_FILE_MANAGER_FOLDER_MODEL_FILE_MANAGER_H_
