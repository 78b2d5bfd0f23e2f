// AudioDeviceService: the audio engine's single device-layer object
// ("AudioDevice2.0"). It forwards volume, mute, route and device-selection
// requests to the player and recorder managers, the volume-type manager and
// the system audio API safe wrapper; rate-limits route and Bluetooth
// changes; keeps the current stream parameters of both sides; turns the
// components' notifications into engine events; and mirrors the current
// devices into the engine's property sets.
//
//   std::shared_ptr<AudioDeviceService> devices = GetAudioDeviceService();  // service id 4
//   devices->SetPlayRoute(static_cast<int32_t>(PlayRoute::kSpeakerPhone));
//   devices->GetPlayerWrapper()->StartPlayout();
//
// Engine events: family 1 of the EventNotifier, empty name, ids of
// AudioDeviceEventId. The value passed to observers is the address of a
// const AudioDeviceEvent, valid only during the call; observers copy what
// they keep.
//
// Threads: every public operation may be called from any thread. The two
// limiters deliver on the main queue. Notifications arrive on the threads
// of their components; handlers touch only the cached parameters (under
// |lock_|), the property sets and the event notifier.
//
// Ownership: the service map owns the process's service; the service shares
// its components (which live for the process) and registers itself with
// them weakly.
//
// Errors: operations never fail; reads return the components' answers
// (GetPlayRoute -1 without a platform API).
//
// Departure from the documented behaviour: Reset was described as setting
// the route to -1 through the route limiter and then stopping the limiter.
// Here the limiter is stopped first and the -1 route posted to the main
// queue directly. Why: within 200 ms of a route change the -1 waited in the
// limiter, and the stop cleared it, so the reset lost its own route.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_SERVICE_IMPL2_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_SERVICE_IMPL2_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_device.h"
#include "audio/engine2/audio_device2/audio_device_manager_observer.h"
#include "audio/engine2/audio_device2/audio_player_manager/audio_player_manager_impl.h"
#include "audio/engine2/audio_device2/audio_recorder_manager/audio_recorder_manager_impl.h"
#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"
#include "audio/engine2/audio_device2/audio_volume_type_manager/audio_volume_type_manager_impl.h"
#include "base/synchronization/lock.h"
#include "mirava_base/core/frequency_limiter.h"
#include "mirava_base/core/shared_service_map.h"

namespace mirava {

// The event family of the engine's events.
inline constexpr int32_t kAudioEngineEventFamily = 1;

enum AudioDeviceEventId : int32_t {
  kAudioEventRouteChanged = 11,
  kAudioEventVolumeTypeChanged = 12,
  kAudioEventDeviceAdded = 17,
  kAudioEventDeviceRemoved = 18,
  kAudioEventDefaultDeviceChanged = 19,
  kAudioEventHardwareVolumeChanged = 20,
  kAudioEventHardwareMuteChanged = 21,
  kAudioEventBoostLevelChanged = 22,
  kAudioEventApplicationVolumeChanged = 24,
  kAudioEventDeviceParamsChanged = 25,
};

// The payload of a device-layer event; which fields count depends on |id|:
// 11 old_route, new_route; 12 volume_type; 17, 18 devices (one); 19 device;
// 20 volume, device, volume_db (microphones only); 21 mute, device; 22
// device, boost; 24 volume, mute; 25 old_params, new_params. Events 19 and
// 25 carry no error message.
struct AudioDeviceEvent {
  int32_t id = 0;
  AudioDeviceError error;
  int32_t old_route = static_cast<int32_t>(PlayRoute::kUnknown);
  int32_t new_route = static_cast<int32_t>(PlayRoute::kUnknown);
  int32_t volume_type = static_cast<int32_t>(SystemVolumeType::kInvalid);
  int32_t volume = 0;
  bool mute = false;
  std::vector<AudioDeviceInfo> devices;
  AudioDeviceInfo device;
  std::optional<AudioVolumeDbInfo> volume_db;
  AudioBoostInfo boost;
  AudioDeviceParams old_params;
  AudioDeviceParams new_params;
};

class AudioDeviceService : public RegistryService,
                           public AudioDeviceManagerObserver,
                           public AudioVolumeTypeObserver,
                           public AudioRecorderStateListener,
                           public std::enable_shared_from_this<AudioDeviceService> {
 public:
  static constexpr char kVersionName[] = "AudioDevice2.0";
  static constexpr int32_t kVersion = 2;
  static constexpr int64_t kRouteIntervalMs = 200;
  static constexpr int64_t kBluetoothIntervalMs = 500;

  struct Components {
    std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper;
    std::shared_ptr<AudioVolumeTypeManager> volume_type_manager;
    std::shared_ptr<AudioPlayerManagerImpl> player_manager;
    std::shared_ptr<AudioRecorderManagerImpl> recorder_manager;
  };
  // The process's components.
  static Components SystemComponents();

  explicit AudioDeviceService(Components components);
  AudioDeviceService(const AudioDeviceService&) = delete;
  AudioDeviceService& operator=(const AudioDeviceService&) = delete;
  ~AudioDeviceService() override;

  std::shared_ptr<AudioDeviceService> GetSelf() { return shared_from_this(); }
  void Init();
  void Reset();
  void SetHardwareGainEnabled(bool enabled);
  bool GetHardwareGainEnabled();
  void SetSystemVolumeType(int32_t type);
  void SetPlayRoute(int32_t route);
  int32_t GetPlayRoute();
  void SetBluetoothA2dpConnected(bool connected);
  void SetDeviceLevelRatio(double ratio);
  int32_t GetVersion() const { return kVersion; }
  void SetAudioCaptureDirection(int32_t direction);
  void SetPlayRouteEx(int32_t route);
  void SetExpectDevice(const AudioDeviceInfo& device);
  AudioDeviceInfo GetCurrentDevice(int32_t direction);
  void SetVolume(int32_t direction, int32_t volume);
  int32_t GetVolume(int32_t direction);
  void SetMute(int32_t direction, bool mute);
  bool IsMute(int32_t direction);
  void SetVolumeDB(float volume_db);
  AudioVolumeDbInfo GetVolumeDB();
  void SetApplicationPlayVolume(int32_t volume);
  int32_t GetApplicationPlayVolume();
  void SetApplicationPlayMuteState(bool mute);
  bool GetApplicationPlayMuteState();
  void SetDeviceBoostLevel(std::optional<int32_t> level, float boost);
  AudioBoostInfo GetDeviceBoostInfo();
  AudioDeviceParams GetDeviceParams(int32_t source_type);
  // Registers the service as the wrapper's start/stop listener.
  std::shared_ptr<AudioRecorderCommonWrapper> GetRecorderWrapper();
  std::shared_ptr<AudioPlayerCommonWrapper> GetPlayerWrapper();

  // AudioDeviceManagerObserver (both managers; the side is the device's
  // direction):
  void OnDeviceAdded(const AudioDeviceInfo& device) override;
  void OnDeviceRemoved(const AudioDeviceInfo& device) override;
  void OnDefaultDeviceChanged(const AudioDeviceInfo& device) override;
  void OnDeviceChanged(const AudioDeviceInfo& old_device,
                       const AudioDeviceInfo& new_device) override;
  void OnHardwareVolumeChanged(const AudioDeviceInfo& device, int32_t volume) override;
  void OnHardwareMuteChanged(const AudioDeviceInfo& device, bool mute) override;
  void OnApplicationVolumeChanged(const AudioDeviceInfo& device,
                                  int32_t volume,
                                  bool mute) override;
  void OnBoostLevelChanged(const AudioDeviceInfo& device, const AudioBoostInfo& boost) override;

  // From the safe wrapper:
  void OnPlayRouteChanged(int32_t old_route, int32_t new_route);
  void OnVolumeTypeChanged(int32_t type);

  // AudioVolumeTypeObserver: the decided type is applied.
  void OnDecidedVolumeTypeChanged(SystemVolumeType old_type, SystemVolumeType new_type) override;
  void OnVolumeTypeApplied(int32_t type);

  // AudioRecorderStateListener:
  void OnRecorderStarting() override;
  void OnRecorderStopping() override;

  // The cached parameters of a side (source type 0 capture, else playout).
  AudioDeviceParams cached_params(int32_t source_type);

 private:
  class SafeWrapperListener;

  static bool IsInput(int32_t direction);
  void NotifyDeviceEvent(const AudioDeviceEvent& event);
  void ChangeSideParams(bool capture, std::function<void(AudioDeviceParams*)> change);
  void UpdateDeviceProperties(const AudioDeviceInfo& device);
  void ResetDeviceProperties();
  // Main queue (limiter deliveries).
  void DoSetPlayRoute(int32_t route);
  void DoSetBluetoothA2dpConnected(bool connected);

  const Components components_;
  std::shared_ptr<SafeWrapperListener> safe_wrapper_listener_;

  base::Lock lock_;
  // Guarded by |lock_|.
  AudioDeviceParams capture_params_;
  AudioDeviceParams playout_params_;
  std::shared_ptr<FrequencyLimiter<int32_t>> route_limiter_;
  std::shared_ptr<FrequencyLimiter<bool>> bluetooth_limiter_;
};

// Makes a service over the system's components and initialises it.
std::shared_ptr<AudioDeviceService> CreateAudioDeviceService();

// The process's service: service id 4 of the shared service map, created and
// initialised on first use.
std::shared_ptr<AudioDeviceService> GetAudioDeviceService();

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_SERVICE_IMPL2_H_
