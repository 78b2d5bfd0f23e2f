// AudioDeviceManagerObserver: what the player (speaker) and recorder
// (microphone) managers tell their observers, the common wrappers and the
// audio device service. Every operation has an empty default.
//
// Threads: called on the thread that drives the manager (the main queue for
// the safe wrapper's notifications). Ownership: managers hold observers
// weakly.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_MANAGER_OBSERVER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_MANAGER_OBSERVER_H_

#include <stdint.h>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_system_api.h"

namespace mirava {

class AudioDeviceManagerObserver {
 public:
  virtual ~AudioDeviceManagerObserver() = default;
  virtual void OnDeviceAdded(const AudioDeviceInfo& /*device*/) {}
  virtual void OnDeviceRemoved(const AudioDeviceInfo& /*device*/) {}
  virtual void OnDefaultDeviceChanged(const AudioDeviceInfo& /*device*/) {}
  // The current device of the manager's direction changed.
  virtual void OnDeviceChanged(const AudioDeviceInfo& /*old_device*/,
                               const AudioDeviceInfo& /*new_device*/) {}
  virtual void OnHardwareVolumeChanged(const AudioDeviceInfo& /*device*/, int32_t /*volume*/) {}
  virtual void OnHardwareMuteChanged(const AudioDeviceInfo& /*device*/, bool /*mute*/) {}
  // Player manager only.
  virtual void OnApplicationVolumeChanged(const AudioDeviceInfo& /*device*/,
                                          int32_t /*volume*/,
                                          bool /*mute*/) {}
  // Recorder manager only.
  virtual void OnBoostLevelChanged(const AudioDeviceInfo& /*device*/,
                                   const AudioBoostInfo& /*boost*/) {}
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_DEVICE_MANAGER_OBSERVER_H_
