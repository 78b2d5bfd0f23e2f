// ZelAiModelPathManager: knows which AI models of the DSP are on the device
// and where their two files are. It asks the model file manager for one
// model at a time, queues further requests, and when a model folder arrives
// checks that the model's files exist and remembers their paths.
//
//   std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
//   if (!paths->IsModelReady(kModelAiNsAsrFriendly))
//     paths->RequestDownload(kModelAiNsAsrFriendly);
//   ... later frames:
//   ZelAiModelPaths files = paths->GetModelPaths(kModelAiNsAsrFriendly);
//   wrapper->SetModelInfo(ZelModelId::kModelAiNsAsr, files.model_path.c_str(),
//                         files.proto_path.c_str());
//
// A model whose download failed, or whose folder lacks a file, is recorded
// as failed: it has empty paths, is ready (its owners hand the empty paths
// to the DSP, which falls back to its classic processing for it), and is not
// requested again during the manager's life.
//
// Departures from the documented behaviour:
// - Storing the paths. Described: a finished download's paths are stored by
//   a second task posted to the audio worker, after the next download has
//   started, and the map, the queue and the current id are used without a
//   lock. Here they are stored in the result's own task before the next
//   download starts, and every field is read and written under one mutex.
//   Why: the owners read the paths on their own audio threads (the denoise
//   processor on its caller's), which raced the worker's writes; and
//   between the two tasks a finished id was neither recorded nor
//   downloading, so an owner asked for it again.
// - Model files off. Described: every request goes to the model file
//   manager. Here, while the manager has model files off
//   (ModelFilesEnabled), nothing is asked for: the model is recorded as
//   failed at once, and one line for the process says so. Why: the
//   manager then refuses every request without a report, and the log
//   showed a download per model that could never come.
// - A refused request (RequestModelFile answers false: an id outside the
//   manager's table). Described: nothing follows, as the manager ignores
//   such ids. Here it ends its download as a failure
//   at once, and the next queued id starts. Why: no result ever comes for
//   it, so the download stayed outstanding for the manager's life and
//   every model queued behind it waited for ever.
//
// Threads: every operation may be called from any thread (the paths are read
// on audio threads while results are stored on the audio worker, biz id
// 101). Results of the model file manager are handled on the biz-id-101
// queue (or the queue given to Create), bound to a weak reference: a result
// for a manager that is gone is dropped.
// Ownership: made with shared ownership only (Create).
// Errors: none toward the caller; failures are logged with the tag
// "[zel-dsp]".
#ifndef SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_ZEL_AI_MODEL_PATH_MANAGER_H_
#define SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_ZEL_AI_MODEL_PATH_MANAGER_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/common/model_file_manager/model_file_manager.h"

namespace mirava {
class DispatchQueue;
}

// The two files of one model; both empty while not known.
struct ZelAiModelPaths {
  std::string proto_path;  // network description (may be the folder + "/" when the model has none)
  std::string model_path;  // weights
};

class ZelAiModelPathManager : public ModelFileListener {
 public:
  // |queue| runs the result handling; null means the audio worker (biz id
  // 101).
  static std::shared_ptr<ZelAiModelPathManager> Create(
      std::shared_ptr<mirava::DispatchQueue> queue = nullptr);
  ~ZelAiModelPathManager() override;

  // The outcome of |id| is recorded: both files found, or a failure (empty
  // paths).
  bool IsModelReady(ModelFileID id) const;
  // The stored paths, or two empty texts for a failure or an id not
  // recorded.
  ZelAiModelPaths GetModelPaths(ModelFileID id) const;
  // Starts the download of |id|, or queues it behind the current one. Does
  // nothing for the id being downloaded, one already queued, or one whose
  // outcome is recorded.
  void RequestDownload(ModelFileID id);

  // ModelFileListener: runs on the model file manager's thread and only
  // posts the result to the queue.
  void OnModelFileCompleted(int32_t id,
                            bool success,
                            bool is_local_cached,
                            const base::FilePath& folder,
                            const std::string& version) override;

 private:
  explicit ZelAiModelPathManager(std::shared_ptr<mirava::DispatchQueue> queue);

  void OnDownloadFinished(int32_t id, bool success, const std::string& folder);
  void StoreModelPaths(int32_t id, bool success, const std::string& folder);
  // Records |id| with |paths| unless it is recorded already.
  void Record(int32_t id, ZelAiModelPaths paths);

  std::weak_ptr<ZelAiModelPathManager> self_;
  const std::shared_ptr<mirava::DispatchQueue> queue_;
  mutable std::mutex lock_;
  // Guarded by lock_: outcomes of finished downloads (empty paths for a
  // failure), never replaced once made; the requests waiting for the
  // current download, first in first out; the id being downloaded.
  std::map<int32_t, ZelAiModelPaths> paths_;
  std::deque<int32_t> pending_;
  int32_t current_ = kModelUnknown;
  // 1 while a download is outstanding.
  std::atomic<int32_t> downloading_{0};
};

#endif  // SDK_EXTENSIONS_AUDIO_ZEL_DSP_IMPL_ZEL_AI_MODEL_PATH_MANAGER_H_
