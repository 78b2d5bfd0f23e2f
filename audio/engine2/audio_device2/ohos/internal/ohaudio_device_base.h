// OHAudioDeviceBase: what the OHAudio player and recorder share. Both own
// one platform stream at a time, run their control operations on the audio
// API queue, tell a weakly held listener of errors and interruptions, and
// feed every platform callback to an I/O watchdog. This class keeps that
// state (started, voice-call mode, first-callback timing, interruption
// flag, listener, watchdog) and the steps that do not depend on the stream
// kind; each device keeps its own stream, data path, log lines and
// recovery policy.
//
//   class OHAudioPlayer : ..., private internal::OHAudioDeviceBase { ... };
//
// Threads: as the devices (ohaudio_player.h): |interruption_notified_| and
// the watchdog's start and stop on the audio API queue; the atomics, the
// listener and |watchdog_| (under |data_lock_|) from any thread.
//
// Ownership: holds the watchdog; the listener weakly.
//
// Errors: none of its own; ReportError hands the device's to the listener.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_INTERNAL_OHAUDIO_DEVICE_BASE_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_INTERNAL_OHAUDIO_DEVICE_BASE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/engine2/audio_device2/audio_device.h"
#include "audio/engine2/audio_device2/audio_io_watchdog.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "ohaudio/native_audiostreambuilder.h"

namespace mirava {
namespace internal {

// Every engine stream on OHAudio runs at 48 kHz (the devices' kSampleRate).
inline constexpr int32_t kOHAudioSampleRate = 48000;

// Keeps the first failing step of a stream build: after a failure every
// later step reports false and leaves the error as it is.
class OHAudioBuildSteps {
 public:
  bool Step(OH_AudioStream_Result result, const char* name);
  bool ok() const { return error_.code == 0; }
  const AudioSystemError& error() const { return error_; }

 private:
  AudioSystemError error_{0, ""};
};

// Creates |*builder| for |type| and sets what every engine stream has:
// |sample_rate|, |channels|, signed 16-bit, raw encoding. False at the first failure,
// which |steps| keeps; the caller destroys a made builder either way.
bool ConfigureOHAudioBuilder(OHAudioBuildSteps* steps,
                             OH_AudioStreamBuilder** builder,
                             OH_AudioStream_Type type,
                             int32_t sample_rate,
                             int32_t channels);

// The device's byte (at |shift|) of the shared performance-mode setting,
// when the fast mode may be used at all (device API level 17 or above, not
// in voice-call mode, the setting present); 1 asks for the fast mode.
std::optional<int32_t> ConfiguredPerformanceMode(bool voip, int shift);

// Whether a stream in |state| must be started again to resume.
bool OHAudioStreamNeedsStart(OH_AudioStream_State state);

// Posts |work| to |runner|; it runs only if the device still lives then.
template <typename Device>
void PostWhileAlive(const base::scoped_refptr<base::SequencedTaskRunner>& runner,
                    std::weak_ptr<Device> weak,
                    std::function<void(Device*)> work) {
  runner->PostTask(FROM_HERE,
                   base::BindOnce(
                       [](std::weak_ptr<Device> weak, std::function<void(Device*)> work) {
                         if (std::shared_ptr<Device> device = weak.lock())
                           work(device.get());
                       },
                       std::move(weak), std::move(work)));
}

class OHAudioDeviceBase {
 protected:
  // |error_lead| leads the error texts ("[OHAudioPlayer] Audio player error: ").
  OHAudioDeviceBase(AudioSourceType source_type,
                    AudioStreamDirection direction,
                    const char* error_lead);
  OHAudioDeviceBase(const OHAudioDeviceBase&) = delete;
  OHAudioDeviceBase& operator=(const OHAudioDeviceBase&) = delete;
  ~OHAudioDeviceBase();

  // 48 kHz PCM of the device's direction; mono and the voice-call volume
  // type in voice-call mode, else stereo and media.
  AudioDeviceParams DeviceParams() const;
  // "direction[...] volume type[...]".
  std::string Description() const;
  // The error lead followed by the description.
  std::string ErrorPrefix() const;
  // The texts logged and reported for the platform's interrupt and error
  // callbacks.
  std::string InterruptText(OH_AudioInterrupt_ForceType type, OH_AudioInterrupt_Hint hint) const;
  std::string ErrorCallbackText(OH_AudioStream_Result error) const;

  void StoreListener(std::weak_ptr<AudioDeviceEventListener> listener);
  std::shared_ptr<AudioDeviceEventListener> listener();
  void ReportError(AudioDeviceErrorCode code, const char* code_text, const std::string& text);

  // Audio API queue. The listener hears of an interruption once, and of the
  // resumption only after an interruption it heard of.
  void NotifyInterrupted();
  void NotifyResumedIfInterrupted();

  // Audio API queue: |watchdog| becomes the device's and starts on its
  // parameters; StopWatchdog stops it and keeps it; ReleaseWatchdog (at
  // destruction) stops it and lets it go.
  void StartWatchdog(std::shared_ptr<AudioIOWatchdog> watchdog);
  void StopWatchdog();
  void ReleaseWatchdog();

  // At every stream build: the next callback is the stream's first.
  void MarkStreamCreated();
  // Platform thread: the milliseconds since the stream was built, once per
  // stream (at its first callback).
  std::optional<int64_t> TakeFirstCallbackCostMs();

  // Read by the platform threads.
  std::atomic<bool> started_{false};
  std::atomic<bool> voip_{false};
  std::atomic<bool> first_callback_pending_{true};
  std::atomic<int64_t> stream_created_at_ms_{0};

  // Audio API queue only.
  bool interruption_notified_ = false;

  // Shared with the platform threads; the devices guard their data source
  // or sink with it too.
  base::Lock data_lock_;
  std::shared_ptr<AudioIOWatchdog> watchdog_;  // guarded by |data_lock_|

 private:
  const AudioSourceType source_type_;
  const AudioStreamDirection direction_;
  const char* const error_lead_;
  std::weak_ptr<AudioDeviceEventListener> listener_;  // guarded by |data_lock_|
};

}  // namespace internal
}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_INTERNAL_OHAUDIO_DEVICE_BASE_H_
