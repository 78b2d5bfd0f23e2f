// AudioPlayerManagerImpl: the speaker manager. It owns the player common
// wrapper, keeps the expected and current speaker, forwards volume and mute
// operations for the output direction to the system audio API safe wrapper,
// and passes the safe wrapper's speaker notifications on to its observers
// (the player wrapper and the audio device service).
//
//   std::shared_ptr<AudioPlayerManagerImpl> speakers = GetAudioPlayerManager();
//   speakers->AddObserver(weak_device_service);
//   speakers->Init();   // once, by the device service
//   speakers->GetPlayer()->StartPlayout();
//
// OpenHarmony enumerates no devices: the current speaker is always the empty
// output record (no id or name, route -1), so device changes are logged but
// never change it.
//
// Threads: any thread. The observer list and the device records are guarded
// by |lock_|; observers and the safe wrapper are called outside it on a copy
// of the list. Notifications of the safe wrapper arrive on the main queue.
//
// Ownership: GetAudioPlayerManager's manager lives for the process; it owns
// the player wrapper, shares the safe wrapper and holds observers weakly.
//
// Errors: the getters return what the safe wrapper returns.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PLAYER_MANAGER_AUDIO_PLAYER_MANAGER_IMPL_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PLAYER_MANAGER_AUDIO_PLAYER_MANAGER_IMPL_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_manager_observer.h"
#include "audio/engine2/audio_device2/audio_player_common_wrapper.h"
#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"
#include "audio/engine2/audio_device2/internal/audio_device_manager_base.h"
#include "mirava_base/config_center/config_center.h"

namespace mirava {

class AudioRecorderManagerImpl;

// The record that stands for "no particular device" of |direction|.
AudioDeviceInfo EmptyAudioDevice(int32_t direction);
// Same id, name, direction, device type, route and default flag.
bool SameAudioDevice(const AudioDeviceInfo& a, const AudioDeviceInfo& b);

class AudioPlayerManagerImpl : public AudioSystemApiListener,
                               public ConfigCenter::Observer,
                               public std::enable_shared_from_this<AudioPlayerManagerImpl>,
                               private internal::AudioDeviceManagerBase {
 public:
  // |recorder_manager| null: the process's (GetAudioRecorderManager) at Init.
  // |player_factory| empty: the OHAudio player.
  AudioPlayerManagerImpl(std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper,
                         std::shared_ptr<AudioRecorderManagerImpl> recorder_manager,
                         AudioPlayerCommonWrapper::DeviceFactory player_factory);
  AudioPlayerManagerImpl(const AudioPlayerManagerImpl&) = delete;
  AudioPlayerManagerImpl& operator=(const AudioPlayerManagerImpl&) = delete;
  ~AudioPlayerManagerImpl() override;

  void Init();
  using AudioDeviceManagerBase::AddObserver;
  using AudioDeviceManagerBase::RemoveObserver;
  std::shared_ptr<AudioPlayerCommonWrapper> GetPlayer() { return player_; }
  AudioDeviceInfo GetDefaultSpeaker();
  void SetExpectSpeaker(const AudioDeviceInfo& device);
  AudioDeviceInfo GetCurrentSpeaker();
  void Mute(bool mute);
  bool IsMute();
  void SetVolume(int32_t volume);
  int32_t GetVolume();
  void SetApplicationPlayVolume(int32_t volume);
  int32_t GetApplicationPlayVolume();
  void SetApplicationPlayMuteState(bool mute);
  bool GetApplicationPlayMuteState();

  // AudioSystemApiListener (main queue):
  void OnHardwareVolumeChanged(const std::optional<AudioDeviceInfo>& device,
                               int32_t volume) override;
  void OnHardwareMuteChanged(const AudioDeviceInfo& device, bool mute) override;
  void OnDeviceAdded(const AudioDeviceInfo& device) override;
  void OnDeviceRemoved(const AudioDeviceInfo& device) override;
  void OnDefaultDeviceChanged(const AudioDeviceInfo& device) override;
  void OnApplicationVolumeChanged(const AudioDeviceInfo& device,
                                  int32_t volume,
                                  bool mute) override;

  // ConfigCenter::Observer (main queue):
  void OnConfigChanged(const std::string& key) override;

 private:
  class RecorderManagerObserver;

  void LogCurrentDeviceChanged(const AudioDeviceInfo& old_device,
                               const AudioDeviceInfo& new_device) override;

  const std::shared_ptr<AudioPlayerCommonWrapper> player_;
  std::shared_ptr<AudioRecorderManagerImpl> recorder_manager_;
  std::shared_ptr<RecorderManagerObserver> recorder_observer_;
};

// The process's speaker manager over GetAudioSystemApiSafeWrapper(), made on
// first use (thread-safe) and never destroyed.
std::shared_ptr<AudioPlayerManagerImpl> GetAudioPlayerManager();

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PLAYER_MANAGER_AUDIO_PLAYER_MANAGER_IMPL_H_
