/*
 * Holds the stream-independent steps of OHAudio devices: configuring a builder, describing the
 * device, and telling the listener and the watchdog what happens. The listener and watchdog
 * pointers are copied out under |data_lock_| and called after it is released, so the code they run
 * can take that lock again. Voice-call mode is read from |voip_| at the time of use, so parameters
 * and texts follow the mode then in force.
 */
#include "audio/engine2/audio_device2/ohos/internal/ohaudio_device_base.h"

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/ohos/ohaudio_player.h"
#include "base/time/time.h"
#include "mirava_base/ohos/system_info.h"

namespace mirava {
namespace internal {

namespace {

// The device API level from which the fast (low-latency) mode may be used.
constexpr int32_t kFastModeApiLevel = 17;

// Monotonic, so a change of the wall clock does not distort the difference of two readings.
int64_t NowMs() {
  return base::MonotonicTime::NowInMilliseconds();
}

}  // namespace

// |result| is computed before this is entered, so Step cannot hold back a platform call; callers
// chain steps with && for that. Once an error is kept, even a successful |result| returns false.
bool OHAudioBuildSteps::Step(OH_AudioStream_Result result, const char* name) {
  if (error_.code == 0 && result != AUDIOSTREAM_SUCCESS) {
    error_.code = result;
    error_.text = name;
  }
  return error_.code == 0;
}

bool ConfigureOHAudioBuilder(OHAudioBuildSteps* steps,
                             OH_AudioStreamBuilder** builder,
                             OH_AudioStream_Type type,
                             int32_t sample_rate,
                             int32_t channels) {
  // The && chain ensures that *builder is read only after creation succeeded. If setting the
  // sampling rate fails, the error text is "OH_AudioStreamBuilder_SetSamplingRate" and the three
  // later setters are not called.
  return steps->Step(OH_AudioStreamBuilder_Create(builder, type), "OH_AudioStreamBuilder_Create") &&
         steps->Step(OH_AudioStreamBuilder_SetSamplingRate(*builder, sample_rate),
                     "OH_AudioStreamBuilder_SetSamplingRate") &&
         steps->Step(OH_AudioStreamBuilder_SetChannelCount(*builder, channels),
                     "OH_AudioStreamBuilder_SetChannelCount") &&
         steps->Step(OH_AudioStreamBuilder_SetSampleFormat(*builder, AUDIOSTREAM_SAMPLE_S16LE),
                     "OH_AudioStreamBuilder_SetSampleFormat") &&
         steps->Step(OH_AudioStreamBuilder_SetEncodingType(*builder, AUDIOSTREAM_ENCODING_TYPE_RAW),
                     "OH_AudioStreamBuilder_SetEncodingType");
}

std::optional<int32_t> ConfiguredPerformanceMode(bool voip, int shift) {
  const std::optional<int32_t> performance =
      GetConfigOptionalInt(GetAudioOhosConfigKeys()[kOhosPerformanceModeKey]);
  if (SystemInfo::GetInstance()->GetApiVersion() < kFastModeApiLevel || voip || !performance)
    return std::nullopt;
  // The unsigned cast makes the shift bring in zeros. With a setting of 0x0102, shift 0 gives 2
  // and shift 8 gives 1. A byte of 0 is returned as 0, which differs from nullopt, and |shift|
  // must stay within 0 to 31.
  return static_cast<int32_t>((static_cast<uint32_t>(*performance) >> shift) & 0xff);
}

// Invalid and released streams cannot be started, and a running one needs no start; any other
// state, such as paused or stopped, answers true.
bool OHAudioStreamNeedsStart(OH_AudioStream_State state) {
  return state != AUDIOSTREAM_STATE_INVALID && state != AUDIOSTREAM_STATE_RUNNING &&
         state != AUDIOSTREAM_STATE_RELEASED;
}

// |error_lead| is kept as a pointer, not copied, so it must outlive the device; a string literal
// does.
OHAudioDeviceBase::OHAudioDeviceBase(AudioSourceType source_type,
                                     AudioStreamDirection direction,
                                     const char* error_lead)
    : source_type_(source_type), direction_(direction), error_lead_(error_lead) {}

OHAudioDeviceBase::~OHAudioDeviceBase() = default;

AudioDeviceParams OHAudioDeviceBase::DeviceParams() const {
  // Read once, so that the channel count and the volume type agree even if another thread switches
  // the mode meanwhile.
  const bool voip = voip_.load();
  AudioDeviceParams params;
  params.source_type = static_cast<int32_t>(source_type_);
  params.sample_rate = kOHAudioSampleRate;
  params.channels = voip ? 1 : 2;
  params.codec_type = kAudioCodecPcm;
  params.device.direction = static_cast<int32_t>(direction_);
  params.volume_type =
      static_cast<int32_t>(voip ? SystemVolumeType::kVoip : SystemVolumeType::kMedia);
  return params;
}

std::string OHAudioDeviceBase::Description() const {
  const bool voip = voip_.load();
  return "direction[" + AudioStreamDirectionToString(direction_) + "] volume type[" +
         SystemVolumeTypeToString(voip ? SystemVolumeType::kVoip : SystemVolumeType::kMedia) + "]";
}

std::string OHAudioDeviceBase::ErrorPrefix() const {
  return error_lead_ + Description();
}

std::string OHAudioDeviceBase::InterruptText(OH_AudioInterrupt_ForceType type,
                                             OH_AudioInterrupt_Hint hint) const {
  return ErrorPrefix() + "OnInterruptEvent:" + " ForceType: " + OHAudioInterruptForceName(type) +
         " Hint: " + OHAudioInterruptHintName(hint);
}

std::string OHAudioDeviceBase::ErrorCallbackText(OH_AudioStream_Result error) const {
  return ErrorPrefix() + " error callback, error :" + std::to_string(static_cast<int>(error));
}

void OHAudioDeviceBase::StoreListener(std::weak_ptr<AudioDeviceEventListener> listener) {
  base::AutoLock hold(data_lock_);
  listener_ = std::move(listener);
}

// Null when no listener was stored or it is gone. The strong reference keeps it alive through the
// caller's use, after the lock is released.
std::shared_ptr<AudioDeviceEventListener> OHAudioDeviceBase::listener() {
  base::AutoLock hold(data_lock_);
  return listener_.lock();
}

void OHAudioDeviceBase::ReportError(AudioDeviceErrorCode code,
                                    const char* code_text,
                                    const std::string& text) {
  if (auto target = listener())
    target->OnDeviceError(AudioSystemError(static_cast<int32_t>(code), code_text), text,
                          DeviceParams());
}

void OHAudioDeviceBase::NotifyInterrupted() {
  if (interruption_notified_)
    return;
  // Set before the call, so a repeated interruption is swallowed even if it arrives from within
  // the listener.
  interruption_notified_ = true;
  if (auto target = listener())
    target->OnDeviceInterrupted();
}

void OHAudioDeviceBase::NotifyResumedIfInterrupted() {
  if (!interruption_notified_)
    return;
  interruption_notified_ = false;
  if (auto target = listener())
    target->OnDeviceResumed();
}

void OHAudioDeviceBase::StartWatchdog(std::shared_ptr<AudioIOWatchdog> watchdog) {
  {
    base::AutoLock hold(data_lock_);
    // Copied rather than moved, because Start below still needs the pointer once the lock is
    // released.
    watchdog_ = watchdog;
  }
  watchdog->Start(DeviceParams());
}

void OHAudioDeviceBase::StopWatchdog() {
  std::shared_ptr<AudioIOWatchdog> watchdog;
  {
    base::AutoLock hold(data_lock_);
    watchdog = watchdog_;
  }
  if (watchdog)
    watchdog->Stop();
}

void OHAudioDeviceBase::ReleaseWatchdog() {
  std::shared_ptr<AudioIOWatchdog> watchdog;
  {
    base::AutoLock hold(data_lock_);
    // Moving leaves |watchdog_| null, so a later StopWatchdog or second release does nothing.
    watchdog = std::move(watchdog_);
  }
  if (watchdog)
    watchdog->Stop();
}

// The time is stored before the flag is raised, so a callback that takes the flag reads this
// stream's time and not the previous one's.
void OHAudioDeviceBase::MarkStreamCreated() {
  stream_created_at_ms_.store(NowMs());
  first_callback_pending_.store(true);
}

std::optional<int64_t> OHAudioDeviceBase::TakeFirstCallbackCostMs() {
  // The exchange lets one caller win even if callbacks overlap. For a stream marked at 1000 ms, a
  // first callback at 1035 yields 35 and the next yields nullopt. MarkStreamCreated must come
  // first: the flag starts out true and the time at 0.
  if (!first_callback_pending_.exchange(false))
    return std::nullopt;
  return NowMs() - stream_created_at_ms_.load();
}

}  // namespace internal
}  // namespace mirava
