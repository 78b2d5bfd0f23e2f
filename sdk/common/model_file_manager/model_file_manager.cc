/*
 * Hands out model folders by id and tells the waiting listeners the outcome. RequestModelFile
 * records a weak listener in requests_, then picks one source: a path in bound_paths_, a platform
 * resource, or the downloader. The first two run as tasks on the common queue, and each of their
 * exits goes through OnDownloadCompleted, which empties the id's list and calls the listeners.
 * lock_ covers just the two maps. A path has to be bound before the request it is meant to serve,
 * because it is read when the request is made.
 */
#include "sdk/common/model_file_manager/model_file_manager.h"

#include <atomic>

#include <string.h>
#include <strings.h>

#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/statistics/status_center.h"
#include "sdk/common/model_file_manager/internal/model_log.h"
#include "sdk/common/model_file_manager/local_file_loader/local_file_loader_dummy.h"

namespace {

// Compared byte for byte by EndsWith, so a bound file named model.ZIP is not taken as an archive
// and ends with kModelFileVerifyFailed.
constexpr char kArchiveExtension[] = ".zip";

bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  const size_t length = strlen(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix. For "a.zip" and ".zip" it compares 4 characters from position 5 - 4 = 1.
bool EndsWith(const std::string& text, const char* suffix) {
  const size_t length = strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

std::shared_ptr<mirava::DispatchQueue> CommonQueue() {
  return mirava::GetDispatchQueue(mirava::kThreadBizIdCommon);
}

std::atomic<ModelFileManager*> g_testing_manager{nullptr};

}  // namespace

ModelFileManager* GetModelFileManager() {
  if (ModelFileManager* testing = g_testing_manager.load(std::memory_order_acquire))
    return testing;
  // Lives for the process; its version monitor starts on this first call's
  // thread.
  static ModelFileManager* const manager = new ModelFileManager();
  return manager;
}

bool IsKnownModelFileID(int32_t id) {
  return IsModelFileIDInTable(id);
}

void SetModelFileManagerForTesting(ModelFileManager* manager) {
  // Release pairs with the acquire in GetModelFileManager: a thread that sees the new pointer also
  // sees the writes made before this store.
  g_testing_manager.store(manager, std::memory_order_release);
}

// The downloader receives |this| while requests_ and bound_paths_, declared after it, do not exist
// yet, so its constructor must not report a completion. The monitor starts in the body, when all
// members are built.
ModelFileManager::ModelFileManager(ModelHttpClientFactory client_factory)
    : downloader_(std::make_shared<ModelFileDownloader>(this, client_factory)),
      local_loader_(std::make_unique<LocalFileLoaderDummy>()),
      version_monitor_(std::make_shared<ModelFileVersionMonitor>(GetModelFileDefines())) {
  version_monitor_->Start();
}

ModelFileManager::~ModelFileManager() {
  version_monitor_->Stop();
}

// The listener is listed first and the load scheduled second. A load that finishes at once on
// another thread must already find the entry, or this listener would miss its report.
bool ModelFileManager::RequestModelFile(int32_t id,
                                        std::weak_ptr<ModelFileListener> listener,
                                        int32_t environment_flag,
                                        bool allow_local) {
  if (!GetModelFileDefines()->Contains(id))
    return false;
  std::shared_ptr<ModelFileListener> locked = listener.lock();
  if (!locked)
    return false;
  base::FilePath bound_path;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ListenerList& list = requests_[id];
    for (const std::weak_ptr<ModelFileListener>& existing : list) {
      // An expired entry locks to null and cannot equal |locked|. A repeat schedules nothing, so
      // the flags of the first request hold.
      if (existing.lock() == locked)
        return true;  // the report of the first request serves this one
    }
    list.push_back(listener);
    MODEL_LOG(kModelLogInfo, "request model file, id: %d, total requests: %zu", id, list.size());
    auto bound = bound_paths_.find(id);
    if (bound != bound_paths_.end())
      bound_path = bound->second;
  }
  std::shared_ptr<mirava::DispatchQueue> queue = CommonQueue();
  // Each new listener schedules a load, even when others wait for the id. If A and B both register
  // before the first task runs, that task answers both, and the second finds an empty list.
  if (!bound_path.empty() && queue) {
    queue->PostTaskDirect(
        FROM_HERE,
        base::BindOnce(
            [](ModelFileManager* self, int32_t id, base::FilePath path, int32_t environment_flag) {
              self->DoLoadExternal(id, std::move(path), environment_flag);
            },
            this, id, bound_path, environment_flag));
    return true;
  }
  if (allow_local && local_loader_ && queue) {
    const ModelFileInfo info = GetModelFileDefines()->GetModelFileInfo(id, environment_flag);
    if (local_loader_->HasLocalFile(info.archive_name)) {
      queue->PostTaskDirect(
          FROM_HERE,
          base::BindOnce([](ModelFileManager* self, int32_t id,
                            int32_t environment_flag) { self->DoLoadLocal(id, environment_flag); },
                         this, id, environment_flag));
      return true;
    }
  }
  downloader_->Download(id, environment_flag);
  return true;
}

bool ModelFileManager::ModelFilesEnabled() {
  return IsModelTableEnabled();
}

void ModelFileManager::CancelRequest(int32_t id, std::weak_ptr<ModelFileListener> listener) {
  if (!GetModelFileDefines()->Contains(id))
    return;
  // A listener already gone withdraws nothing: its entry stays for the
  // completion, which skips it.
  const std::shared_ptr<ModelFileListener> locked = listener.lock();
  bool found = false;
  size_t remain = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ListenerList& list = requests_[id];
    // Without the |locked| test, a null |locked| would equal the null of an expired entry and
    // erase somebody else's request.
    for (auto it = list.begin(); locked && it != list.end(); ++it) {
      if (it->lock() == locked) {
        list.erase(it);
        found = true;
        break;
      }
    }
    remain = list.size();
  }
  // |found| matters as well as the count: a caller that never asked for the id must not cancel
  // anything merely because the list is empty.
  if (found && remain == 0)
    downloader_->Cancel(id);
  MODEL_LOG(kModelLogInfo, "cancel model file download, id: %d, remain requests: %zu", id, remain);
}

void ModelFileManager::BindExternalModelFile(int32_t id, const std::string& path) {
  if (!GetModelFileDefines()->Contains(id) || path.empty()) {
    MODEL_LOG(kModelLogError, "invalid model file id: %d, path: %s", id, path.c_str());
    return;
  }
  // The prefix decides before the ending does: a URL that ends in .zip becomes a download address,
  // not a bound archive.
  if (StartsWithIgnoringCase(path, "http://") || StartsWithIgnoringCase(path, "https://")) {
    GetModelFileDefines()->SetDownloadUrl(id, path);
  } else {
    std::lock_guard<std::mutex> hold(lock_);
    // Replaces an earlier path for the id. Tasks already posted carry their own copy of the old
    // path and still load that one.
    bound_paths_[id] = base::FilePath(path);
  }
  MODEL_LOG(kModelLogInfo, "bind external model file, id: %d, path: %s", id, path.c_str());
}

void ModelFileManager::OnDownloadCompleted(int32_t id,
                                           int32_t code,
                                           bool is_local_cached,
                                           const base::FilePath& folder,
                                           const std::string& version) {
  std::vector<std::shared_ptr<ModelFileListener>> listeners;
  {
    // Strong references keep the listeners alive through their callbacks, which run after the
    // mutex is released. A CancelRequest that comes after this block no longer stops the callback.
    std::lock_guard<std::mutex> hold(lock_);
    ListenerList& list = requests_[id];
    for (const std::weak_ptr<ModelFileListener>& weak : list) {
      if (std::shared_ptr<ModelFileListener> listener = weak.lock())
        listeners.push_back(std::move(listener));
    }
    MODEL_LOG(kModelLogInfo,
              "request model file completed, id: %d, total requests: %zu, actual callbacks: %zu",
              id, list.size(), listeners.size());
    // Emptied before the callbacks run, so a listener that asks for the same id from inside its
    // callback is entered anew instead of being taken for a repeat.
    list.clear();
  }
  for (const std::shared_ptr<ModelFileListener>& listener : listeners)
    listener->OnModelFileCompleted(id, code == kModelFileOk, is_local_cached, folder, version);
  // Counts results, not listeners: one successful download awaited by three listeners adds 1 to
  // each sum, a failed one adds 1 to the first only.
  if (!is_local_cached) {
    mirava::StatusCenter::AddToSum(kModelDownloadCountKey, 1);
    if (code == kModelFileOk)
      mirava::StatusCenter::AddToSum(kModelDownloadSuccessKey, 1);
  }
}

// A bound folder is used where it is, another file without the archive ending fails, and an
// archive is unpacked into the model's own folder unless a verified copy is already there. Results
// are reported as local, so they stay out of the download sums.
void ModelFileManager::DoLoadExternal(int32_t id,
                                      base::FilePath bound_path,
                                      int32_t environment_flag) {
  const ModelFileInfo info = GetModelFileDefines()->GetModelFileInfo(id, environment_flag);
  const base::FilePath target = info.local_archive_path.DirName();
  base::FilePath folder;
  if (base::DirectoryExists(bound_path)) {
    folder = bound_path;
  } else if (!EndsWith(bound_path.value(), kArchiveExtension)) {
    MODEL_LOG(kModelLogError, "load external model failed, id: %d, path: %s, version: %s", id,
              bound_path.value().c_str(), info.version.c_str());
    OnDownloadCompleted(id, kModelFileVerifyFailed, true, base::FilePath(), std::string());
    return;
  } else if (info.local_archive_path.empty()) {
    MODEL_LOG(kModelLogError, "no model folder to extract into, id: %d, path: %s", id,
              bound_path.value().c_str());
    OnDownloadCompleted(id, kModelFileUnzipFailed, true, base::FilePath(), std::string());
    return;
  } else if (verifier_.Verify(target, info.version)) {
    // Extracted and verified before: nothing to check again.
    MODEL_LOG(kModelLogInfo, "load external model success, id: %d, path: %s, version: %s", id,
              bound_path.value().c_str(), info.version.c_str());
    OnDownloadCompleted(id, kModelFileOk, true, target, info.version);
    return;
  } else {
    // Reached only after the target failed verification, so an extraction that still verifies is
    // kept.
    DeleteModelFolder(id);
    if (!UnzipTo(bound_path, target)) {
      MODEL_LOG(kModelLogError, "unzip model file failed, id: %d, path: %s", id,
                bound_path.value().c_str());
      OnDownloadCompleted(id, kModelFileUnzipFailed, true, base::FilePath(), std::string());
      return;
    }
    folder = target;
  }
  // Covers both the folder used in place and the fresh extraction. An extraction that fails here
  // is not reused: the next request sees it fail the check above and unpacks again.
  if (!verifier_.Verify(folder, info.version)) {
    MODEL_LOG(kModelLogError, "load external model failed, id: %d, path: %s, version: %s", id,
              bound_path.value().c_str(), info.version.c_str());
    OnDownloadCompleted(id, kModelFileVerifyFailed, true, base::FilePath(), std::string());
    return;
  }
  MODEL_LOG(kModelLogInfo, "load external model success, id: %d, path: %s, version: %s", id,
            bound_path.value().c_str(), info.version.c_str());
  OnDownloadCompleted(id, kModelFileOk, true, folder, info.version);
}

void ModelFileManager::DoLoadLocal(int32_t id, int32_t environment_flag) {
  const ModelFileInfo info = GetModelFileDefines()->GetModelFileInfo(id, environment_flag);
  if (info.local_archive_path.empty()) {
    MODEL_LOG(kModelLogError, "no model folder to extract into, id: %d, filename: %s", id,
              info.archive_name.c_str());
    OnDownloadCompleted(id, kModelFileUnzipFailed, true, base::FilePath(), std::string());
    return;
  }
  const base::FilePath target = info.local_archive_path.DirName();
  if (verifier_.Verify(target, info.version)) {
    MODEL_LOG(kModelLogInfo, "local model cache valid, id: %d, path: %s", id,
              target.value().c_str());
    OnDownloadCompleted(id, kModelFileOk, true, target, info.version);
    return;
  }
  DeleteModelFolder(id);
  // Has to leave sign.dat directly under |target| and the listed files at their names relative to
  // it, because the check below looks for them there.
  if (!local_loader_->LoadLocalFile(info.archive_name, target)) {
    MODEL_LOG(kModelLogError, "load model from local resource failed, id: %d, filename: %s", id,
              info.archive_name.c_str());
    OnDownloadCompleted(id, kModelFileNotFound, true, base::FilePath(), std::string());
    return;
  }
  if (!verifier_.Verify(target, info.version)) {
    MODEL_LOG(kModelLogError, "verify local model failed, id: %d", id);
    OnDownloadCompleted(id, kModelFileVerifyFailed, true, base::FilePath(), std::string());
    return;
  }
  MODEL_LOG(kModelLogInfo, "load model from local resource success, id: %d, path: %s", id,
            target.value().c_str());
  OnDownloadCompleted(id, kModelFileOk, true, target, info.version);
}
