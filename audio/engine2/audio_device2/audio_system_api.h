// AudioSystemApi: the platform's audio system interface (volumes, mutes,
// gains, boost, routes, voice-call mode), and AudioSystemApiListener, the
// twelve notifications it sends back. The device layer reaches it only
// through AudioSystemApiSafeWrapper, whose listeners implement the same
// notifications.
//
//   std::shared_ptr<AudioSystemApi> api = CreateAudioSystemApi(weak_wrapper);
//   api->Init();
//
// The OpenHarmony implementation is AudioSystemApiOhos
// (ohos/audio_system_api_ohos.h); CreateAudioSystemApi makes it.
//
// Threads: the wrapper calls state-changing operations on the audio API
// queue and reads on its callers' threads; implementations say where their
// notifications come from. Ownership: the wrapper owns the platform object;
// the platform object holds its listener weakly. Errors: platform results
// are returned as they are; nobody interprets them.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_SYSTEM_API_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_SYSTEM_API_H_

#include <stdint.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "audio/engine2/audio_device2/audio_device_types.h"

namespace mirava {

// Volume in decibels of one device; -1.0 where unknown.
struct AudioVolumeDbInfo {
  std::array<float, 5> values = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
};

// A capture device's boost; the levels are -1.0 where unknown.
struct AudioBoostInfo {
  float current = -1.0f;
  float minimum = -1.0f;
  float maximum = -1.0f;
  float step = -1.0f;
  bool valid = false;
};

// Every notification has an empty default, so that a listener implements
// only what it acts on.
class AudioSystemApiListener {
 public:
  virtual ~AudioSystemApiListener() = default;

  // Without a device: the system volume of no particular device.
  virtual void OnHardwareVolumeChanged(const std::optional<AudioDeviceInfo>& /*device*/,
                                       int32_t /*volume*/) {}
  virtual void OnHardwareMuteChanged(const AudioDeviceInfo& /*device*/, bool /*mute*/) {}
  // Routes are PlayRoute values.
  virtual void OnPlayRouteChanged(int32_t /*old_route*/, int32_t /*new_route*/) {}
  // |reserved| is 0 on OpenHarmony.
  virtual void OnVolumeTypeChanged(int32_t /*reserved*/, SystemVolumeType /*type*/) {}
  virtual void OnSystemMessage(const std::string& /*first*/, const std::string& /*second*/) {}
  virtual void OnBluetoothScoStateChanged(bool /*connected*/) {}
  virtual void OnDeviceAdded(const AudioDeviceInfo& /*device*/) {}
  virtual void OnDeviceRemoved(const AudioDeviceInfo& /*device*/) {}
  virtual void OnDefaultDeviceChanged(const AudioDeviceInfo& /*device*/) {}
  virtual void OnApplicationVolumeChanged(const AudioDeviceInfo& /*device*/,
                                          int32_t /*volume*/,
                                          bool /*mute*/) {}
  virtual void OnBoostInfoChanged(const AudioDeviceInfo& /*device*/,
                                  const AudioBoostInfo& /*boost*/) {}
  virtual void OnDeviceNotification(const AudioDeviceInfo& /*device*/, int32_t /*value*/) {}
};

class AudioSystemApi {
 public:
  virtual ~AudioSystemApi() = default;

  virtual void Init() = 0;
  virtual void SetHardwareGainEnabled(const AudioDeviceInfo& device, bool enabled) = 0;
  virtual bool GetHardwareGainEnabled(const AudioDeviceInfo& device) = 0;
  virtual void SetVolume(const AudioDeviceInfo& device, int32_t volume) = 0;
  virtual int32_t GetVolume(const AudioDeviceInfo& device) = 0;
  virtual void SetMute(const AudioDeviceInfo& device, bool mute) = 0;
  virtual bool IsMute(const AudioDeviceInfo& device) = 0;
  virtual void SetVolumeDB(const AudioDeviceInfo& device, float volume_db) = 0;
  virtual AudioVolumeDbInfo GetVolumeDB(const AudioDeviceInfo& device) = 0;
  virtual void SetDeviceBoostLevel(const AudioDeviceInfo& device,
                                   std::optional<int32_t> level,
                                   float boost) = 0;
  virtual AudioBoostInfo GetDeviceBoostInfo(const AudioDeviceInfo& device) = 0;
  virtual void SetApplicationPlayVolume(const AudioDeviceInfo& device, int32_t volume) = 0;
  virtual int32_t GetApplicationPlayVolume(const AudioDeviceInfo& device) = 0;
  virtual void SetApplicationPlayMuteState(const AudioDeviceInfo& device, bool mute) = 0;
  virtual bool GetApplicationPlayMuteState(const AudioDeviceInfo& device) = 0;
  virtual void SelectDevice(const AudioDeviceInfo& device) = 0;
  virtual void DeselectDevice(const AudioDeviceInfo& device) = 0;
  // Kept in its slot for the platform's interface; the wrapper never calls
  // it and the platform object does nothing.
  virtual void ReservedAfterDeselectDevice() {}
  virtual void SetBluetoothA2dpConnected(bool connected) = 0;
  virtual void SetVoipMode(bool voip) = 0;
  virtual void SetPlayRoute(int32_t route) = 0;
  virtual int32_t GetPlayRoute() = 0;
  virtual void SetLevelRatio(double ratio) = 0;
  virtual void SetAudioCaptureDirection(int32_t direction) = 0;
  virtual void SetPlayRouteEx(int32_t route) = 0;
  // The last slot, as ReservedAfterDeselectDevice.
  virtual void ReservedLast() {}
};

// The platform's implementation (OpenHarmony's), reporting to |listener|.
std::shared_ptr<AudioSystemApi> CreateAudioSystemApi(
    std::weak_ptr<AudioSystemApiListener> listener);

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_SYSTEM_API_H_
