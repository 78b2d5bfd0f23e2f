/*
 * Fetches AI model folders one at a time and remembers where each model's two files lie. A request
 * claims the single download slot or joins a queue; the model file manager's report is posted to
 * the worker queue, where the files are checked, the outcome is recorded and the next queued id is
 * requested in turn. The recorded outcomes, the queue and the current id are shared under one
 * mutex, which is not recursive, so methods that take it are called with it released.
 */
#include "sdk/extensions/audio_zel_dsp/impl/zel_ai_model_path_manager.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_printf.h"

namespace {

constexpr int kInfo = 0;
const mirava::LogTag kTag = {"zel-dsp", true};

struct ModelFiles {
  // An empty name means the model has no such file; the path built from it is then the folder with
  // a trailing slash.
  const char* proto_file;
  const char* model_file;
};

// The files inside each model's folder.
const std::map<int32_t, ModelFiles>& ModelFileTable() {
  // Built on the first call and never changed afterwards. C++ makes the initialisation of a local
  // static thread-safe, so lookups need no lock.
  static const std::map<int32_t, ModelFiles> table = {
      {kModelAiNsPercepnet, {"", "zel_audio_enhance_model.pellan"}},
      {kModelAiSuperNoiseReduction, {"zel_ains_model.miravaparams", "zel_ains_model.miravabin"}},
      {kModelAiVoiceProtection, {"zel_ains_model.miravaparams", "zel_ains_model.miravabin"}},
      {kModelAiEchoCancellationLargeHiFi,
       {"dpgru_model_opt_95m_t128f32_fszero.vexa.miravaparams",
        "dpgru_model_opt_95m_t128f32_fszero.vexa.miravabin"}},
      {kModelAiEchoCancellationLargeKTV,
       {"dpgru_model_95m_t128f32_mdf_0702.vexa.miravaparams",
        "dpgru_model_95m_t128f32_mdf_0702.vexa.miravabin"}},
      {kModelAiEchoCancellation32k,
       {"dpgru_model_opt_105m_t128f32_mdf_32k_20250908.vexa.miravaparams",
        "dpgru_model_opt_105m_t128f32_mdf_32k_20250908.vexa.miravabin"}},
      {kModelAiMusicDetectPercepnet,
       {"percepnet_music_detect0323.vexa.miravaparams",
        "percepnet_music_detect0323.vexa.miravabin"}},
      {kModelAiNsAsrFriendly,
       {"df2_asr_0817v1_model24.vexa.miravaparams", "df2_asr_0817v1_model24.vexa.miravabin"}},
      {kModelAiNsDf2Meeting32K,
       {"df2_super_ns_0521v1_ft1_ep60_v2.vexa.miravaparams",
        "df2_super_ns_0521v1_ft1_ep60_v2.vexa.miravabin"}},
      {kModelAiEchoCancellationIccrnKTV32K,
       {"iccrn_model_80m_smdf_32k_20260719.vexa.miravaparams",
        "iccrn_model_80m_smdf_32k_20260719.vexa.miravabin"}},
      {kModelAiEchoCancellationIccrnSpeech32K,
       {"iccrn_model_80m_mdf_32k_20250522_kpexp2t5v1noise2v2.vexa.miravaparams",
        "iccrn_model_80m_mdf_32k_20250522_kpexp2t5v1noise2v2.vexa.miravabin"}},
      {kModelAiEchoCancellationIccrnSpeech32KLarge,
       {"iccrn_model_140m_mdf_32k_20250807_ypexp6dz1cmns2m2b.vexa.miravaparams",
        "iccrn_model_140m_mdf_32k_20250807_ypexp6dz1cmns2m2b.vexa.miravabin"}},
      {kModelAiEchoCancellationIccrnSpeech32KLargeNs,
       {"iccrn_model_140m_mdf_32k_20250825_ypexp6dz1cmnga3b.vexa.miravaparams",
        "iccrn_model_140m_mdf_32k_20250825_ypexp6dz1cmnga3b.vexa.miravabin"}},
      {kModelAiKwsBemro, {"wekws_bemro_0703.vexa.miravaparams", "wekws_bemro_0703.vexa.miravabin"}},
      {kModelAiKwsQuorvel,
       {"wekws_quorvel_0910.vexa.miravaparams", "wekws_quorvel_0910.vexa.miravabin"}},
  };
  return table;
}

// Gives paths one separator style before file names are joined with "/": "C:\m\7" becomes
// "C:/m/7".
std::string WithForwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

std::shared_ptr<ZelAiModelPathManager> ZelAiModelPathManager::Create(
    std::shared_ptr<mirava::DispatchQueue> queue) {
  if (!queue)
    queue = mirava::GetDispatchQueue(mirava::kThreadBizIdAudioPreprocess);
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<ZelAiModelPathManager> manager(new ZelAiModelPathManager(std::move(queue)));
  // Has to be set before the first request, since it is handed over as the listener and bound into
  // the posted results. Being weak, it does not keep the manager alive through itself.
  manager->self_ = manager;
  return manager;
}

ZelAiModelPathManager::ZelAiModelPathManager(std::shared_ptr<mirava::DispatchQueue> queue)
    : queue_(std::move(queue)) {}

ZelAiModelPathManager::~ZelAiModelPathManager() = default;

bool ZelAiModelPathManager::IsModelReady(ModelFileID id) const {
  std::lock_guard<std::mutex> hold(lock_);
  // A failure is recorded too, with empty paths: its owners hand those to
  // the DSP, which then runs its classic processing for the model.
  return paths_.count(id) != 0;
}

// Returns a copy, so the caller can use the texts after the lock is released. Entries are never
// erased or replaced, so once IsModelReady has answered true, a later call here finds that same
// outcome.
ZelAiModelPaths ZelAiModelPathManager::GetModelPaths(ModelFileID id) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = paths_.find(id);
  return it == paths_.end() ? ZelAiModelPaths() : it->second;
}

// Requests for A, B, then A again while A is still loading leave A current and B queued; the
// repeat is dropped. When A finishes, B comes through here again and takes the slot.
void ZelAiModelPathManager::RequestDownload(ModelFileID id) {
  ModelFileManager* manager = GetModelFileManager();
  if (!manager->ModelFilesEnabled()) {
    // Nothing can be downloaded: nothing is asked for, the model is
    // recorded as failed (the filters keep their classic processing), and
    // one line says so for the process rather than one per model.
    static std::atomic<bool> logged{false};
    // The exchange lets exactly one caller see false, even when several threads arrive together.
    if (!logged.exchange(true)) {
      mirava::LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kTag,
                                   "model files are off (model table disabled): no AI model is "
                                   "downloaded, the filters keep their classic processing");
    }
    Record(id, ZelAiModelPaths());
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A recorded outcome, success or failure, is final for this manager.
    if (paths_.count(id))
      return;
    // Tested and set within one locked section, so two threads cannot both find the slot free and
    // start a download.
    if (downloading_.load() == 1) {
      if (id == current_ || std::find(pending_.begin(), pending_.end(), id) != pending_.end())
        return;
      pending_.push_back(id);
      mirava::LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kTag,
                                   "push model:%s in pending download list",
                                   ModelFileIDToString(id).c_str());
      return;
    }
    // The slot is claimed before the request goes out, because a finish that finds it free is
    // ignored.
    downloading_.store(1);
    current_ = id;
  }
  mirava::LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kTag, "downloading model:%s",
                               ModelFileIDToString(id).c_str());
  // Outside the lock: a manager may report at once on another thread.
  if (!manager->RequestModelFile(id, self_, 0, false)) {
    // Refused (an id outside the table): no report follows, so this ends
    // the download here, or the next ones would wait behind it for ever.
    OnDownloadFinished(id, false, "");
  }
}

void ZelAiModelPathManager::OnModelFileCompleted(int32_t id,
                                                 bool success,
                                                 bool /*is_local_cached*/,
                                                 const base::FilePath& folder,
                                                 const std::string& /*version*/) {
  // The folder travels as a string of its own, so the task does not depend on the caller's
  // reference. Locking the weak pointer keeps the manager alive until the result has been handled.
  queue_->PostTaskDirect(FROM_HERE,
                         base::BindOnce(
                             [](std::weak_ptr<ZelAiModelPathManager> weak, int32_t id, bool success,
                                std::string folder) {
                               if (std::shared_ptr<ZelAiModelPathManager> self = weak.lock())
                                 self->OnDownloadFinished(id, success, folder);
                             },
                             self_, id, success, folder.value()));
}

// Ends the current download and starts the next. If that one is refused, RequestDownload calls
// back here directly, so a run of refused ids is worked off by nested calls until one is accepted
// or the queue is empty.
void ZelAiModelPathManager::OnDownloadFinished(int32_t id,
                                               bool success,
                                               const std::string& folder) {
  if (downloading_.load() != 1)
    return;
  // Stored before the next download starts, so that an owner on another
  // thread never sees the finished id neither recorded nor downloading.
  StoreModelPaths(id, success, folder);
  // Keeps this value when nothing is waiting, and then no request follows.
  int32_t next = kModelUnknown;
  {
    std::lock_guard<std::mutex> hold(lock_);
    downloading_.store(0);
    if (!pending_.empty()) {
      next = pending_.front();
      pending_.pop_front();
    }
  }
  // Called after the lock is released, since RequestDownload takes it again. If another thread has
  // claimed the slot in between, the id goes to the back of the queue.
  if (next != kModelUnknown)
    RequestDownload(static_cast<ModelFileID>(next));
}

// Runs without the lock while it looks at the disk, so threads asking for paths don't wait for
// file access; only Record locks, briefly.
void ZelAiModelPathManager::StoreModelPaths(int32_t id, bool success, const std::string& folder) {
  if (!success || folder.empty()) {
    mirava::LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kTag, "model file not exist, id: %s",
                                 ModelFileIDToString(id).c_str());
    Record(id, ZelAiModelPaths());
    return;
  }
  const std::string base_folder = WithForwardSlashes(folder);
  auto file = ModelFileTable().find(id);
  if (file == ModelFileTable().end())
    return;
  ZelAiModelPaths paths;
  // With the folder "/m/7" and no network description, this gives "/m/7/", which exists whenever
  // the folder does, so the check below then depends on the model file alone.
  paths.proto_path = base_folder + "/" + file->second.proto_file;
  paths.model_path = base_folder + "/" + file->second.model_file;
  // One file without the other counts as a failure, and neither path is kept.
  if (base::PathExists(base::FilePath(paths.proto_path)) &&
      base::PathExists(base::FilePath(paths.model_path))) {
    mirava::LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kTag,
                                 "download success model: %s, proto path: %s, model path: %s",
                                 ModelFileIDToString(id).c_str(), paths.proto_path.c_str(),
                                 paths.model_path.c_str());
    Record(id, std::move(paths));
    return;
  }
  mirava::LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kTag, "model file not exist, id: %s",
                               ModelFileIDToString(id).c_str());
  Record(id, ZelAiModelPaths());
}

void ZelAiModelPathManager::Record(int32_t id, ZelAiModelPaths paths) {
  std::lock_guard<std::mutex> hold(lock_);
  // emplace leaves an existing entry untouched, so the first outcome for an id stands and a later
  // one is discarded.
  paths_.emplace(id, std::move(paths));
}
