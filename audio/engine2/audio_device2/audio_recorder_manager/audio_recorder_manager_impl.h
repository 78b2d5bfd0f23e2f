// AudioRecorderManagerImpl: the microphone manager. It owns the recorder
// common wrapper, keeps the expected and current microphone, forwards
// volume, mute, gain and boost operations to the system audio API safe
// wrapper, and passes the safe wrapper's microphone notifications on to its
// observers (the recorder wrapper, the player manager and the audio device
// service).
//
//   std::shared_ptr<AudioRecorderManagerImpl> microphones = GetAudioRecorderManager();
//   microphones->Init();   // once, by the device service
//   microphones->GetRecorder()->StartRecording();
//
// OpenHarmony enumerates no devices: the current microphone is always the
// empty input record.
//
// Threads, ownership and errors: as AudioPlayerManagerImpl. A hardware
// volume notification without a device is ignored here.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_RECORDER_MANAGER_AUDIO_RECORDER_MANAGER_IMPL_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_RECORDER_MANAGER_AUDIO_RECORDER_MANAGER_IMPL_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_manager_observer.h"
#include "audio/engine2/audio_device2/audio_recorder_common_wrapper.h"
#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"
#include "audio/engine2/audio_device2/internal/audio_device_manager_base.h"
#include "mirava_base/config_center/config_center.h"

namespace mirava {

class AudioRecorderManagerImpl : public AudioSystemApiListener,
                                 public ConfigCenter::Observer,
                                 public std::enable_shared_from_this<AudioRecorderManagerImpl>,
                                 private internal::AudioDeviceManagerBase {
 public:
  // |recorder_factory| empty: the OHAudio recorder.
  AudioRecorderManagerImpl(std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper,
                           AudioRecorderCommonWrapper::DeviceFactory recorder_factory);
  AudioRecorderManagerImpl(const AudioRecorderManagerImpl&) = delete;
  AudioRecorderManagerImpl& operator=(const AudioRecorderManagerImpl&) = delete;
  ~AudioRecorderManagerImpl() override;

  void Init();
  using AudioDeviceManagerBase::AddObserver;
  using AudioDeviceManagerBase::RemoveObserver;
  std::shared_ptr<AudioRecorderCommonWrapper> GetRecorder() { return recorder_; }
  AudioDeviceInfo GetDefaultMicrophone();
  void SetExpectMicrophone(const AudioDeviceInfo& device);
  AudioDeviceInfo GetCurrentMicrophone();
  void Mute(const AudioDeviceInfo& device, bool mute);
  bool IsMute(const AudioDeviceInfo& device);
  void SetVolume(const AudioDeviceInfo& device, int32_t volume);
  int32_t GetVolume(const AudioDeviceInfo& device);
  void SetVolumeDB(const AudioDeviceInfo& device, float volume_db);
  AudioVolumeDbInfo GetVolumeDB(const AudioDeviceInfo& device);
  void SetHardwareGainEnabled(bool enabled);
  bool GetHardwareGainEnabled();
  void SetDeviceBoostLevel(std::optional<int32_t> level, float boost);
  AudioBoostInfo GetDeviceBoostInfo();

  // AudioSystemApiListener (main queue):
  void OnHardwareVolumeChanged(const std::optional<AudioDeviceInfo>& device,
                               int32_t volume) override;
  void OnHardwareMuteChanged(const AudioDeviceInfo& device, bool mute) override;
  void OnDeviceAdded(const AudioDeviceInfo& device) override;
  void OnDeviceRemoved(const AudioDeviceInfo& device) override;
  void OnDefaultDeviceChanged(const AudioDeviceInfo& device) override;
  void OnBoostInfoChanged(const AudioDeviceInfo& device, const AudioBoostInfo& boost) override;

  // ConfigCenter::Observer (main queue):
  void OnConfigChanged(const std::string& key) override;

 private:
  void LogCurrentDeviceChanged(const AudioDeviceInfo& old_device,
                               const AudioDeviceInfo& new_device) override;

  const std::shared_ptr<AudioRecorderCommonWrapper> recorder_;
};

// The process's microphone manager over GetAudioSystemApiSafeWrapper(), made
// on first use (thread-safe) and never destroyed.
std::shared_ptr<AudioRecorderManagerImpl> GetAudioRecorderManager();

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_RECORDER_MANAGER_AUDIO_RECORDER_MANAGER_IMPL_H_
