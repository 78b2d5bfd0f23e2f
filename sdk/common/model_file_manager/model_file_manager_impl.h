// ModelFileManagerImpl: the model file manager of the process
// (GetModelFileManager): request lists per id, bound files and folders, the
// downloader, the verifier and the version monitor.
//
//   ModelFileManagerImpl manager(CreateModelHttpClient);   // tests: their own
//   manager.RequestModelFile(23, weak_listener, 0, false);
//
// Loads of bound files, platform resources and downloads run on the common
// dispatch queue (701), one at a time; every result reaches each listener of
// the id in request order, through OnDownloadCompleted. Results that did not
// come from a cache add 1 to the status-centre sum 37008, successful ones
// also to 37009.
//
// Threads: RequestModelFile, CancelRequest and BindExternalModelFile from any
// thread; the mutex guarding the request lists and bound paths is never held
// while a listener runs or a file is touched. Listeners run on the common
// queue.
// Ownership: listeners are held weakly. The object must outlive every task
// it posted: the process-wide one lives for the process, tests keep theirs.
#ifndef SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_IMPL_H_
#define SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_IMPL_H_

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/files/file_path.h"
#include "sdk/common/model_file_manager/local_file_loader/local_file_loader.h"
#include "sdk/common/model_file_manager/model_file_downloader.h"
#include "sdk/common/model_file_manager/model_file_manager.h"
#include "sdk/common/model_file_manager/model_file_verifier.h"
#include "sdk/common/model_file_manager/model_file_version_monitor.h"

// Status-centre sums: results that needed a transfer, and those that
// succeeded.
constexpr uint64_t kModelDownloadCountKey = 37008;
constexpr uint64_t kModelDownloadSuccessKey = 37009;

class ModelFileManagerImpl : public ModelFileManager, public ModelFileDownloadDelegate {
 public:
  explicit ModelFileManagerImpl(ModelHttpClientFactory client_factory);
  ~ModelFileManagerImpl() override;
  ModelFileManagerImpl(const ModelFileManagerImpl&) = delete;
  ModelFileManagerImpl& operator=(const ModelFileManagerImpl&) = delete;

  // ModelFileManager:
  bool RequestModelFile(int32_t id,
                        std::weak_ptr<ModelFileListener> listener,
                        int32_t environment_flag,
                        bool allow_local) override;
  bool ModelFilesEnabled() override;
  void CancelRequest(int32_t id, std::weak_ptr<ModelFileListener> listener) override;
  void BindExternalModelFile(int32_t id, const std::string& path) override;

  // ModelFileDownloadDelegate: delivers a result to every listener of |id|.
  void OnDownloadCompleted(int32_t id,
                           int32_t code,
                           bool is_local_cached,
                           const base::FilePath& folder,
                           const std::string& version) override;

 private:
  using ListenerList = std::list<std::weak_ptr<ModelFileListener>>;

  // On the common queue.
  void DoLoadExternal(int32_t id, base::FilePath bound_path, int32_t environment_flag);
  void DoLoadLocal(int32_t id, int32_t environment_flag);

  std::mutex lock_;
  std::map<int32_t, ListenerList> requests_;       // guarded by |lock_|
  std::map<int32_t, base::FilePath> bound_paths_;  // guarded by |lock_|

  const ModelFileVerifier verifier_;
  const std::unique_ptr<LocalFileLoader> local_loader_;
  const std::shared_ptr<ModelFileDownloader> downloader_;
  const std::shared_ptr<ModelFileVersionMonitor> version_monitor_;
};

#endif  // SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_MANAGER_IMPL_H_
