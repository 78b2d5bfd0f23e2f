// AudioCommonWrapperBase: what the player and recorder common wrappers
// share. Both drive one device through a StateMachine, keep the parameters
// of the running or next device, relay device events to a weakly held
// listener, restart the device once the current device of their direction
// has stopped changing for the restart window, and refresh a cached buffer
// length every hundred data callbacks. Each wrapper keeps its own device,
// data path, life-cycle steps and log lines.
//
//   class AudioPlayerCommonWrapper : ..., private internal::AudioCommonWrapperBase { ... };
//
// Threads: as the wrappers (audio_player_common_wrapper.h): the machine and
// the restart limiter on the main queue; |lock_| guards the listener, the
// parameters and what the wrappers guard with it; CountDeviceCallback on the
// render or capture thread.
//
// Ownership: owns the machine and the restart limiter, which it hands to
// the main queue at destruction (their timers and weak pointers belong
// there).
//
// Errors: none.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_INTERNAL_AUDIO_COMMON_WRAPPER_BASE_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_INTERNAL_AUDIO_COMMON_WRAPPER_BASE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>

#include "audio/engine2/audio_device2/audio_device.h"
#include "audio/engine2/audio_device2/audio_device_manager_observer.h"
#include "audio/engine2/audio_device2/audio_volume_type_manager/audio_volume_type_manager_impl.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "mirava_base/core/frequency_limiter.h"
#include "mirava_base/state_machine/state_machine.h"

namespace mirava {

struct AudioCommonWrapperEnvironment;

namespace internal {

class AudioCommonWrapperBase {
 public:
  // The parameters of the running or next device (any thread).
  AudioDeviceParams params();

 protected:
  // The cached buffer length is refreshed on every this many callbacks.
  static constexpr int32_t kBufferLengthRefreshInterval = 100;

  // |environment| complete (WithSystemDefaults).
  AudioCommonWrapperBase(const AudioCommonWrapperEnvironment& environment,
                         AudioSourceType source_type);
  AudioCommonWrapperBase(const AudioCommonWrapperBase&) = delete;
  AudioCommonWrapperBase& operator=(const AudioCommonWrapperBase&) = delete;
  virtual ~AudioCommonWrapperBase();

  // Main queue: the device changes have settled on |params|.
  virtual void OnRestartRequest(const AudioDeviceParams& params) = 0;

  // The wrapper's source type on |device| with the decided volume type.
  AudioDeviceParams BuildParams(const AudioDeviceInfo& device);
  void SetParams(const AudioDeviceParams& params);

  void PostToMain(std::function<void()> task);
  void PostToAudioApi(std::function<void()> task);

  // Takes |listener| unless it is the live listener already, and then
  // registers |self| with the wrapper's manager.
  void SetListenerAndRegister(std::weak_ptr<AudioDeviceEventListener> listener,
                              std::weak_ptr<AudioDeviceManagerObserver> self);
  std::shared_ptr<AudioDeviceEventListener> listener();

  // Any thread: (re)starts the restart window for |params| on the main
  // queue; OnRestartRequest follows when it ends. |alive| points to the
  // wrapper (weak_from_this()): nothing runs once it is gone.
  void ScheduleRestart(std::weak_ptr<void> alive, const AudioDeviceParams& params);

  // Render or capture thread, with the current device: every
  // kBufferLengthRefreshInterval-th callback (the first included) stores the
  // device's buffer length in |*buffer_length_ms|.
  template <typename Device>
  void CountDeviceCallback(Device* device, std::atomic<int32_t>* buffer_length_ms) {
    const int32_t count = callback_count_.load(std::memory_order_relaxed);
    if (count % kBufferLengthRefreshInterval == 0)
      buffer_length_ms->store(device->GetBufferLengthMs());
    callback_count_.store((count + 1) % kBufferLengthRefreshInterval, std::memory_order_relaxed);
  }

  const std::function<AudioDeviceInfo()> current_device_;
  const std::function<void(std::weak_ptr<AudioDeviceManagerObserver>)> add_manager_observer_;
  const std::shared_ptr<AudioVolumeTypeManager> volume_type_manager_;
  const base::scoped_refptr<base::SequencedTaskRunner> audio_api_runner_;
  const base::scoped_refptr<base::SequencedTaskRunner> main_runner_;
  const int64_t restart_window_ms_;

  std::atomic<int64_t> start_time_ms_{0};
  // Render or capture thread (atomic: successive streams run on different
  // threads).
  std::atomic<int32_t> callback_count_{0};

  // Main queue only.
  std::unique_ptr<StateMachine> machine_;
  std::shared_ptr<FrequencyLimiter<AudioDeviceParams>> restart_limiter_;

  base::Lock lock_;
  // Guarded by |lock_|.
  std::weak_ptr<AudioDeviceEventListener> listener_;
  AudioDeviceParams params_;

 private:
  const AudioSourceType source_type_;
};

}  // namespace internal
}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_INTERNAL_AUDIO_COMMON_WRAPPER_BASE_H_
