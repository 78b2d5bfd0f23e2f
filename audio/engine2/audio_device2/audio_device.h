// The device interfaces of the audio engine: a playout device pulls PCM from
// its data source, a capture device pushes PCM to its data sink, and both
// tell one listener about errors and interruptions.
//
//   std::shared_ptr<AudioPlayoutDevice> player = CreateOHAudioPlayer(params);
//   player->SetDataSource(weak_source);
//   player->SetListener(weak_listener);
//   player->StartPlayout();
//
// Threads: control operations (Start/Stop, setters) of the OHAudio devices
// run on the audio API queue (purpose 100); the common wrappers accept them
// from any thread. Data calls arrive on the platform's render or capture
// thread; listener calls of a device on the audio API queue or on a
// platform thread (errors), those of a common wrapper on the main queue.
//
// Ownership: devices hold their source, sink and listener weakly.
//
// Errors: start and runtime failures reach the listener's OnDeviceError with
// an AudioSystemError code: -16 "start play device failed", -15 "start
// capture device failed", -4 "may be a problem with the audio playback
// device", -3 "may be a problem with the audio capture device", -2 "no
// microphone permission".
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "audio/engine2/audio_device2/audio_device_types.h"

namespace mirava {

// The codes of AudioSystemError that devices report, with their texts.
enum class AudioDeviceErrorCode : int32_t {
  kNoMicPermission = -2,
  kCaptureDeviceProblem = -3,
  kPlayoutDeviceProblem = -4,
  kStartCaptureFailed = -15,
  kStartPlayoutFailed = -16,
};
inline constexpr char kNoMicPermissionText[] = "no microphone permission";
inline constexpr char kCaptureDeviceProblemText[] =
    "may be a problem with the audio capture device";
inline constexpr char kPlayoutDeviceProblemText[] =
    "may be a problem with the audio playback device";
inline constexpr char kStartCaptureFailedText[] = "start capture device failed";
inline constexpr char kStartPlayoutFailedText[] = "start play device failed";

class AudioPlayoutDevice;
class AudioCaptureDevice;

class AudioPlayoutDataSource {
 public:
  virtual ~AudioPlayoutDataSource() = default;
  // Fills |buffer| (|bytes| long) with interleaved 16-bit PCM. Render thread.
  // |player| may be null.
  virtual void OnNeedPlayoutData(int32_t sample_rate,
                                 int32_t channels,
                                 void* buffer,
                                 size_t bytes,
                                 AudioPlayoutDevice* player,
                                 int32_t flag) = 0;
};

class AudioCaptureDataSink {
 public:
  virtual ~AudioCaptureDataSink() = default;
  // |bytes| of interleaved 16-bit PCM. Capture thread. |flag| is the
  // buffer's timestamp, 0 when the receiver stamps it. |recorder| may be null.
  virtual void OnCapturedData(int32_t sample_rate,
                              int32_t channels,
                              const void* buffer,
                              size_t bytes,
                              int64_t flag,
                              AudioCaptureDevice* recorder) = 0;
};

class AudioDeviceEventListener {
 public:
  virtual ~AudioDeviceEventListener() = default;
  virtual void OnDeviceError(const AudioSystemError& error,
                             const std::string& text,
                             const AudioDeviceParams& params) = 0;
  virtual void OnDeviceInterrupted() = 0;
  virtual void OnDeviceResumed() = 0;
  virtual void OnFirstFrame(const AudioDeviceParams& params) = 0;
  virtual void OnDeviceStopped() = 0;
};

class AudioPlayoutDevice {
 public:
  virtual ~AudioPlayoutDevice() = default;
  virtual void StartPlayout() = 0;
  virtual void StopPlayout() = 0;
  virtual bool IsPlaying() = 0;
  virtual void SetDataSource(std::weak_ptr<AudioPlayoutDataSource> source) = 0;
  virtual void SetListener(std::weak_ptr<AudioDeviceEventListener> listener) = 0;
  virtual void SetDeviceParams(const AudioDeviceParams& params) = 0;
  virtual int32_t GetBufferLengthMs() = 0;
};

class AudioCaptureDevice {
 public:
  virtual ~AudioCaptureDevice() = default;
  virtual void StartRecording() = 0;
  virtual void StopRecording() = 0;
  virtual bool IsRecording() = 0;
  // 0 not started, 1 started and waiting for data, 2 data flows.
  virtual int32_t GetRecordingState() = 0;
  virtual void SetDataSink(std::weak_ptr<AudioCaptureDataSink> sink) = 0;
  virtual void SetListener(std::weak_ptr<AudioDeviceEventListener> listener) = 0;
  virtual void SetDeviceParams(const AudioDeviceParams& params) = 0;
  virtual int32_t GetBufferLengthMs() = 0;
};

// Told by the recorder wrapper when capture is asked to start or stop.
class AudioRecorderStateListener {
 public:
  virtual ~AudioRecorderStateListener() = default;
  virtual void OnRecorderStarting() = 0;
  virtual void OnRecorderStopping() = 0;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_H_
