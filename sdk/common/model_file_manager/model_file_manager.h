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
// is verified (model_file_verifier.h) before it is reported. Loads of bound
// files, platform resources and downloads run on the common dispatch queue
// (701), one at a time; every result reaches each listener of the id in
// request order, through OnDownloadCompleted. Results that did not come from
// a cache add 1 to the status-centre sum 37008, successful ones also to
// 37009. Tests of the models' users install a manager of their own
// (SetModelFileManagerForTesting, e.g. the one ServedModelFolders of
// tests/sdk/common/model_file_manager/ binds signed folders to).
//
// Threads: every operation may be called from any thread; the mutex guarding
// the request lists and bound paths is never held while a listener runs or a
// file is touched. Reports run on the common dispatch queue, never inside
// RequestModelFile.
// Ownership: listeners are held weakly; a listener gone before its report is
// not called. The process-wide manager lives for the process; any other
// must outlive every task it posted.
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
// - Four more virtual operations. Described: the manager's own virtual
//   operations are OnDownloadCompleted and the destructors. Here
//   RequestModelFile, ModelFilesEnabled, CancelRequest and
//   BindExternalModelFile follow them as virtual operations. Why: the
//   tests of the speaker engine, the DSP's model paths, the denoise
//   processor and the offline pipeline stand in a manager that answers by
//   hand: one listener at a time, in an order of the test's, refusing a
//   table id while model files are on, or counting the requests it refuses
//   while they are off (served folders go through the real manager's
//   bindings).
#ifndef SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_H_
#define SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_H_

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/files/file_path.h"
#include "sdk/common/model_file_manager/local_file_loader/local_file_loader.h"
#include "sdk/common/model_file_manager/model_file_defines.h"
#include "sdk/common/model_file_manager/model_file_downloader.h"
#include "sdk/common/model_file_manager/model_file_verifier.h"
#include "sdk/common/model_file_manager/model_file_version_monitor.h"

// Status-centre sums: results that needed a transfer, and those that
// succeeded.
constexpr uint64_t kModelDownloadCountKey = 37008;
constexpr uint64_t kModelDownloadSuccessKey = 37009;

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
  // Makes the downloader (its tasks' HTTP clients from |client_factory|) and
  // starts the version monitor.
  explicit ModelFileManager(ModelHttpClientFactory client_factory = &CreateModelHttpClient);
  ModelFileManager(const ModelFileManager&) = delete;
  ModelFileManager& operator=(const ModelFileManager&) = delete;

  // The downloader's and the manager's own loaders' completion: delivers
  // the result (a ModelFileResult code) to every listener of |id|, on the
  // common queue.
  virtual void OnDownloadCompleted(int32_t id,
                                   int32_t code,
                                   bool is_local_cached,
                                   const base::FilePath& folder,
                                   const std::string& version);
  // Stops the version monitor.
  virtual ~ModelFileManager();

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
                                bool allow_local);
  // False while model files are off ("com.mirava.model.table.enabled" 0):
  // every request would be refused, so users that can work without their
  // model ask for none.
  virtual bool ModelFilesEnabled();
  // Withdraws |listener|'s request; the last one withdrawn cancels the
  // download. Loads already under way still run, and find no listener.
  virtual void CancelRequest(int32_t id, std::weak_ptr<ModelFileListener> listener);
  // Binds an http(s) URL (later downloads fetch it), a ".zip" archive or a
  // folder to |id| for later requests; loads nothing by itself.
  virtual void BindExternalModelFile(int32_t id, const std::string& path);

 private:
  using ListenerList = std::list<std::weak_ptr<ModelFileListener>>;

  // On the common queue.
  void DoLoadExternal(int32_t id, base::FilePath bound_path, int32_t environment_flag);
  void DoLoadLocal(int32_t id, int32_t environment_flag);

  std::mutex lock_;
  const std::shared_ptr<ModelFileDownloader> downloader_;
  const ModelFileVerifier verifier_;
  const std::unique_ptr<LocalFileLoader> local_loader_;
  const std::shared_ptr<ModelFileVersionMonitor> version_monitor_;
  std::map<int32_t, ListenerList> requests_;       // guarded by |lock_|
  std::map<int32_t, base::FilePath> bound_paths_;  // guarded by |lock_|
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
