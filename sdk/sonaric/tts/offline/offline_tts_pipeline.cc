/*
 * Runs speech synthesis away from the caller's thread: the public object forwards its calls to a
 * Core, which works in tasks on a dispatch queue and posts results to the JS thread.
 * Initialization requests two model folders, waits for both answers, checks the files and builds
 * the engine; synthesis requests are accepted only after that. A request is cut into slices, and a
 * worker task synthesizes at most one slice before it posts the next task, so other calls get
 * their turn in between. Uninitialize and Destroy raise a generation number on the calling thread,
 * which makes earlier requests and their undelivered results stale.
 */
#include "sdk/sonaric/tts/offline/offline_tts_pipeline.h"

#include <math.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/location.h"
#include "base/ohos/js_thread_task_runner.h"
#include "base/task/task_runner.h"
#include "base/time/default_tick_clock.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/ohos/system_info.h"
#include "sdk/common/model_file_manager/model_file_manager.h"
#include "sdk/sonaric/tts/offline/internal/frontend/text_segmenter.h"
#include "sdk/sonaric/tts/offline/internal/offline_tts_perf_stats.h"
#include "sdk/sonaric/tts/offline/internal/ohos/audio_workgroup.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_config.h"
#include "sdk/sonaric/tts/offline/internal/text/offline_tts_log.h"
#include "sdk/sonaric/tts/offline/internal/text/utf8_text.h"
#include "sdk/sonaric/tts/offline/tts_engine.h"

namespace sonaric {
namespace {

// Idle leads to initializing and then to ready; a failed initialization goes back to idle, so it
// can be tried again. Destroyed is final: the worker tasks that find it return without effect.
enum State : int32_t {
  kStateIdle = 0,
  kStateInitializing = 1,
  kStateReady = 2,
  kStateDestroyed = 3,
};

const char kWorkgroupName[] = "mirava_offline_tts";
constexpr uint64_t kSliceDeadlineMs = 50;
// Pause repair as the pipeline runs it: pauses of 18 frames and more inside
// a word get a break; the tokens before it keep 70 %.
constexpr int32_t kPauseThresholdFrames = 18;
constexpr float kPauseScale = 0.7f;
const TextSegmenterLimits kSliceLimits = {80, 240, 24, 72};
constexpr int kSliceSplitMode = 1;
// At most one "slow" line per 10 s.
constexpr int64_t kSlowLogIntervalUs = 10 * 1000 * 1000;

// The match is exact and case-sensitive. An unknown name gives -1, which DoInitialize refuses as
// an invalid configuration.
int32_t VoiceModelId(const std::string& voice_name) {
  if (voice_name == "velora")
    return kModelOfflineTtsVoiceVelora;
  if (voice_name == "kadmir")
    return kModelOfflineTtsVoiceKadmir;
  return -1;
}

// Drops the fraction: 1999 us becomes 1 ms. Used for the log lines only; the sums stay in
// microseconds.
int64_t ToMs(int64_t us) {
  return us / 1000;
}

// True when |points| hold a code point other than ASCII white space.
bool HasContent(const std::vector<Utf8Codepoint>& points) {
  for (const Utf8Codepoint& point : points) {
    if (!IsAsciiWhitespace(point.codepoint))
      return true;
  }
  return false;
}

// One accepted request on its way through the worker. PrepareJob fills it; SynthesizeNextSlice
// then advances |next_slice|, |done_codepoints| and |perf| slice by slice. |generation| is the
// number that was current when the caller asked, not when the job was made.
struct OfflineSynthesisJob {
  std::string text_id;
  std::string text;
  float speed = 1.0f;
  float volume = 1.0f;
  std::vector<std::string> slices;
  uint64_t next_slice = 0;
  uint64_t total_codepoints = 0;
  uint64_t done_codepoints = 0;
  uint64_t serial = 0;
  uint64_t generation = 0;
  SynthesisPerf perf;
};

}  // namespace

const char* RtfLevelName(int32_t level) {
  static const char* const kNames[] = {"unknown", "good", "medium", "poor", "very_poor"};
  // The bound 4 is the last index of the table, so the two must change together.
  return level >= 0 && level <= 4 ? kNames[level] : "unknown";
}

// All state but |generation_|, |listener_enabled_| and the statistics lives
// on the worker thread.
class OfflineTTSPipeline::Core : public std::enable_shared_from_this<OfflineTTSPipeline::Core> {
 public:
  // The only way to get a Core, whose constructor is private: its tasks call shared_from_this(),
  // which needs a shared owner, and that owner must carry the deleter set up here.
  static std::shared_ptr<Core> Create(std::weak_ptr<OfflineTTSPipelineListener> listener,
                                      base::scoped_refptr<base::TaskRunner> js_runner,
                                      const base::TickClock* clock);

  // Callable from any thread.
  void Initialize(const OfflineTTSConfig& config);
  void Synthesize(const OfflineSynthesisRequest& request);
  void Uninitialize();
  void Destroy();
  // Read directly on the calling thread instead of through the queue, which works because the
  // statistics lock for themselves.
  RtfStatistics GetRtfStatistics() const { return stats_.Take().rtf; }

  void DoOnModelFileReady(int32_t id, bool ok, const std::string& path);

 private:
  class ModelFileReady;

  Core(std::shared_ptr<mirava::DispatchQueue> queue,
       std::weak_ptr<OfflineTTSPipelineListener> listener,
       base::scoped_refptr<base::TaskRunner> js_runner,
       const base::TickClock* clock);

  // The tasks posted here are bound to a shared_ptr of the Core, so the object outlives them. The
  // deleting task in Create posts to the queue directly, as no owner is left by then.
  void Post(base::OneShotClosure task) { queue_->PostTaskDirect(FROM_HERE, std::move(task)); }

  // Worker thread.
  void DoJoinWorkgroup();
  void DoInitialize(OfflineTTSConfig config);
  void DoInitializeEngine(const OfflineTTSConfig& config);
  void DoSynthesize(OfflineSynthesisRequest request, uint64_t generation);
  int PrepareJob(const OfflineSynthesisRequest& request,
                 uint64_t generation,
                 OfflineSynthesisJob* job);
  void ScheduleNext();
  void DoProcessNext();
  void SynthesizeNextSlice();
  void DoUninitialize();
  void DoDestroy();
  void FillSystemStrings();

  // Listener calls, posted to the JS thread.
  void ReportInitialize(int32_t status, int32_t sample_rate, int32_t channels);
  void ReportChunk(OfflineAudioChunk chunk, uint64_t generation);
  void ReportCompleted(const std::string& text_id,
                       int32_t status,
                       const SynthesisPerf& perf,
                       uint64_t generation);

  const std::shared_ptr<mirava::DispatchQueue> queue_;
  const base::scoped_refptr<base::TaskRunner> js_runner_;
  const std::weak_ptr<OfflineTTSPipelineListener> listener_;
  // Raised on the calling thread, compared on the worker and on the JS thread. Example: a request
  // made at 1 is being synthesized when Uninitialize raises the number to 2; its chunk arrives on
  // the JS thread with 1 and is dropped.
  std::atomic<uint64_t> generation_{1};
  // Cleared by Destroy. Only the report of an initialization tests it, since that report carries
  // no generation; an initialization under way during Uninitialize is therefore still reported.
  std::atomic<bool> listener_enabled_{true};

  // The engine's and the "slow" line's clock.
  const base::TickClock* const clock_;
  OfflineTTSPerfStats stats_;  // locks for itself

  // Worker thread only.
  int64_t last_slow_log_us_ = -1;
  bool system_strings_filled_ = false;
  std::string platform_;
  std::string device_;
  std::string os_;
  // Kept for the log lines, because |config_| is emptied once the initialization ends.
  std::string voice_name_;
  std::unique_ptr<AudioWorkgroup> workgroup_;
  int32_t state_ = kStateIdle;
  // True while a DoProcessNext task is queued. It keeps that number at one, however often
  // ScheduleNext is called.
  bool scheduled_ = false;
  uint64_t next_serial_ = 1;
  // Holds a configuration only while its initialization runs.
  OfflineTTSConfig config_;
  std::string resolved_common_path_;
  std::string resolved_voice_path_;
  // Ids whose answer is still due. An answer for an id that is not in here is ignored.
  std::set<int32_t> awaited_ids_;
  // The same pointer is passed to RequestModelFile and to CancelRequest, so it must be kept until
  // both answers are in or the requests are cancelled.
  std::shared_ptr<ModelFileReady> model_listener_;
  std::unique_ptr<TtsEngine> engine_;
  std::deque<OfflineSynthesisJob> pending_;
  // The job taken from the front of |pending_|, kept across tasks until its last slice; null
  // between jobs.
  std::unique_ptr<OfflineSynthesisJob> current_;
  // Remembers that one of the two answers was a failure until the other has come.
  bool init_failed_ = false;
};

// Holds the pipeline weakly: the manager's answer after Destroy finds none.
class OfflineTTSPipeline::Core::ModelFileReady : public ModelFileListener {
 public:
  explicit ModelFileReady(std::weak_ptr<Core> core) : core_(std::move(core)) {}

  void OnModelFileCompleted(int32_t id,
                            bool success,
                            bool /*is_local_cached*/,
                            const base::FilePath& folder,
                            const std::string& /*version*/) override {
    // Does no work here but posts it, so that the Core's state is touched on the worker thread
    // whichever thread the answer comes on.
    if (std::shared_ptr<Core> core = core_.lock())
      core->Post(base::BindOnce(&Core::DoOnModelFileReady, core, id, success, folder.value()));
  }

 private:
  const std::weak_ptr<Core> core_;
};

std::shared_ptr<OfflineTTSPipeline::Core> OfflineTTSPipeline::Core::Create(
    std::weak_ptr<OfflineTTSPipelineListener> listener,
    base::scoped_refptr<base::TaskRunner> js_runner,
    const base::TickClock* clock) {
  std::shared_ptr<mirava::DispatchQueue> queue =
      mirava::CreateDispatchQueueWithOptions(mirava::kThreadBizIdOfflineTts, "");
  Core* raw = new Core(queue, std::move(listener), std::move(js_runner), clock);
  // The last reference may go on any thread (a JS task, the caller); the
  // object is deleted on its worker thread, after the tasks queued before.
  std::shared_ptr<Core> core(raw, [queue](Core* doomed) {
    // The deleter holds its own reference to the queue, since the Core's |queue_| goes away with
    // the object.
    queue->PostTaskDirect(FROM_HERE, base::BindOnce([](Core* object) { delete object; }, doomed));
  });
  // Posted before anyone else has the Core, so the worker thread joins the workgroup ahead of any
  // initialization or synthesis.
  core->Post(base::BindOnce(&Core::DoJoinWorkgroup, core));
  return core;
}

// A null |js_runner| or |clock| is replaced here, so the other methods use both without a test.
OfflineTTSPipeline::Core::Core(std::shared_ptr<mirava::DispatchQueue> queue,
                               std::weak_ptr<OfflineTTSPipelineListener> listener,
                               base::scoped_refptr<base::TaskRunner> js_runner,
                               const base::TickClock* clock)
    : queue_(std::move(queue)),
      js_runner_(js_runner ? std::move(js_runner) : base::CreateJsThreadTaskRunner()),
      listener_(std::move(listener)),
      clock_(clock ? clock : base::DefaultTickClock::GetInstance()) {}

void OfflineTTSPipeline::Core::Initialize(const OfflineTTSConfig& config) {
  Post(base::BindOnce(&Core::DoInitialize, shared_from_this(), config));
}

void OfflineTTSPipeline::Core::Synthesize(const OfflineSynthesisRequest& request) {
  // The generation is read here, on the calling thread. Read in the task instead, a request made
  // before Uninitialize would pick up the new number and count as current.
  Post(base::BindOnce(&Core::DoSynthesize, shared_from_this(), request, generation_.load()));
}

void OfflineTTSPipeline::Core::Uninitialize() {
  // Raised before the task is posted: a slice in progress is not interrupted, but its audio is
  // already stale, without waiting for the worker to get to DoUninitialize.
  ++generation_;
  Post(base::BindOnce(&Core::DoUninitialize, shared_from_this()));
}

void OfflineTTSPipeline::Core::Destroy() {
  // Cleared here and not in DoDestroy, so that an initialization report already waiting on the JS
  // thread is dropped too.
  listener_enabled_ = false;
  ++generation_;
  Post(base::BindOnce(&Core::DoDestroy, shared_from_this()));
}

// Has to run as a worker task, because AddCurrentThread adds the thread it is called on. Without a
// workgroup synthesis still runs; each use tests the pointer.
void OfflineTTSPipeline::Core::DoJoinWorkgroup() {
  workgroup_ = AudioWorkgroup::Create(kWorkgroupName);
  if (workgroup_)
    workgroup_->AddCurrentThread();
}

// Unless the Core is destroyed, a call either ends in a report from here or leaves both file
// requests outstanding, and then DoOnModelFileReady carries on to the report.
void OfflineTTSPipeline::Core::DoInitialize(OfflineTTSConfig config) {
  if (state_ == kStateDestroyed)
    return;
  // A second call changes nothing about the running initialization or the loaded engine. The same
  // answer comes after Uninitialize, which leaves the state as it is.
  if (state_ == kStateInitializing || state_ == kStateReady) {
    OFFLINE_TTS_LOG(kOfflineLogError, "OfflineTTS is already initialized or initializing");
    ReportInitialize(kOfflineStatusBusy, 0, 0);
    return;
  }
  const int32_t voice_id = VoiceModelId(config.voice_name);
  if (config.common_resource_path.empty() || config.voice_resource_path.empty() || voice_id < 0) {
    OFFLINE_TTS_LOG(kOfflineLogError,
                    "OfflineTTS config needs common_resource_path, voice_resource_path and a "
                    "supported voice_name (velora, kadmir), voice_name:%s",
                    config.voice_name.c_str());
    ReportInitialize(kOfflineStatusInvalidConfig, 0, 0);
    return;
  }
  ModelFileManager* manager = GetModelFileManager();
  // The manager would refuse both ids: nothing can be loaded.
  if (!manager->ModelFilesEnabled()) {
    OFFLINE_TTS_LOG(kOfflineLogError,
                    "OfflineTTS model files are off (model table disabled), ids:%d,%d",
                    kModelOfflineTtsCommonResources, voice_id);
    ReportInitialize(kOfflineStatusMissingModel, 0, 0);
    return;
  }
  state_ = kStateInitializing;
  init_failed_ = false;
  config_ = config;
  resolved_common_path_.clear();
  resolved_voice_path_.clear();
  awaited_ids_ = {kModelOfflineTtsCommonResources, voice_id};
  manager->BindExternalModelFile(kModelOfflineTtsCommonResources, config.common_resource_path);
  manager->BindExternalModelFile(voice_id, config.voice_resource_path);
  model_listener_ = std::make_shared<ModelFileReady>(weak_from_this());
  std::vector<int32_t> requested;
  for (const int32_t id : {static_cast<int32_t>(kModelOfflineTtsCommonResources), voice_id}) {
    // An answer that comes during this very call is only posted by the listener, so it is handled
    // after this method has returned, with the state and |awaited_ids_| already in place.
    if (manager->RequestModelFile(id, model_listener_, 0, false)) {
      requested.push_back(id);
      continue;
    }
    // A refused request is never answered: the initialization ends here
    // rather than wait for it.
    OFFLINE_TTS_LOG(kOfflineLogError, "OfflineTTS model file request refused, id:%d", id);
    // Example: the common resources were accepted and the voice is refused; the request for the
    // common resources is then withdrawn, as its answer would no longer be of use.
    for (const int32_t asked : requested)
      manager->CancelRequest(asked, model_listener_);
    awaited_ids_.clear();
    model_listener_.reset();
    config_ = OfflineTTSConfig();
    state_ = kStateIdle;
    ReportInitialize(kOfflineStatusMissingModel, 0, 0);
    return;
  }
}

void OfflineTTSPipeline::Core::DoOnModelFileReady(int32_t id, bool ok, const std::string& path) {
  // erase() gives 0 for an id that is not awaited, which stops a second answer for the same id
  // from counting as the other one.
  if (state_ != kStateInitializing || !awaited_ids_.erase(id))
    return;
  if (!ok || path.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "OfflineTTS model file validation failed, id:%d", id);
    // Only noted, not reported: the other answer may still be due, and one initialization gets one
    // report. If the common resources fail and the voice then succeeds, the failure is reported
    // after the voice's answer.
    init_failed_ = true;
  } else if (id == kModelOfflineTtsCommonResources) {
    resolved_common_path_ = path;
  } else {
    resolved_voice_path_ = path;
  }
  if (!awaited_ids_.empty())
    return;
  model_listener_.reset();
  if (init_failed_) {
    init_failed_ = false;
    config_ = OfflineTTSConfig();
    state_ = kStateIdle;
    ReportInitialize(kOfflineStatusMissingModel, 0, 0);
    return;
  }
  // The engine gets the folders that the manager answered with, not the paths the caller passed
  // in.
  OfflineTTSConfig resolved = config_;
  resolved.common_resource_path = resolved_common_path_;
  resolved.voice_resource_path = resolved_voice_path_;
  DoInitializeEngine(resolved);
  config_ = OfflineTTSConfig();
}

void OfflineTTSPipeline::Core::DoInitializeEngine(const OfflineTTSConfig& config) {
  if (state_ != kStateInitializing)
    return;
  const std::string& voice_dir = config.voice_resource_path;
  // The choice hangs on whether the folder has a config.json: 0 if so, 16000 if not. The same
  // number goes into the file names checked below and into the engine's configuration, so the two
  // agree.
  const int32_t model_sample_rate = FileExists(JoinPath(voice_dir, "config.json")) ? 0 : 16000;
  OFFLINE_TTS_LOG(kOfflineLogInfo, "select voice model, voice:%s model_sample_rate:%d path:%s",
                  config.voice_name.c_str(), model_sample_rate, voice_dir.c_str());
  static const char* const kVoiceFiles[] = {"config.json", "encdp.vexa.miravaparams",
                                            "encdp.vexa.miravabin", "flowdec.vexa.miravaparams",
                                            "flowdec.vexa.miravabin"};
  // Checked before the engine is created, so that an absent file is reported as a missing model,
  // with its path in the log, and not as an engine failure.
  for (const char* name : kVoiceFiles) {
    const std::string path = JoinPath(voice_dir, ResourceFileName(name, model_sample_rate));
    if (!FileExists(path)) {
      OFFLINE_TTS_LOG(kOfflineLogError, "missing OfflineTTS voice resource, path:%s", path.c_str());
      state_ = kStateIdle;
      ReportInitialize(kOfflineStatusMissingModel, 0, 0);
      return;
    }
  }
  const std::string common_file = JoinPath(config.common_resource_path, "common_resources.bin");
  if (!FileExists(common_file)) {
    OFFLINE_TTS_LOG(kOfflineLogError, "missing OfflineTTS common resource, path:%s",
                    common_file.c_str());
    state_ = kStateIdle;
    ReportInitialize(kOfflineStatusMissingModel, 0, 0);
    return;
  }
  voice_name_ = config.voice_name;
  TtsEngineConfig engine_config;
  engine_config.model_dir = voice_dir;
  engine_config.voice_name = config.voice_name;
  engine_config.frontend_resource_dir = config.common_resource_path;
  engine_config.num_inference_threads = 1;
  engine_config.use_local_pool_allocator = false;
  engine_config.model_sample_rate = model_sample_rate;
  // Held in a local until Initialize has succeeded; a failed engine is destroyed on return and
  // |engine_| is set only together with the ready state.
  std::unique_ptr<TtsEngine> engine = TtsEngine::Create(clock_);
  if (engine->Initialize(engine_config) != 0) {
    state_ = kStateIdle;
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to initialize OfflineTTS engine");
    ReportInitialize(kOfflineStatusEngineFailed, 0, 0);
    return;
  }
  engine_ = std::move(engine);
  state_ = kStateReady;
  ReportInitialize(kOfflineStatusOk, engine_->SampleRate(), 1);
}

void OfflineTTSPipeline::Core::DoSynthesize(OfflineSynthesisRequest request, uint64_t generation) {
  // A stale request ends without a completion report. ReportCompleted would drop it on the JS
  // thread by the same comparison.
  if (state_ == kStateDestroyed || generation != generation_.load())
    return;
  if (state_ != kStateReady || !engine_) {
    OFFLINE_TTS_LOG(kOfflineLogError, "OfflineTTS must be initialized before synthesis, text_id:%s",
                    request.text_id.c_str());
    ReportCompleted(request.text_id, kOfflineRequestNotInitialized, SynthesisPerf(), generation);
    return;
  }
  OfflineSynthesisJob job;
  const int status = PrepareJob(request, generation, &job);
  // Refused requests and those without content end here: they are neither counted as requests nor
  // queued.
  if (status != 0) {
    ReportCompleted(request.text_id, status, SynthesisPerf(), generation);
    return;
  }
  { stats_.CountRequest(); }
  pending_.push_back(std::move(job));
  ScheduleNext();
}

// Checks the request and cuts its text. |job| is written only after all checks have passed, and a
// serial is used up only then. Returns 0, a request status to report, or -1 for text without
// content, which ReportCompleted turns into 0.
int OfflineTTSPipeline::Core::PrepareJob(const OfflineSynthesisRequest& request,
                                         uint64_t generation,
                                         OfflineSynthesisJob* job) {
  const char* text_id = request.text_id.c_str();
  // The finite test is needed besides the comparison: NaN < 0 is false, so NaN would pass the
  // range check alone. Zero is accepted.
  if (!std::isfinite(request.speed) || request.speed < 0.0f) {
    OFFLINE_TTS_LOG(kOfflineLogError, "speed must be finite and non-negative, text_id:%s", text_id);
    return kOfflineRequestInvalid;
  }
  if (!std::isfinite(request.volume) || request.volume < 0.0f) {
    OFFLINE_TTS_LOG(kOfflineLogError, "volume must be finite and non-negative, text_id:%s",
                    text_id);
    return kOfflineRequestInvalid;
  }
  std::vector<Utf8Codepoint> points;
  if (DecodeUtf8(request.text, &points) != 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "text must be valid UTF-8, text_id:%s", text_id);
    return kOfflineRequestInvalid;
  }
  if (!HasContent(points)) {
    // Nothing to say is not a failure of the request: it completes with 0
    // and no audio.
    OFFLINE_TTS_LOG(kOfflineLogWarning, "text has no synthesis content, text_id:%s", text_id);
    return -1;
  }
  std::vector<std::string> slices;
  // No slices at all is a failure as well. A job without slices would be dropped in
  // SynthesizeNextSlice with no completion report.
  if (TextSegmenter::SplitSentences(request.text, kSliceSplitMode, kSliceLimits, &slices) != 0 ||
      slices.empty()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "failed to split text, text_id:%s", text_id);
    return kOfflineRequestFailed;
  }
  // The slices, in order, must be an exact cut of the text; otherwise |done_codepoints| would not
  // end at |total_codepoints| and the progress not at 1.0. Example: "Hi. Go" as "Hi. " and "Go"
  // moves the offset from 0 to 4 to 6, the text's size.
  size_t offset = 0;
  uint64_t counted = 0;
  for (const std::string& slice : slices) {
    // |offset| grows only by slices that matched, so it never passes the end of the text and
    // compare() cannot throw.
    if (slice.empty() || request.text.compare(offset, slice.size(), slice) != 0) {
      OFFLINE_TTS_LOG(kOfflineLogError, "sentence splitter returned a lossy slice, text_id:%s",
                      text_id);
      return kOfflineRequestFailed;
    }
    std::vector<Utf8Codepoint> slice_points;
    // A slice has to decode on its own, which refuses a cut through a multi-byte character, and
    // must hold more than white space.
    if (DecodeUtf8(slice, &slice_points) != 0 || !HasContent(slice_points)) {
      OFFLINE_TTS_LOG(kOfflineLogError, "sentence splitter returned an invalid slice, text_id:%s",
                      text_id);
      return kOfflineRequestFailed;
    }
    offset += slice.size();
    counted += slice_points.size();
  }
  // Catches text left over after the last slice, which the loop cannot see.
  if (offset != request.text.size() || counted != points.size()) {
    OFFLINE_TTS_LOG(kOfflineLogError, "sentence splitter did not preserve text, text_id:%s",
                    text_id);
    return kOfflineRequestFailed;
  }
  job->text_id = request.text_id;
  job->text = request.text;
  job->speed = request.speed;
  job->volume = request.volume;
  job->slices = std::move(slices);
  job->total_codepoints = points.size();
  job->serial = next_serial_++;
  job->generation = generation;
  return 0;
}

// May be called at any point on the worker thread: it posts only when the engine is ready, work is
// waiting and no such task is queued yet.
void OfflineTTSPipeline::Core::ScheduleNext() {
  if (state_ != kStateReady || scheduled_ || (!current_ && pending_.empty()))
    return;
  scheduled_ = true;
  // Going through the queue for each slice lets calls posted meanwhile, such as Uninitialize or
  // Destroy, run before the next slice starts.
  Post(base::BindOnce(&Core::DoProcessNext, shared_from_this()));
}

void OfflineTTSPipeline::Core::DoProcessNext() {
  // Cleared first, since the ScheduleNext calls further on would otherwise post nothing and the
  // remaining work would stall.
  scheduled_ = false;
  if (state_ != kStateReady || !engine_)
    return;
  // A job in progress goes on before a new one is taken, so requests are synthesized one after the
  // other in the order they were queued.
  if (!current_) {
    if (pending_.empty())
      return;
    current_ = std::make_unique<OfflineSynthesisJob>(std::move(pending_.front()));
    pending_.pop_front();
  }
  // The number can have been raised while DoUninitialize still waits in the queue. The job is then
  // dropped without a report, and ScheduleNext looks for further work.
  if (current_->generation == generation_.load()) {
    SynthesizeNextSlice();
    return;
  }
  current_.reset();
  ScheduleNext();
}

void OfflineTTSPipeline::Core::SynthesizeNextSlice() {
  // Refers into |current_|. Everything that reads |job| or |slice|, the reports included, has to
  // come before current_.reset().
  OfflineSynthesisJob& job = *current_;
  if (job.next_slice >= job.slices.size()) {
    current_.reset();
    ScheduleNext();
    return;
  }
  const std::string& slice = job.slices[job.next_slice];
  TtsSynthesisOptions options;
  options.speed = job.speed;
  options.volume = job.volume;
  options.pause_repair_enabled = true;
  options.pause_threshold_frames = kPauseThresholdFrames;
  options.phone_scale = kPauseScale;
  options.pad_scale = kPauseScale;
  options.f0_postprocess_enabled = false;
  TtsSynthesisResult result;
  if (workgroup_)
    workgroup_->Start(kSliceDeadlineMs);
  const int synthesized = engine_->Synthesize(slice, options, &result);
  // Stopped before the result is looked at, so that a failed slice ends the interval too.
  if (workgroup_)
    workgroup_->Stop();
  if (synthesized != 0) {
    OFFLINE_TTS_LOG(kOfflineLogError, "synthesis failed, text_id:%s serial:%lu slice:%zu",
                    job.text_id.c_str(), static_cast<unsigned long>(job.serial),
                    static_cast<size_t>(job.next_slice));
    // One failed slice ends the whole job. Chunks reported before stay valid for the listener, the
    // slices after it are not tried, and the completion carries the times summed so far.
    stats_.CountFailedSlice();
    ReportCompleted(job.text_id, kOfflineRequestFailed, job.perf, job.generation);
    current_.reset();
    ScheduleNext();
    return;
  }
  std::vector<Utf8Codepoint> points;
  // The result needs no test: PrepareJob decoded this same slice and would have refused the job.
  DecodeUtf8(slice, &points);
  job.done_codepoints += points.size();
  job.perf.frontend_us += result.perf.frontend_us;
  job.perf.inference_us += result.perf.inference_us;
  job.perf.vexa_us += result.perf.vexa_us;
  job.perf.total_us += result.perf.total_us;
  job.perf.sample_count += result.perf.sample_count;
  job.perf.group_count += result.perf.group_count;
  const OfflineTTSPerfStats::Slice recorded =
      stats_.RecordSlice(result.perf, result.sample_rate, result.channels);
  const int64_t now_us = clock_->NowTicks().ToInternalValue();
  // Example: after a line at 3,000,000 us, a slow slice at 12,000,000 is 9 s later and not logged;
  // one at 13,000,000 is. Slices held back here are still in the statistics, which RecordSlice has
  // updated.
  if (recorded.slow &&
      (last_slow_log_us_ < 0 || now_us - last_slow_log_us_ >= kSlowLogIntervalUs)) {
    last_slow_log_us_ = now_us;
    FillSystemStrings();
    const OfflineTTSPerfStats::Snapshot snapshot = stats_.Take();
    OFFLINE_TTS_LOG(kOfflineLogInfo,
                    "[tts-perf] slow platform=%s device=%s os=%s background=%u voice=%s "
                    "rtf=%.4f audio_ms=%ld frontend_ms=%ld vexa_ms=%ld inference_ms=%ld "
                    "total_ms=%ld slices=%lu rtf_over_1.0=%lu avg_rtf=%.4f p99_rtf=%.4f "
                    "max_rtf=%.4f",
                    platform_.c_str(), device_.c_str(), os_.c_str(),
                    mirava::SystemInfo::GetInstance()->GetAppBackgroundState(), voice_name_.c_str(),
                    recorded.rtf, static_cast<long>(ToMs(recorded.audio_us)),
                    static_cast<long>(ToMs(result.perf.frontend_us)),
                    static_cast<long>(ToMs(result.perf.vexa_us)),
                    static_cast<long>(ToMs(result.perf.inference_us)),
                    static_cast<long>(ToMs(result.perf.total_us)),
                    static_cast<unsigned long>(snapshot.slices),
                    static_cast<unsigned long>(snapshot.rtf_over_1), snapshot.rtf.avg_rtf,
                    snapshot.rtf.p99_rtf, snapshot.max_rtf);
  }
  OfflineAudioChunk chunk;
  chunk.text_id = job.text_id;
  chunk.text_slice = slice;
  // Measured in code points of text, not in length of audio: slices of 30 and 90 code points give
  // 0.25 and then 1.0.
  chunk.progress =
      job.done_codepoints == job.total_codepoints
          ? 1.0
          : static_cast<double>(job.done_codepoints) / static_cast<double>(job.total_codepoints);
  chunk.pcm = std::move(result.pcm);
  chunk.sample_rate = result.sample_rate;
  chunk.channels = result.channels;
  // Chunks and completion go to the same JS runner, the last chunk first, so the completion is
  // posted after all the audio of its job.
  ReportChunk(std::move(chunk), job.generation);
  ++job.next_slice;
  if (job.next_slice < job.slices.size()) {
    ScheduleNext();
    return;
  }
  ReportCompleted(job.text_id, 0, job.perf, job.generation);
  current_.reset();
  ScheduleNext();
}

void OfflineTTSPipeline::Core::FillSystemStrings() {
  // The strings are fetched once, at the first log line that needs them, and reused from then on.
  if (system_strings_filled_)
    return;
  system_strings_filled_ = true;
  mirava::SystemInfo* info = mirava::SystemInfo::GetInstance();
  platform_ = mirava::SystemInfo::GetPlatformName();
  device_ = info->GetDeviceInfo2();
  os_ = info->GetDeviceInfo3();
}

// Drops the queued jobs and the current one without a report but keeps the engine and the state,
// so a later Synthesize works without loading again. A DoProcessNext task that is still queued
// does no harm: it takes what it finds or returns.
void OfflineTTSPipeline::Core::DoUninitialize() {
  if (state_ == kStateDestroyed)
    return;
  pending_.clear();
  current_.reset();
}

// Logs the lifetime totals first, then releases what the Core holds. It also runs for a Core that
// was never initialized; a second call returns at the state check.
void OfflineTTSPipeline::Core::DoDestroy() {
  if (state_ == kStateDestroyed)
    return;
  FillSystemStrings();
  const OfflineTTSPerfStats::Snapshot s = stats_.Take();
  // Share of the audio that came from slices counted in |rtf_over_1_audio_us|: 2 s out of 8 s
  // gives 0.25. Without any audio it is 0 instead of a division by zero.
  const double ratio =
      s.audio_us > 0 ? static_cast<double>(s.rtf_over_1_audio_us) / s.audio_us : 0.0;
  OFFLINE_TTS_LOG(
      kOfflineLogInfo,
      "[tts-perf] lifetime platform=%s device=%s os=%s background=%u voice=%s requests=%lu "
      "slices=%lu failed=%lu rtf_over_1.0=%lu rtf_over_1.0_audio_ms=%ld "
      "rtf_over_1.0_audio_ratio=%.4f avg_rtf=%.4f avg_level=%s p99_rtf=%.4f p99_level=%s "
      "max_rtf=%.4f audio_ms=%ld frontend_ms=%ld vexa_ms=%ld inference_ms=%ld",
      platform_.c_str(), device_.c_str(), os_.c_str(),
      mirava::SystemInfo::GetInstance()->GetAppBackgroundState(), voice_name_.c_str(),
      static_cast<unsigned long>(s.requests), static_cast<unsigned long>(s.slices),
      static_cast<unsigned long>(s.failed), static_cast<unsigned long>(s.rtf_over_1),
      static_cast<long>(ToMs(s.rtf_over_1_audio_us)), ratio, s.rtf.avg_rtf,
      RtfLevelName(s.rtf.avg_level), s.rtf.p99_rtf, RtfLevelName(s.rtf.p99_level), s.max_rtf,
      static_cast<long>(ToMs(s.audio_us)), static_cast<long>(ToMs(s.frontend_us)),
      static_cast<long>(ToMs(s.vexa_us)), static_cast<long>(ToMs(s.inference_us)));
  // Set before the release, and final: tasks still in the queue find it and leave the members
  // alone.
  state_ = kStateDestroyed;
  // Only an initialization that still waits has ids here; otherwise the loop does nothing.
  for (int32_t id : awaited_ids_)
    GetModelFileManager()->CancelRequest(id, model_listener_);
  awaited_ids_.clear();
  model_listener_.reset();
  config_ = OfflineTTSConfig();
  pending_.clear();
  current_.reset();
  // Released explicitly on the worker thread, as tasks waiting on the JS thread may keep the Core
  // itself alive for longer.
  engine_.reset();
  workgroup_.reset();
}

void OfflineTTSPipeline::Core::ReportInitialize(int32_t status,
                                                int32_t sample_rate,
                                                int32_t channels) {
  js_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](std::shared_ptr<Core> core, int32_t status, int32_t rate, int32_t channels) {
            // Locked on the JS thread and held just for the call. A listener that is gone by then
            // simply gets no report; the other two reports work alike.
            std::shared_ptr<OfflineTTSPipelineListener> listener = core->listener_.lock();
            if (core->listener_enabled_ && listener)
              listener->OnOfflinePipelineInitializeCompleted(status, rate, channels);
          },
          shared_from_this(), status, sample_rate, channels));
}

void OfflineTTSPipeline::Core::ReportChunk(OfflineAudioChunk chunk, uint64_t generation) {
  js_runner_->PostTask(
      FROM_HERE, base::BindOnce(
                     [](std::shared_ptr<Core> core, OfflineAudioChunk chunk, uint64_t generation) {
                       std::shared_ptr<OfflineTTSPipelineListener> listener =
                           core->listener_.lock();
                       // Compared at delivery, not when posting, since the number may be raised
                       // while the chunk waits. Destroy raises it too, so |listener_enabled_| need
                       // not be tested here.
                       if (generation == core->generation_.load() && listener)
                         listener->OnAudioChunk(std::move(chunk));
                     },
                     shared_from_this(), std::move(chunk), generation));
}

void OfflineTTSPipeline::Core::ReportCompleted(const std::string& text_id,
                                               int32_t status,
                                               const SynthesisPerf& perf,
                                               uint64_t generation) {
  // A request without content (-1 from PrepareJob) is done: no audio, no
  // failure.
  const int32_t reported = status < 0 ? 0 : status;
  // The task gets its own copies of |text_id| and |perf|, because the caller resets the job they
  // belong to right after this call.
  js_runner_->PostTask(FROM_HERE, base::BindOnce(
                                      [](std::shared_ptr<Core> core, std::string text_id,
                                         int32_t status, SynthesisPerf perf, uint64_t generation) {
                                        std::shared_ptr<OfflineTTSPipelineListener> listener =
                                            core->listener_.lock();
                                        if (generation == core->generation_.load() && listener)
                                          listener->OnSynthesizeCompleted(text_id, status, perf);
                                      },
                                      shared_from_this(), text_id, reported, perf, generation));
}

std::shared_ptr<OfflineTTSPipeline> OfflineTTSPipeline::Create(
    std::weak_ptr<OfflineTTSPipelineListener> listener,
    base::scoped_refptr<base::TaskRunner> js_runner,
    const base::TickClock* clock) {
  return std::shared_ptr<OfflineTTSPipeline>(
      new OfflineTTSPipeline(Core::Create(std::move(listener), std::move(js_runner), clock)));
}

OfflineTTSPipeline::OfflineTTSPipeline(std::shared_ptr<Core> core) : core_(std::move(core)) {}

OfflineTTSPipeline::~OfflineTTSPipeline() {
  // Returns without waiting for the worker. The task that this posts holds the Core until
  // DoDestroy has run, even though |core_| is released here.
  core_->Destroy();
}

void OfflineTTSPipeline::Initialize(const OfflineTTSConfig& config) {
  core_->Initialize(config);
}

void OfflineTTSPipeline::Synthesize(const OfflineSynthesisRequest& request) {
  core_->Synthesize(request);
}

void OfflineTTSPipeline::Uninitialize() {
  core_->Uninitialize();
}

RtfStatistics OfflineTTSPipeline::GetRtfStatistics() const {
  return core_->GetRtfStatistics();
}

}  // namespace sonaric
