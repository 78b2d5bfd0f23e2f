#include "sdk/sonaric/asr/kq_realtime_asr_impl.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/io_service/audio_io_event.h"
#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "base/bind.h"
#include "base/json/json_reader.h"
#include "base/ohos/js_thread_task_runner.h"
#include "base/values.h"
#include "mirava_base/config_center/private_config_command.h"
#include "mirava_base/core/base_initializer.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/core/sdk_version.h"
#include "mirava_base/dump/dump_writer.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/logger/log_redaction.h"
#include "sdk/extensions/audio_zel_dsp/impl/audio_zel_dsp_filter.h"
#include "sdk/sonaric/asr/engine_services.h"
#include "sdk/sonaric/asr/realtime_asr_protocol.h"
#include "sdk/sonaric/asr/voiceprint_settings.h"
#include "sdk/sonaric/data_report/key_metrics_report.h"
#include "sdk/vek/ptt/websockets/websockets_client.h"

#define ASR_LOG(severity, format, ...) \
  mirava::LogPrintfPlain(severity, __FILE__, __LINE__, "[sonaric-asr]" format, ##__VA_ARGS__)

namespace sonaric {

namespace {

constexpr int32_t kInfo = 0;
constexpr int32_t kWarning = 1;
constexpr int32_t kError = 2;

constexpr uint32_t kServiceRate = 16000;
// The capture track is read in frames of this length.
constexpr int32_t kCaptureFrameMs = 20;
// Samples of one binary frame toward the service (40 ms).
constexpr size_t kSendFrameSamples = 640;
// Samples of one 20 ms frame at the service's rate.
constexpr size_t kServiceFrameSamples = 320;
// Audio held while not connected: the newest 5 s.
constexpr size_t kMaxUnsentSamples = 80000;
constexpr int64_t kHeartbeatIntervalUs = 500000;
constexpr int64_t kSilenceAfterMs = 1000;
constexpr int64_t kStopTimeoutUs = 5000000;
constexpr int32_t kReconnectDelayMs = 2000;

const char kDumpPoint[] = "asr_send";

const char* BoolText(bool value) {
  return value ? "true" : "false";
}

// The first SDK object of the process runs the base initialiser.
base::scoped_refptr<base::TaskRunner> InitializeBaseAndMakeJsRunner() {
  mirava::BaseInitializer::Initialize(mirava::BaseInitializer());
  return base::CreateJsThreadTaskRunner();
}

// Hands the voiceprint processor's text filter to the result assembler.
class VoiceprintTextFilter : public ResultTextFilter {
 public:
  explicit VoiceprintTextFilter(VoiceprintDenoiseProcessor* processor) : processor_(processor) {}

  bool FilterText(const base::Value* word_list,
                  int32_t seg_start_ms,
                  int32_t seg_end_ms,
                  int32_t time_offset_ms,
                  bool stable,
                  const std::string& text,
                  std::string& out) override {
    return processor_->FilterText(word_list, seg_start_ms, seg_end_ms, time_offset_ms, stable, text,
                                  out);
  }

 private:
  VoiceprintDenoiseProcessor* const processor_;
};

}  // namespace

// Tags a connection's events with its number and hands them to the main
// queue. Never touches the recognizer on the client's thread: the last
// reference to it must not go there (its destruction joins that thread).
class KQRealtimeASRImpl::ClientEventSink : public vek::WebsocketsClientCallback {
 public:
  ClientEventSink(std::weak_ptr<KQRealtimeASRImpl> owner, int32_t connection)
      : owner_(std::move(owner)), connection_(connection) {}

  void OnEvent(int32_t code, const std::string& text) override {
    mirava::PostTaskToMainQueue(
        FROM_HERE, base::BindOnce(
                       [](std::weak_ptr<KQRealtimeASRImpl> weak_owner, int32_t connection,
                          int32_t code, std::string text) {
                         if (auto owner = weak_owner.lock())
                           owner->OnWebsocketEvent(connection, code, std::move(text));
                       },
                       owner_, connection_, code, text));
  }

 private:
  const std::weak_ptr<KQRealtimeASRImpl> owner_;
  const int32_t connection_;
};

// The capture track's write observer. Runs on the capture thread: it only
// takes the track's 16 kHz mono frames and posts them, tagged with the
// capture they belong to, so that frames of a capture that has since
// stopped are dropped on the queue.
class KQRealtimeASRImpl::CaptureSink : public mirava::AudioTrackWriteObserver {
 public:
  CaptureSink(std::weak_ptr<KQRealtimeASRImpl> owner,
              int32_t capture,
              std::shared_ptr<mirava::AudioTrack> track)
      : owner_(std::move(owner)), capture_(capture), track_(std::move(track)) {}

  // Errors of the capture device (engine events on the device's thread).
  void OnRecorderError(uint64_t value) {
    const auto* event =
        reinterpret_cast<const mirava::AudioIOEvent*>(static_cast<uintptr_t>(value));
    mirava::PostTaskToMainQueue(
        FROM_HERE, base::BindOnce(
                       [](std::weak_ptr<KQRealtimeASRImpl> weak_owner, int32_t capture,
                          int64_t code, std::string text) {
                         if (auto owner = weak_owner.lock())
                           owner->OnCaptureDeviceError(capture, code, text);
                       },
                       owner_, capture_, event->system_error.code, event->system_error.text));
  }

  // After this no frame is taken from the track (any thread).
  void Detach() {
    base::AutoLock lock(lock_);
    track_.reset();
  }

  void OnCaptureData(const std::string& /*track_id*/,
                     int32_t /*cached_ms*/,
                     bool /*first_data*/) override {
    std::shared_ptr<mirava::AudioTrack> track;
    {
      base::AutoLock lock(lock_);
      track = track_;
    }
    if (!track)
      return;
    const mirava::AudioFormat format{static_cast<int32_t>(kServiceRate), 1, mirava::kAudioCodecPcm};
    // Every whole frame queued: one write may have appended several.
    while (std::shared_ptr<mirava::AudioFrame> frame =
               track->ReadFrameInFormat(format, kCaptureFrameMs)) {
      const size_t count = frame->size() / sizeof(int16_t);
      if (count == 0)
        break;
      const int16_t* samples = reinterpret_cast<const int16_t*>(frame->data());
      mirava::PostTaskToMainQueue(
          FROM_HERE, base::BindOnce(
                         [](std::weak_ptr<KQRealtimeASRImpl> weak_owner, int32_t capture,
                            std::vector<int16_t> samples) {
                           if (auto owner = weak_owner.lock())
                             owner->OnCaptureFrame(capture, std::move(samples));
                         },
                         owner_, capture_, std::vector<int16_t>(samples, samples + count)));
    }
  }

 private:
  const std::weak_ptr<KQRealtimeASRImpl> owner_;
  const int32_t capture_;
  base::Lock lock_;
  std::shared_ptr<mirava::AudioTrack> track_;  // guarded by |lock_|
};

KQRealtimeASRImpl::KQRealtimeASRImpl() : js_runner_(InitializeBaseAndMakeJsRunner()) {
  ASR_LOG(kInfo, "KQRealtimeASRImpl created, SDK version: %s", mirava::GetSdkVersion().c_str());
}

KQRealtimeASRImpl::~KQRealtimeASRImpl() {
  ASR_LOG(kInfo, "KQRealtimeASRImpl destroyed");
  // Nothing else runs for this object now: queue tasks, timer ticks and
  // client events all hold it weakly. The typing emitter's own ticks may
  // still run on the main queue, so it is reset there.
  if (typing_emitter_) {
    mirava::PostTaskToMainQueue(
        FROM_HERE, base::BindOnce([](std::shared_ptr<TypingEmitter> emitter) { emitter->Reset(); },
                                  std::move(typing_emitter_)));
  }
  if (is_running_ || is_stopping_)
    ResetRecognizer();
}

template <typename... Params, typename... Args>
base::OneShotClosure KQRealtimeASRImpl::BindToWeakSelf(void (KQRealtimeASRImpl::*method)(Params...),
                                                       Args&&... args) {
  return base::BindOnce(
      [](std::weak_ptr<KQRealtimeASRImpl> weak_self, void (KQRealtimeASRImpl::*method)(Params...),
         std::decay_t<Args>... args) {
        if (auto self = weak_self.lock())
          ((*self).*method)(std::move(args)...);
      },
      weak_from_this(), method, std::forward<Args>(args)...);
}

template <typename... Params, typename... Args>
void KQRealtimeASRImpl::PostToMainQueue(const base::Location& from_here,
                                        void (KQRealtimeASRImpl::*method)(Params...),
                                        Args&&... args) {
  mirava::PostTaskToMainQueue(from_here, BindToWeakSelf(method, std::forward<Args>(args)...));
}

void KQRealtimeASRImpl::StartTimer(const base::Location& from_here,
                                   std::shared_ptr<mirava::RepeatingTimer>* timer,
                                   int64_t interval_us,
                                   void (KQRealtimeASRImpl::*method)()) {
  if (!*timer)
    *timer = mirava::RepeatingTimer::Create(mirava::GetMainDispatchQueue());
  std::weak_ptr<KQRealtimeASRImpl> weak_self = weak_from_this();
  (*timer)->Start(from_here, interval_us, base::BindRepeating([weak_self, method]() {
                    if (auto self = weak_self.lock())
                      ((*self).*method)();
                  }));
}

KQRealtimeASRImpl::Settings KQRealtimeASRImpl::CopySettings() {
  base::AutoLock lock(settings_lock_);
  return settings_;
}

// ---------------------------------------------------------------------------
// JS thread

void KQRealtimeASRImpl::SetListener(std::shared_ptr<RealtimeASRListener> listener) {
  ASR_LOG(kInfo, "%s", "SetListener");
  {
    base::AutoLock lock(listener_lock_);
    listener_ = listener;
  }
  PostToMainQueue(FROM_HERE, &KQRealtimeASRImpl::EnsureTypingEmitter);
}

int32_t KQRealtimeASRImpl::Start(const RealtimeASRParams& params) {
  // Extra parameters may carry credentials: their keys only.
  const std::string extra = QueryKeysForLog(CopySettings().extra_request_params);
  ASR_LOG(kInfo,
          "%s sdk_app_id:%s user_sig_len:%zu voice_id:%s source_language:%s "
          "enable_custom_capture:%s experimental_request_params:%s",
          "Start", params.sdkAppId.c_str(), params.userSig.size(), params.voiceId.c_str(),
          params.sourceLanguage.c_str(), BoolText(params.enableCustomCapture), extra.c_str());
  // Ignored while a recognition runs that no Stop has ended yet. After a
  // Stop the recognition may still look running here (its stop is only
  // posted): the new start is posted behind it and ends it first.
  if (accepting_audio_ && is_running_)
    return 0;
  accepting_audio_ = true;
  // Behind audio pushed before: it belongs to the recognition that runs.
  PostToMainQueue(FROM_HERE, &KQRealtimeASRImpl::RunBehindPushedAudio,
                  BindToWeakSelf(&KQRealtimeASRImpl::DoStart, params));
  return 0;
}

void KQRealtimeASRImpl::FeedPcmData(const int16_t* data,
                                    size_t length,
                                    uint32_t sample_rate,
                                    uint32_t channels) {
  if (feed_log_limiter_.Check()) {
    ASR_LOG(kInfo, "%s length:%zu sample_rate:%u channels:%u", "FeedPcmData", length, sample_rate,
            channels);
  }
  if (data == nullptr || length == 0 || sample_rate == 0 || channels == 0 || !accepting_audio_)
    return;
  // Counted before the copy, which takes a while for a large push.
  ++pushes_on_the_way_;
  std::vector<int16_t> samples(data, data + length);
  PostToMainQueue(FROM_HERE, &KQRealtimeASRImpl::QueueExternalPcm, std::move(samples), sample_rate,
                  channels);
}

void KQRealtimeASRImpl::Stop() {
  ASR_LOG(kInfo, "%s", "Stop");
  accepting_audio_ = false;
  // Always posted: a start posted just before may not have run yet, and
  // DoStop checks on the queue. Behind the audio pushed before, which the
  // stop sends.
  PostToMainQueue(FROM_HERE, &KQRealtimeASRImpl::RunBehindPushedAudio,
                  BindToWeakSelf(&KQRealtimeASRImpl::DoStop));
}

std::string KQRealtimeASRImpl::callExperimentalAPI(const std::string& json) {
  // Commands carry the application's private settings and extra request
  // parameters (keys, tokens): the log shows their names, never their
  // values, nor a text that could not be read.
  std::optional<base::Value> command = base::JsonReader::Read(json.data(), json.size());
  if (!command) {
    ASR_LOG(kWarning, "callExperimentalAPI invalid json: %s",
            mirava::UnreadableJsonForLog(json.size()).c_str());
    return "";
  }
  const std::string loggable = mirava::CommandForLog(*command);
  if (command->type() != base::Value::Type::kDictionary) {
    ASR_LOG(kWarning, "callExperimentalAPI invalid json: %s", loggable.c_str());
    return "";
  }
  const std::string* api = command->FindStringKey("api");
  if (api == nullptr) {
    ASR_LOG(kWarning, "callExperimentalAPI missing 'api': %s", loggable.c_str());
    return "";
  }
  const base::Value* params = command->FindDictKey("params");
  if (params == nullptr) {
    ASR_LOG(kWarning, "%s missing 'params': %s", api->c_str(), loggable.c_str());
    return "";
  }
  ASR_LOG(kInfo, "callExperimentalAPI json: %s", loggable.c_str());

  if (*api == "setExtraParams") {
    base::AutoLock lock(settings_lock_);
    if (const std::string* extra = params->FindStringKey("extraRequestParams")) {
      settings_.extra_request_params = *extra;
      ASR_LOG(kInfo, "setExtraParams extraRequestParams=%s", QueryKeysForLog(*extra).c_str());
    }
    if (std::optional<int32_t> strategy = params->FindIntKey("clientDenoiseStrategy")) {
      settings_.client_denoise_strategy = *strategy;
      ASR_LOG(kInfo, "setExtraParams clientDenoiseStrategy=%d", *strategy);
    }
    if (std::optional<int32_t> step = params->FindIntKey("clientTypingStepIntervalMs")) {
      settings_.client_typing_step_interval_ms = *step;
      ASR_LOG(kInfo, "setExtraParams clientTypingStepInterval=%d", *step);
    }
    if (std::optional<int32_t> times = params->FindIntKey("clientMaxReconnectTimes")) {
      settings_.max_reconnect_times = *times;
      ASR_LOG(kInfo, "setExtraParams clientMaxReconnectTimes=%d", *times);
    }
  } else if (*api == "setPrivateConfig") {
    mirava::ApplyPrivateConfigCommand(*params);
  } else if (*api == "enableVoiceprintDenoise") {
    bool mode_changed = false;
    std::optional<bool> enable;
    {
      base::AutoLock lock(settings_lock_);
      VoiceprintDenoiseConfig& config = settings_.voiceprint_config;
      if (const std::string* path = params->FindStringKey("voiceprint_file_path")) {
        config.voiceprint_file_path = *path;
        ASR_LOG(kInfo, "enableVoiceprintDenoise path=%s", path->c_str());
      }
      ReadVoiceprintSettings(*params, &config);
      std::optional<int32_t> mode = params->FindIntKey("mode");
      if (mode && *mode != settings_.voiceprint_mode) {
        ASR_LOG(kInfo, "enableVoiceprintDenoise mode: %d -> %d", settings_.voiceprint_mode, *mode);
        settings_.voiceprint_mode = *mode;
        mode_changed = true;
      }
      enable = params->FindBoolKey("enable");
      if (enable) {
        settings_.voiceprint_enabled = *enable;
        ASR_LOG(kInfo, "enableVoiceprintDenoise enable=%s", BoolText(*enable));
      }
    }
    if (mode_changed)
      PostToMainQueue(FROM_HERE, &KQRealtimeASRImpl::ApplyVoiceprintState);
    if (enable)
      PostToMainQueue(FROM_HERE, &KQRealtimeASRImpl::ApplyVoiceprintState);
    else
      PostToMainQueue(FROM_HERE, &KQRealtimeASRImpl::EnsureVoiceprintProcessor);
  } else {
    ASR_LOG(kWarning, "callExperimentalAPI unknown api: %s", api->c_str());
  }
  return "";
}

// ---------------------------------------------------------------------------
// Main dispatch queue: start, audio, stop

void KQRealtimeASRImpl::EnsureTypingEmitter() {
  if (typing_emitter_)
    return;
  std::weak_ptr<KQRealtimeASRImpl> weak_self = weak_from_this();
  typing_emitter_ = std::make_shared<TypingEmitter>(
      [weak_self](const RealtimeASRMessage& message, const std::string& text, bool completed) {
        if (auto self = weak_self.lock())
          self->OnTypingEmitted(message, text, completed);
      });
  typing_emitter_->SetStepInterval(CopySettings().client_typing_step_interval_ms);
}

void KQRealtimeASRImpl::DoStart(RealtimeASRParams params) {
  // Echo cancellation, noise suppression and gain control on the engine's
  // capture path, registered once per process.
  mirava::AudioZelDspFilter::GetInstance()->Initialize();
  if (is_stopping_) {
    // The recognition being stopped ends here, before its final result: the
    // application still hears that it ended.
    EndStopWithoutFinal();
    ResetRecognizer();
  }
  if (is_running_)
    return;
  const Settings settings = CopySettings();
  send_buffer_.clear();
  dropped_samples_ = 0;
  has_opened_ = false;
  end_frame_sent_ = false;
  external_buffer_.clear();
  external_rate_ = 0;
  external_channels_ = 0;
  is_connected_ = false;
  is_running_ = true;
  total_fed_ms_ = 0;
  segments_.time_offset_ms = 0;
  segments_.has_pending = false;

  voice_id_ = params.voiceId;
  saved_params_ = params;
  mirava::KeyMetricsReport::GetInstance()->AddCountOnce(mirava::kKeyMetricsBusinessAsr,
                                                        mirava::kKeyMetricAsrStart);

  enable_custom_capture_ = params.enableCustomCapture;
  if (typing_emitter_)
    typing_emitter_->SetStepInterval(settings.client_typing_step_interval_ms);

  if (!converter_)
    converter_ = mirava::CreateAudioFormatConverter();
  ApplyDenoiseStrategy(settings.client_denoise_strategy);

  if (settings.voiceprint_enabled) {
    EnsureVoiceprintProcessor();
    if (voiceprint_processor_) {
      voiceprint_processor_->Start();
      voiceprint_started_ = true;
    }
  }

  if (!enable_custom_capture_)
    StartMicCapture();

  ConnectToServer(params);
  if (!is_running_)
    return;  // the connect work could not even be posted, and was reported

  last_feed_time_ = base::MonotonicTime::Now();
  StartTimer(FROM_HERE, &heartbeat_timer_, kHeartbeatIntervalUs,
             &KQRealtimeASRImpl::OnHeartbeatTimer);
}

namespace {

std::shared_ptr<mirava::AudioIOService> FindAudioIOService() {
  std::shared_ptr<mirava::RegistryService> service;
  if (!GetEngineService(&service))
    return nullptr;
  return std::dynamic_pointer_cast<mirava::AudioIOService>(service);
}

}  // namespace

void KQRealtimeASRImpl::StartMicCapture() {
  capture_started_ = true;
  ++capture_number_;
  capture_track_ = mirava::CreateAudioTrack(mirava::AudioTrackType::kVoicePublish,
                                            "sonaric_asr_capture_" + Identity());
  capture_sink_ = std::make_shared<CaptureSink>(weak_from_this(), capture_number_,
                                                capture_track_->GetSharedTrack());
  capture_track_->GetSharedTrack()->SetWriteObserver(capture_sink_);

  std::shared_ptr<mirava::RegistryService> device_service;
  std::shared_ptr<mirava::AudioIOService> io_service;
  if (GetDeviceService(&device_service) && (io_service = FindAudioIOService())) {
    if (auto devices = std::dynamic_pointer_cast<mirava::AudioDeviceService>(device_service)) {
      devices->SetSystemVolumeType(static_cast<int32_t>(mirava::SystemVolumeType::kMedia));
    }
    // A device that cannot capture (a refused microphone permission, a
    // failed start) reports on the engine's events; the recognition would
    // otherwise go on without a sound.
    std::weak_ptr<CaptureSink> weak_sink = capture_sink_;
    mirava::EventNotifier::Get(mirava::kAudioEngineEventFamily)
        ->AddObserver(mirava::kAudioEventRecorderError, "", weak_sink,
                      base::BindRepeating([weak_sink](uint64_t value) {
                        if (auto sink = weak_sink.lock())
                          sink->OnRecorderError(value);
                      }));
    io_service->AddOutputTrack(capture_track_->GetSharedHandle());
    ASR_LOG(kInfo, "capture started (mic)");
    return;
  }
  ASR_LOG(kError, "failed to get AudioIOService, capture not started");
  capture_sink_->Detach();
  capture_sink_.reset();
  capture_track_.reset();
  capture_started_ = false;
}

void KQRealtimeASRImpl::StopMicCapture() {
  if (!capture_started_)
    return;
  capture_started_ = false;
  if (std::shared_ptr<mirava::AudioIOService> io_service = FindAudioIOService()) {
    if (capture_track_)
      io_service->RemoveOutputTrack(capture_track_->GetSharedHandle());
  }
  if (capture_sink_) {
    mirava::EventNotifier::Get(mirava::kAudioEngineEventFamily)
        ->RemoveObserver(mirava::kAudioEventRecorderError, "",
                         std::weak_ptr<CaptureSink>(capture_sink_));
    capture_sink_->Detach();
  }
  capture_sink_.reset();
  capture_track_.reset();
  ASR_LOG(kInfo, "capture stopped (mic)");
}

void KQRealtimeASRImpl::OnCaptureDeviceError(int32_t capture,
                                             int64_t code,
                                             const std::string& text) {
  if (capture != capture_number_ || !capture_started_)
    return;
  ASR_LOG(kWarning, "capture device error %lld: %s", static_cast<long long>(code), text.c_str());
  // The recognition cannot hear the user: it ends with the device's error.
  // (A stop under way has all the audio there was.)
  if (!is_running_ || is_stopping_)
    return;
  NotifyError(static_cast<int32_t>(code), text);
  ResetRecognizer();
}

void KQRealtimeASRImpl::OnCaptureFrame(int32_t capture, std::vector<int16_t> samples) {
  // Frames of an earlier capture, or taken after the stop, are not this
  // recognition's audio.
  if (capture != capture_number_ || !capture_started_)
    return;
  DoFeedPcm(samples.data(), samples.size(), kServiceRate, 1);
}

void KQRealtimeASRImpl::QueueExternalPcm(std::vector<int16_t> samples,
                                         uint32_t rate,
                                         uint32_t channels) {
  --pushes_on_the_way_;
  // Nothing waits that could start a recognition for it.
  if (!is_running_ && pending_pushes_.empty()) {
    external_buffer_.clear();
    return;
  }
  const bool idle = pending_pushes_.empty();
  PendingPush push;
  push.samples = std::move(samples);
  push.rate = rate;
  push.channels = channels;
  pending_pushes_.push_back(std::move(push));
  // Otherwise a slice is posted already and comes to this push in turn.
  if (idle)
    ConvertPushedAudio();
}

void KQRealtimeASRImpl::RunBehindPushedAudio(base::OneShotClosure work) {
  if (pending_pushes_.empty()) {
    std::move(work).Run();
    return;
  }
  PendingPush behind;
  behind.work = std::move(work);
  pending_pushes_.push_back(std::move(behind));
}

void KQRealtimeASRImpl::ConvertPushedAudio() {
  size_t budget = kPushSliceChunks;
  while (!pending_pushes_.empty()) {
    PendingPush& front = pending_pushes_.front();
    if (front.work) {
      base::OneShotClosure work = std::move(front.work);
      pending_pushes_.pop_front();
      std::move(work).Run();
      continue;
    }
    if (budget == 0)
      break;
    if (FeedPushedChunks(&front, &budget))
      pending_pushes_.pop_front();
  }
  // Queued behind what is already waiting (never run inside this call), so
  // the tasks posted meanwhile (client events, timer ticks, calls from the
  // JS thread) run between two slices.
  if (!pending_pushes_.empty()) {
    mirava::PostTaskToMainQueueDirect(FROM_HERE,
                                      BindToWeakSelf(&KQRealtimeASRImpl::ConvertPushedAudio));
  }
}

bool KQRealtimeASRImpl::FeedPushedChunks(PendingPush* push, size_t* budget) {
  // Audio of a recognition that has ended goes nowhere.
  if (!is_running_) {
    external_buffer_.clear();
    return true;
  }
  const uint32_t rate = push->rate;
  const uint32_t channels = push->channels;
  // 20 ms in whole frames: at 11025 Hz stereo rate * channels / 50 is 441,
  // half a frame, which would split channel pairs between chunks. Below
  // 50 Hz there is no whole frame in 20 ms.
  const size_t chunk = static_cast<size_t>(rate / 50) * channels;
  if (!push->begun) {
    push->begun = true;
    if (rate != external_rate_ || channels != external_channels_) {
      external_buffer_.clear();
      external_rate_ = rate;
      external_channels_ = channels;
    }
    if (chunk == 0) {
      ASR_LOG(kWarning, "QueueExternalPcm: invalid format rate=%u ch=%u, dropped", rate, channels);
      external_buffer_.clear();
      return true;
    }
  }
  const std::vector<int16_t>& samples = push->samples;
  // The rest of the previous push first, completed from this one.
  if (!external_buffer_.empty()) {
    const size_t wanted = std::min(chunk - external_buffer_.size(), samples.size() - push->taken);
    external_buffer_.insert(external_buffer_.end(), samples.begin() + push->taken,
                            samples.begin() + push->taken + wanted);
    push->taken += wanted;
    if (external_buffer_.size() < chunk)
      return true;
    DoFeedPcm(external_buffer_.data(), chunk, rate, channels);
    external_buffer_.clear();
    --*budget;
  }
  while (*budget > 0 && samples.size() - push->taken >= chunk) {
    DoFeedPcm(samples.data() + push->taken, chunk, rate, channels);
    push->taken += chunk;
    --*budget;
  }
  if (samples.size() - push->taken >= chunk)
    return false;
  external_buffer_.assign(samples.begin() + push->taken, samples.end());
  return true;
}

void KQRealtimeASRImpl::DoFeedPcm(const int16_t* samples,
                                  size_t count,
                                  uint32_t rate,
                                  uint32_t channels) {
  if (!is_running_)
    return;
  last_feed_time_ = base::MonotonicTime::Now();
  ProcessFrame(samples, count, rate, channels);
}

bool KQRealtimeASRImpl::ConvertTo16kMono(const int16_t* samples,
                                         size_t count,
                                         uint32_t rate,
                                         uint32_t channels,
                                         mirava::AudioFrame* out) {
  mirava::AudioFrame source;
  source.SetData(samples, count * sizeof(int16_t));
  source.set_codec_type(mirava::kAudioCodecPcm);
  source.set_sample_rate(static_cast<int32_t>(rate));
  source.set_channels(static_cast<int32_t>(channels));
  if (rate == kServiceRate && channels == 1) {
    *out = std::move(source);
    return out->size() > 0;
  }
  converter_->Configure(static_cast<int32_t>(rate), static_cast<int32_t>(channels),
                        static_cast<int32_t>(kServiceRate), 1);
  converter_->Convert(source, out);
  out->set_sample_rate(static_cast<int32_t>(kServiceRate));
  out->set_channels(1);
  return out->size() > 0;
}

void KQRealtimeASRImpl::ProcessFrame(const int16_t* samples,
                                     size_t count,
                                     uint32_t rate,
                                     uint32_t channels) {
  mirava::AudioFrame frame;
  if (!ConvertTo16kMono(samples, count, rate, channels, &frame))
    return;
  size_t n = frame.size() / sizeof(int16_t);
  int16_t* pcm = reinterpret_cast<int16_t*>(frame.MutableData());

  const int16_t peak = peak_meter_.Update(pcm, n * sizeof(int16_t));
  NotifyRealtimeASRVolume(mirava::AmplitudeToVolumeLevel(peak));

  if (voiceprint_started_ && voiceprint_processor_) {
    voiceprint_processor_->Process(&frame, total_fed_ms_);
    n = frame.size() / sizeof(int16_t);
    pcm = reinterpret_cast<int16_t*>(frame.MutableData());
  }
  QueueFilteredAudio(pcm, n);
}

void KQRealtimeASRImpl::QueueFilteredAudio(int16_t* pcm, size_t n) {
  CheckDenoiseStrategy();
  if (denoiser_)
    denoiser_->Process(pcm, static_cast<int32_t>(kServiceRate), 1, static_cast<int32_t>(n));
  QueueForService(pcm, n);
}

void KQRealtimeASRImpl::QueueForService(const int16_t* pcm, size_t n) {
  send_buffer_.insert(send_buffer_.end(), pcm, pcm + n);
  total_fed_ms_ += static_cast<int64_t>(n / 16);
  FlushSendBuffer(n);
}

void KQRealtimeASRImpl::DrainDenoiser() {
  if (!is_running_ || !denoiser_)
    return;
  std::vector<int16_t> tail;
  denoiser_->Drain(&tail);
  if (!tail.empty())
    QueueForService(tail.data(), tail.size());
}

void KQRealtimeASRImpl::DrainVoiceprintFilter() {
  if (!is_running_ || !voiceprint_started_ || !voiceprint_processor_)
    return;
  mirava::AudioFrame tail;
  voiceprint_processor_->Drain(&tail);
  const size_t count = tail.size() / sizeof(int16_t);
  if (count == 0)
    return;
  // 16 kHz mono, as the filter was given; in 20 ms frames, as the denoiser
  // takes them.
  int16_t* pcm = reinterpret_cast<int16_t*>(tail.MutableData());
  for (size_t k = 0; k < count; k += kServiceFrameSamples)
    QueueFilteredAudio(pcm + k, std::min(kServiceFrameSamples, count - k));
}

void KQRealtimeASRImpl::FlushSendBuffer(size_t n) {
  if (!is_running_)
    return;
  if (is_connected_) {
    // Twice the input lets a backlog drain at up to twice real time; audio
    // pushed faster than that is offered as fast as it comes, and what the
    // client cannot take yet waits for its kEventSendReady. Nothing is
    // dropped while connected (a connection that is failing still counts
    // as connected until its error arrives; the reconnect bounds it then).
    SendBufferedFrames(std::max(kSendFrameSamples, 2 * n));
    return;
  }
  TrimUnsentAudio();
}

bool KQRealtimeASRImpl::SendBufferedFrames(size_t max_samples) {
  for (size_t sent = 0; send_buffer_.size() >= kSendFrameSamples && sent < max_samples;
       sent += kSendFrameSamples) {
    if (SendFrontSamples(kSendFrameSamples) != vek::WebsocketsClient::kSendQueued)
      return false;
  }
  return true;
}

int32_t KQRealtimeASRImpl::SendFrontSamples(size_t count) {
  if (!client_)
    return vek::WebsocketsClient::kSendNoConnection;
  // One frame is at most kSendFrameSamples; the rest at a stop may be
  // shorter.
  int16_t frame[kSendFrameSamples];
  count = std::min({count, kSendFrameSamples, send_buffer_.size()});
  std::copy(send_buffer_.begin(), send_buffer_.begin() + count, frame);
  const int32_t result =
      client_->Send(reinterpret_cast<const char*>(frame), count * sizeof(int16_t),
                    vek::WebsocketsClient::kFrameBinary);
  if (result != vek::WebsocketsClient::kSendQueued)
    return result;  // kept for the next try or the reconnect
  mirava::DumpWriter::GetInstance()->Write(kDumpPoint, voice_id_ + "_16000-1.pcm",
                                           reinterpret_cast<const uint8_t*>(frame),
                                           count * sizeof(int16_t), Identity());
  send_buffer_.erase(send_buffer_.begin(), send_buffer_.begin() + count);
  return result;
}

void KQRealtimeASRImpl::TrimUnsentAudio() {
  if (send_buffer_.size() <= kMaxUnsentSamples)
    return;
  const size_t excess = send_buffer_.size() - kMaxUnsentSamples;
  send_buffer_.erase(send_buffer_.begin(), send_buffer_.begin() + excess);
  dropped_samples_ += static_cast<int64_t>(excess);
}

void KQRealtimeASRImpl::NotifyAudioDropped() {
  if (dropped_samples_ == 0)
    return;
  const int64_t dropped_ms = dropped_samples_ / static_cast<int64_t>(kServiceRate / 1000);
  dropped_samples_ = 0;
  const std::string message =
      std::to_string(dropped_ms) + " ms of audio dropped while not connected: at most " +
      std::to_string(kMaxUnsentSamples / (kServiceRate / 1000)) + " ms are held";
  ASR_LOG(kWarning, "NotifyError error_code:%d error_msg:%s", kRealtimeASRAudioDropped,
          message.c_str());
  PostListenerEvent([message](RealtimeASRListener* listener) {
    listener->onRealtimeASRError(kRealtimeASRAudioDropped, message);
  });
}

void KQRealtimeASRImpl::FinishSending() {
  if (!is_stopping_ || end_frame_sent_)
    return;
  // Whole frames, then whatever remains.
  while (!send_buffer_.empty()) {
    if (SendFrontSamples(kSendFrameSamples) != vek::WebsocketsClient::kSendQueued)
      return;  // the client's kEventSendReady, or its failure, comes next
  }
  if (client_ &&
      client_->Send(kRecognitionEndFrame, strlen(kRecognitionEndFrame),
                    vek::WebsocketsClient::kFrameText) == vek::WebsocketsClient::kSendQueueFull) {
    return;
  }
  end_frame_sent_ = true;
  // Counted from the end frame, also when a stop during a reconnect had it
  // running for the reconnect.
  if (stop_timer_)
    stop_timer_->Stop();
  StartTimer(FROM_HERE, &stop_timer_, kStopTimeoutUs, &KQRealtimeASRImpl::OnStopTimeout);
}

void KQRealtimeASRImpl::OnHeartbeatTimer() {
  if (!is_running_ || !is_connected_)
    return;
  // Pushed audio that is still being copied, posted or converted has
  // arrived: silence now would land before or inside it.
  if (pushes_on_the_way_ > 0 || !pending_pushes_.empty())
    return;
  const int64_t elapsed_ms = (base::MonotonicTime::Now() - last_feed_time_).InMilliseconds();
  if (elapsed_ms < kSilenceAfterMs)
    return;
  // 40 ms of silence a tick keeps the service's audio clock running.
  const std::vector<int16_t> silence(kServiceFrameSamples, 0);
  ProcessFrame(silence.data(), silence.size(), kServiceRate, 1);
  ProcessFrame(silence.data(), silence.size(), kServiceRate, 1);
  ASR_LOG(kInfo, "silence heartbeat sent, elapsed=%ldms", static_cast<long>(elapsed_ms));
}

void KQRealtimeASRImpl::DoStop() {
  if (!is_running_)
    return;
  // Pushed audio short of a whole 20 ms chunk is the end of the speech, not
  // something to drop.
  if (external_channels_ > 0 && external_buffer_.size() >= external_channels_) {
    const size_t whole = external_buffer_.size() / external_channels_ * external_channels_;
    ProcessFrame(external_buffer_.data(), whole, external_rate_, external_channels_);
  }
  external_buffer_.clear();
  // The realtime voiceprint filter holds back the last of the audio: it goes
  // out behind the rest, ahead of the end frame. Then what the denoiser
  // holds back (its overlap, now the end of that tail).
  DrainVoiceprintFilter();
  DrainDenoiser();
  is_running_ = false;
  is_stopping_ = true;
  if (typing_emitter_)
    typing_emitter_->Finish();
  if (is_reconnecting_) {
    // The audio held for the reconnect is the end of the user's speech: the
    // reconnect goes on, and once open the stop completes on it as on any
    // connection. The stop timeout bounds the wait for the open (and is
    // started anew once the end frame went out).
    ASR_LOG(kInfo,
            "stop while reconnecting, voice_id=%s: finishing the reconnect, %zu samples held",
            voice_id_.c_str(), send_buffer_.size());
    StartTimer(FROM_HERE, &stop_timer_, kStopTimeoutUs, &KQRealtimeASRImpl::OnStopTimeout);
    return;
  }
  if (!is_connected_) {
    if (send_buffer_.empty() && dropped_samples_ == 0) {
      // Nothing was heard before the first connection opened.
      NotifyStopped();
      ResetRecognizer();
      return;
    }
    // Audio fed before the first connection opened (an application that
    // feeds a recording and stops at once) is the whole of the speech: the
    // connection attempt goes on and the stop completes on it, as on a
    // reconnect. The stop timeout bounds the wait; a connection that fails
    // reports its cause.
    ASR_LOG(kInfo, "stop while connecting, voice_id=%s: finishing the connection, %zu samples held",
            voice_id_.c_str(), send_buffer_.size());
    StartTimer(FROM_HERE, &stop_timer_, kStopTimeoutUs, &KQRealtimeASRImpl::OnStopTimeout);
    return;
  }
  // The rest of the audio (a backlog may take a while), then the end frame.
  FinishSending();
}

void KQRealtimeASRImpl::EndStopWithoutFinal() {
  // Audio that never left the recognizer (held, or still queued in the
  // client) was not recognised, and a plain stop would hide it: said with
  // the amount instead.
  const std::vector<int16_t> unsent = CloseClient();
  const int64_t samples =
      static_cast<int64_t>(unsent.size() + send_buffer_.size()) + dropped_samples_;
  if (samples == 0) {
    NotifyStopped();
    return;
  }
  dropped_samples_ = 0;
  const int64_t ms = samples / static_cast<int64_t>(kServiceRate / 1000);
  NotifyError(kRealtimeASRAudioNotRecognized,
              "stopped before the audio reached the service: " + std::to_string(ms) +
                  " ms of audio not recognised");
}

void KQRealtimeASRImpl::OnStopTimeout() {
  stop_timer_->Stop();
  ASR_LOG(kInfo, "OnStopTimeout fired, is_stopping_=%s", BoolText(is_stopping_));
  if (is_stopping_) {
    EndStopWithoutFinal();
    ResetRecognizer();
  }
}

// ---------------------------------------------------------------------------
// Main dispatch queue: the connection

void KQRealtimeASRImpl::ConnectToServer(const RealtimeASRParams& params) {
  const Settings settings = CopySettings();
  const bool word_info =
      voiceprint_started_ && voiceprint_processor_ && voiceprint_processor_->NeedsWordInfo();
  const RecognitionRequest request = BuildRecognitionRequest(
      params, MakeRequestInputsNow(settings.extra_request_params, word_info));
  word_info_requested_ = request.word_info_requested;

  ++connection_;
  client_ = std::make_shared<vek::WebsocketsClient>();
  client_sink_ = std::make_shared<ClientEventSink>(weak_from_this(), connection_);
  client_->Init();
  client_->SetCallback(client_sink_);

  vek::WebsocketsClient::Request client_request;
  client_request.host = request.host;
  client_request.port = request.port;
  client_request.path = request.path;
  client_request.query = request.query;
  client_request.use_ssl = request.use_ssl;
  client_request.headers = request.headers;
  client_request.ca_bundle_path = request.ca_bundle_path;
  vek::WebsocketsClient::Options options;
  options.connect_timeout = 10;
  options.receive_timeout = 10;
  options.ping_interval = 5;

  // Only the redacted query may reach a log: the signature is a credential.
  ASR_LOG(kInfo, "%s url:%s port:%d req_path:%s req_http_param:%s", "ConnectToServer",
          request.host.c_str(), request.port, request.path.c_str(), request.loggable_query.c_str());
  if (client_->Connect(client_request, options) != vek::WebsocketsClient::kConnectPosted)
    OnConnectFailed("ConnectToServer error");
}

void KQRealtimeASRImpl::OnWebsocketEvent(int32_t connection, int32_t code, std::string text) {
  // Events of a connection that has since been closed are stale.
  if (connection != connection_ || !client_)
    return;
  switch (code) {
    case vek::WebsocketsClient::kEventOpened:
      OnConnectionOpened();
      return;
    case vek::WebsocketsClient::kEventMessage:
      ParseResponse(text);
      return;
    case vek::WebsocketsClient::kEventReceiveTimeout:
      HandleError(kRealtimeASRHeartbeatTimeout, "WebSocket heartbeat timeout");
      return;
    case vek::WebsocketsClient::kEventSendReady:
      // The client has room again for audio it refused.
      if (is_stopping_)
        FinishSending();
      else if (is_running_ && is_connected_)
        SendBufferedFrames(send_buffer_.size());
      return;
    default:
      OnConnectFailed(text);
      return;
  }
}

void KQRealtimeASRImpl::OnConnectFailed(const std::string& cause) {
  ASR_LOG(kWarning, "connection %d failed: %s", connection_, cause.c_str());
  const int32_t status = vek::WebsocketsClient::HandshakeStatusOf(cause);
  // A recognition that never got a connection open cannot reach the service
  // with its settings (address, certificate, credentials): retrying the
  // same request for minutes would only hide that, and the audio with it.
  // A refused request (HTTP 4xx) would be refused again.
  // A stop waiting for the first connection hears the cause as well: its
  // audio never reached the service, and without the cause an application
  // that always stops at once would never learn why.
  if (!has_opened_ || (status >= 400 && status < 500)) {
    if (status >= 400 && status < 500)
      ASR_LOG(kWarning, "handshake refused with HTTP %d", status);
    if (!has_opened_ || (is_running_ && !is_stopping_))
      NotifyError(kRealtimeASRConnectError, "WebSocket connect error: " + cause);
    else if (is_stopping_)
      EndStopWithoutFinal();
    ResetRecognizer();
    return;
  }
  HandleError(kRealtimeASRConnectError, "WebSocket connect error");
}

void KQRealtimeASRImpl::OnConnectionOpened() {
  is_connected_ = true;
  has_opened_ = true;
  // Result times of this connection count from its first sample, which is
  // the oldest one still buffered.
  segments_.time_offset_ms = total_fed_ms_ - static_cast<int64_t>(send_buffer_.size() / 16);
  if (is_reconnecting_) {
    ASR_LOG(kInfo, "reconnect success, reconnect_times_ was %d pcm_cache_samples=%zu",
            reconnect_times_, send_buffer_.size());
    reconnect_times_ = 0;
    is_reconnecting_ = false;
  }
  NotifyRealtimeASRStarted(voice_id_);
  NotifyAudioDropped();
  // A stop came while reconnecting: the held audio, then the end frame.
  if (is_stopping_)
    FinishSending();
}

void KQRealtimeASRImpl::ParseResponse(const std::string& text) {
  VoiceprintTextFilter voiceprint(voiceprint_processor_.get());
  ResultTextFilter* filter = voiceprint_started_ && voiceprint_processor_ ? &voiceprint : nullptr;
  ResponseOutcome outcome = sonaric::ParseResponse(text, filter, &segments_);
  if (outcome.final_received)
    ASR_LOG(kInfo, "received final=1, is_stopping_=%s", BoolText(is_stopping_));
  for (const RealtimeASRMessage& message : outcome.messages)
    NotifyReceiveRealtimeASRMessage(message);
  if (outcome.has_error) {
    HandleError(outcome.error_code, outcome.error_message);
  } else if (outcome.final_received) {
    NotifyStopped();
    ResetRecognizer();
  }
}

void KQRealtimeASRImpl::HandleError(int32_t code, const std::string& message) {
  const int32_t max_reconnect_times = CopySettings().max_reconnect_times;
  ASR_LOG(kWarning,
          "HandleError code=%d msg=%s is_running_=%s is_stopping_=%s is_reconnecting_=%s "
          "reconnect_times_=%d",
          code, message.c_str(), BoolText(is_running_), BoolText(is_stopping_),
          BoolText(is_reconnecting_), reconnect_times_);
  if (is_stopping_) {
    // A reconnect under way at the stop may try again while the stop
    // timeout allows (the timeout ends it otherwise).
    if (is_reconnecting_ && reconnect_times_ < max_reconnect_times) {
      ScheduleReconnect();
      return;
    }
    // The stop the application asked for ends here, without the final
    // result: it must still hear that recognition stopped, and whether
    // audio went unrecognised.
    EndStopWithoutFinal();
  } else if (is_running_) {
    if (is_reconnecting_) {
      if (reconnect_times_ < max_reconnect_times)
        ScheduleReconnect();
      else
        GiveUpReconnect(code, message);
      return;
    }
    if (IsRetryableError(code) && reconnect_times_ < max_reconnect_times) {
      ScheduleReconnect();
      return;
    }
    NotifyError(code, message);
  }
  ResetRecognizer();
}

void KQRealtimeASRImpl::GiveUpReconnect(int32_t code, const std::string& message) {
  ASR_LOG(kWarning, "reconnect exhausted, give up. last_error_code=%d", code);
  is_reconnecting_ = false;
  reconnect_times_ = 0;
  NotifyError(code, "ASR reconnect exhausted: " + message);
  ResetRecognizer();
}

void KQRealtimeASRImpl::ScheduleReconnect() {
  ++reconnect_times_;
  is_reconnecting_ = true;
  is_connected_ = false;
  ASR_LOG(kInfo, "ScheduleReconnect reconnect_times=%d/%d delay_ms=%d", reconnect_times_,
          CopySettings().max_reconnect_times, kReconnectDelayMs);
  // Audio the old connection never took goes out again on the new one,
  // ahead of what was buffered since.
  const std::vector<int16_t> unsent = CloseClient();
  send_buffer_.insert(send_buffer_.begin(), unsent.begin(), unsent.end());
  TrimUnsentAudio();
  if (segments_.has_pending && !segments_.pending.sourceText.empty()) {
    ASR_LOG(kInfo, "reconnect: flush unstable result as stable, segment_id=%s",
            segments_.pending.segmentId.c_str());
    RealtimeASRMessage flushed = segments_.pending;
    flushed.isCompleted = true;
    NotifyReceiveRealtimeASRMessage(flushed);
    segments_.next_segment_index = segments_.current_segment_id + 1;
  }
  segments_.ResetForReconnect();
  StartTimer(FROM_HERE, &reconnect_timer_, int64_t{kReconnectDelayMs} * 1000,
             &KQRealtimeASRImpl::OnReconnectTimerFired);
}

void KQRealtimeASRImpl::OnReconnectTimerFired() {
  reconnect_timer_->Stop();
  ASR_LOG(kInfo,
          "OnReconnectTimerFired, reconnecting with saved_params_ voice_id=%s "
          "reconnect_times=%d",
          saved_params_.voiceId.c_str(), reconnect_times_);
  ConnectToServer(saved_params_);
}

std::vector<int16_t> KQRealtimeASRImpl::CloseClient() {
  std::vector<int16_t> unsent;
  if (!client_)
    return unsent;
  client_->SetCallback(std::weak_ptr<vek::WebsocketsClientCallback>());
  client_->Close();
  client_->Uninit();
  for (const std::vector<char>& frame :
       client_->TakeUnsentFrames(vek::WebsocketsClient::kFrameBinary)) {
    const int16_t* samples = reinterpret_cast<const int16_t*>(frame.data());
    unsent.insert(unsent.end(), samples, samples + frame.size() / sizeof(int16_t));
  }
  client_.reset();
  client_sink_.reset();
  return unsent;
}

void KQRealtimeASRImpl::ResetRecognizer() {
  is_stopping_ = false;
  is_connected_ = false;
  is_running_ = false;
  is_reconnecting_ = false;
  reconnect_times_ = 0;
  if (reconnect_timer_)
    reconnect_timer_->Stop();
  if (stop_timer_)
    stop_timer_->Stop();
  if (typing_emitter_)
    typing_emitter_->Reset();
  StopMicCapture();
  if (voiceprint_started_) {
    if (voiceprint_processor_)
      voiceprint_processor_->Stop();
    voiceprint_started_ = false;
  }
  mirava::DumpWriter::GetInstance()->ResetDumpFiles(kDumpPoint, Identity());
  if (heartbeat_timer_)
    heartbeat_timer_->Stop();
  CloseClient();
  denoiser_.reset();
  applied_denoise_strategy_ = 0;
  send_buffer_.clear();
  dropped_samples_ = 0;
  end_frame_sent_ = false;
  external_buffer_.clear();
  external_rate_ = 0;
  external_channels_ = 0;
  segments_.Reset();
}

// ---------------------------------------------------------------------------
// Main dispatch queue: denoise and voiceprint

void KQRealtimeASRImpl::ApplyDenoiseStrategy(int32_t strategy) {
  applied_denoise_strategy_ = strategy;
  denoiser_.reset();
  if (strategy == 0)
    return;
  auto denoiser = std::make_unique<KQDenoiseProcessor>();
  if (denoiser->SetStrategy(strategy, static_cast<int32_t>(kServiceRate), 1)) {
    denoiser_ = std::move(denoiser);
    ASR_LOG(kInfo, "denoise strategy applied: %d", strategy);
  } else {
    ASR_LOG(kWarning, "failed to init denoise processor, denoise disabled strategy=%d", strategy);
  }
}

void KQRealtimeASRImpl::CheckDenoiseStrategy() {
  int32_t wanted;
  {
    // Every frame: the one setting, not a copy of them all.
    base::AutoLock lock(settings_lock_);
    wanted = settings_.client_denoise_strategy;
  }
  if (wanted == applied_denoise_strategy_)
    return;
  ASR_LOG(kInfo, "clientDenoiseStrategy changed at runtime: %d -> %d", applied_denoise_strategy_,
          wanted);
  // The old denoiser's last few ms go out before it does; the new one starts
  // with its own delay, as at a start.
  DrainDenoiser();
  ApplyDenoiseStrategy(wanted);
}

void KQRealtimeASRImpl::EnsureVoiceprintProcessor() {
  const Settings settings = CopySettings();
  if (voiceprint_processor_) {
    if (voiceprint_created_mode_ == settings.voiceprint_mode) {
      voiceprint_processor_->SetConfig(settings.voiceprint_config);
      return;
    }
    DrainVoiceprintFilter();
    voiceprint_processor_->Stop();
    voiceprint_processor_.reset();
    voiceprint_started_ = false;
    ASR_LOG(kInfo, "voiceprint processor recreated for mode %d", settings.voiceprint_mode);
  }
  voiceprint_processor_ = CreateVoiceprintDenoiseProcessor(settings.voiceprint_mode);
  voiceprint_created_mode_ = settings.voiceprint_mode;
  voiceprint_processor_->SetConfig(settings.voiceprint_config);
}

void KQRealtimeASRImpl::ApplyVoiceprintState() {
  if (CopySettings().voiceprint_enabled) {
    EnsureVoiceprintProcessor();
    if (voiceprint_processor_ && is_running_ && !voiceprint_started_) {
      voiceprint_processor_->Start();
      voiceprint_started_ = true;
      ASR_LOG(kInfo, "voiceprint filter started at runtime");
    }
    if (voiceprint_started_ && voiceprint_processor_->NeedsWordInfo() && is_connected_ &&
        !word_info_requested_ && !is_reconnecting_) {
      ASR_LOG(kInfo, "voiceprint denoise needs word_info, reconnecting");
      ScheduleReconnect();
    }
    return;
  }
  if (voiceprint_started_) {
    DrainVoiceprintFilter();
    voiceprint_processor_->Stop();
    voiceprint_started_ = false;
    ASR_LOG(kInfo, "voiceprint filter stopped at runtime");
  }
}

// ---------------------------------------------------------------------------
// Listener events

void KQRealtimeASRImpl::NotifyReceiveRealtimeASRMessage(const RealtimeASRMessage& message) {
  ASR_LOG(kInfo, "%s segment_id:%s is_completed:%s source_text:%s",
          "NotifyReceiveRealtimeASRMessage", message.segmentId.c_str(),
          BoolText(message.isCompleted), message.sourceText.c_str());
  if (typing_emitter_)
    typing_emitter_->Push(message);
}

void KQRealtimeASRImpl::OnTypingEmitted(const RealtimeASRMessage& message,
                                        const std::string& text,
                                        bool completed) {
  RealtimeASRMessage shown = message;
  shown.sourceText = text;
  shown.isCompleted = completed;
  PostListenerEvent(
      [shown](RealtimeASRListener* listener) { listener->onReceiveRealtimeASRMessage(shown); });
}

void KQRealtimeASRImpl::NotifyRealtimeASRStarted(const std::string& voice_id) {
  ASR_LOG(kInfo, "%s voice_id:%s", "NotifyRealtimeASRStarted", voice_id.c_str());
  PostListenerEvent(
      [voice_id](RealtimeASRListener* listener) { listener->onRealtimeASRStarted(voice_id); });
}

void KQRealtimeASRImpl::NotifyRealtimeASRVolume(int32_t level) {
  PostListenerEvent(
      [level](RealtimeASRListener* listener) { listener->onRealtimeASRVolume(level); });
}

void KQRealtimeASRImpl::NotifyStopped() {
  ASR_LOG(kInfo, "NotifyStopped");
  mirava::KeyMetricsReport* metrics = mirava::KeyMetricsReport::GetInstance();
  metrics->AddValue(mirava::kKeyMetricsBusinessAsr, mirava::kKeyMetricAsrStop, 1);
  metrics->Report(mirava::kKeyMetricsBusinessAsr, saved_params_.sdkAppId, voice_id_);
  PostListenerEvent([](RealtimeASRListener* listener) { listener->onRealtimeASRStopped(); });
}

void KQRealtimeASRImpl::NotifyError(int32_t code, const std::string& message) {
  ASR_LOG(kInfo, "NotifyError error_code:%d error_msg:%s", code, message.c_str());
  mirava::KeyMetricsReport* metrics = mirava::KeyMetricsReport::GetInstance();
  metrics->AddValue(mirava::kKeyMetricsBusinessAsr, mirava::kKeyMetricAsrError, 1);
  metrics->Report(mirava::kKeyMetricsBusinessAsr, saved_params_.sdkAppId, voice_id_);
  PostListenerEvent([code, message](RealtimeASRListener* listener) {
    listener->onRealtimeASRError(code, message);
  });
}

template <typename Event>
void KQRealtimeASRImpl::PostListenerEvent(Event event) {
  // Bound to the listener of now, weakly: a listener that is gone by the
  // time the task runs misses the event.
  std::weak_ptr<RealtimeASRListener> weak_listener;
  {
    base::AutoLock lock(listener_lock_);
    weak_listener = listener_;
  }
  js_runner_->PostTask(FROM_HERE,
                       base::BindOnce(
                           [](std::weak_ptr<RealtimeASRListener> weak_listener, Event event) {
                             if (auto listener = weak_listener.lock())
                               event(listener.get());
                           },
                           std::move(weak_listener), std::move(event)));
}

std::string KQRealtimeASRImpl::Identity() const {
  return std::to_string(reinterpret_cast<uintptr_t>(this));
}

}  // namespace sonaric
