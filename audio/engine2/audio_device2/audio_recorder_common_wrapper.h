// AudioRecorderCommonWrapper: turns a capture device (the OHAudio recorder)
// into the engine's recorder with an asynchronous start/stop/restart life
// cycle. It sits on the data path between the device and the data sink
// that the device service sets, relays device events to its listener on the
// main queue, restarts the device 200 ms after the last change of the
// current microphone, reports the first captured frame, and tells its state
// listener (the device service) when capture is asked to start or stop.
//
//   std::shared_ptr<AudioRecorderCommonWrapper> recorder = manager->GetRecorder();
//   recorder->SetDataSink(weak_io_service);
//   recorder->SetListener(weak_io_service);
//   recorder->StartRecording();   // any thread
//
// Threads, ownership and errors: as AudioPlayerCommonWrapper. Whether the
// recorder runs is the state machine's state, mirrored in an atomic for
// IsRecording.
//
// Departures from the documented behaviour:
// - The capture path copies the sink, listener, device and params under the
//   lock, as the player wrapper's render path. Why: a data race as written.
// - State-machine requests are posted to the main queue, as the player
//   wrapper's; IsRecording reads a mirror of the machine's state, so it
//   stays false until the posted Start has run. Why: callers are not all on
//   the main queue, and the machine has no lock.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_RECORDER_COMMON_WRAPPER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_RECORDER_COMMON_WRAPPER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "audio/engine2/audio_device2/audio_player_common_wrapper.h"

namespace mirava {

class AudioRecorderCommonWrapper : public AudioCaptureDevice,
                                   public AudioCaptureDataSink,
                                   public AudioDeviceEventListener,
                                   public AudioDeviceManagerObserver,
                                   public StateMachineDelegate,
                                   public std::enable_shared_from_this<AudioRecorderCommonWrapper>,
                                   private internal::AudioCommonWrapperBase {
 public:
  using DeviceFactory = std::function<std::shared_ptr<AudioCaptureDevice>(int32_t source_type)>;

  // First-frame states (GetRecordingState).
  static constexpr int32_t kNoFrameExpected = 0;
  static constexpr int32_t kWaitingForFirstFrame = 1;
  static constexpr int32_t kFirstFrameSeen = 2;

  // An empty |factory| makes the OHAudio recorder.
  AudioRecorderCommonWrapper(AudioCommonWrapperEnvironment environment, DeviceFactory factory);
  AudioRecorderCommonWrapper(const AudioRecorderCommonWrapper&) = delete;
  AudioRecorderCommonWrapper& operator=(const AudioRecorderCommonWrapper&) = delete;
  ~AudioRecorderCommonWrapper() override;

  // AudioCaptureDevice (any thread):
  void StartRecording() override;
  void StopRecording() override;
  // Starting, started or restarting.
  bool IsRecording() override;
  int32_t GetRecordingState() override { return first_frame_state_.load(); }
  void SetDataSink(std::weak_ptr<AudioCaptureDataSink> sink) override;
  void SetListener(std::weak_ptr<AudioDeviceEventListener> listener) override;
  void SetDeviceParams(const AudioDeviceParams& /*params*/) override {}
  int32_t GetBufferLengthMs() override { return cached_buffer_length_.load(); }

  // AudioCaptureDataSink (capture thread):
  void OnCapturedData(int32_t sample_rate,
                      int32_t channels,
                      const void* buffer,
                      size_t bytes,
                      int64_t flag,
                      AudioCaptureDevice* recorder) override;

  // AudioDeviceEventListener (from the device; relayed on the main queue):
  void OnDeviceError(const AudioSystemError& error,
                     const std::string& text,
                     const AudioDeviceParams& params) override;
  void OnDeviceInterrupted() override;
  void OnDeviceResumed() override;
  void OnFirstFrame(const AudioDeviceParams& /*params*/) override {}
  void OnDeviceStopped() override {}

  // StateMachineDelegate (main queue): the machine's requests run the
  // transitions DoStart, DoRestart and DoStop.
  void OnStart() override { DoStart(); }
  void OnRestart() override { DoRestart(); }
  void OnStop() override { DoStop(); }

  // AudioDeviceManagerObserver (main queue):
  void OnDeviceChanged(const AudioDeviceInfo& old_device,
                       const AudioDeviceInfo& new_device) override;

  // Any thread.
  void SetStateListener(std::weak_ptr<AudioRecorderStateListener> listener);

  using AudioCommonWrapperBase::params;

 private:
  // Main queue.
  void DoStart();
  void DoRestart();
  void DoStop();
  void OnRestartRequest(const AudioDeviceParams& params) override;
  void DriveMachine(std::function<void(StateMachine*)> request);
  void CompleteOnMain(std::function<void()> report);
  void MirrorMachineState();
  std::shared_ptr<AudioCaptureDevice> device();
  std::shared_ptr<AudioRecorderStateListener> state_listener();

  const DeviceFactory factory_;

  std::atomic<int32_t> first_frame_state_{kNoFrameExpected};
  std::atomic<int32_t> cached_buffer_length_{0};
  // The state machine's state, for readers off the main queue.
  std::atomic<int32_t> machine_state_{StateMachine::kIdle};

  // Guarded by |lock_|.
  std::weak_ptr<AudioCaptureDataSink> data_sink_;
  std::weak_ptr<AudioRecorderStateListener> state_listener_;
  std::shared_ptr<AudioCaptureDevice> device_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_RECORDER_COMMON_WRAPPER_H_
