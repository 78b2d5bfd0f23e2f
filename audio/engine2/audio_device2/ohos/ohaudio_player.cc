/*
 * Runs the life of one playout stream, from StartPlayout through BuildAndStartStream to
 * StopPlayout, and repairs it in between. Platform interruptions, monitor and routing
 * notifications and watchdog reports lead to one of two repairs: DoResumePlayout starts the
 * existing renderer again, while DoRestartPlayout releases it and builds a new one. The choice
 * rests on three shared values: started_ (playout is wanted), voip_ (the mode the stream is built
 * for) and interruption_notified_ (the stream is held up and may be resumed later). Audio takes a
 * separate path on the render thread, where RenderData copies the source and the watchdog under
 * data_lock_ and then fills the platform's buffer.
 */
#include "audio/engine2/audio_device2/ohos/ohaudio_player.h"

#include <string.h>

#include <utility>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/ohos/system_info.h"
#include "mirava_base/statistics/status_center.h"

namespace mirava {

namespace {

// Severities, passed as the first argument of the log calls below.
constexpr int32_t kInfo = 0;
constexpr int32_t kWarning = 1;
constexpr int32_t kError = 2;

// Status-centre sums: playout start attempts and successful starts.
constexpr StatusKey kPlayoutStartKey = 11017;
constexpr StatusKey kPlayoutStartedKey = 11018;

// The player's byte of the shared performance-mode setting: bits 8-15 (the
// recorder takes bits 0-7).
constexpr int kPerformanceModeShift = 8;
// Interruption recovery: 1 restarts a stopped media stream at once and
// resumes it on foreground, 0 leaves it to the application.
constexpr int32_t kRecoveryAuto = 1;
constexpr int32_t kRecoveryDisabled = 0;

// Tells call streams from media streams, which recover by different rules.
// AUDIOSTREAM_USAGE_UNKNOWN gives false, so a stream whose usage cannot be read is treated as
// media.
bool IsCommunicationUsage(int32_t usage) {
  return usage == AUDIOSTREAM_USAGE_VOICE_COMMUNICATION ||
         usage == AUDIOSTREAM_USAGE_VIDEO_COMMUNICATION;
}

// A monotonic clock, so a change of the wall clock cannot distort the measured duration.
int64_t NowMs() {
  return base::MonotonicTime::NowInMilliseconds();
}

}  // namespace

OHAudioDeviceEnvironment OHAudioDeviceEnvironment::Default() {
  OHAudioDeviceEnvironment environment;
  environment.event_monitor = AudioEventMonitor::GetInstance();
  environment.routing_manager = AudioRoutingManager::GetInstance();
  // A factory rather than an instance: every start makes a new watchdog, bound weakly to the
  // device that asked for it.
  environment.watchdog_factory = [](std::weak_ptr<AudioIOWatchdogObserver> observer) {
    return std::make_shared<AudioIOWatchdog>(std::move(observer));
  };
  environment.audio_api_runner = GetDispatchQueue(kThreadBizIdAudioApi)->GetTaskRunner();
  // Queried at each call instead of being stored once, so a permission granted later is seen.
  environment.mic_permission = [] { return SystemInfo::GetInstance()->GetMicPermission(); };
  environment.permission_requester = GetPermissionRequester();
  return environment;
}

// Takes a plain integer, so a value outside the listed states still yields readable text: 42 gives
// "Unknown(42)".
std::string OHAudioStreamStateName(int32_t state) {
  switch (state) {
    case AUDIOSTREAM_STATE_INVALID:
      return "Invalid";
    case AUDIOSTREAM_STATE_NEW:
      return "New";
    case AUDIOSTREAM_STATE_PREPARED:
      return "Prepared";
    case AUDIOSTREAM_STATE_RUNNING:
      return "Running";
    case AUDIOSTREAM_STATE_STOPPED:
      return "Stopped";
    case AUDIOSTREAM_STATE_RELEASED:
      return "Released";
    case AUDIOSTREAM_STATE_PAUSED:
      return "Paused";
  }
  return "Unknown(" + std::to_string(state) + ")";
}

std::string OHAudioInterruptForceName(int32_t force) {
  return force == AUDIOSTREAM_INTERRUPT_FORCE ? "system_force" : "application_share";
}

std::string OHAudioInterruptHintName(int32_t hint) {
  switch (hint) {
    case AUDIOSTREAM_INTERRUPT_HINT_NONE:
      return "None";
    case AUDIOSTREAM_INTERRUPT_HINT_RESUME:
      return "Resume";
    case AUDIOSTREAM_INTERRUPT_HINT_PAUSE:
      return "Pause";
    case AUDIOSTREAM_INTERRUPT_HINT_STOP:
      return "Stop";
    case AUDIOSTREAM_INTERRUPT_HINT_DUCK:
      return "Duck";
    case AUDIOSTREAM_INTERRUPT_HINT_UNDUCK:
      return "Unduck";
  }
  return "Unknown(" + std::to_string(hint) + ")";
}

OHAudioPlayer::OHAudioPlayer() : OHAudioPlayer(OHAudioDeviceEnvironment::Default()) {}

// Only stores the environment. Observers and the watchdog wait for StartPlayout because they need
// weak_from_this(), which is still empty while the constructor runs.
OHAudioPlayer::OHAudioPlayer(OHAudioDeviceEnvironment environment)
    : OHAudioDeviceBase(AudioSourceType::kPlayer,
                        AudioStreamDirection::kOutput,
                        "[OHAudioPlayer] Audio player error: "),
      environment_(std::move(environment)) {
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sconstructed.", "");
}

OHAudioPlayer::~OHAudioPlayer() {
  // Waits for a running render callback; the callbacks reach no member after
  // this returns.
  ReleaseRenderer();
  // Follows the renderer's release, so no render callback can still be reading watchdog_ at this
  // point.
  ReleaseWatchdog();
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sdestroyed.", "");
}

// Can be called while playing: the next render callback picks up the new source, and an empty one
// makes it write silence.
void OHAudioPlayer::SetDataSource(std::weak_ptr<AudioPlayoutDataSource> source) {
  base::AutoLock hold(data_lock_);
  data_source_ = std::move(source);
}

void OHAudioPlayer::SetListener(std::weak_ptr<AudioDeviceEventListener> listener) {
  StoreListener(std::move(listener));
}

AudioDeviceParams OHAudioPlayer::GetDeviceParams() const {
  return DeviceParams();
}

// Chooses usage and latency, runs the builder, then starts the renderer. Expects renderer_ to be
// null, since a successful build overwrites it. The returned code is 0 on success. After a failed
// build renderer_ is null; after a failed start it is kept, so that DoResumePlayout can try the
// same stream again.
AudioSystemError OHAudioPlayer::BuildAndStartStream() {
  // Comes before the stream exists, so it precedes the first render callback, which asks
  // TakeFirstCallbackCostMs for the time passed.
  MarkStreamCreated();
  const bool voip = voip_.load();

  int32_t usage = GetOhosMediaStreamUsage();
  // In voice-call mode the usage follows the preferred route: the earphone gives voice
  // communication, other routes give video communication. The usage is set on the builder, which
  // is why OnUserPreferredRouteChanged has to rebuild the stream.
  if (voip) {
    usage = environment_.routing_manager->GetUserPreferredRoute() ==
                    static_cast<int32_t>(PlayRoute::kEarPhone)
                ? AUDIOSTREAM_USAGE_VOICE_COMMUNICATION
                : AUDIOSTREAM_USAGE_VIDEO_COMMUNICATION;
  }

  int32_t latency_mode = AUDIOSTREAM_LATENCY_MODE_NORMAL;
  // Only the value 1 selects the fast mode; another value, or none, leaves the normal one. For
  // example, a shared setting of 256 holds 1 in bits 8-15 and 0 in bits 0-7, which asks for fast
  // playout and normal capture.
  if (const std::optional<int32_t> player_mode =
          internal::ConfiguredPerformanceMode(voip, kPerformanceModeShift)) {
    LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sperformance config is: %d", "",
                    *player_mode);
    latency_mode =
        *player_mode == 1 ? AUDIOSTREAM_LATENCY_MODE_FAST : AUDIOSTREAM_LATENCY_MODE_NORMAL;
  }

  internal::OHAudioBuildSteps steps;
  OH_AudioStreamBuilder* builder = nullptr;
  // The && chain ends at the first failing call, so later calls never work on a half-configured
  // builder. The last argument is the channel count: mono for voice calls, stereo otherwise.
  if (internal::ConfigureOHAudioBuilder(&steps, &builder, AUDIOSTREAM_TYPE_RENDERER, kSampleRate,
                                        voip ? 1 : 2) &&
      steps.Step(
          OH_AudioStreamBuilder_SetRendererInfo(builder, static_cast<OH_AudioStream_Usage>(usage)),
          "OH_AudioStreamBuilder_SetRendererInfo") &&
      steps.Step(OH_AudioStreamBuilder_SetFrameSizeInCallback(builder, kFramesPerCallback),
                 "OH_AudioStreamBuilder_SetFrameSizeInCallback")) {
    LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%sperformance mode is: %d", "",
                    latency_mode);
    // The order must match the platform's struct: write data, stream event, interrupt, error.
    OH_AudioRenderer_Callbacks callbacks = {
        &OHAudioPlayer::OnWriteData, &OHAudioPlayer::OnStreamEvent,
        &OHAudioPlayer::OnInterruptEvent, &OHAudioPlayer::OnError};
    // The callbacks receive this as a raw pointer, so the renderer must be released before the
    // player goes away; the destructor sees to that. A failure to set the latency mode ends the
    // build here, while the recorder carries on without it.
    if (steps.Step(OH_AudioStreamBuilder_SetLatencyMode(
                       builder, static_cast<OH_AudioStream_LatencyMode>(latency_mode)),
                   "OH_AudioStreamBuilder_SetLatencyMode") &&
        steps.Step(OH_AudioStreamBuilder_SetRendererCallback(builder, callbacks, this),
                   "OH_AudioStreamBuilder_SetRendererCallback")) {
      // The result can be ignored because steps.error() is read below for the whole sequence.
      steps.Step(OH_AudioStreamBuilder_GenerateRenderer(builder, &renderer_),
                 "OH_AudioStreamBuilder_GenerateRenderer");
    }
  }
  // Runs after success and failure alike. The generated renderer does not depend on the builder,
  // and builder is null if it was never created.
  if (builder)
    OH_AudioStreamBuilder_Destroy(builder);

  AudioSystemError error = steps.error();
  if (error.code != 0) {
    // The other methods take a null renderer_ to mean that there is no stream, so a failed build
    // must not leave anything else in it.
    renderer_ = nullptr;
    LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sinit failed result[%d] info[%s]", "", static_cast<int>(error.code),
                         error.text.c_str());
    return error;
  }

  // Stays 0 if the query fails, which makes the reported buffer length 0 ms.
  int32_t frames = 0;
  OH_AudioRenderer_GetFrameSizeInCallback(renderer_, &frames);
  // Uses the size the platform reports, not the one requested. At 48000 Hz there are 48 frames per
  // millisecond, so 960 frames give 20 ms and 480 give 10; a remainder is cut off.
  buffer_length_ms_.store(frames / (kSampleRate / 1000));
  const OH_AudioStream_Result start = OH_AudioRenderer_Start(renderer_);
  // Done even when the start failed, because the renderer exists and may be resumed later.
  // ReleaseRenderer resets the entry, which is kept under this player's address.
  environment_.routing_manager->SetTrackedAudioUsage(this, GrantedUsage());
  if (start != AUDIOSTREAM_SUCCESS) {
    error = AudioSystemError(start, "OH_AudioRenderer_Start");
    // Marks the stream as held up, so ResumeInForeground will try to start it again and
    // HandleAudioIOAbnormal will not rebuild it in the meantime.
    interruption_notified_ = true;
  }
  return error;
}

// Asks the renderer itself instead of remembering the requested usage. Without a renderer, or if
// the query fails, the answer is AUDIOSTREAM_USAGE_UNKNOWN.
int32_t OHAudioPlayer::GrantedUsage() {
  OH_AudioStream_Usage usage = AUDIOSTREAM_USAGE_UNKNOWN;
  if (!renderer_ || OH_AudioRenderer_GetRendererInfo(renderer_, &usage) != AUDIOSTREAM_SUCCESS)
    return AUDIOSTREAM_USAGE_UNKNOWN;
  return usage;
}

// Does nothing without a renderer, so repeated calls are harmless. The caller must not hold
// data_lock_: releasing waits for a running render callback, and RenderData takes that lock, so
// the two would wait for each other.
void OHAudioPlayer::ReleaseRenderer() {
  if (!renderer_)
    return;
  OH_AudioRenderer_Stop(renderer_);
  OH_AudioRenderer_Release(renderer_);
  renderer_ = nullptr;
  environment_.routing_manager->SetTrackedAudioUsage(this, 0);
}

// A failed start is reported to the listener but leaves started_ set and the observers registered,
// so later events can still bring the stream up. Needs a player owned by a shared_ptr, as
// weak_from_this() is handed out here.
void OHAudioPlayer::StartPlayout() {
  if (started_.load()) {
    LogPrintfTagged(kWarning, __FILE__, __LINE__, &kAudioIoLogTag, "%shas already started.", "");
    return;
  }
  StatusCenter::AddToSum(kPlayoutStartKey, 1);
  // Set before the stream starts, because RenderData writes silence while this is false and the
  // first callback may come at once.
  started_.store(true);
  interruption_notified_ = false;

  environment_.event_monitor->AddObserver(weak_from_this());
  environment_.routing_manager->AddObserver(weak_from_this());
  // Read after the observer is registered: an earlier mode change is already in this value, and a
  // later one arrives through OnVoipModeChanged. BuildAndStartStream needs it to choose channels
  // and usage.
  voip_.store(environment_.routing_manager->IsVoipMode());

  // Precedes the stream, so the first render callback already finds a watchdog to feed.
  StartWatchdog(environment_.watchdog_factory(weak_from_this()));

  const AudioSystemError error = BuildAndStartStream();
  if (error.code != 0) {
    const std::string text = ErrorPrefix() + " start failed, error code:" + error.ToString();
    LogPrintfTagged(kError, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s", "", text.c_str());
    ReportError(AudioDeviceErrorCode::kStartPlayoutFailed, kStartPlayoutFailedText, text);
  } else {
    // Both sums count calls to StartPlayout only; streams rebuilt by DoRestartPlayout are not
    // added.
    StatusCenter::AddToSum(kPlayoutStartedKey, 1);
  }
  LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%s StartPlayout finished, %s, buffer length ms [%d] %s", "",
                       error.code == 0 ? "successfullly" : "failed", buffer_length_ms_.load(),
                       Description().c_str());
}

void OHAudioPlayer::StopPlayout() {
  if (!started_.load()) {
    LogPrintfTagged(kWarning, __FILE__, __LINE__, &kAudioIoLogTag, "%shas already stopped.", "");
    return;
  }
  buffer_length_ms_.store(0);
  // Cleared before the renderer is released, so callbacks that still arrive write silence instead
  // of pulling from the source.
  started_.store(false);
  interruption_notified_ = false;

  // Stops new notifications. Work already posted to the queue may still run, which is why
  // DoRestartPlayout checks started_ before it builds a stream.
  environment_.event_monitor->RemoveObserver(weak_from_this());
  environment_.routing_manager->RemoveObserver(weak_from_this());
  StopWatchdog();

  // The release is timed because it blocks until a running render callback has returned.
  const int64_t begin_ms = NowMs();
  ReleaseRenderer();
  LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sStop Playout finished, cost(ms): %ld", "",
                       static_cast<long>(NowMs() - begin_ms));
}

// Starts the existing renderer again without rebuilding it, so usage, channels and latency mode
// stay as they were. Without a renderer the state remains INVALID.
void OHAudioPlayer::DoResumePlayout(const std::string& reason) {
  OH_AudioStream_State state = AUDIOSTREAM_STATE_INVALID;
  if (renderer_)
    OH_AudioRenderer_GetCurrentState(renderer_, &state);
  const std::string state_name = OHAudioStreamStateName(state);
  if (!internal::OHAudioStreamNeedsStart(state)) {
    LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sDoResumePlayout, no need to restart, reason: %s, previous state: %s",
                         "", reason.c_str(), state_name.c_str());
    return;
  }
  const OH_AudioStream_Result result = OH_AudioRenderer_Start(renderer_);
  // A failed start is only logged, not reported to the listener. The interruption mark is left
  // alone, so the next return to the foreground can try again.
  if (result != AUDIOSTREAM_SUCCESS) {
    LogPrintfPlainTagged(kError, __FILE__, __LINE__, &kAudioIoLogTag,
                         "%sDoResumePlayout, start failed, reason: %s, previous state: %s, error "
                         "code: %d, note: result=2 would occur if AVSession is created by somebody",
                         "", reason.c_str(), state_name.c_str(), static_cast<int>(result));
    return;
  }
  LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sDoResumePlayout, start success, reason: %s, previous state: %s", "",
                       reason.c_str(), state_name.c_str());
  NotifyResumedIfInterrupted();
}

// Replaces the stream: the old one goes, the listener's side learns of the interruption,
// before_start adjusts settings, and a new stream is built from them. The resume notice follows
// only if that build and start succeed; otherwise the listener gets kStartPlayoutFailed.
void OHAudioPlayer::DoRestartPlayout(const std::string& reason,
                                     std::function<void()> before_start) {
  // Must come first: BuildAndStartStream writes renderer_ without looking at its old value.
  ReleaseRenderer();
  NotifyInterrupted();
  // Runs between the two streams, so a new voip_ takes effect for the next build. It also runs for
  // a stopped player, which returns right after it.
  if (before_start)
    before_start();
  if (!started_.load())
    return;
  LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sDoRestartPlayout, reason: %s about to restart, %s", "", reason.c_str(),
                       Description().c_str());
  const AudioSystemError error = BuildAndStartStream();
  if (error.code != 0) {
    const std::string text =
        ErrorPrefix() + ", reason: " + reason + " restart failed, error code:" + error.ToString();
    LogPrintfPlainTagged(kError, __FILE__, __LINE__, &kAudioIoLogTag, "%sDoRestartPlayout%s", "",
                         text.c_str());
    ReportError(AudioDeviceErrorCode::kStartPlayoutFailed, kStartPlayoutFailedText, text);
    return;
  }
  LogPrintfPlainTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sDoRestartPlayout, reason: %s, start successfully, %s", "", reason.c_str(),
                       Description().c_str());
  NotifyResumedIfInterrupted();
}

// The work runs after the notifying call has returned, so callers capture values and not
// references to their arguments.
void OHAudioPlayer::PostToAudioApi(std::function<void(OHAudioPlayer*)> work) {
  internal::PostWhileAlive(environment_.audio_api_runner, weak_from_this(), std::move(work));
}

// PAUSE and STOP count as interruptions and RESUME starts the stream again; other hints, such as
// DUCK, change nothing here.
void OHAudioPlayer::HandleInterrupt(int32_t hint) {
  if (hint == AUDIOSTREAM_INTERRUPT_HINT_PAUSE || hint == AUDIOSTREAM_INTERRUPT_HINT_STOP) {
    const int32_t usage = GrantedUsage();
    const int32_t strategy =
        GetConfigInt(GetAudioOhosConfigKeys()[kOhosInterruptionRecoveryStrategyKey], kRecoveryAuto);
    // Only a STOP is answered with an immediate restart, as a paused stream can still get a RESUME
    // hint. It also takes an app in the foreground, no call in progress, the automatic strategy
    // and a media stream. A STOP that arrives in the background therefore only notifies, and
    // recovery is left to ResumeInForeground.
    if (!environment_.event_monitor->IsAppBackground() &&
        environment_.event_monitor->GetTelephoneState() <= 0 &&
        hint == AUDIOSTREAM_INTERRUPT_HINT_STOP && strategy == kRecoveryAuto &&
        !IsCommunicationUsage(usage)) {
      DoRestartPlayout("OnInterruptEventStop", nullptr);
      return;
    }
    NotifyInterrupted();
  } else if (hint == AUDIOSTREAM_INTERRUPT_HINT_RESUME) {
    DoResumePlayout("OnInterruptEventResume");
  }
}

void OHAudioPlayer::ResumeInForeground(const char* name) {
  if (!started_.load() || !environment_.event_monitor->IsForegroundAndIdle())
    return;
  // OnDecidedVolumeTypeChanged ignores mode changes while the app is in the background or in a
  // call, so a missed one is found here by comparison and applied.
  if (voip_.load() != environment_.routing_manager->IsVoipMode())
    OnDecidedVolumeTypeChanged();
  // Tested after the possible restart above, which may itself change the mark, for instance when
  // the new stream fails to start.
  if (!interruption_notified_)
    return;
  const int32_t strategy =
      GetConfigInt(GetAudioOhosConfigKeys()[kOhosInterruptionRecoveryStrategyKey], kRecoveryAuto);
  // The setting holds back media streams only; call streams resume regardless. A strategy of
  // neither 0 nor 1, say 2, passes here and resumes in the foreground, but does not get the
  // immediate restart in HandleInterrupt.
  if (strategy == kRecoveryDisabled && !IsCommunicationUsage(GrantedUsage())) {
    LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
                    "%s%s media auto recovery is disabled", "", name);
    return;
  }
  DoResumePlayout(name);
}

void OHAudioPlayer::OnAppForeground() {
  ResumeInForeground("OnAppForeground");
}

void OHAudioPlayer::OnTelephoneStateIdle() {
  ResumeInForeground("OnTelephoneStateIdle");
}

// Skipped while in the background or in a call; voip_ then keeps its old value, and that
// difference is what ResumeInForeground later detects.
void OHAudioPlayer::OnDecidedVolumeTypeChanged() {
  if (!environment_.event_monitor->IsForegroundAndIdle())
    return;
  // Capturing this is enough, since DoRestartPlayout calls the lambda before it returns.
  DoRestartPlayout("OnDecidedVolumeTypeChanged",
                   [this] { voip_.store(environment_.routing_manager->IsVoipMode()); });
}

void OHAudioPlayer::HandleAudioIOAbnormal(const AudioDeviceParams& params, bool need_restart) {
  LogPrintfPlainTagged(kWarning, __FILE__, __LINE__, &kAudioIoLogTag,
                       "%sAudio io abnormal, property %s need restart: %d", "",
                       AudioDeviceParamsToString(params).c_str(), need_restart ? 1 : 0);
  // An interrupted stream is expected to stay without data, so it is left to the resume path
  // instead of being rebuilt.
  if (interruption_notified_ || !need_restart)
    return;
  DoRestartPlayout("OnAudioIOAbnormal", nullptr);
}

// The state is ignored, so a move to the background lands here too; the monitor check in
// ResumeInForeground filters it out. The telephone handler below works the same way.
void OHAudioPlayer::OnAppBackgroundStateChanged(int32_t /*state*/) {
  OnAppForeground();
}

void OHAudioPlayer::OnTelephoneStateChanged(int32_t /*state*/) {
  OnTelephoneStateIdle();
}

void OHAudioPlayer::OnVoipModeChanged() {
  // Comes on the thread that changed the mode.
  PostToAudioApi([](OHAudioPlayer* player) { player->OnDecidedVolumeTypeChanged(); });
}

void OHAudioPlayer::OnUserPreferredRouteChanged() {
  // started_ is checked when the work runs, not when it is posted, because playout may be stopped
  // in between.
  PostToAudioApi([](OHAudioPlayer* player) {
    if (player->started_.load())
      player->DoRestartPlayout("OnUserPreferredRouteChanged", nullptr);
  });
}

void OHAudioPlayer::OnAudioIOAbnormal(const AudioDeviceParams& params, bool need_restart) {
  PostToAudioApi([params, need_restart](OHAudioPlayer* player) {
    player->HandleAudioIOAbnormal(params, need_restart);
  });
}

// Uses the renderer it is given, not renderer_, which belongs to the audio API queue. A full
// stereo callback of 960 frames with 16-bit samples holds 960 * 2 * 2 = 3840 bytes, a mono one
// 1920.
void OHAudioPlayer::RenderData(OH_AudioRenderer* renderer, void* buffer, int32_t length) {
  int32_t rate = 0;
  int32_t channels = 0;
  OH_AudioRenderer_GetSamplingRate(renderer, &rate);
  OH_AudioRenderer_GetChannelCount(renderer, &channels);
  if (const std::optional<int64_t> cost_ms = TakeFirstCallbackCostMs()) {
    LogPrintfPlainTagged(
        kInfo, __FILE__, __LINE__, &kAudioIoLogTag,
        "%sFirst data callback cost(ms): %ld byte size: %d sample rate: %d channel: %d", "",
        static_cast<long>(*cost_ms), length, rate, channels);
  }
  // These copies keep both objects alive for this callback even if the audio API queue replaces
  // them meanwhile. The lock covers only the copying, so a slow source does not block the setters.
  std::shared_ptr<AudioIOWatchdog> watchdog;
  std::shared_ptr<AudioPlayoutDataSource> source;
  {
    base::AutoLock hold(data_lock_);
    watchdog = watchdog_;
    source = data_source_.lock();
  }
  if (watchdog)
    watchdog->OnAudioData(buffer, length, rate, channels);
  // The length test below matters because a negative length cast to size_t would become a huge
  // count for memset.
  if (source && started_.load()) {
    source->OnNeedPlayoutData(rate, channels, buffer, static_cast<size_t>(length), nullptr, 1);
  } else if (length > 0) {
    // Nothing to play: never let the device play what the buffer held.
    memset(buffer, 0, static_cast<size_t>(length));
  }
}

int32_t OHAudioPlayer::OnWriteData(OH_AudioRenderer* renderer,
                                   void* user,
                                   void* buffer,
                                   int32_t length) {
  // The user pointer is the this that BuildAndStartStream passed to SetRendererCallback.
  static_cast<OHAudioPlayer*>(user)->RenderData(renderer, buffer, length);
  return 0;
}

// Stream events need no action here; the function fills its slot in the callback table.
int32_t OHAudioPlayer::OnStreamEvent(OH_AudioRenderer*, void*, OH_AudioStream_Event) {
  return 0;
}

int32_t OHAudioPlayer::OnInterruptEvent(OH_AudioRenderer*,
                                        void* user,
                                        OH_AudioInterrupt_ForceType type,
                                        OH_AudioInterrupt_Hint hint) {
  OHAudioPlayer* player = static_cast<OHAudioPlayer*>(user);
  const std::string text = player->InterruptText(type, hint);
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s", "", text.c_str());
  // Only the hint travels to the queue, as a plain value; the force type is used for the log text
  // alone.
  const int32_t hint_value = hint;
  player->PostToAudioApi(
      [hint_value](OHAudioPlayer* player) { player->HandleInterrupt(hint_value); });
  return 0;
}

// Reports straight from the platform's thread and does not touch the renderer, which belongs to
// the audio API queue. It starts no recovery of its own.
int32_t OHAudioPlayer::OnError(OH_AudioRenderer*, void* user, OH_AudioStream_Result error) {
  OHAudioPlayer* player = static_cast<OHAudioPlayer*>(user);
  const std::string text = player->ErrorCallbackText(error);
  LogPrintfTagged(kError, __FILE__, __LINE__, &kAudioIoLogTag, "%s%s", "", text.c_str());
  player->ReportError(AudioDeviceErrorCode::kPlayoutDeviceProblem, kPlayoutDeviceProblemText, text);
  return 0;
}

}  // namespace mirava
