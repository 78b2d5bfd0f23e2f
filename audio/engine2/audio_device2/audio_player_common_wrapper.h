// AudioPlayerCommonWrapper: turns a playout device (the OHAudio player) into
// the engine's player with an asynchronous start/stop/restart life cycle.
// It sits on the data path between the device and the data source that the
// device service sets, relays device events to its listener on the main
// queue, restarts the device 200 ms after the last change of the current
// speaker, and reports the first played frame.
//
//   std::shared_ptr<AudioPlayerCommonWrapper> player = manager->GetPlayer();
//   player->SetDataSource(weak_io_service);
//   player->SetListener(weak_io_service);
//   player->StartPlayout();   // any thread; the device starts on the audio API queue
//
// The life cycle is a StateMachine (purpose 100): a start while started
// restarts the device; requests during a transition are queued. With idle
// run (EnableIdleRun, while capture runs) the device keeps running when no
// one plays; Start and Stop then only flip the request.
//
// Threads: public operations from any thread; the state machine runs on the
// main queue, device calls on the audio API queue, listener calls on the
// main queue (OnFirstFrame on the render thread). OnNeedPlayoutData runs on
// the render thread: it reads atomics and, under |lock_|, the weak source and
// listener, the device and the parameters.
//
// Ownership: the player manager owns the wrapper; the wrapper owns its
// device (made on the first start, released on stop; a device left at the
// wrapper's destruction is stopped and released on the audio API queue). It
// holds its source and listener weakly.
//
// Errors: device errors reach the listener (OnDeviceError, codes in
// audio_device.h); the state machine's transitions always succeed.
//
// Departures from the documented behaviour:
// - Without a data source the render path writes silence. Described:
//   nothing is written. Why: the platform plays what the buffer held (as
//   OHAudioPlayer's own departure).
// - The data paths copy the source, listener, device and params under the
//   lock. Described: flags and weak references read without a lock. Why:
//   the start step writes the params on the main queue while the render
//   thread reads them: a data race.
// - State-machine requests are posted to the main queue. Described: Start,
//   Stop and EnableIdleRun call the machine on the caller's thread. Why:
//   the I/O service calls them from its clients' threads, and the machine
//   has no lock.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PLAYER_COMMON_WRAPPER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PLAYER_COMMON_WRAPPER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "audio/engine2/audio_device2/audio_device.h"
#include "audio/engine2/audio_device2/audio_device_manager_observer.h"
#include "audio/engine2/audio_device2/audio_volume_type_manager/audio_volume_type_manager_impl.h"
#include "audio/engine2/audio_device2/internal/audio_common_wrapper_base.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "mirava_base/state_machine/state_machine.h"
#include "mirava_base/state_machine/state_machine_delegate.h"

namespace mirava {

// Makes the OHAudio player for source type Player, else null.
std::shared_ptr<AudioPlayoutDevice> CreateOHAudioPlayer(const AudioDeviceParams& params);
// Makes the OHAudio recorder for source type Recorder, else null.
std::shared_ptr<AudioCaptureDevice> CreateOHAudioRecorder(int32_t source_type);

// What a common wrapper works with; its manager fills it.
struct AudioCommonWrapperEnvironment {
  // The manager's current device of the wrapper's direction.
  std::function<AudioDeviceInfo()> current_device;
  // Registers the wrapper with its manager.
  std::function<void(std::weak_ptr<AudioDeviceManagerObserver>)> add_manager_observer;
  std::shared_ptr<AudioVolumeTypeManager> volume_type_manager;
  // The system's queues when null.
  base::scoped_refptr<base::SequencedTaskRunner> audio_api_runner;
  base::scoped_refptr<base::SequencedTaskRunner> main_runner;
  // Device changes closer than this make one restart, this long after the
  // last.
  int64_t restart_window_ms = 200;
};

// |environment| with the system's queues and volume-type manager where it
// has none.
AudioCommonWrapperEnvironment WithSystemDefaults(AudioCommonWrapperEnvironment environment);

class AudioPlayerCommonWrapper : public AudioPlayoutDevice,
                                 public AudioPlayoutDataSource,
                                 public AudioDeviceEventListener,
                                 public AudioDeviceManagerObserver,
                                 public StateMachineDelegate,
                                 public std::enable_shared_from_this<AudioPlayerCommonWrapper>,
                                 private internal::AudioCommonWrapperBase {
 public:
  using DeviceFactory =
      std::function<std::shared_ptr<AudioPlayoutDevice>(const AudioDeviceParams& params)>;

  // An empty |factory| makes the OHAudio player.
  AudioPlayerCommonWrapper(AudioCommonWrapperEnvironment environment, DeviceFactory factory);
  AudioPlayerCommonWrapper(const AudioPlayerCommonWrapper&) = delete;
  AudioPlayerCommonWrapper& operator=(const AudioPlayerCommonWrapper&) = delete;
  ~AudioPlayerCommonWrapper() override;

  // AudioPlayoutDevice (any thread):
  void StartPlayout() override;
  void StopPlayout() override;
  bool IsPlaying() override { return start_requested_.load(); }
  void SetDataSource(std::weak_ptr<AudioPlayoutDataSource> source) override;
  void SetListener(std::weak_ptr<AudioDeviceEventListener> listener) override;
  void SetDeviceParams(const AudioDeviceParams& /*params*/) override {}
  int32_t GetBufferLengthMs() override { return buffer_length_ms_.load(); }

  // AudioPlayoutDataSource (render thread):
  void OnNeedPlayoutData(int32_t sample_rate,
                         int32_t channels,
                         void* buffer,
                         size_t bytes,
                         AudioPlayoutDevice* player,
                         int32_t flag) override;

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

  // Keeps the device running without a user of playout (any thread).
  void EnableIdleRun(bool enable);

  // The parameters of the running or next device.
  using AudioCommonWrapperBase::params;

 private:
  // Main queue.
  void DoStart();
  void DoRestart();
  void DoStop();
  void OnRestartRequest(const AudioDeviceParams& params) override;
  void DriveMachine(std::function<void(StateMachine*)> request);
  std::shared_ptr<AudioPlayoutDevice> device();

  const DeviceFactory factory_;

  std::atomic<bool> start_requested_{false};
  std::atomic<bool> idle_run_{false};
  std::atomic<bool> first_frame_pending_{false};
  std::atomic<int32_t> buffer_length_ms_{0};

  // Guarded by |lock_|.
  std::weak_ptr<AudioPlayoutDataSource> data_source_;
  std::shared_ptr<AudioPlayoutDevice> device_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PLAYER_COMMON_WRAPPER_H_
