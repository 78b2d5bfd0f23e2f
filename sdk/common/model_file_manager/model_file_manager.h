// ModelFileManager: the process-wide service through which components obtain
// a downloadable model's files by ModelFileID.
//
//   class Owner : public ModelFileListener { ... };
//   GetModelFileManager()->RequestModelFile(kModelAiNsAsrFriendly, weak_owner, 0, false);
//   later, on the manager's thread:
//   owner->OnModelFileCompleted(23, true, false, folder, "2.0");
//
// Downloads do not exist yet: the process-wide manager answers every id of
// the model table with a failure (success false, empty folder and version),
// so its callers stay on their classic processing. Tests install a manager
// that serves model folders from disk (SetModelFileManagerForTesting with a
// FolderModelFileManager, folder_model_file_manager.h).
//
// Threads: RequestModelFile may be called from any thread. Reports run on
// the manager's own thread (the common dispatch queue, purpose 701), never
// inside RequestModelFile.
// Ownership: listeners are held weakly; a listener gone before its report is
// not called. The process-wide manager lives for the process.
// Errors: ids outside the model table are ignored without a report.
#ifndef SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_H_
#define SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "sdk/common/model_file_manager/model_file_defines.h"

class ModelFileListener {
 public:
  // The outcome of one request. On success |folder| holds the model's files
  // and |version| names their version; on failure both are empty.
  // |is_local_cached| tells that the files came from the cache.
  virtual void OnModelFileCompleted(int32_t id,
                                    bool success,
                                    bool is_local_cached,
                                    const base::FilePath& folder,
                                    const std::string& version) = 0;
  virtual ~ModelFileListener() = default;
};

class ModelFileManager {
 public:
  virtual ~ModelFileManager() = default;
  // Makes the files of |id| available and reports once to |listener|.
  // |option| and |flag| are passed on by callers that need them (0 and false
  // otherwise).
  virtual void RequestModelFile(int32_t id,
                                std::weak_ptr<ModelFileListener> listener,
                                int32_t option,
                                bool flag) = 0;
};

// The process-wide manager (the testing one while installed); never null.
ModelFileManager* GetModelFileManager();

// True when |id| is one of the model table's ids (1 to 46 but 12).
bool IsKnownModelFileID(int32_t id);

// Tests: |manager| answers GetModelFileManager until replaced; null restores
// the process-wide manager. The caller keeps |manager| alive meanwhile.
void SetModelFileManagerForTesting(ModelFileManager* manager);

#endif  // SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_H_
