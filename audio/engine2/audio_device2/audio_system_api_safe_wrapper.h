// AudioSystemApiSafeWrapper: the one way the device layer reaches the
// platform's audio system interface (AudioSystemApi).
//
//   std::shared_ptr<AudioSystemApiSafeWrapper> api = GetAudioSystemApiSafeWrapper();
//   api->Init();                      // once; waits for the platform object
//   api->AddListener(weak_manager);
//   api->SetVoipMode(true);           // posted, returns at once
//   int32_t route = api->GetPlayRoute();
//
// State-changing calls are posted to the device queue (the audio API queue,
// purpose 100) in calling order, so a slow platform never blocks a caller;
// each runs under a 5000 ms budget ("timeout, threshold(ms): 5000 cost(ms):"
// when exceeded, not interrupted). Calls that carry cached state (volume,
// mute, boost level, application volume and mute) update the
// VolumeController at once. Reads run on the caller's thread: from the
// cache while a device of that direction is current (has an id), else from
// the platform for the current device. Calls that take a device use the
// current one of the direction they name (input: 1, output: anything else);
// the hardware gain, volume-dB and boost calls the input device, the
// application volume and mute calls the output device.
//
// Platform notifications are relayed to the listeners on the main queue.
// Those about one device (hardware volume and mute, application volume,
// boost, the device notification) count only for a current device: for
// another, "<id> isn't current device" is logged and nothing changes. Volume,
// mute and application volume go through the VolumeController, which
// coalesces them (see volume_controller.h); boost and the device
// notification are also relayed at once; the rest are relayed unchanged.
//
// Threads: every method may be called from any thread (Init on the device
// queue runs its task inline). The current devices, the platform object and
// the listener list are guarded by one lock; listeners and the platform are
// called outside it.
//
// Ownership: GetAudioSystemApiSafeWrapper's wrapper lives for the process
// and owns the platform object and the VolumeController; listeners are held
// weakly; posted work holds the wrapper weakly.
//
// Errors: platform results are not interpreted: posted calls discard them,
// reads return them; before Init reads answer defaults (route -1).
//
// Departures from the documented behaviour:
// - One lock. Described: none; the listener list and the current devices
//   are touched on the main queue and by OnCurrentDeviceChanged. Here one
//   lock guards the current devices, the platform object and the listener
//   list, and calls go out on copies. Why: readers run on callers'
//   threads, a data race on strings and vectors.
// - Init. Described: every Init posts the creation task and waits on an
//   automatic-reset event. Here only the first Init creates the platform
//   object, a call on the device queue runs the task inline, and the event
//   is manual so later calls return at once. Why: a post-and-wait on the
//   device queue never returned, and a second platform object replaced the
//   first and its monitors.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_SYSTEM_API_SAFE_WRAPPER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_SYSTEM_API_SAFE_WRAPPER_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_system_api.h"
#include "audio/engine2/audio_device2/volume_controller.h"
#include "base/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/sync_event.h"
#include "base/task/sequenced_task_runner.h"

namespace mirava {

class AudioSystemApiSafeWrapper : public AudioSystemApiListener,
                                  public std::enable_shared_from_this<AudioSystemApiSafeWrapper> {
 public:
  using ApiFactory =
      std::function<std::shared_ptr<AudioSystemApi>(std::weak_ptr<AudioSystemApiListener>)>;

  struct Options {
    // Makes the platform object; CreateAudioSystemApi when empty.
    ApiFactory api_factory;
    // The device queue (audio API) and the main queue; the system's when
    // null.
    base::scoped_refptr<base::SequencedTaskRunner> device_runner;
    base::scoped_refptr<base::SequencedTaskRunner> main_runner;
    // The budget of each platform call.
    int64_t call_budget_ms = 5000;
    int64_t volume_coalesce_ms = VolumeController::kCoalesceMs;
  };

  explicit AudioSystemApiSafeWrapper(Options options);
  AudioSystemApiSafeWrapper(const AudioSystemApiSafeWrapper&) = delete;
  AudioSystemApiSafeWrapper& operator=(const AudioSystemApiSafeWrapper&) = delete;
  ~AudioSystemApiSafeWrapper() override;

  // Creates the platform object on the device queue, runs its Init there
  // and returns after that. Later calls do nothing.
  void Init();

  // Also to the VolumeController's list; no duplicates.
  void AddListener(const std::weak_ptr<AudioSystemApiListener>& listener);
  void RemoveListener(const std::weak_ptr<AudioSystemApiListener>& listener);

  // Makes |device| the current device of its direction: the cache of that
  // side restarts from the platform's values, then the previous device is
  // deselected and the new one selected (posted).
  void OnCurrentDeviceChanged(const AudioDeviceInfo& device);
  // Its id is the current input's or output's.
  bool IsCurrentDevice(const AudioDeviceInfo& device);
  AudioDeviceInfo GetCurrentDevice(int32_t direction);

  // Posted calls.
  void SetHardwareGainEnabled(bool enabled);
  void SetVolume(int32_t direction, int32_t volume);
  void Mute(int32_t direction, bool mute);
  void SetVolumeDB(float volume_db);
  void SetDeviceBoostLevel(std::optional<int32_t> level, float boost);
  void SetApplicationPlayVolume(int32_t volume);
  void SetApplicationPlayMuteState(bool mute);
  void SetVoipMode(bool voip);
  void SetPlayRoute(int32_t route);
  void SetAudioCaptureDirection(int32_t direction);
  void SetPlayRouteEx(int32_t route);
  void SetBluetoothA2dpConnected(bool connected);  // no budget
  void SetLevelRatio(double ratio);                // no budget

  // Reads.
  bool GetHardwareGainEnabled();
  int32_t GetVolume(int32_t direction);
  bool IsMute(int32_t direction);
  AudioVolumeDbInfo GetVolumeDB();
  AudioBoostInfo GetDeviceBoostInfo();
  int32_t GetApplicationPlayVolume();
  bool GetApplicationPlayMuteState();
  // -1 without a platform object; no budget.
  int32_t GetPlayRoute();

  // AudioSystemApiListener: the platform's notifications, from any thread.
  void OnHardwareVolumeChanged(const std::optional<AudioDeviceInfo>& device,
                               int32_t volume) override;
  void OnHardwareMuteChanged(const AudioDeviceInfo& device, bool mute) override;
  void OnPlayRouteChanged(int32_t old_route, int32_t new_route) override;
  void OnVolumeTypeChanged(int32_t reserved, SystemVolumeType type) override;
  void OnSystemMessage(const std::string& first, const std::string& second) override;
  void OnBluetoothScoStateChanged(bool connected) override;
  void OnDeviceAdded(const AudioDeviceInfo& device) override;
  void OnDeviceRemoved(const AudioDeviceInfo& device) override;
  void OnDefaultDeviceChanged(const AudioDeviceInfo& device) override;
  void OnApplicationVolumeChanged(const AudioDeviceInfo& device,
                                  int32_t volume,
                                  bool mute) override;
  void OnBoostInfoChanged(const AudioDeviceInfo& device, const AudioBoostInfo& boost) override;
  void OnDeviceNotification(const AudioDeviceInfo& device, int32_t value) override;

 private:
  using PlatformCall = std::function<void(AudioSystemApi*)>;

  std::shared_ptr<AudioSystemApi> api();
  // Posts |call| to the device queue; the budget warning names |name| (a
  // literal) and |line| of the caller; a budget of 0 means none.
  void Post(int32_t line, const char* name, int64_t budget_ms, PlatformCall call);
  // On the device queue.
  void DoPlatformCall(int32_t line, const char* name, int64_t budget_ms, const PlatformCall& call);
  // Posts |handle| to the main queue, bound to the wrapper's weak pointer.
  void PostToMain(std::function<void(AudioSystemApiSafeWrapper*)> handle);
  // Main queue: false (and logged) when |device| is not current.
  bool CheckCurrent(const AudioDeviceInfo& device);
  std::vector<std::shared_ptr<AudioSystemApiListener>> LiveListeners();

  const ApiFactory api_factory_;
  const base::scoped_refptr<base::SequencedTaskRunner> device_runner_;
  const base::scoped_refptr<base::SequencedTaskRunner> main_runner_;
  const int64_t call_budget_ms_;
  const std::shared_ptr<VolumeController> volume_controller_;
  // Signalled (and left so) once the platform object's Init has run.
  base::SyncEvent initialized_;

  base::Lock lock_;
  // Guarded by |lock_|.
  std::shared_ptr<AudioSystemApi> api_;
  bool init_started_ = false;
  AudioDeviceInfo input_device_;
  AudioDeviceInfo output_device_;
  std::vector<std::weak_ptr<AudioSystemApiListener>> listeners_;
};

// The process's wrapper over the OpenHarmony platform object, made on first
// use (thread-safe) and never destroyed.
std::shared_ptr<AudioSystemApiSafeWrapper> GetAudioSystemApiSafeWrapper();

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_SYSTEM_API_SAFE_WRAPPER_H_
