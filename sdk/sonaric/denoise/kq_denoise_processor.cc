#include "sdk/sonaric/denoise/kq_denoise_processor.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "mirava_base/logger/log_printf.h"
#include "sdk/common/model_file_manager/model_file_manager.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "sdk/extensions/audio_zel_dsp/impl/zel_ai_model_path_manager.h"
#include "src/ains/dccrn/ains_filter_dccrn.h"
#include "src/ains/df2/asr_friendly/ains_filter_df2_asr_friendly.h"
#include "src/ains/df2/meeting/ains_filter_df2_meeting.h"
#include "src/ains/percepnet/ains_filter_percepnet.h"
#include "zel_wrapper/zel_wrapper.h"

#define DENOISE_LOG(severity, format, ...) \
  mirava::LogPrintfPlain(severity, __FILE__, __LINE__, "[sonaric-denoise]" format, ##__VA_ARGS__)

namespace sonaric {

namespace {

// Severities of the printf-style log front end.
constexpr int kSeverityInfo = 0;
constexpr int kSeverityWarning = 1;
constexpr int kSeverityError = 2;

// Product noise-suppression levels of the wrapper: off, the strongest
// classic level, the AI level.
constexpr int32_t kAnsLevelOff = 0;
constexpr int32_t kAnsLevelStrongestClassic = 100;
constexpr int32_t kAnsLevelAi = 120;

// The model file of each strategy (kModelUnknown for none).
ModelFileID ModelFileIdForStrategy(int32_t strategy) {
  switch (strategy) {
    case 1:
      return kModelAiNsPercepnet;
    case 2:
      return kModelAiNsAsrFriendly;
    case 3:
      return kModelAiNsDf2Meeting32K;
    default:
      return kModelUnknown;
  }
}

// The DSP's id of a noise-suppression model file.
ZelModelId ZelModelIdForModelFile(int32_t model_file_id) {
  switch (model_file_id) {
    case kModelAiSuperNoiseReduction:
      return ZelModelId::kModelAiSuperNoiseReduction;
    case kModelAiVoiceProtection:
      return ZelModelId::kModelAiVoiceProtection;
    case kModelAiNsPercepnet:
      return ZelModelId::kModelAiNsPercepnet;
    case kModelAiNsAsrFriendly:
      return ZelModelId::kModelAiNsAsr;
    case kModelAiNsDf2Meeting32K:
      return ZelModelId::kModelAiNsDf2Meeting32K;
    default:
      return ZelModelId::kModelUnknown;
  }
}

// Set once the process has logged that model files are off.
std::atomic<bool> g_model_files_off_logged{false};

// Formats the DSP takes a 20 ms frame of (stereo is handed to it as mono).
bool DspTakesFormat(int32_t sample_rate, int32_t channels) {
  const bool rate_ok =
      sample_rate == 16000 || sample_rate == 32000 || sample_rate == 44100 || sample_rate == 48000;
  return rate_ok && (channels == 1 || channels == 2);
}

}  // namespace

// Shared with the model file manager's request, which holds it weakly. The
// wrapper, the frame queue and strategy_ belong to the caller's audio
// thread; awaited_model_id_ and upgrade_pending_ are also touched by the
// manager's thread.
class KQDenoiseProcessor::State : public ModelFileListener {
 public:
  State(std::shared_ptr<ZelAiModelPathManager> path_manager, WrapperMaker make_wrapper)
      : path_manager_(std::move(path_manager)), make_wrapper_(std::move(make_wrapper)) {}

  void set_self(std::weak_ptr<State> self) { self_ = std::move(self); }

  bool SetStrategy(int32_t strategy, int32_t sample_rate, int32_t channels);
  void Process(int16_t* pcm, int32_t sample_rate, int32_t channels, int32_t frames);
  void Drain(std::vector<int16_t>* out);
  void OnModelDownloaded(int32_t model_file_id, bool success);
  bool UpgradeToAiNs(int32_t model_file_id) { return TryUpgrade(model_file_id) == kLoaded; }

  // ModelFileListener:
  void OnModelFileCompleted(int32_t id,
                            bool success,
                            bool /*is_local_cached*/,
                            const base::FilePath& /*folder*/,
                            const std::string& /*version*/) override {
    OnModelDownloaded(id, success);
  }

 private:
  enum UpgradeResult { kLoaded, kNotReady, kRefused };

  UpgradeResult TryUpgrade(int32_t model_file_id);
  // One 20 ms frame (frames == sample_rate / 50) through the wrapper.
  void ProcessWholeFrame(int16_t* pcm, int32_t sample_rate, int32_t channels, int32_t frames);
  // Any number of frames through the 20 ms queue.
  void ProcessQueued(int16_t* pcm, int32_t sample_rate, int32_t channels, int32_t frames);
  void ClearQueue();

  std::weak_ptr<State> self_;
  // Takes the wrapper's reports, which this processor has no use for.
  ZelProcessorListener event_listener_;
  std::unique_ptr<ZelProcessor> wrapper_;
  const std::shared_ptr<ZelAiModelPathManager> path_manager_;
  const WrapperMaker make_wrapper_;
  int32_t strategy_ = 0;
  // The model file the strategy waits for (kModelUnknown: none); read by
  // the manager's reports to tell theirs from others'.
  std::atomic<int32_t> awaited_model_id_{kModelUnknown};
  // Set by a successful report; the audio thread takes it and keeps it set
  // until the path manager knows the files (its own report of the same
  // download is handled on another queue and may come later).
  std::atomic<bool> upgrade_pending_{false};
  // The model file loaded into the current wrapper (kModelUnknown: none).
  int32_t loaded_model_id_ = kModelUnknown;
  // The format of the audio processed since the strategy was set or the
  // last Drain; 0 while there was none.
  int32_t held_rate_ = 0;
  int32_t held_channels_ = 0;

  // The 20 ms queue for callers whose frames are of other lengths: input
  // waiting for a whole frame, and processed output (one frame of zeros
  // first), interleaved. Their sizes add up to one frame.
  bool queued_ = false;
  int32_t queue_rate_ = 0;
  int32_t queue_channels_ = 0;
  std::vector<int16_t> queue_input_;
  std::vector<int16_t> queue_output_;
  std::vector<int16_t> mono_;
};

bool KQDenoiseProcessor::State::SetStrategy(int32_t strategy,
                                            int32_t sample_rate,
                                            int32_t channels) {
  DENOISE_LOG(kSeverityInfo, "SetStrategy: strategy=%d sr=%d ch=%d", strategy, sample_rate,
              channels);
  // Strategy 0 runs nothing: the cores need not run at 32 kHz.
  const bool use_32k = strategy != 0;
  std::unique_ptr<ZelProcessor> wrapper =
      make_wrapper_ ? make_wrapper_(use_32k)
                    : NewZelProcessor(use_32k, 0, false, &CreateVexaInference);
  if (!wrapper->has_instance()) {
    DENOISE_LOG(kSeverityError, "failed to create zel dsp wrapper");
    return false;
  }
  wrapper_ = std::move(wrapper);
  loaded_model_id_ = kModelUnknown;
  ClearQueue();
  held_rate_ = 0;
  held_channels_ = 0;

  wrapper_->SetListener(&event_listener_);
  wrapper_->SetAecLevel(0);
  wrapper_->SetAgcLevel(0);
  wrapper_->SetSoundcardMode(-1);
  wrapper_->SetAdaptiveAnsMode(-1);

  const ModelFileID model_file_id = ModelFileIdForStrategy(strategy);
  strategy_ = strategy;
  // A report for the previous strategy's model no longer upgrades; the
  // flag is cleared after the id changes so that a report for the new id
  // is never lost.
  awaited_model_id_.store(strategy == 0 ? kModelUnknown : model_file_id);
  upgrade_pending_.store(false);

  if (strategy == 0) {
    wrapper_->SetAnsLevel(kAnsLevelOff);
    DENOISE_LOG(kSeverityInfo, "strategy=None, ANS disabled");
    return true;
  }

  wrapper_->SetDccrnFactory(&CreateAinsFilterDccrn);
  DENOISE_LOG(kSeverityInfo, "DCCRN AINS enabled");
  wrapper_->SetDf2MeetingFactory(&CreateAinsFilterDf2Meeting);
  DENOISE_LOG(kSeverityInfo, "Meeting AINS enabled");
  wrapper_->SetPercepnetFactory(&CreateAinsFilterPercepnet);
  DENOISE_LOG(kSeverityInfo, "Percepnet AINS enabled");
  wrapper_->SetDf2AsrFactory(&CreateAinsFilterDf2AsrFriendly);
  DENOISE_LOG(kSeverityInfo, "DF2 ASR-friendly AINS enabled");

  if (model_file_id != kModelUnknown && path_manager_->IsModelReady(model_file_id)) {
    // Loaded by the next Process, on the audio thread.
    upgrade_pending_.store(true);
    return true;
  }
  wrapper_->SetAnsLevel(kAnsLevelStrongestClassic);
  wrapper_->SetFarFieldThreshold(0.0f);
  if (!GetModelFileManager()->ModelFilesEnabled()) {
    // Nothing can be downloaded: no request, and one line for the process
    // rather than one per session.
    if (!g_model_files_off_logged.exchange(true)) {
      DENOISE_LOG(kSeverityInfo,
                  "model files are off (model table disabled): traditional ANS, no AI model is "
                  "downloaded");
    }
    return true;
  }
  // An id outside the model table (kModelUnknown) is refused by the model
  // file manager, which ends that download in the path manager at once.
  path_manager_->RequestDownload(model_file_id);
  GetModelFileManager()->RequestModelFile(model_file_id, self_, 0, false);
  DENOISE_LOG(kSeverityWarning,
              "AI model not downloaded, triggering download: %d. Falling back to traditional ANS, "
              "will upgrade when ready.",
              model_file_id);
  return true;
}

void KQDenoiseProcessor::State::OnModelDownloaded(int32_t model_file_id, bool success) {
  if (!success) {
    DENOISE_LOG(kSeverityWarning, "model download failed, stay on traditional ANS, id=%d",
                model_file_id);
    return;
  }
  if (model_file_id == kModelUnknown || model_file_id != awaited_model_id_.load())
    return;
  DENOISE_LOG(kSeverityInfo, "model downloaded, will upgrade to AI NS, id=%d", model_file_id);
  upgrade_pending_.store(true);
}

KQDenoiseProcessor::State::UpgradeResult KQDenoiseProcessor::State::TryUpgrade(
    int32_t model_file_id) {
  const ZelModelId zel_model_id = ZelModelIdForModelFile(model_file_id);
  if (!wrapper_ || zel_model_id == ZelModelId::kModelUnknown)
    return kRefused;
  if (!path_manager_->IsModelReady(static_cast<ModelFileID>(model_file_id)))
    return kNotReady;
  const ZelAiModelPaths paths =
      path_manager_->GetModelPaths(static_cast<ModelFileID>(model_file_id));
  DENOISE_LOG(kSeverityInfo,
              "upgraded to AI NS: strategy=%d model_file_id=%d zel_model_id=%d proto=%s model=%s",
              strategy_, model_file_id, static_cast<int32_t>(zel_model_id),
              paths.proto_path.c_str(), paths.model_path.c_str());
  upgrade_pending_.store(false);
  if (!wrapper_->SetModelInfo(zel_model_id, paths.model_path.c_str(), paths.proto_path.c_str())) {
    DENOISE_LOG(kSeverityWarning, "AI model path too long, stay on traditional ANS, id=%d",
                model_file_id);
    wrapper_->SetAnsLevel(kAnsLevelStrongestClassic);
    wrapper_->SetFarFieldThreshold(0.0f);
    return kRefused;
  }
  wrapper_->SetAnsLevel(kAnsLevelAi);
  wrapper_->SetFarFieldThreshold(0.0f);
  loaded_model_id_ = model_file_id;
  return kLoaded;
}

void KQDenoiseProcessor::State::Process(int16_t* pcm,
                                        int32_t sample_rate,
                                        int32_t channels,
                                        int32_t frames) {
  // Strategy 0 leaves the samples as they are (stereo too).
  if (!wrapper_ || strategy_ == 0 || pcm == nullptr || frames < 1 || channels < 1)
    return;
  if (upgrade_pending_.exchange(false)) {
    const int32_t model_file_id = ModelFileIdForStrategy(strategy_);
    if (model_file_id != loaded_model_id_ && TryUpgrade(model_file_id) == kNotReady)
      upgrade_pending_.store(true);  // again on the next frame
  }
  if (queued_ && (sample_rate != queue_rate_ || channels != queue_channels_))
    ClearQueue();
  held_rate_ = sample_rate;
  held_channels_ = channels;
  if (!queued_ && (frames == sample_rate / 50 || !DspTakesFormat(sample_rate, channels))) {
    // A format the DSP refuses goes to it too: the wrapper leaves it alone.
    ProcessWholeFrame(pcm, sample_rate, channels, frames);
    return;
  }
  ProcessQueued(pcm, sample_rate, channels, frames);
}

void KQDenoiseProcessor::State::ProcessWholeFrame(int16_t* pcm,
                                                  int32_t sample_rate,
                                                  int32_t channels,
                                                  int32_t frames) {
  if (channels != 2) {
    wrapper_->Process(pcm, sample_rate, channels, frames, true);
    return;
  }
  mono_.resize(static_cast<size_t>(frames));
  for (int32_t i = 0; i < frames; ++i)
    mono_[i] = static_cast<int16_t>((pcm[2 * i] + pcm[2 * i + 1]) / 2);  // truncates toward 0
  wrapper_->Process(mono_.data(), sample_rate, 1, frames, true);
  for (int32_t i = 0; i < frames; ++i)
    pcm[2 * i] = pcm[2 * i + 1] = mono_[i];
}

void KQDenoiseProcessor::State::ProcessQueued(int16_t* pcm,
                                              int32_t sample_rate,
                                              int32_t channels,
                                              int32_t frames) {
  const int32_t frame_length = sample_rate / 50;
  const size_t frame_samples = static_cast<size_t>(frame_length) * channels;
  if (!queued_) {
    queued_ = true;
    queue_rate_ = sample_rate;
    queue_channels_ = channels;
    queue_input_.clear();
    queue_output_.assign(frame_samples, 0);
  }
  const size_t count = static_cast<size_t>(frames) * channels;
  queue_input_.insert(queue_input_.end(), pcm, pcm + count);
  size_t taken = 0;
  for (; queue_input_.size() - taken >= frame_samples; taken += frame_samples) {
    int16_t* frame = queue_input_.data() + taken;
    ProcessWholeFrame(frame, sample_rate, channels, frame_length);
    queue_output_.insert(queue_output_.end(), frame, frame + frame_samples);
  }
  queue_input_.erase(queue_input_.begin(), queue_input_.begin() + taken);
  // Input and output together hold one frame, so the output has |count|
  // samples ready.
  std::copy(queue_output_.begin(), queue_output_.begin() + count, pcm);
  queue_output_.erase(queue_output_.begin(), queue_output_.begin() + count);
}

void KQDenoiseProcessor::State::Drain(std::vector<int16_t>* out) {
  const int32_t sample_rate = held_rate_;
  const int32_t channels = held_channels_;
  const int32_t frame_length = sample_rate / 50;
  if (!wrapper_ || strategy_ == 0 || !out || frame_length < 1 || channels < 1)
    return;
  // One frame of silence pushes the DSP's overlap out; behind the queue the
  // audio runs one frame later still.
  const int32_t silent_frames = queued_ ? 2 : 1;
  const size_t frame_samples = static_cast<size_t>(frame_length) * channels;
  for (int32_t i = 0; i < silent_frames; ++i) {
    const size_t at = out->size();
    out->resize(at + frame_samples, 0);
    Process(out->data() + at, sample_rate, channels, frame_length);
  }
  held_rate_ = 0;
  held_channels_ = 0;
}

void KQDenoiseProcessor::State::ClearQueue() {
  queued_ = false;
  queue_input_.clear();
  queue_output_.clear();
}

KQDenoiseProcessor::KQDenoiseProcessor() : KQDenoiseProcessor(ZelAiModelPathManager::Create()) {}

KQDenoiseProcessor::KQDenoiseProcessor(std::shared_ptr<ZelAiModelPathManager> path_manager,
                                       WrapperMaker make_wrapper)
    : state_(std::make_shared<State>(std::move(path_manager), std::move(make_wrapper))) {
  state_->set_self(state_);
}

KQDenoiseProcessor::~KQDenoiseProcessor() = default;

bool KQDenoiseProcessor::SetStrategy(int32_t strategy, int32_t sample_rate, int32_t channels) {
  return state_->SetStrategy(strategy, sample_rate, channels);
}

void KQDenoiseProcessor::Process(int16_t* pcm,
                                 int32_t sample_rate,
                                 int32_t channels,
                                 int32_t frames) {
  state_->Process(pcm, sample_rate, channels, frames);
}

void KQDenoiseProcessor::Drain(std::vector<int16_t>* out) {
  state_->Drain(out);
}

void KQDenoiseProcessor::OnModelDownloaded(int32_t model_file_id, bool success) {
  state_->OnModelDownloaded(model_file_id, success);
}

bool KQDenoiseProcessor::UpgradeToAiNs(int32_t model_file_id) {
  return state_->UpgradeToAiNs(model_file_id);
}

}  // namespace sonaric
