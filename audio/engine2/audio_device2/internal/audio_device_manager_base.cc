/*
 * Keeps the device records and the observer list behind one lock and turns a re-decided current
 * device into calls to the safe wrapper and the observers. BeginInit() lets a single caller
 * through; RegisterWithSystem() does not check that itself, so the caller has to act on the
 * result. A configuration change enters at RefreshOnConfigChange() and goes on to
 * RefreshCurrentDevice(), which swaps the record under the lock and reports it after release.
 */
#include "audio/engine2/audio_device2/internal/audio_device_manager_base.h"

#include <algorithm>
#include <utility>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_player_manager/audio_player_manager_impl.h"

namespace mirava {
namespace internal {

namespace {

const std::string& DisableHdmiKey() {
  return GetAudioDesktopConfigKeys()[kDisableHdmiAudioDeviceKey];
}

// Compares ownership instead of locking the pointers, so an entry still matches after its observer
// has been destroyed. Two empty weak pointers also count as the same owner.
bool SameOwner(const std::weak_ptr<AudioDeviceManagerObserver>& a,
               const std::weak_ptr<AudioDeviceManagerObserver>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// |direction_| is declared before both device records, so it is already set when
// EmptyAudioDevice(direction_) reads it. Declaring it after them would pass an uninitialised
// value.
AudioDeviceManagerBase::AudioDeviceManagerBase(
    AudioStreamDirection direction,
    std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper)
    : direction_(static_cast<int32_t>(direction)),
      safe_wrapper_(std::move(safe_wrapper)),
      expected_device_(EmptyAudioDevice(direction_)),
      current_device_(EmptyAudioDevice(direction_)) {}

AudioDeviceManagerBase::~AudioDeviceManagerBase() = default;

// The test and the set share one hold of the lock, so of two threads calling at once only one gets
// true. Nothing here sets the flag back to false.
bool AudioDeviceManagerBase::BeginInit() {
  base::AutoLock hold(lock_);
  if (initialized_)
    return false;
  initialized_ = true;
  devices_.clear();
  return true;
}

void AudioDeviceManagerBase::RegisterWithSystem(
    std::weak_ptr<AudioSystemApiListener> listener,
    std::weak_ptr<ConfigCenter::Observer> config_observer) {
  // Read for its log only: OpenHarmony has no HDMI device to hide.
  GetConfigBool(DisableHdmiKey(), false);
  safe_wrapper_->AddListener(std::move(listener));
  safe_wrapper_->OnCurrentDeviceChanged(CurrentDevice());
  ConfigCenter::GetInstance()->AddObserver(DisableHdmiKey(), std::move(config_observer));
}

void AudioDeviceManagerBase::AddObserver(
    const std::weak_ptr<AudioDeviceManagerObserver>& observer) {
  base::AutoLock hold(lock_);
  for (const auto& entry : observers_) {
    if (SameOwner(entry, observer))
      return;
  }
  observers_.push_back(observer);
}

void AudioDeviceManagerBase::RemoveObserver(
    const std::weak_ptr<AudioDeviceManagerObserver>& observer) {
  base::AutoLock hold(lock_);
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [&observer](const std::weak_ptr<AudioDeviceManagerObserver>& e) {
                                    return e.expired() || SameOwner(e, observer);
                                  }),
                   observers_.end());
}

// The strong references keep each observer alive while the caller loops over the result. An
// observer removed after this copy was made can therefore still receive that round's call.
std::vector<std::shared_ptr<AudioDeviceManagerObserver>> AudioDeviceManagerBase::LiveObservers() {
  std::vector<std::shared_ptr<AudioDeviceManagerObserver>> live;
  base::AutoLock hold(lock_);
  for (const auto& entry : observers_) {
    if (auto observer = entry.lock())
      live.push_back(std::move(observer));
  }
  return live;
}

AudioDeviceInfo AudioDeviceManagerBase::CurrentDevice() {
  base::AutoLock hold(lock_);
  return current_device_;
}

void AudioDeviceManagerBase::SetExpectedDevice(const AudioDeviceInfo& device) {
  base::AutoLock hold(lock_);
  expected_device_ = device;
}

void AudioDeviceManagerBase::RefreshCurrentDevice() {
  // No enumeration on OpenHarmony: the current device is the empty record.
  const AudioDeviceInfo new_device = EmptyAudioDevice(direction_);
  AudioDeviceInfo old_device;
  {
    base::AutoLock hold(lock_);
    old_device = current_device_;
    // An unchanged device ends here, so there is no log line and no notification. Comparing and
    // replacing under one hold keeps |old_device| the exact predecessor of |new_device|.
    if (SameAudioDevice(old_device, new_device))
      return;
    current_device_ = new_device;
  }
  LogCurrentDeviceChanged(old_device, new_device);
  // The scope above has to be closed by now, because LiveObservers() below takes |lock_| again.
  safe_wrapper_->OnCurrentDeviceChanged(new_device);
  if (IsOwnDirection(old_device)) {
    for (const auto& observer : LiveObservers())
      observer->OnDeviceChanged(old_device, new_device);
  }
}

void AudioDeviceManagerBase::RefreshOnConfigChange(const std::string& key) {
  if (key == DisableHdmiKey())
    RefreshCurrentDevice();
}

bool AudioDeviceManagerBase::IsOwnDirection(const AudioDeviceInfo& device) const {
  return device.direction == direction_;
}

}  // namespace internal
}  // namespace mirava
