/*
 * Runs the life of one capture stream, from an optional microphone permission request through
 * building and starting an OHAudio capturer to its release. StartRecording either goes straight to
 * DoStartRecording or waits for OnMicPermission, with start_requested_ remembering whether
 * recording is still wanted when the answer comes. Interruptions, mode changes and watchdog
 * reports then lead to DoResumeRecording, which starts the existing capturer again, or
 * DoRestartRecording, which builds a new one. Both depend on started_, voip_ and
 * interruption_notified_. Captured audio goes through CaptureData on the platform's thread to the
 * watchdog and then to the data sink.
 */
#include "audio/engine2/audio_device2/ohos/ohaudio_recorder.h"

#include <utility>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/time/time.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/ohos/system_info.h"
#include "mirava_base/statistics/status_center.h"
#include "ohaudio/native_audiostreambuilder.h"

namespace mirava {

namespace {

// Severities, passed as the first argument of the log calls below.
constexpr int32_t kInfo = 0;
constexpr int32_t kWarning = 1;
constexpr int32_t kError = 2;

// Status-centre sums: capture start attempts and successful starts.
constexpr StatusKey kCaptureStartKey = 11015;
constexpr StatusKey kCaptureStartedKey = 11016;

// The recorder's byte of the shared performance-mode setting: bits 0-7 (the
// player takes bits 8-15).
constexpr int kPerformanceModeShift = 0;
// SystemInfo's microphone permission state that means granted.
constexpr int32_t kMicPermissionGranted = 2;

// Monotonic, so the time measured in StopRecording is unaffected by wall clock changes.
int64_t NowMs() {
  return base::MonotonicTime::NowInMilliseconds();
}

}  // namespace

OHAudioRecorder::OHAudioRecorder() : OHAudioRecorder(OHAudioDeviceEnvironment::Default()) {}

// Opens no stream and registers nothing: weak_from_this() is still empty during construction, so
// that work belongs to DoStartRecording.
OHAudioRecorder::OHAudioRecorder(OHAudioDeviceEnvironment environment)
    : OHAudioDeviceBase(AudioSourceType::kRecorder,
                        AudioStreamDirection::kInput,
                        "[OHAudioRecorder] Audio record error: "),
      environment_(std::move(environment)) {
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sconstructed.", "");
}

// The capturer goes first, because its callbacks use this object through a raw pointer and read
// the watchdog that is released next.
OHAudioRecorder::~OHAudioRecorder() {
  ReleaseCapturer();
  ReleaseWatchdog();
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sdestroyed.", "");
}

// Gives 0 when not started, 1 while the stream's first data callback is still pending, and 2 after
// it. A failed start leaves started_ set, so the result is then not 0.
int32_t OHAudioRecorder::GetRecordingState() {
  if (!started_.load())
    return 0;
  return first_callback_pending_.load() ? 1 : 2;
}

// The lock is the one CaptureData takes to read the sink, so the sink can be swapped while
// recording; the next callback uses the new one.
void OHAudioRecorder::SetDataSink(std::weak_ptr<AudioCaptureDataSink> sink) {
  base::AutoLock hold(data_lock_);
  data_sink_ = std::move(sink);
}

void OHAudioRecorder::SetListener(std::weak_ptr<AudioDeviceEventListener> listener) {
  StoreListener(std::move(listener));
}

AudioDeviceParams OHAudioRecorder::GetDeviceParams() const {
  return DeviceParams();
}

void OHAudioRecorder::PostToAudioApi(std::function<void(OHAudioRecorder*)> work) {
  internal::PostWhileAlive(environment_.audio_api_runner, weak_from_this(), std::move(work));
}

// Builds the capturer for the current voip_ value and starts it. Expects capturer_ to be null,
// since a successful build overwrites it. The returned code is 0 on success. A failed build leaves
// no capturer, while a failed start keeps it for DoResumeRecording.
AudioSystemError OHAudioRecorder::BuildAndStartStream() {
  // Placed ahead of the build so that it precedes the first data callback, where
  // TakeFirstCallbackCostMs is asked for the elapsed time.
  MarkStreamCreated();
  const bool voip = voip_.load();

  int32_t latency_mode = AUDIOSTREAM_LATENCY_MODE_NORMAL;
  // Only 1 means fast. For example, a shared setting of 257 holds 1 in both bytes and asks for
  // fast capture and fast playout, while a setting of 1 concerns capture alone.
  if (const std::optional<int32_t> recorder_mode =
          internal::ConfiguredPerformanceMode(voip, kPerformanceModeShift)) {
    LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sperformance config is: %d", "",
                    *recorder_mode);
    latency_mode =
        *recorder_mode == 1 ? AUDIOSTREAM_LATENCY_MODE_FAST : AUDIOSTREAM_LATENCY_MODE_NORMAL;
  }

  internal::OHAudioBuildSteps steps;
  OH_AudioStreamBuilder* builder = nullptr;
  // The first failing call ends the chain. Voice-call mode changes two things at once: one channel
  // instead of two, and the voice communication source instead of the plain microphone. A mode
  // change therefore needs a new stream.
  if (internal::ConfigureOHAudioBuilder(&steps, &builder, AUDIOSTREAM_TYPE_CAPTURER, kSampleRate,
                                        voip ? 1 : 2) &&
      steps.Step(OH_AudioStreamBuilder_SetCapturerInfo(
                     builder, voip ? AUDIOSTREAM_SOURCE_TYPE_VOICE_COMMUNICATION
                                   : AUDIOSTREAM_SOURCE_TYPE_MIC),
                 "OH_AudioStreamBuilder_SetCapturerInfo")) {
    LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sperformance mode is: %d", "",
                    latency_mode);
    // A capturer without the fast mode still works: a failure here is ignored.
    OH_AudioStreamBuilder_SetLatencyMode(builder,
                                         static_cast<OH_AudioStream_LatencyMode>(latency_mode));
    // The order must match the platform's struct: read data, stream event, interrupt, error.
    OH_AudioCapturer_Callbacks callbacks = {
        &OHAudioRecorder::OnReadData, &OHAudioRecorder::OnStreamEvent,
        &OHAudioRecorder::OnInterruptEvent, &OHAudioRecorder::OnError};
    // this is handed over as a raw pointer, so the capturer must not outlive the recorder. Without
    // callbacks no data would arrive, so unlike the latency mode a failure here ends the build.
    if (steps.Step(OH_AudioStreamBuilder_SetCapturerCallback(builder, callbacks, this),
                   "OH_AudioStreamBuilder_SetCapturerCallback")) {
      steps.Step(OH_AudioStreamBuilder_GenerateCapturer(builder, &capturer_),
                 "OH_AudioStreamBuilder_GenerateCapturer");
    }
  }
  // The builder is needed only until the capturer is generated and is destroyed whether or not
  // that worked.
  if (builder)
    OH_AudioStreamBuilder_Destroy(builder);

  AudioSystemError error = steps.error();
  if (error.code != 0) {
    // Null stands for no stream in ReleaseCapturer and DoResumeRecording, so it is restored after
    // a failed build.
    capturer_ = nullptr;
    LogPrintfPlainTagged(kError, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sinit failed result[%d] info[%s]", "", static_cast<int>(error.code),
                         error.text.c_str());
    return error;
  }
  const OH_AudioStream_Result start = OH_AudioCapturer_Start(capturer_);
  if (start != AUDIOSTREAM_SUCCESS) {
    error = AudioSystemError(start, "OH_AudioCapturer_Start");
    // Treats a capturer that was built but did not start as interrupted: returning to the
    // foreground then tries it again, and watchdog reports do not rebuild it.
    interruption_notified_ = true;
  }
  return error;
}

// Without a capturer this does nothing, so stopping, restarting and destruction can all call it
// freely. Clearing the pointer keeps a second call from releasing the same capturer twice.
void OHAudioRecorder::ReleaseCapturer() {
  if (!capturer_)
    return;
  OH_AudioCapturer_Stop(capturer_);
  OH_AudioCapturer_Release(capturer_);
  capturer_ = nullptr;
}

// With the on-demand setting off, which is its default, capture starts without a look at the
// permission. With it on, a missing permission is requested first and this returns before
// recording has begun.
void OHAudioRecorder::StartRecording() {
  // Noted before the request, because the answer comes later and OnMicPermission must know whether
  // a StopRecording came in between.
  start_requested_ = true;
  const bool ask_on_demand =
      GetConfigBool(GetAudioCommonConfigKeys()[kMicPermissionOnDemandKey], false);
  if (!ask_on_demand || environment_.mic_permission() == kMicPermissionGranted) {
    DoStartRecording();
    return;
  }
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sRequesting mic permission", "");
  // The answer comes on the audio API queue and keeps the recorder alive.
  environment_.permission_requester->RequestMicPermission(
      base::BindOnce([](std::shared_ptr<OHAudioRecorder> recorder,
                        bool granted) { recorder->OnMicPermission(granted); },
                     shared_from_this()));
}

// Second half of StartRecording when permission had to be asked for. Two starts during one open
// request may bring two answers; the second then ends in DoStartRecording's "already started"
// warning.
void OHAudioRecorder::OnMicPermission(bool granted) {
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                  "%sRequest recording permission done. granted=%s", "",
                  granted ? "true" : "false");
  if (!granted) {
    // started_ was not set yet, so after a refusal there is no stream, observer or watchdog to
    // undo.
    ReportError(AudioDeviceErrorCode::kNoMicPermission, kNoMicPermissionText, kNoMicPermissionText);
    return;
  }
  // False if StopRecording was called while the request was open; the late grant then starts
  // nothing.
  if (start_requested_)
    DoStartRecording();
}

// Registers the observers, arms the watchdog and brings up the stream. After a failure started_
// and the registrations stay, so a later restart can still succeed.
void OHAudioRecorder::DoStartRecording() {
  if (started_.load()) {
    LogPrintfTagged(kWarning, __FILE__, __LINE__, &kAudioIoLogTag, "%shas already started.", "");
    return;
  }
  StatusCenter::AddToSum(kCaptureStartKey, 1);
  // Set before the stream starts, because CaptureData drops audio while this is false and the
  // first buffer may come at once.
  started_.store(true);
  interruption_notified_ = false;

  environment_.event_monitor->AddObserver(weak_from_this());
  environment_.routing_manager->AddObserver(weak_from_this());
  // Read once the observer is in place, so a mode change is either contained in this value or
  // announced through OnVoipModeChanged.
  voip_.store(environment_.routing_manager->IsVoipMode());

  // Each start gets a new watchdog, in place before the first captured buffer arrives.
  StartWatchdog(environment_.watchdog_factory(weak_from_this()));

  const AudioSystemError error = BuildAndStartStream();
  if (error.code != 0) {
    // The permission is consulted only to explain the failure: 0 or 1 reports kNoMicPermission,
    // while another state, such as 2 for granted, reports kStartCaptureFailed with the system's
    // error code.
    const int32_t permission = environment_.mic_permission();
    if (permission == 0 || permission == 1) {
      const std::string text = ErrorPrefix() + " mic permission denied";
      LogPrintfTagged(kError, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s system error:%s", "",
                      text.c_str(), error.ToString().c_str());
      ReportError(AudioDeviceErrorCode::kNoMicPermission, kNoMicPermissionText, text);
    } else {
      const std::string text = ErrorPrefix() + " start failed, error code:" + error.ToString();
      LogPrintfTagged(kError, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s", "", text.c_str());
      ReportError(AudioDeviceErrorCode::kStartCaptureFailed, kStartCaptureFailedText, text);
    }
  } else {
    // Restarts bypass this method, so neither sum counts the streams that DoRestartRecording
    // builds.
    StatusCenter::AddToSum(kCaptureStartedKey, 1);
  }
  LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sStartRecording finished, %s, %s", "",
                       error.code == 0 ? "successfully" : "failed", Description().c_str());
}

void OHAudioRecorder::StopRecording() {
  // Cleared before the started_ test, because during an open permission request started_ is still
  // false and the early return would otherwise leave the wish to record in force.
  start_requested_ = false;
  if (!started_.load()) {
    LogPrintfTagged(kWarning, __FILE__, __LINE__, &kAudioIoLogTag, "%shas already stopped.", "");
    return;
  }
  environment_.event_monitor->RemoveObserver(weak_from_this());
  environment_.routing_manager->RemoveObserver(weak_from_this());
  // Cleared before the capturer is released, so buffers that still arrive are not passed to the
  // sink.
  started_.store(false);
  interruption_notified_ = false;
  StopWatchdog();

  const int64_t begin_ms = NowMs();
  ReleaseCapturer();
  LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sStop recording finished, cost(ms):%ld", "",
                       static_cast<long>(NowMs() - begin_ms));
}

// Starts the existing capturer again with its old settings. Without a capturer the state stays
// INVALID.
void OHAudioRecorder::DoResumeRecording(const std::string& reason) {
  OH_AudioStream_State state = AUDIOSTREAM_STATE_INVALID;
  if (capturer_)
    OH_AudioCapturer_GetCurrentState(capturer_, &state);
  const std::string state_name = OHAudioStreamStateName(state);
  if (!internal::OHAudioStreamNeedsStart(state)) {
    LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sDoResumeRecording, no need to restart, reason: %s, previous state: %s",
                         "", reason.c_str(), state_name.c_str());
    return;
  }
  const OH_AudioStream_Result result = OH_AudioCapturer_Start(capturer_);
  // Logged but not reported to the listener. The interruption mark is not touched, so a later
  // return to the foreground can repeat the attempt.
  if (result != AUDIOSTREAM_SUCCESS) {
    LogPrintfPlainTagged(kError, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sDoResumeRecording, start failed, reason: %s, previous state: %s, error "
                         "code: %d, note: result=2 would occur if AVSession is created by somebody",
                         "", reason.c_str(), state_name.c_str(), static_cast<int>(result));
    return;
  }
  LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sDoResumeRecording, start success%s, reason: %s, previous state: %s", "",
                       Description().c_str(), reason.c_str(), state_name.c_str());
  NotifyResumedIfInterrupted();
}

// Swaps the stream for a new one. The interruption notice goes out before the rebuild and the
// resume notice only after a successful start; on failure the listener gets kStartCaptureFailed
// instead.
void OHAudioRecorder::DoRestartRecording(const std::string& reason,
                                         std::function<void()> before_start) {
  // First, because BuildAndStartStream overwrites capturer_ without releasing an old one.
  ReleaseCapturer();
  NotifyInterrupted();
  // Called while no stream exists, so the changed voip_ shapes the next build. It is called for a
  // stopped recorder too, which then returns without building.
  if (before_start)
    before_start();
  if (!started_.load())
    return;
  LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sDoRestartRecording, reason: %s, about to restart, %s", "", reason.c_str(),
                       Description().c_str());
  const AudioSystemError error = BuildAndStartStream();
  if (error.code != 0) {
    const std::string text =
        ErrorPrefix() + ", reason: " + reason + " restart failed, error code:" + error.ToString();
    LogPrintfPlainTagged(kError, __FILE__, __LINE__, &kAudioIoLogTag, "%sDoRestartRecording%s", "",
                         text.c_str());
    ReportError(AudioDeviceErrorCode::kStartCaptureFailed, kStartCaptureFailedText, text);
    return;
  }
  LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sDoRestartRecording, reason: %s, start successfully, %s", "",
                       reason.c_str(), Description().c_str());
  NotifyResumedIfInterrupted();
}

// A STOP is handled like a PAUSE: there is no immediate restart as in the player, and capture
// waits for a RESUME hint or for ResumeInForeground. Other hints are ignored.
void OHAudioRecorder::HandleInterrupt(int32_t hint) {
  if (hint == AUDIOSTREAM_INTERRUPT_HINT_PAUSE || hint == AUDIOSTREAM_INTERRUPT_HINT_STOP)
    NotifyInterrupted();
  else if (hint == AUDIOSTREAM_INTERRUPT_HINT_RESUME)
    DoResumeRecording("OnInterruptEventResume");
}

// Acts only for a started recorder with the app in the foreground and no call. No recovery setting
// is consulted, so interrupted capture is resumed in media mode as well.
void OHAudioRecorder::ResumeInForeground(const char* name) {
  if (!started_.load() || !environment_.event_monitor->IsForegroundAndIdle())
    return;
  // Catches up on a mode change that OnDecidedVolumeTypeChanged skipped while the app was in the
  // background or in a call.
  if (voip_.load() != environment_.routing_manager->IsVoipMode())
    OnDecidedVolumeTypeChanged();
  // Comes after the possible rebuild, so it sees a mark set by a new stream that was built but
  // failed to start.
  if (interruption_notified_)
    DoResumeRecording(name);
}

void OHAudioRecorder::OnAppForeground() {
  ResumeInForeground("OnAppForeground");
}

void OHAudioRecorder::OnTelephoneStateIdle() {
  ResumeInForeground("OnTelephoneStateIdle");
}

// When skipped, voip_ keeps the old mode, which lets ResumeInForeground notice the difference
// later.
void OHAudioRecorder::OnDecidedVolumeTypeChanged() {
  if (!environment_.event_monitor->IsForegroundAndIdle())
    return;
  // The lambda may hold a plain this because it is called before DoRestartRecording returns.
  DoRestartRecording("OnDecidedVolumeTypeChanged",
                     [this] { voip_.store(environment_.routing_manager->IsVoipMode()); });
}

void OHAudioRecorder::HandleAudioIOAbnormal(const AudioDeviceParams& params, bool need_restart) {
  LogPrintfPlainTagged(kWarning, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sAudio io abnormal, property %s need restart: %d", "",
                       AudioDeviceParamsToString(params).c_str(), need_restart ? 1 : 0);
  // Silence from an interrupted stream is no reason to rebuild it; the resume path takes care of
  // that case.
  if (interruption_notified_ || !need_restart)
    return;
  DoRestartRecording("OnAudioIOAbnormal", nullptr);
}

// Runs for changes in either direction; ResumeInForeground asks the monitor whether the app is
// really in front and no call is active. The telephone handler relies on the same check.
void OHAudioRecorder::OnAppBackgroundStateChanged(int32_t /*state*/) {
  OnAppForeground();
}

void OHAudioRecorder::OnTelephoneStateChanged(int32_t /*state*/) {
  OnTelephoneStateIdle();
}

void OHAudioRecorder::OnVoipModeChanged() {
  // Moved to the audio API queue, where voip_ is updated and the capturer replaced in order with
  // the other control work.
  PostToAudioApi([](OHAudioRecorder* recorder) { recorder->OnDecidedVolumeTypeChanged(); });
}

void OHAudioRecorder::OnAudioIOAbnormal(const AudioDeviceParams& params, bool need_restart) {
  // params is captured by copy, since the caller's reference may be gone when the work runs.
  PostToAudioApi([params, need_restart](OHAudioRecorder* recorder) {
    recorder->HandleAudioIOAbnormal(params, need_restart);
  });
}

// Queries the capturer it receives, as capturer_ belongs to the audio API queue. Rate and channels
// come from the stream itself, so the sink is told the actual format; they stay 0 if a query
// fails.
void OHAudioRecorder::CaptureData(OH_AudioCapturer* capturer, void* buffer, int32_t length) {
  int32_t rate = 0;
  int32_t channels = 0;
  OH_AudioCapturer_GetSamplingRate(capturer, &rate);
  OH_AudioCapturer_GetChannelCount(capturer, &channels);
  if (const std::optional<int64_t> cost_ms = TakeFirstCallbackCostMs()) {
    LogPrintfPlainTagged(
        kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
        "%sFirst data callback cost(ms): %ld byte size: %d sample rate: %d channel: %d", "",
        static_cast<long>(*cost_ms), length, rate, channels);
  }
  // Holding these copies keeps both objects alive until the callback ends, even if they are
  // replaced meanwhile. Their methods are called after the lock is gone, so slow processing does
  // not hold up SetDataSink.
  std::shared_ptr<AudioIOWatchdog> watchdog;
  std::shared_ptr<AudioCaptureDataSink> sink;
  {
    base::AutoLock hold(data_lock_);
    watchdog = watchdog_;
    sink = data_sink_.lock();
  }
  if (watchdog)
    watchdog->OnAudioData(buffer, length, rate, channels);
  // Without a live sink, or once stopped, the captured audio is simply dropped; the watchdog above
  // has still seen it.
  if (sink && started_.load())
    sink->OnCapturedData(rate, channels, buffer, static_cast<size_t>(length), 0, nullptr);
}

int32_t OHAudioRecorder::OnReadData(OH_AudioCapturer* capturer,
                                    void* user,
                                    void* buffer,
                                    int32_t length) {
  // The user pointer is the this given to SetCapturerCallback.
  static_cast<OHAudioRecorder*>(user)->CaptureData(capturer, buffer, length);
  return 0;
}

// Stream events need no action; the function only fills its place in the callback table.
int32_t OHAudioRecorder::OnStreamEvent(OH_AudioCapturer*, void*, OH_AudioStream_Event) {
  return 0;
}

int32_t OHAudioRecorder::OnInterruptEvent(OH_AudioCapturer*,
                                          void* user,
                                          OH_AudioInterrupt_ForceType type,
                                          OH_AudioInterrupt_Hint hint) {
  OHAudioRecorder* recorder = static_cast<OHAudioRecorder*>(user);
  const std::string text = recorder->InterruptText(type, hint);
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s", "", text.c_str());
  // The hint is copied as a plain value for the queued work. Handling it there keeps a restart of
  // the capturer off the platform's own callback thread.
  const int32_t hint_value = hint;
  recorder->PostToAudioApi(
      [hint_value](OHAudioRecorder* recorder) { recorder->HandleInterrupt(hint_value); });
  return 0;
}

// Reports directly on the platform's thread and leaves the capturer alone; no restart is triggered
// from here.
int32_t OHAudioRecorder::OnError(OH_AudioCapturer*, void* user, OH_AudioStream_Result error) {
  OHAudioRecorder* recorder = static_cast<OHAudioRecorder*>(user);
  const std::string text = recorder->ErrorCallbackText(error);
  LogPrintfTagged(kError, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s", "", text.c_str());
  recorder->ReportError(AudioDeviceErrorCode::kCaptureDeviceProblem, kCaptureDeviceProblemText,
                        text);
  return 0;
}

}  // namespace mirava
