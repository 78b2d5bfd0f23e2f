// AudioDeviceManagerBase: what the speaker and microphone managers share.
// Both keep, for their direction, an expected and a current device (on
// OpenHarmony always the empty record), a weak list of observers, and their
// registration with the safe wrapper and the configuration centre; both pass
// the safe wrapper's notifications of their direction on to the observers.
// Each manager keeps its own operations, log lines and extra notifications.
//
//   class AudioPlayerManagerImpl : ..., private internal::AudioDeviceManagerBase { ... };
//
// Threads: any thread. The observer list and the device records are guarded
// by |lock_|; observers and the safe wrapper are called outside it, on a
// copy of the list.
//
// Ownership: shares the safe wrapper; holds observers weakly.
//
// Errors: none.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_INTERNAL_AUDIO_DEVICE_MANAGER_BASE_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_INTERNAL_AUDIO_DEVICE_MANAGER_BASE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_manager_observer.h"
#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"
#include "base/synchronization/lock.h"
#include "mirava_base/config_center/config_center.h"

namespace mirava {
namespace internal {

class AudioDeviceManagerBase {
 public:
  // Any thread; an observer is kept once. Removing also drops dead entries.
  void AddObserver(const std::weak_ptr<AudioDeviceManagerObserver>& observer);
  void RemoveObserver(const std::weak_ptr<AudioDeviceManagerObserver>& observer);

 protected:
  AudioDeviceManagerBase(AudioStreamDirection direction,
                         std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper);
  AudioDeviceManagerBase(const AudioDeviceManagerBase&) = delete;
  AudioDeviceManagerBase& operator=(const AudioDeviceManagerBase&) = delete;
  virtual ~AudioDeviceManagerBase();

  // The current device changed from |old_device| to |new_device|: the
  // manager's log line.
  virtual void LogCurrentDeviceChanged(const AudioDeviceInfo& old_device,
                                       const AudioDeviceInfo& new_device) = 0;

  // False when the manager was initialised already; else marks it so.
  bool BeginInit();
  // Init's registrations: |listener| with the safe wrapper (which also
  // learns the current device) and |config_observer| for the HDMI key.
  void RegisterWithSystem(std::weak_ptr<AudioSystemApiListener> listener,
                          std::weak_ptr<ConfigCenter::Observer> config_observer);

  AudioDeviceInfo CurrentDevice();
  void SetExpectedDevice(const AudioDeviceInfo& device);
  // Re-decides the current device; a change goes to the log, the safe
  // wrapper and, if the old device was of this direction, the observers.
  void RefreshCurrentDevice();
  // ConfigCenter::Observer's work: a change of the HDMI key re-decides.
  void RefreshOnConfigChange(const std::string& key);

  bool IsOwnDirection(const AudioDeviceInfo& device) const;
  std::vector<std::shared_ptr<AudioDeviceManagerObserver>> LiveObservers();

  // Calls |notify| with every live observer if |device| is of this
  // direction; false (and no call) otherwise.
  template <typename Notify>
  bool NotifyObservers(const AudioDeviceInfo& device, Notify notify) {
    if (!IsOwnDirection(device))
      return false;
    for (const auto& observer : LiveObservers())
      notify(*observer);
    return true;
  }

  const int32_t direction_;
  const std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper_;

 private:
  base::Lock lock_;
  // Guarded by |lock_|.
  bool initialized_ = false;
  std::vector<AudioDeviceInfo> devices_;  // stays empty on OpenHarmony
  AudioDeviceInfo expected_device_;
  AudioDeviceInfo current_device_;
  std::vector<std::weak_ptr<AudioDeviceManagerObserver>> observers_;
};

}  // namespace internal
}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_INTERNAL_AUDIO_DEVICE_MANAGER_BASE_H_
