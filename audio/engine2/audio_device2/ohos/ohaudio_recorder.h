// OHAudioRecorder: the engine's capture device on OpenHarmony. It owns one
// OHAudio capturer stream at a time (48 kHz, 16-bit, stereo; mono and the
// voice-communication source in voice-call mode), pushes the captured PCM to
// its data sink on the platform's capture thread, asks for the microphone
// permission when configured to ask on demand, and resumes or rebuilds the
// stream after interruptions, voice-mode changes and watchdog alarms.
//
//   auto recorder = std::make_shared<OHAudioRecorder>();   // audio API queue
//   recorder->SetDataSink(weak_sink);
//   recorder->SetListener(weak_listener);
//   recorder->StartRecording();
//
// Threads: control operations and destruction on the audio API queue
// (purpose 100); permission answers, interruptions, monitor and routing
// notifications and watchdog reports are moved there (weakly bound, except
// the permission answer, which keeps the recorder alive). The capture and
// error callbacks run on platform threads and read atomics and, under
// |data_lock_|, the weak sink and listener and the watchdog.
//
// Ownership: as OHAudioPlayer; destruction releases the capturer and waits
// for a running capture callback.
//
// Errors: to the listener (see audio_device.h): -2 "no microphone
// permission" when the permission is refused, or when the stream fails while
// the permission reads not granted; -15 for other build or start failures;
// -3 for the platform's error callback.
//
// Departures from the documented behaviour:
// - The capture callback's reads. Described: started, the watchdog and the
//   sink are read without a lock. Here the watchdog and the sink are copied
//   under the lock their setters take. Why: the audio API queue replaces
//   them (SetDataSink, SetListener, StartWatchdog) while the capture thread
//   reads them: a data race on shared pointers.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_OHAUDIO_RECORDER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_OHAUDIO_RECORDER_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "audio/engine2/audio_device2/audio_device.h"
#include "audio/engine2/audio_device2/ohos/ohaudio_player.h"
#include "ohaudio/native_audiocapturer.h"

namespace mirava {

class OHAudioRecorder : public AudioCaptureDevice,
                        public AudioEventMonitorObserver,
                        public AudioRoutingObserver,
                        public AudioIOWatchdogObserver,
                        public std::enable_shared_from_this<OHAudioRecorder>,
                        private internal::OHAudioDeviceBase {
 public:
  static constexpr int32_t kSampleRate = internal::kOHAudioSampleRate;

  OHAudioRecorder();
  explicit OHAudioRecorder(OHAudioDeviceEnvironment environment);
  OHAudioRecorder(const OHAudioRecorder&) = delete;
  OHAudioRecorder& operator=(const OHAudioRecorder&) = delete;
  ~OHAudioRecorder() override;

  // AudioCaptureDevice (audio API queue):
  void StartRecording() override;
  void StopRecording() override;
  bool IsRecording() override { return started_.load(); }
  int32_t GetRecordingState() override;
  void SetDataSink(std::weak_ptr<AudioCaptureDataSink> sink) override;
  void SetListener(std::weak_ptr<AudioDeviceEventListener> listener) override;
  void SetDeviceParams(const AudioDeviceParams& /*params*/) override {}
  int32_t GetBufferLengthMs() override { return 0; }

  // AudioEventMonitorObserver (audio API queue):
  void OnAppBackgroundStateChanged(int32_t state) override;
  void OnTelephoneStateChanged(int32_t state) override;
  // AudioRoutingObserver:
  void OnAudioSceneChanged(bool /*voice_chat*/) override {}
  void OnSystemRouteChanged(int32_t /*reserved*/, int32_t /*from*/, int32_t /*to*/) override {}
  void OnVoipModeChanged() override;
  void OnUserPreferredRouteChanged() override {}
  // AudioIOWatchdogObserver (any thread; moved to the audio API queue):
  void OnAudioIOAbnormal(const AudioDeviceParams& params, bool need_restart) override;
  void OnAudioIOEnergyConstant(const AudioDeviceParams& /*params*/, bool /*value*/) override {}

  AudioDeviceParams GetDeviceParams() const;

 private:
  static int32_t OnReadData(OH_AudioCapturer* capturer, void* user, void* buffer, int32_t length);
  static int32_t OnStreamEvent(OH_AudioCapturer* capturer, void* user, OH_AudioStream_Event event);
  static int32_t OnInterruptEvent(OH_AudioCapturer* capturer,
                                  void* user,
                                  OH_AudioInterrupt_ForceType type,
                                  OH_AudioInterrupt_Hint hint);
  static int32_t OnError(OH_AudioCapturer* capturer, void* user, OH_AudioStream_Result error);

  // Audio API queue.
  void OnMicPermission(bool granted);
  void DoStartRecording();
  AudioSystemError BuildAndStartStream();
  void ReleaseCapturer();
  void DoResumeRecording(const std::string& reason);
  void DoRestartRecording(const std::string& reason, std::function<void()> before_start);
  void HandleInterrupt(int32_t hint);
  // Back in the foreground with no call: a changed voip mode restarts the
  // stream, an interrupted one resumes (|name| is the reason).
  void ResumeInForeground(const char* name);
  void OnAppForeground();
  void OnTelephoneStateIdle();
  void OnDecidedVolumeTypeChanged();
  void HandleAudioIOAbnormal(const AudioDeviceParams& params, bool need_restart);
  void PostToAudioApi(std::function<void(OHAudioRecorder*)> work);

  // Capture thread.
  void CaptureData(OH_AudioCapturer* capturer, void* buffer, int32_t length);

  const OHAudioDeviceEnvironment environment_;

  // Audio API queue only.
  bool start_requested_ = false;
  OH_AudioCapturer* capturer_ = nullptr;

  std::weak_ptr<AudioCaptureDataSink> data_sink_;  // guarded by |data_lock_|
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_OHAUDIO_RECORDER_H_
