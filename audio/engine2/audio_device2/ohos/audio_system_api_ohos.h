// AudioSystemApiOhos: the OpenHarmony implementation of AudioSystemApi.
//
//   std::shared_ptr<AudioSystemApi> api = CreateAudioSystemApi(weak_wrapper);
//   api->Init();            // starts both ArkTS monitors
//   api->SetVoipMode(true); // to the routing manager
//
// Almost every volume, gain and boost operation does nothing here and the
// reads answer fixed values (volume 100, dB information and boost levels
// -1.0, boost not valid, application volume and mute 0). What the object
// does: Init registers it with the routing manager and starts the routing
// manager and the event monitor; it hands the voice-call mode and the
// user-preferred route to the routing manager; and it turns the routing
// manager's notifications into listener notifications: a scene change
// becomes a volume-type change (kVoip for a voice chat, else kMedia), a
// system route change a route change (whose new route GetPlayRoute then
// answers). Destruction stops both monitors.
//
// Threads: called on the safe wrapper's queue (GetPlayRoute on any thread);
// routing notifications arrive on the audio API queue and reach the
// listener there. Ownership: made shared by CreateAudioSystemApi; the
// listener is held weakly, the monitors shared. Errors: none.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_AUDIO_SYSTEM_API_OHOS_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_AUDIO_SYSTEM_API_OHOS_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <optional>

#include "audio/engine2/audio_device2/audio_system_api.h"
#include "audio/engine2/audio_device2/ohos/audio_event_monitor.h"
#include "audio/engine2/audio_device2/ohos/audio_routing_manager.h"

namespace mirava {

class AudioSystemApiOhos : public AudioSystemApi,
                           public AudioRoutingObserver,
                           public std::enable_shared_from_this<AudioSystemApiOhos> {
 public:
  // The process's routing manager and event monitor.
  explicit AudioSystemApiOhos(std::weak_ptr<AudioSystemApiListener> listener);
  // Tests hand in their own.
  AudioSystemApiOhos(std::weak_ptr<AudioSystemApiListener> listener,
                     std::shared_ptr<AudioRoutingManager> routing_manager,
                     std::shared_ptr<AudioEventMonitor> event_monitor);
  AudioSystemApiOhos(const AudioSystemApiOhos&) = delete;
  AudioSystemApiOhos& operator=(const AudioSystemApiOhos&) = delete;
  ~AudioSystemApiOhos() override;

  // AudioSystemApi:
  void Init() override;
  void SetHardwareGainEnabled(const AudioDeviceInfo& device, bool enabled) override;
  bool GetHardwareGainEnabled(const AudioDeviceInfo& device) override;
  void SetVolume(const AudioDeviceInfo& device, int32_t volume) override;
  int32_t GetVolume(const AudioDeviceInfo& device) override;
  void SetMute(const AudioDeviceInfo& device, bool mute) override;
  bool IsMute(const AudioDeviceInfo& device) override;
  void SetVolumeDB(const AudioDeviceInfo& device, float volume_db) override;
  AudioVolumeDbInfo GetVolumeDB(const AudioDeviceInfo& device) override;
  void SetDeviceBoostLevel(const AudioDeviceInfo& device,
                           std::optional<int32_t> level,
                           float boost) override;
  AudioBoostInfo GetDeviceBoostInfo(const AudioDeviceInfo& device) override;
  void SetApplicationPlayVolume(const AudioDeviceInfo& device, int32_t volume) override;
  int32_t GetApplicationPlayVolume(const AudioDeviceInfo& device) override;
  void SetApplicationPlayMuteState(const AudioDeviceInfo& device, bool mute) override;
  bool GetApplicationPlayMuteState(const AudioDeviceInfo& device) override;
  void SelectDevice(const AudioDeviceInfo& device) override;
  void DeselectDevice(const AudioDeviceInfo& device) override;
  void SetBluetoothA2dpConnected(bool connected) override;
  void SetVoipMode(bool voip) override;
  void SetPlayRoute(int32_t route) override;
  int32_t GetPlayRoute() override;
  void SetLevelRatio(double ratio) override;
  void SetAudioCaptureDirection(int32_t direction) override;
  void SetPlayRouteEx(int32_t route) override;

  // AudioRoutingObserver (audio API queue):
  void OnAudioSceneChanged(bool voice_chat) override;
  void OnSystemRouteChanged(int32_t reserved, int32_t from, int32_t to) override;
  void OnVoipModeChanged() override {}
  void OnUserPreferredRouteChanged() override {}

 private:
  const std::weak_ptr<AudioSystemApiListener> listener_;
  const std::shared_ptr<AudioRoutingManager> routing_manager_;
  const std::shared_ptr<AudioEventMonitor> event_monitor_;
  // Written on the audio API queue, read by GetPlayRoute on any thread.
  std::atomic<int32_t> current_route_{-1};
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_OHOS_AUDIO_SYSTEM_API_OHOS_H_
