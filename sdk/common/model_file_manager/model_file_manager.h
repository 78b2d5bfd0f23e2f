// ModelFileManager: the process-wide service through which components obtain
// a downloadable model's files by ModelFileID.
//
//   class Owner : public ModelFileListener { ... };
//   GetModelFileManager()->RequestModelFile(kModelAiNsAsrFriendly, weak_owner, 0, false);
//   later, on the manager's thread:
//   owner->OnModelFileCompleted(23, true, false, folder, "2.0");
//
// Files come from, in this order: a file or folder the application bound to
// the id (BindExternalModelFile), a resource the platform ships (none on this
// platform), or the content server (model_file_downloader.h). Every folder
// is verified (model_file_verifier.h) before it is reported. The process-wide
// manager is ModelFileManagerImpl (model_file_manager_impl.h); tests of the
// models' users install their own (SetModelFileManagerForTesting, e.g. a
// FolderModelFileManager, folder_model_file_manager.h).
//
// Threads: every operation may be called from any thread. Reports run on the
// manager's own thread (the common dispatch queue, purpose 701), never
// inside RequestModelFile.
// Ownership: listeners are held weakly; a listener gone before its report is
// not called. The process-wide manager lives for the process.
// Errors: a request for an id outside the model table (every id while the
// configuration turns model files off) is refused: RequestModelFile answers
// false and no report follows. A listener sees success or failure only (the
// codes are in the log).
//
// Departures from the documented behaviour:
// - A refused request answers false. Described: RequestModelFile returns
//   nothing, and a request for an id outside the table is ignored. Here it
//   answers false for such an id (every id while model files are off) and
//   for a listener already gone; no report follows either way. Why: a
//   caller that waits for the report waited for good; the offline pipeline
//   and the DSP's model paths now end at once on false.
#ifndef SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_H_
#define SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "sdk/common/model_file_manager/model_file_defines.h"

class ModelFileListener {
 public:
  // The outcome of one request. On success |folder| holds the verified
  // files and |version| the version they were verified against; on failure
  // both are empty. |is_local_cached| tells that no download took place.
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
  // Makes the files of |id| available and reports once to |listener|. The
  // same listener asking again before the report is one request.
  // |environment_flag| 1 takes the download address from the live
  // environment; |allow_local| lets a platform resource serve the id. Every
  // caller in this system passes 0 and false. True when a report will come;
  // false, with no report ever, when the id is refused or the listener is
  // gone: a caller that waits for the report must not wait then.
  virtual bool RequestModelFile(int32_t id,
                                std::weak_ptr<ModelFileListener> listener,
                                int32_t environment_flag,
                                bool allow_local) = 0;
  // False while model files are off ("com.mirava.model.table.enabled" 0 for
  // the process-wide manager): every request would be refused, so users that
  // can work without their model ask for none.
  virtual bool ModelFilesEnabled() { return true; }
  // Withdraws |listener|'s request; the last one withdrawn cancels the
  // download. Loads already under way still run, and find no listener.
  virtual void CancelRequest(int32_t /*id*/, std::weak_ptr<ModelFileListener> /*listener*/) {}
  // Binds an http(s) URL (later downloads fetch it), a ".zip" archive or a
  // folder to |id| for later requests; loads nothing by itself.
  virtual void BindExternalModelFile(int32_t /*id*/, const std::string& /*path*/) {}
};

// The process-wide manager (the testing one while installed); never null.
ModelFileManager* GetModelFileManager();

// True when |id| is one of the model table's ids (1 to 46 but 12), whatever
// the configuration: managers installed by tests answer these.
bool IsKnownModelFileID(int32_t id);

// Tests: |manager| answers GetModelFileManager until replaced; null restores
// the process-wide manager. The caller keeps |manager| alive meanwhile.
void SetModelFileManagerForTesting(ModelFileManager* manager);

#endif  // SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_H_
