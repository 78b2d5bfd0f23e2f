/*
 * Runs echo cancellation, noise suppression and gain control on captured audio through one DSP
 * wrapper, with the playout audio as echo reference. Initialize registers the filter with the
 * audio IO service; ProcessCapture then changes capture frames in place, and ProcessPlayout pushes
 * playout frames to the wrapper as far end. OnDeviceStatusChanged turns a device status into a
 * config, sends the wrapper what changed and stores the result in config_, which the audio paths
 * read. A new record format, process rate or linear filter type means a new wrapper that needs all
 * settings again. lock_ guards just initialized_ and observers_, so calls that use the wrapper,
 * config_ or the frame counts must not overlap.
 */
#include "sdk/extensions/audio_zel_dsp/impl/audio_zel_dsp_filter.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_format_converter.h"
#include "audio/engine2/io_service/audio_io_event.h"
#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "audio/engine2/io_service/dsp_command_log.h"
#include "base/bind.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/statistics/status_center.h"
#include "sdk/common/model_file_manager/model_file_defines.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "sdk/extensions/audio_zel_dsp/impl/stereo_content_detector.h"
#include "sdk/extensions/audio_zel_dsp/impl/zel_ai_model_path_manager.h"
#include "sdk/extensions/audio_zel_dsp/impl/zel_capture_cache_buffer.h"
#include "sdk/extensions/audio_zel_dsp/impl/zel_dsp_log_tag.h"
#include "sdk/extensions/audio_zel_dsp/impl/zel_dsp_quality_statistics.h"
#include "src/aiec/aiec_filters.h"
#include "src/ains/dccrn/ains_filter_dccrn.h"
#include "src/ains/df2/asr_friendly/ains_filter_df2_asr_friendly.h"
#include "src/ains/df2/meeting/ains_filter_df2_meeting.h"
#include "src/ains/percepnet/ains_filter_percepnet.h"

namespace mirava {

namespace {

constexpr int kLogInfo = 0;
constexpr int kLogWarning = 1;

// Both the record filter and the playout filter sit at position 1.
constexpr int32_t kRecordFilterPosition = 1;
// An echo or noise level of 120 needs a model file and a filter factory, which ApplyAec and
// ApplyAns pass along. Power saving replaces it with 60 for echo and 80 for noise.
constexpr int32_t kFullScaleLevel = 120;  // the AI levels
constexpr int32_t kScratchMonoBytes = 3840;
// A published echo delay is the DSP's estimate plus the device path it does
// not see, in ms.
constexpr int32_t kEchoDelayOffsetMs = 12;
// An estimate is published once it was reported this many times before.
constexpr int32_t kStableDelayReports = 100;
// Playout this many frames ahead of capture counts as running ahead; two
// such frames are still fed.
constexpr int32_t kPlayoutLeadFrames = 4;
constexpr int32_t kPlayoutLeadFramesKept = 3;
// A gap of exactly 10 frames between the capture and playout counts is tolerated; 11 leads to a
// reset in ResetOnDeviceChange.
constexpr int32_t kMaxCountDiff = 10;
constexpr int32_t kCountDiffLogFrames = 100;
constexpr int kThrottle20sMs = 20000;
constexpr int kThrottle100sMs = 100000;
// One in this many "delay compensate jitter" events is logged.
constexpr int32_t kJitterEventsPerLine = 20;
// Seconds of audio behind one scene report of the wrapper.
constexpr int32_t kSceneReportSeconds = 30;
constexpr StatusKey kAiecTimeFlag = 67015;
constexpr StatusKey kAiecDowngradeFlag = 67016;
constexpr int32_t kMusicDetectModelType = static_cast<int32_t>(ZelModelId::kModelAiMusicDetect);

const std::string& Key(AudioCommonConfigKey index) {
  return GetAudioCommonConfigKeys()[index];
}

// Shifts as unsigned so that a negative config value is handled as a plain bit pattern. |bit| must
// be 0 to 31. Example: 6 is binary 110, so bits 1 and 2 are set and bit 0 is not.
bool Bit(int32_t value, int bit) {
  return ((static_cast<uint32_t>(value) >> bit) & 1u) != 0;
}

// Stereo 3A processing is off while bit 0 of the key is set (default 5).
bool Stereo3aDisabled() {
  // The default 5 is binary 101, so bit 0 is set and stereo stays off until the config supplies a
  // value with that bit clear.
  return Bit(GetConfigInt(Key(kDisableStereo3aProcessingKey), 5), 0);
}

// One row per echo model type. |type| is compared with config.model_id and also reaches the
// wrapper as its ZelModelId, so the numbers here must match that enum.
struct AiecModel {
  int32_t type;
  AiecFilterFactory factory;
  int32_t model_file_id;
};

// AI echo model types (config.model_id), their filter factories and model
// files; other types install no factory and name model file 10.
const AiecModel* FindAiecModel(int32_t type) {
  // Static, so the returned row pointer stays valid for good. Types 5 and 7 share a factory and a
  // file, which is why a file id alone cannot be turned back into its type.
  static const AiecModel kModels[] = {
      {3, CreateAiecFilter95mAmdf, kModelAiEchoCancellationLargeHiFi},
      {5, CreateAiecFilter95mMdf, kModelAiEchoCancellationLargeKTV},
      {6, CreateAiecFilter105mMdf, kModelAiEchoCancellation32k},
      {7, CreateAiecFilter95mMdf, kModelAiEchoCancellationLargeKTV},
      {10, CreateAiecFilter80mSmdf, kModelAiEchoCancellationIccrnKTV32K},
      {11, CreateAiecFilter80mMdf, kModelAiEchoCancellationIccrnSpeech32K},
      {15, CreateAiecFilter140mMdf, kModelAiEchoCancellationIccrnSpeech32KLarge},
      {16, CreateAiecFilter140mMdf, kModelAiEchoCancellationIccrnSpeech32KLargeNs},
  };
  for (const AiecModel& model : kModels) {
    if (model.type == type)
      return &model;
  }
  return nullptr;
}

// The download check, ApplyAec and the observer texts all go through this mapping, so the file
// that is waited for is the one that gets loaded and reported.
int32_t AiecModelFileId(int32_t type) {
  const AiecModel* model = FindAiecModel(type);
  return model ? model->model_file_id : kModelAiEchoCancellationLargeHiFi;
}

int32_t AinsModelFileId(int32_t style) {
  // No default label: a style value outside the enum falls out of the switch and gets the super
  // noise reduction file, as the last three styles do.
  switch (static_cast<AinsStyle>(style)) {
    case AinsStyle::kNull:
      return kModelAiNsPercepnet;
    case AinsStyle::kVoiceProtection:
      return kModelAiVoiceProtection;
    case AinsStyle::kAsrFriendly:
      return kModelAiNsAsrFriendly;
    case AinsStyle::kMeeting:
      return kModelAiNsDf2Meeting32K;
    case AinsStyle::kSuperNoiseReduction:
    case AinsStyle::kMusicProtection:
    case AinsStyle::kFarFieldReduction:
      break;
  }
  return kModelAiSuperNoiseReduction;
}

// The DSP's model type (ZelModelId) of a model file; -1 for none.
int32_t DspModelType(int32_t model_file_id) {
  // Used by ApplyAns, whose five possible files give 0, 1, 2, 9 or 12. The KTV echo file yields 5
  // although type 7 uses it too, so echo models must pass their own type instead of asking here.
  static const std::pair<int32_t, int32_t> kTypes[] = {
      {kModelAiSuperNoiseReduction, 0},
      {kModelAiVoiceProtection, 1},
      {kModelAiNsPercepnet, 2},
      {kModelAiEchoCancellationLargeHiFi, 3},
      {kModelAiEchoCancellationLargeKTV, 5},
      {kModelAiEchoCancellation32k, 6},
      {kModelAiMusicDetectPercepnet, 8},
      {kModelAiNsAsrFriendly, 9},
      {kModelAiEchoCancellationIccrnKTV32K, 10},
      {kModelAiEchoCancellationIccrnSpeech32K, 11},
      {kModelAiNsDf2Meeting32K, 12},
      {kModelAiEchoCancellationIccrnSpeech32KLarge, 15},
      {kModelAiEchoCancellationIccrnSpeech32KLargeNs, 16},
  };
  for (const auto& [file_id, type] : kTypes) {
    if (file_id == model_file_id)
      return type;
  }
  return -1;
}

// An id without a file, -1 included, gives kModelUnknown; the callers test for -1 before they ask.
int32_t KwsModelFileId(int32_t kws_model_id) {
  switch (kws_model_id) {
    case static_cast<int32_t>(ZelModelId::kModelAiWeKwsBemro):
      return kModelAiKwsBemro;
    case static_cast<int32_t>(ZelModelId::kModelAiWeKwsQuorvel):
      return kModelAiKwsQuorvel;
    default:
      return kModelUnknown;
  }
}

bool IsPlayingAndCapturing(const AudioDeviceStatus& status) {
  return status.is_playing && status.is_capturing;
}

// The filter that receives the DSP events of every wrapper: the one that
// made the last wrapper. DSP events arrive on any audio thread, until the
// process has ended: never destroyed.
struct DspEventReceiver {
  std::mutex lock;
  // Weak, so that this process-wide object does not keep a filter alive. Once the filter is gone,
  // locking it gives null and OnDspEvent skips the notice.
  std::weak_ptr<AudioZelDspFilter> filter;  // guarded by |lock|
};

DspEventReceiver& EventReceiver() {
  static DspEventReceiver* receiver = new DspEventReceiver();
  return *receiver;
}

}  // namespace

std::shared_ptr<AudioZelDspFilter> AudioZelDspFilter::GetInstance() {
  // Lives for the process: the engine may call it until the very end.
  static std::shared_ptr<AudioZelDspFilter>* instance =
      new std::shared_ptr<AudioZelDspFilter>(Create(Dependencies()));
  return *instance;
}

std::shared_ptr<AudioZelDspFilter> AudioZelDspFilter::Create(Dependencies dependencies) {
  // The object has to be owned by a shared_ptr from the start, because Initialize and
  // NotifyObservers call shared_from_this and RecreateWrapper hands out weak_from_this.
  return std::shared_ptr<AudioZelDspFilter>(new AudioZelDspFilter(std::move(dependencies)));
}

AudioZelDspFilter::AudioZelDspFilter(Dependencies dependencies)
    : dependencies_([&dependencies] {
        // A dependency the caller left empty gets its production default here; one that was
        // supplied is kept, so a caller can replace the service, the wrapper or the queue one by
        // one.
        if (!dependencies.io_service)
          dependencies.io_service = [] { return GetAudioIOService(); };
        if (!dependencies.make_wrapper) {
          dependencies.make_wrapper = [](bool use_32k, int32_t type, bool low_power,
                                         InferenceFactory factory) {
            return NewZelProcessor(use_32k, type, low_power, factory);
          };
        }
        if (!dependencies.inference_factory) {
          dependencies.inference_factory = [] { return CreateVexaInference(); };
        }
        if (!dependencies.queue)
          dependencies.queue = GetDispatchQueue(kThreadBizIdAudioPreprocess);
        // Must come after the queue default above, since the default path manager is created on
        // that queue.
        if (!dependencies.path_manager)
          dependencies.path_manager = ZelAiModelPathManager::Create(dependencies.queue);
        return dependencies;
      }()),
      inspector_(std::make_shared<DspCommandLog>(0)),
      capture_cache_(std::make_unique<ZelCaptureCacheBuffer>()),
      path_manager_(dependencies_.path_manager),
      min_count_diff_(INT_MAX),
      last_logged_count_diff_(INT_MAX) {}

AudioZelDspFilter::~AudioZelDspFilter() {
  // The wrapper reports to this filter while it lives.
  if (wrapper_)
    wrapper_->SetListener(nullptr);
}

void AudioZelDspFilter::Initialize() {
  // Held until registration is done, so two concurrent callers cannot add the filter twice. The
  // mutex is not recursive: nothing called from here may come back to IsInitialized or AddObserver
  // on the same thread.
  std::lock_guard<std::mutex> hold(lock_);
  if (initialized_)
    return;
  std::shared_ptr<AudioIOService> service = dependencies_.io_service();
  if (!service) {
    // Not registered: the next recognition start tries again.
    LogPrintfPlainTagged(kLogWarning, __FILE__, __LINE__, &kZelDspLogTag,
                         "audio io service unavailable, zel-dsp filter not registered yet");
    return;
  }
  // Set only once a service was found, so a failed attempt leaves it false and can be repeated,
  // while a call after success returns at the top.
  initialized_ = true;
  std::shared_ptr<AudioZelDspFilter> self = shared_from_this();
  service->AddRecordFilter(kRecordFilterPosition,
                           std::static_pointer_cast<AudioRecordFilter>(self));
  service->AddPlayoutEffectFilter(AudioIOService::kPreprocessorPlayoutPosition,
                                  std::static_pointer_cast<AudioPlayoutFilter>(self));
  // The event subscription gets a weak pointer and locks it per event, so being subscribed does
  // not prolong the filter's life. Only the event's kind is passed on, because the event itself
  // must not be used after the call.
  std::weak_ptr<AudioZelDspFilter> weak_self = self;
  EventNotifier::Get(kAudioEngineEventFamily)
      ->AddObserver(kAudioEventResumed, "", weak_self,
                    base::BindRepeating(
                        [](std::weak_ptr<AudioZelDspFilter> weak, uint64_t value) {
                          // The value is the address of the event, valid
                          // during the call.
                          const auto* event =
                              reinterpret_cast<const AudioIOEvent*>(static_cast<uintptr_t>(value));
                          std::shared_ptr<AudioZelDspFilter> filter = weak.lock();
                          if (filter && event)
                            filter->OnMicrophoneResumed(event->kind);
                        },
                        weak_self));
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag, "initialize zel-dsp filter");
}

bool AudioZelDspFilter::IsInitialized() {
  std::lock_guard<std::mutex> hold(lock_);
  return initialized_;
}

void AudioZelDspFilter::AddObserver(std::weak_ptr<ZelDspFilterObserver> observer) {
  std::lock_guard<std::mutex> hold(lock_);
  // Entries are neither checked for duplicates nor removed: an observer added twice is notified
  // twice, and an expired one is skipped when its weak pointer fails to lock.
  observers_.push_back(std::move(observer));
}

void AudioZelDspFilter::NotifyObservers(std::function<void(ZelDspFilterObserver*)> notify) {
  // The task holds a strong reference, so the filter lives at least until the observers were told.
  // |notify| runs later on the main queue, hence the callers capture their texts and numbers by
  // value and no pointer into their own stack.
  PostTaskToMainQueue(FROM_HERE,
                      base::BindOnce(
                          [](std::shared_ptr<AudioZelDspFilter> filter,
                             std::function<void(ZelDspFilterObserver*)> notify) {
                            std::vector<std::weak_ptr<ZelDspFilterObserver>> observers;
                            {
                              // The list is copied under the lock and the callbacks run without
                              // it, so an observer may call AddObserver from inside a notification
                              // without deadlock.
                              std::lock_guard<std::mutex> hold(filter->lock_);
                              observers = filter->observers_;
                            }
                            for (const auto& weak : observers) {
                              if (std::shared_ptr<ZelDspFilterObserver> observer = weak.lock())
                                notify(observer.get());
                            }
                          },
                          shared_from_this(), std::move(notify)));
}

// Capture and playout ----------------------------------------------------------

void AudioZelDspFilter::ProcessCapture(AudioFrame* frame) {
  if (frame == nullptr)
    return;
  // The inspector and the stereo detector look at the frame first, before the downmix and the DSP
  // alter it, and they also see empty frames and frames that arrive while all three levels are 0.
  InspectFrame(frame, true);
  DetectStereoContent(frame);
  if (frame->data() == nullptr || frame->size() == 0 ||
      (config_.aec_level == 0 && config_.ans_level == 0 && config_.agc_level == 0)) {
    // Nothing to process: the frame goes on unchanged, neither frame count moves, and a format
    // change is noticed only with the next frame that gets past this test.
    return;
  }
  // Must see the frame before the downmix. ApplyPowerSave later asks whether record_channels_ is
  // 2, which a frame already reduced to mono would hide.
  CheckRecordFormat(frame);
  DownmixCapture(frame);
  RunWrapper(frame, true);
  if (config_.aec_level != 0) {
    // The synced count stays 0 until playout has been counted, so frames captured before playout
    // began do not look like a lead. Example: after five capture frames alone capture_count_ is 5
    // and this is 0; one playout frame later the next capture makes them 6 and 1.
    capture_sync_count_ = playout_count_ != 0 ? capture_sync_count_ + 1 : 0;
    ++capture_count_;
  }
}

void AudioZelDspFilter::ProcessPlayout(AudioFrame* frame) {
  if (frame == nullptr)
    return;
  InspectFrame(frame, false);
  if (!wrapper_ || config_.aec_level == 0)
    return;
  // The default 6 is binary 110, so bit 1 is set and the drop check runs unless the config clears
  // it. A dropped frame returns before it is pushed or counted, so the playout lead does not grow.
  if (Bit(GetConfigInt(Key(kDspFeedPatchStrategyKey), 6), 1) && ShouldDropPlayout())
    return;
  wrapper_->PushFarEnd(reinterpret_cast<const int16_t*>(frame->data()), frame->sample_rate(),
                       frame->channels(), frame->samples_per_channel());
  // At most one waiting capture frame is run per playout frame, and only after the far end was
  // pushed, so the DSP already has this reference. The frame leaves the cache as pending and its
  // ownership goes back as processed.
  if (!capture_cache_->IsEmpty()) {
    std::unique_ptr<AudioFrame> pending = capture_cache_->PopPending();
    RunWrapper(pending.get(), true);
    capture_cache_->PushProcessed(std::move(pending));
  }
  playout_sync_count_ = capture_count_ != 0 ? playout_sync_count_ + 1 : 0;
  ++playout_count_;
}

// Decides on the lead this frame would create if it were counted. Example: with 13 playout and 10
// capture frames synced the lead is 4; the first two such frames are fed and the third is dropped.
// As drops are not counted, the lead stays at 4 until capture reaches 11, which gives 3 and clears
// playout_lead_count_.
bool AudioZelDspFilter::ShouldDropPlayout() {
  const int32_t lead = playout_sync_count_ + 1 - capture_sync_count_;
  bool keep = true;
  if (lead < kPlayoutLeadFrames) {
    playout_lead_count_ = 0;
  } else {
    ++playout_lead_count_;
    keep = playout_lead_count_ < kPlayoutLeadFramesKept;
  }
  // Unless the last device status had both streams running, the frame is fed however large the
  // lead is, although playout_lead_count_ has already moved on.
  if (keep || !IsPlayingAndCapturing(device_status_))
    return false;
  LogPrintfPlainTaggedThrottled(
      kLogWarning, __FILE__, __LINE__, &kZelDspLogTag, kThrottle20sMs,
      "playout count:%d too much than capture: %d , drop one playout frame.",
      playout_sync_count_ + 1, capture_sync_count_);
  return true;
}

// Gives the inspector the frame with the levels from config_, so the record shows the settings in
// force after power saving and model fallback. The other three record fields are constants.
void AudioZelDspFilter::InspectFrame(AudioFrame* frame, bool capture) {
  DspSettingsRecord record;
  record.aec_level = config_.aec_level;
  record.ans_level = config_.ans_level;
  record.agc_level = config_.agc_level;
  record.aec_stereo_reference_pcm_strategy = 0;
  record.enable_dsp_dc_suppress = true;
  record.agc_mode = 0;
  std::string delay;
  // Without a wrapper there is no estimate, and the delay text stays empty instead of showing 0.
  if (wrapper_) {
    char text[32];
    snprintf(text, sizeof(text), "%.6f", wrapper_->GetLastDelay());
    delay = text;
  }
  inspector_->OnProcessData(*frame, record,
                            capture ? DspCommandLog::kCapture : DspCommandLog::kPlayout, delay);
}

void AudioZelDspFilter::SetSamplingInspector(std::shared_ptr<Audio3ASamplingInspector> inspector) {
  inspector_->SetSamplingInspector(std::move(inspector));
}

// Runs only for a wired headset outside VoIP mode or for custom IO, judged by the last stored
// device status. decider_ is created by the first device status, so frames before that feed the
// detector but report to no one.
void AudioZelDspFilter::DetectStereoContent(AudioFrame* frame) {
  const bool wired_media =
      device_status_.play_route == static_cast<int32_t>(PlayRoute::kWiredHeadset) &&
      !device_status_.is_VOIP_mode;
  const bool custom_io =
      device_status_.capture_device_type == static_cast<int32_t>(AudioDeviceType::kCustomIo);
  if (!wired_media && !custom_io)
    return;
  if (!stereo_detector_)
    stereo_detector_ = std::make_unique<StereoContentDetector>();
  stereo_detector_->Process(frame);
  if (decider_)
    decider_->SetStereoStatus(stereo_detector_->IsDetected());
}

void AudioZelDspFilter::CheckRecordFormat(AudioFrame* frame) {
  // Usual case: same format as the frame before. Anything else means a new wrapper, because the
  // current one was set up while another format was in use.
  if (frame->sample_rate() == record_sample_rate_ && frame->channels() == record_channels_)
    return;
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag,
                       "record format changed from [%d, %d] to [%d, %d].", record_sample_rate_,
                       record_channels_, frame->sample_rate(), frame->channels());
  record_sample_rate_ = frame->sample_rate();
  record_channels_ = frame->channels();
  // The order matters: the new wrapper has received no settings, so ApplyAll has to follow at
  // once, and cached capture frames still have the old format and must go. config_ is sent again
  // as it stands; nothing is decided anew here.
  RecreateWrapper(config_.use_32k_process, config_.linear_filter_type);
  ApplyAll(config_);
  capture_cache_->Clear();
  PrintStatus(config_);
}

void AudioZelDspFilter::DownmixCapture(AudioFrame* frame) {
  // Multi-channel capture stays as it is when an adaptive echo mode is set or stereo 3A processing
  // is allowed; otherwise the DSP gets mono.
  if (frame->channels() <= 1 || config_.adaptive_aec_mode != -1 || !Stereo3aDisabled())
    return;
  if (!converter_)
    converter_ = CreateAudioFormatConverter();
  if (!mono_frame_)
    mono_frame_ = std::make_unique<AudioFrame>(kScratchMonoBytes);
  // Input and output rate are equal, so only the channels are folded together. It is configured
  // per frame because the rate or channel count may have changed since the last one.
  converter_->Configure(frame->sample_rate(), frame->channels(), frame->sample_rate(), 1);
  converter_->Convert(*frame, mono_frame_.get());
  // Data and channel count have to change together. If the count stayed at 2, RunWrapper would
  // describe the mono samples to the DSP as interleaved stereo.
  frame->SetData(mono_frame_->data(), mono_frame_->size());
  frame->set_channels(1);
}

// Processes the frame in place, then reads delay, music result and status back from the wrapper;
// these reads belong after Process, so that they describe this frame. Used for live capture frames
// and for those waiting in the cache.
void AudioZelDspFilter::RunWrapper(AudioFrame* frame, bool use_first_core) {
  if (!wrapper_ || frame == nullptr)
    return;
  wrapper_->Process(reinterpret_cast<int16_t*>(frame->MutableData()), frame->sample_rate(),
                    frame->channels(), frame->samples_per_channel(), use_first_core);
  UpdateEchoDelay(static_cast<int32_t>(wrapper_->GetLastDelay()));
  if (decider_) {
    // The raw music result goes through the decider, and the frame carries what the decider
    // reports, which need not equal this frame's own detection. Without a decider the frame's
    // field is left alone.
    decider_->SetMusicDetectResult(wrapper_->GetMusicResult());
    frame->set_music_detect_result(static_cast<int32_t>(decider_->GetReportedMusicResult()));
  }
  ZelDspStatus status;
  wrapper_->GetStatus(&status);
  frame->set_voice_probability(status.voice_probability);
  if (statistics_)
    statistics_->Update(*frame, status, device_status_, use_first_core);
}

// Publishes a delay once it has settled. Example: the first report of 40 is stored and marked
// pending, the next 100 equal reports are only counted, and the one after them publishes 40 + 12 =
// 52. Any different value in between starts the count again.
void AudioZelDspFilter::UpdateEchoDelay(int32_t delay) {
  if (config_.aec_level == 0)
    return;
  if (delay != last_delay_) {
    last_delay_ = delay;
    same_delay_count_ = 0;
    delay_pending_ = true;
    return;
  }
  const int32_t reports_before = same_delay_count_++;
  // A delay of 0 is not published from here, however long it lasts. The pending mark limits a
  // steady delay to one publication.
  if (reports_before < kStableDelayReports || delay == 0 || !delay_pending_)
    return;
  delay_pending_ = false;
  GetIOProperties()->echo_delay.Set(delay + kEchoDelayOffsetMs);
  LogPrintfPlainTaggedThrottled(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag, kThrottle100sMs,
                                "update echo delay: %d", delay + kEchoDelayOffsetMs);
}

void AudioZelDspFilter::ResetAecState(bool full) {
  if (!wrapper_)
    return;
  // The frame counts start over together with the DSP state. If they were kept, a gap above
  // kMaxCountDiff would ask for another reset at the next device status. |full| also discards the
  // DSP's delay estimate.
  wrapper_->ResetAecAnsState(full);
  inspector_->ResetDsp();
  capture_cache_->Clear();
  playout_lead_count_ = 0;
  capture_count_ = 0;
  playout_count_ = 0;
  capture_sync_count_ = 0;
  playout_sync_count_ = 0;
  min_count_diff_ = INT_MAX;
  last_logged_count_diff_ = INT_MAX;
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag,
                       "Reset aec status, reset delay: %d", full ? 1 : 0);
}

// Runs once per device status and keeps the smallest gap seen, so a momentary burst on one side
// does not show. INT_MAX marks a window without a sample, so the first gap replaces it.
void AudioZelDspFilter::LogCountDiff() {
  if (!IsPlayingAndCapturing(device_status_) || config_.aec_level == 0)
    return;
  min_count_diff_ = std::min(min_count_diff_, abs(capture_count_ - playout_count_));
  // A window ends only when a pass finds the capture count at a multiple of 100, 0 included: at
  // 150 the minimum is just carried on. An unchanged minimum is not logged again.
  if (capture_count_ % kCountDiffLogFrames != 0)
    return;
  if (min_count_diff_ != last_logged_count_diff_) {
    LogPrintfPlainTaggedThrottled(
        kLogInfo, __FILE__, __LINE__, &kZelDspLogTag, kThrottle20sMs,
        "current diff between capture and playout is: %d, capture count is: %d, playout count "
        "is: %d",
        min_count_diff_, capture_count_, playout_count_);
    last_logged_count_diff_ = min_count_diff_;
  }
  min_count_diff_ = INT_MAX;
}

// Takes the config as a parameter because OnDeviceStatusChanged calls it before config_ is
// replaced.
void AudioZelDspFilter::PrintStatus(const ZelDspConfig& config) {
  if (!wrapper_)
    return;
  std::string line;
  if (decider_) {
    const int32_t scene = decider_->GetScene();
    line = "current scene: " + std::to_string(scene);
    // Observers hear of a scene once per change. Without a wrapper the method returns before this
    // point and last_scene_ stays old, so the change is still announced by a later call.
    if (last_scene_ != scene) {
      last_scene_ = scene;
      const std::string text = line + ", " + AudioZelDspConfigDecider::ConfigToString(config);
      NotifyObservers([text](ZelDspFilterObserver* observer) { observer->OnSceneChanged(text); });
    }
  }
  line += ", capture count: " + std::to_string(capture_count_) +
          ", playout count: " + std::to_string(playout_count_) +
          ", capture count sync to dsp: " + std::to_string(capture_sync_count_) +
          ", playout count sync to dsp: " + std::to_string(playout_sync_count_);
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag, "%s", line.c_str());
}

// DSP events and wrapper reports ------------------------------------------------

void AudioZelDspFilter::OnDspEvent(void* /*context*/, int32_t code, const char* text) {
  // This callback is static and process-wide, so it has no filter of its own; a filter is looked
  // up only for code 8. The text may be null, which must not reach %s or std::string.
  const char* safe_text = text != nullptr ? text : "";
  const char* name = "";
  switch (code) {
    case 0:
      name = "aec delay estimate switch";
      break;
    case 1: {
      // Wrappers of several audio threads report here at once.
      static std::atomic<int32_t> jitter_events{0};
      // With 18 events seen the next value is 19 and the event is swallowed; with 19 seen, 20
      // reaches the limit, the counter wraps to 0 and this one is logged. A failed exchange
      // reloads |seen|, so no concurrent event is lost and exactly one thread gets the wrap.
      int32_t seen = jitter_events.load();
      int32_t next = 0;
      do {
        next = seen + 1 >= kJitterEventsPerLine ? 0 : seen + 1;
      } while (!jitter_events.compare_exchange_weak(seen, next));
      if (next != 0)
        return;
      name = "delay compensate jitter 20 count";
      break;
    }
    case 2:
      name = "aec delay compensate switch";
      break;
    case 4:
      name = "aec data feed playout lack";
      break;
    case 5:
      name = "aec data feed playout lack recover";
      break;
    case 6:
      return;
    case 7:
      LogPrintfPlainTaggedThrottled(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag, kThrottle20sMs,
                                    "[zel-dsp internal]: %s", safe_text);
      return;
    case 8: {
      std::shared_ptr<AudioZelDspFilter> filter;
      {
        // The lock covers only turning the weak pointer into a strong one. The notice is sent
        // without it, so a RecreateWrapper on another thread is not held up.
        std::lock_guard<std::mutex> hold(EventReceiver().lock);
        filter = EventReceiver().filter.lock();
      }
      if (filter) {
        // Copied, because the observers run later on the main queue and the DSP's text pointer
        // belongs to this call.
        const std::string notice = safe_text;
        filter->NotifyObservers(
            [notice](ZelDspFilterObserver* observer) { observer->OnDspNotice(notice); });
      }
      break;
    }
    case 9:
      name = "agc gain switch";
      break;
    case 10:
      name = "agc gain lock";
      break;
    // Codes not listed are still logged, with an empty event name, as are the notices of code 8.
    default:
      break;
  }
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag,
                       "[zel-dsp internal][event: %s], log: %s", name, safe_text);
}

void AudioZelDspFilter::OnAiecTimeReported(float /*value*/) {
  StatusCenter::SetFlag(kAiecTimeFlag);
}

void AudioZelDspFilter::OnInferenceErrorDowngrade() {
  // This only reports: config_ keeps its AI echo level and the wrapper is sent no setting, so
  // later device statuses still compare against the AI config.
  StatusCenter::SetFlag(kAiecDowngradeFlag);
  const std::string text = "aiec model: " + std::to_string(AiecModelFileId(config_.model_id));
  NotifyObservers([text](ZelDspFilterObserver* observer) { observer->OnAiecDowngrade(text); });
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag,
                       "aiec down grade to classic aec");
}

void AudioZelDspFilter::OnProcessTimeout(int32_t timeout_count,
                                         int32_t /*continuous_windows*/,
                                         int64_t /*window_ms*/) {
  std::string text = "no ai model enabled";
  // Noise suppression is asked first, so when both AI models are running only the noise model is
  // named to the observers.
  if (config_.ans_level == kFullScaleLevel)
    text = "ains model: " + std::to_string(AinsModelFileId(config_.ains_style));
  else if (config_.aec_level == kFullScaleLevel)
    text = "aiec model: " + std::to_string(AiecModelFileId(config_.model_id));
  NotifyObservers([timeout_count, text](ZelDspFilterObserver* observer) {
    observer->OnProcessTimeout(timeout_count, text);
  });
  LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag, "process timeout count: %d",
                       timeout_count);
}

void AudioZelDspFilter::OnSceneReport(int32_t scene_class,
                                      float /*noise_level*/,
                                      float /*third_value*/,
                                      float /*mean_noise_level*/,
                                      float /*fifth_value*/,
                                      float /*inverse_window*/,
                                      float /*mean_dccrn_noise_level*/,
                                      float /*music_fraction*/) {
  // The class goes to the decider, so it can influence the config of a later device status; the
  // wrapper's settings do not change here.
  if (decider_)
    decider_->SetAdaptiveAnsSceneResult(scene_class);
  // The totals add up over the life of the filter and across route changes, while the text names
  // only the current route. Four reports of one scene read as 4 * 30 = 120 s.
  ++scene_counts_[scene_class];
  std::string text = "Route: " + PlayRouteToString(device_status_.play_route) +
                     ", Adaptive ans scene detect result: ";
  for (const auto& [scene, count] : scene_counts_) {
    text +=
        AdaptiveAnsSceneToString(scene) + "(" + std::to_string(count * kSceneReportSeconds) + "s) ";
  }
  NotifyObservers(
      [text](ZelDspFilterObserver* observer) { observer->OnAdaptiveAnsSceneReport(text); });
}

void AudioZelDspFilter::OnKeywordDetected(float /*distance*/, float /*result*/) {
  NotifyObservers([](ZelDspFilterObserver* observer) { observer->OnKeywordSpotted(); });
}

void AudioZelDspFilter::OnMicrophoneResumed(int32_t kind) {
  if (kind != 0)
    return;
  std::weak_ptr<AudioZelDspFilter> weak_self = weak_from_this();
  dependencies_.queue->PostTask(
      FROM_HERE, base::BindOnce(
                     [](std::weak_ptr<AudioZelDspFilter> weak) {
                       std::shared_ptr<AudioZelDspFilter> filter = weak.lock();
                       if (!filter || !filter->wrapper_)
                         return;
                       filter->ResetAecState(true);
                       LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag,
                                            "microphone resumed from interruption.");
                     },
                     weak_self));
}

// Settings -------------------------------------------------------------------------

void AudioZelDspFilter::OnDeviceStatusChanged(const AudioDeviceStatus& status) {
  if (!decider_)
    decider_ = std::make_unique<AudioZelDspConfigDecider>();
  // From here on |config| is what is wanted, while config_ and device_status_ still hold the
  // previous pass. Each block below sends the wrapper one group of settings, and only if that
  // group differs.
  ZelDspConfig config = decider_->Decide(status);
  // Before EnsureAiModels, so that a level power saving has already lowered does not start a model
  // download.
  ApplyPowerSave(&config);
  if (config.agc_level != config_.agc_level || config.agc_mode != config_.agc_mode)
    ApplyAgc(config.agc_level, config.agc_mode);
  // May lower |config| as well, so it must run before the comparisons below. While models are on
  // their way each pass gives the same fallback and nothing is sent again; once they are ready the
  // difference to config_ brings the AI settings in. Gain control needs no model and can be
  // handled earlier.
  EnsureAiModels(&config);
  if (config.asd_mode != config_.asd_mode)
    ApplyAsdMode(config.asd_mode);
  if (config.kws_model_id != config_.kws_model_id)
    ApplyKwsModel(config.kws_model_id);
  if (config.aec_level != config_.aec_level ||
      config.adaptive_aec_mode != config_.adaptive_aec_mode ||
      config.enable_aec_beginning_mute != config_.enable_aec_beginning_mute ||
      config.model_id != config_.model_id) {
    ApplyAec(config.aec_level, config.adaptive_aec_mode, config.enable_aec_beginning_mute,
             config.model_id);
  }
  // The threshold is a float and is compared with a tolerance, so rounding noise such as 0.5
  // against 0.500001 does not resend the whole noise group.
  if (config.ans_level != config_.ans_level || config.ains_style != config_.ains_style ||
      config.enable_ains_weak_suppress != config_.enable_ains_weak_suppress ||
      config.enable_audio_content_detect != config_.enable_audio_content_detect ||
      fabsf(config.far_field_threshold - config_.far_field_threshold) > 1e-5f) {
    ApplyAns(config.ans_level, config.ains_style, config.far_field_threshold,
             config.enable_ains_weak_suppress, config.enable_audio_content_detect);
  }
  // What the detector has gathered belongs to the old route. A stored route of -1 means none was
  // known yet, and then there is nothing to discard.
  if (device_status_.play_route != status.play_route && device_status_.play_route != -1 &&
      stereo_detector_) {
    stereo_detector_->Reset();
  }
  // Both values are arguments of make_wrapper, so changing one takes a new wrapper. ApplyAll gets
  // |config| and not config_, which is still the old one here, and repeats the groups sent above
  // because those went to the previous wrapper.
  if (config.use_32k_process != config_.use_32k_process ||
      config.linear_filter_type != config_.linear_filter_type) {
    RecreateWrapper(config.use_32k_process, config.linear_filter_type);
    ApplyAll(config);
  }
  // Clears the published delay when echo cancellation goes off. last_delay_ must be cleared with
  // it: if 40 had been published and came back later, it would otherwise count as unchanged and
  // already published, and the property would stay at 0.
  if (config_.aec_level != 0 && config.aec_level == 0) {
    GetIOProperties()->echo_delay.Set(0);
    last_delay_ = 0;
  }
  ResetOnDeviceChange(status, config);
  if (config != config_) {
    PrintStatus(config);
    PublishLevels(config);
  }
  // Stored only now, since the comparisons, the reset rules and PrintStatus's callers above need
  // the old values. LogCountDiff and UpdateStatistics read the members and therefore come after.
  config_ = config;
  device_status_ = status;
  LogCountDiff();
  UpdateStatistics();
}

// Edits the wanted config only, so a flag set by OnPowerSaveFeature takes effect at the next
// device status, and clearing it brings back the decider's levels in the same way.
void AudioZelDspFilter::ApplyPowerSave(ZelDspConfig* config) {
  if (aiec_power_save_ && config->aec_level == kFullScaleLevel)
    config->aec_level = 60;
  if (ains_power_save_ && config->ans_level == kFullScaleLevel)
    config->ans_level = 80;
  if (scene_detect_power_save_)
    config->enable_audio_content_detect = false;
  if (music_detect_power_save_)
    config->asd_mode = -1;
  // AI echo cancellation is not used on two-channel capture when stereo 3A is allowed.
  // record_channels_ comes from CheckRecordFormat, so the rule holds from the first device status
  // after a stereo frame was processed.
  if (!Stereo3aDisabled() && record_channels_ == 2 && config->aec_level == kFullScaleLevel)
    config->aec_level = 60;
}

void AudioZelDspFilter::OnPowerSaveFeature(PowerSaveFeature feature, bool enabled) {
  bool* flag = nullptr;
  const char* name = nullptr;
  switch (feature) {
    case PowerSaveFeature::kDspAiec:
      flag = &aiec_power_save_;
      name = "kDspAiec";
      break;
    case PowerSaveFeature::kSceneDetect:
      flag = &scene_detect_power_save_;
      name = "kSceneDetect";
      break;
    case PowerSaveFeature::kMusicDetect:
      flag = &music_detect_power_save_;
      name = "kMusicDetect";
      break;
    case PowerSaveFeature::kDspAins:
      flag = &ains_power_save_;
      name = "kDspAins";
      break;
    default:
      return;
  }
  // A repeated report of the same mode is neither stored nor logged.
  if (*flag == enabled)
    return;
  *flag = enabled;
  LogPrintfPlain(kLogInfo, __FILE__, __LINE__, "Power save mode changed, %s, mode: %d", name,
                 enabled ? 1 : 0);
}

// Requests each model the config needs that is not ready and, if there is at least one, turns the
// config into a fallback. The fallback covers the config as a whole: in the karaoke scene a music
// model not yet here also lowers echo to 60 and noise to 80, even if their models are ready.
void AudioZelDspFilter::EnsureAiModels(ZelDspConfig* config) {
  const bool ai_echo = config->aec_level == kFullScaleLevel;
  // Content detection runs on the noise model, so that file is needed even when the noise level
  // itself is not an AI level; ApplyAns loads it under the same condition.
  const bool ai_noise = config->ans_level == kFullScaleLevel || config->enable_audio_content_detect;
  const bool music = config->asd_mode != -1;
  const bool keyword = config->kws_model_id != -1;
  if (!ai_echo && !ai_noise && !music && !keyword)
    return;
  bool all_ready = true;
  // Does not stop at the first model that is not ready, so a single pass requests all downloads.
  auto need = [this, &all_ready](int32_t model_file_id) {
    const auto id = static_cast<ModelFileID>(model_file_id);
    if (path_manager_->IsModelReady(id))
      return;
    path_manager_->RequestDownload(id);
    all_ready = false;
  };
  if (ai_echo)
    need(AiecModelFileId(config->model_id));
  if (ai_noise)
    need(AinsModelFileId(config->ains_style));
  if (music)
    need(kModelAiMusicDetectPercepnet);
  if (keyword)
    need(KwsModelFileId(config->kws_model_id));
  if (!decider_ || all_ready)
    return;
  // Classic processing until the models are here; the next device-status
  // pass after they arrive applies the AI settings.
  switch (static_cast<Scene>(decider_->GetScene())) {
    case Scene::kHifi:
    case Scene::kKtv:
      config->aec_level = 60;
      config->ans_level = 80;
      break;
    case Scene::kAsr:
      config->aec_level = 60;
      config->ans_level = 0;
      break;
    case Scene::kClose3A:
    case Scene::kDefault:
    case Scene::kSilence:
    default:
      config->ans_level = 100;
      break;
  }
  config->use_32k_process = true;
  // -1 switches music detection and keyword spotting off. These values end up in config_, so the
  // first pass with all models ready sees a difference and switches the features on.
  config->asd_mode = -1;
  config->enable_audio_content_detect = false;
  config->kws_model_id = -1;
}

void AudioZelDspFilter::RecreateWrapper(bool use_32k_process, int32_t linear_filter_type) {
  SetZelProcessorLogCallback(&AudioZelDspFilter::OnDspEvent);
  {
    // The receiver is set before the new wrapper is made, so an event raised during its
    // construction already finds this filter.
    std::lock_guard<std::mutex> hold(EventReceiver().lock);
    EventReceiver().filter = weak_from_this();
  }
  if (wrapper_)
    wrapper_->SetListener(nullptr);
  // The old wrapper has lost its listener above, so it cannot report here while it is being
  // replaced. Every linear filter type except 1 asks for low power. If the factory returns null,
  // the Apply methods and RunWrapper do nothing and capture goes on unprocessed.
  wrapper_ = dependencies_.make_wrapper(use_32k_process, linear_filter_type,
                                        linear_filter_type != 1, dependencies_.inference_factory);
  if (wrapper_)
    wrapper_->SetListener(this);
}

void AudioZelDspFilter::ApplyAll(const ZelDspConfig& config) {
  // Each of these methods returns at once without a wrapper, so this may be called after a failed
  // RecreateWrapper.
  ApplyAgc(config.agc_level, config.agc_mode);
  ApplyAec(config.aec_level, config.adaptive_aec_mode, config.enable_aec_beginning_mute,
           config.model_id);
  ApplyAns(config.ans_level, config.ains_style, config.far_field_threshold,
           config.enable_ains_weak_suppress, config.enable_audio_content_detect);
  ApplyAsdMode(config.asd_mode);
  ApplyKwsModel(config.kws_model_id);
}

// wrapper_ must not be null; the four callers have checked it. The path strings live in a local,
// so the pointers given to the wrapper are valid only during the call.
void AudioZelDspFilter::SetModelInfo(int32_t model_file_id, int32_t dsp_model_type) {
  const ZelAiModelPaths paths =
      path_manager_->GetModelPaths(static_cast<ModelFileID>(model_file_id));
  wrapper_->SetModelInfo(static_cast<ZelModelId>(dsp_model_type), paths.model_path.c_str(),
                         paths.proto_path.c_str());
}

void AudioZelDspFilter::ApplyAgc(int32_t level, int32_t mode) {
  if (!wrapper_)
    return;
  wrapper_->SetAgcLevel(level);
  wrapper_->SetAgcMode(mode);
}

void AudioZelDspFilter::ApplyAec(int32_t level,
                                 int32_t adaptive_mode,
                                 bool beginning_mute,
                                 int32_t model_type) {
  if (!wrapper_)
    return;
  // Factory and model file go in before SetAecLevel, so the wrapper has both when it is told to
  // use the AI level. A type without a table row sets no factory but still names the fallback
  // file.
  if (level == kFullScaleLevel) {
    if (const AiecModel* model = FindAiecModel(model_type))
      wrapper_->SetAiecFactory(static_cast<ZelModelId>(model_type), model->factory);
    SetModelInfo(AiecModelFileId(model_type), model_type);
  }
  wrapper_->SetAecLevel(level);
  // The adaptive echo mode is what the wrapper takes as its soundcard mode; DownmixCapture tests
  // the same value, where -1 means none.
  wrapper_->SetSoundcardMode(adaptive_mode);
  wrapper_->SetAecBeginningMute(beginning_mute);
}

void AudioZelDspFilter::ApplyAns(int32_t level,
                                 int32_t style,
                                 float threshold,
                                 bool weak_suppress,
                                 bool content_detect) {
  if (!wrapper_)
    return;
  if (level == kFullScaleLevel || content_detect) {
    // All four factories are handed over whatever the style is; the style only picks the file and,
    // through it, the type. Example: kMeeting gives the 32K meeting file and DSP type 12.
    wrapper_->SetDccrnFactory(CreateAinsFilterDccrn);
    wrapper_->SetDf2MeetingFactory(CreateAinsFilterDf2Meeting);
    wrapper_->SetPercepnetFactory(CreateAinsFilterPercepnet);
    wrapper_->SetDf2AsrFactory(CreateAinsFilterDf2AsrFriendly);
    const int32_t model_file_id = AinsModelFileId(style);
    SetModelInfo(model_file_id, DspModelType(model_file_id));
  }
  wrapper_->SetAnsLevel(level);
  wrapper_->SetFarFieldThreshold(threshold);
  // The wrapper expects a mode here, not a flag: 0 turns the adaptive mode on and -1 turns it off.
  wrapper_->SetAdaptiveAnsMode(content_detect ? 0 : -1);
  wrapper_->SetWeakSuppress(weak_suppress);
}

void AudioZelDspFilter::ApplyAsdMode(int32_t mode) {
  if (!wrapper_)
    return;
  // Switching off needs no model; otherwise the model is announced before the mode that uses it.
  if (mode != -1)
    SetModelInfo(kModelAiMusicDetectPercepnet, kMusicDetectModelType);
  wrapper_->SetAsdMode(mode);
}

void AudioZelDspFilter::ApplyKwsModel(int32_t id) {
  if (!wrapper_)
    return;
  if (id == -1) {
    wrapper_->SetKwsMode(-1);
    return;
  }
  // The config's id serves twice, as the key for the model file and as the DSP's ZelModelId, while
  // the mode itself is just 0 for on and -1 for off.
  SetModelInfo(KwsModelFileId(id), id);
  wrapper_->SetKwsMode(0);
}

void AudioZelDspFilter::ResetOnDeviceChange(const AudioDeviceStatus& status,
                                            const ZelDspConfig& config) {
  const AudioDeviceStatus& old = device_status_;
  // There is an echo path to relearn only if the new status has both streams running and echo
  // cancellation is on. In the rules below this makes a stream that was stopped in |old| one that
  // has just started.
  if (!wrapper_ || !IsPlayingAndCapturing(status) || config.aec_level == 0)
    return;
  // The first rule that matches logs its line and resets; only a stream
  // that starts playing keeps the delay estimate.
  bool full = true;
  // A change of VoIP mode matters only if capture was already running. In the next two rules an
  // old type of -1 means none was known, so the first status does not count as an API change.
  if (status.is_VOIP_mode != old.is_VOIP_mode && old.is_capturing) {
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag,
                         "voip mode changed from: %d to %d", old.is_VOIP_mode ? 1 : 0,
                         status.is_VOIP_mode ? 1 : 0);
  } else if (old.capture_api_type != -1 && old.capture_api_type != status.capture_api_type) {
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag,
                         "capture api changed from: %s to %s",
                         AudioApiTypeToString(old.capture_api_type).c_str(),
                         AudioApiTypeToString(status.capture_api_type).c_str());
  } else if (old.playout_api_type != -1 && old.playout_api_type != status.playout_api_type) {
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag,
                         "playout api changed from: %s to %s",
                         AudioApiTypeToString(old.playout_api_type).c_str(),
                         AudioApiTypeToString(status.playout_api_type).c_str());
  } else if (IsHeadsetOrSoundCardRoute(old.play_route) &&
             status.play_route == static_cast<int32_t>(PlayRoute::kSpeakerPhone)) {
    // From headset or sound card to the loudspeaker the microphone begins to pick up the playout,
    // so the old echo path no longer fits. The opposite change does not match this rule.
    LogPrintfPlainTagged(
        kLogInfo, __FILE__, __LINE__, &kZelDspLogTag, "audio route changed from: %s to %s",
        PlayRouteToString(old.play_route).c_str(), PlayRouteToString(status.play_route).c_str());
  } else if (!old.is_playing) {
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag,
                         "playing status from: %d to %d", 0, status.is_playing ? 1 : 0);
    // This rule comes before the capture rules, so the estimate is also kept when playout and
    // capture start in the same status.
    full = false;
  } else if (old.is_capturing) {
    // Both streams ran before: only a count drift resets.
    if (abs(capture_count_ - playout_count_) <= kMaxCountDiff ||
        old.play_route == static_cast<int32_t>(PlayRoute::kBluetoothHeadset) ||
        playout_count_ == 0) {
      // No reset for a gap of up to 10 frames, for a Bluetooth headset or before any playout was
      // counted. Example: 500 capture and 489 playout frames differ by 11 and get past this point.
      return;
    }
    LogPrintfPlainTagged(
        kLogInfo, __FILE__, __LINE__, &kZelDspLogTag,
        "diff between capture and playout greater than %d, capture: %d playout: %d", kMaxCountDiff,
        capture_count_, playout_count_);
  } else {
    LogPrintfPlainTagged(kLogInfo, __FILE__, __LINE__, &kZelDspLogTag,
                         "capture status from: %d to %d", 0, status.is_capturing ? 1 : 0);
  }
  ResetAecState(full);
}

void AudioZelDspFilter::PublishLevels(const ZelDspConfig& config) {
  // Publishes the levels after power saving and model fallback, so readers of the properties see
  // what is applied and not what the decider first asked for.
  std::shared_ptr<AudioIOProperties> properties = GetIOProperties();
  properties->aec_level.Set(config.aec_level);
  properties->ans_level.Set(config.ans_level);
  properties->agc_level.Set(config.agc_level);
}

void AudioZelDspFilter::UpdateStatistics() {
  // The statistics object exists only while content detection is on; RunWrapper takes its presence
  // as the switch. Turning detection off discards what was gathered, and a later start begins with
  // a new object.
  if (config_.enable_audio_content_detect) {
    if (!statistics_)
      statistics_ = std::make_shared<ZelDspQualityStatistics>();
  } else {
    statistics_.reset();
  }
}

}  // namespace mirava
