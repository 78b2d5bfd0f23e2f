/*
 * Manages the microphone side of the audio devices: it owns the recorder wrapper, passes volume,
 * mute and boost calls to the system wrapper, and relays system events to observers. Init must be
 * called once a shared_ptr owns the manager, as it registers the manager with the system through
 * weak pointers. When a device is added or removed, or the default changes, observers are told
 * first and the current microphone is worked out again afterwards. The recorder wrapper asks this
 * manager for the current microphone and adds its observer here.
 */
#include "audio/engine2/audio_device2/audio_recorder_manager/audio_recorder_manager_impl.h"

#include <utility>

#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "audio/engine2/audio_device2/audio_player_manager/audio_player_manager_impl.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int32_t kInfo = 0;

}  // namespace

// The recorder's callbacks capture a bare |this|, because no shared_ptr owns the manager until
// construction has ended. They are therefore valid only as long as the manager lives.
AudioRecorderManagerImpl::AudioRecorderManagerImpl(
    std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper,
    AudioRecorderCommonWrapper::DeviceFactory recorder_factory)
    : AudioDeviceManagerBase(AudioStreamDirection::kInput, std::move(safe_wrapper)),
      // As the player manager: the manager outlives the use of its wrapper.
      recorder_(std::make_shared<AudioRecorderCommonWrapper>(
          AudioCommonWrapperEnvironment{
              [this] { return GetCurrentMicrophone(); },
              [this](std::weak_ptr<AudioDeviceManagerObserver> observer) { AddObserver(observer); },
              nullptr, nullptr, nullptr},
          std::move(recorder_factory))) {}

AudioRecorderManagerImpl::~AudioRecorderManagerImpl() = default;

void AudioRecorderManagerImpl::Init() {
  // A false result leaves without registering anything.
  if (!BeginInit())
    return;
  // The manager is handed over twice, once for each role it registers in. This cannot move to the
  // constructor, where weak_from_this would still be empty.
  RegisterWithSystem(weak_from_this(), weak_from_this());
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sAudio recorder manager initialized.", "");
}

// Gives the empty input device and does not ask the system, whatever OnDefaultDeviceChanged has
// reported.
AudioDeviceInfo AudioRecorderManagerImpl::GetDefaultMicrophone() {
  return EmptyAudioDevice(direction_);
}

AudioDeviceInfo AudioRecorderManagerImpl::GetCurrentMicrophone() {
  return CurrentDevice();
}

void AudioRecorderManagerImpl::SetExpectMicrophone(const AudioDeviceInfo& device) {
  SetExpectedDevice(device);
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSet expect microphone: %s", "",
                  device.name.c_str());
  // Comes after the expected device is stored, so that the refresh works with the new choice.
  RefreshCurrentDevice();
}

void AudioRecorderManagerImpl::LogCurrentDeviceChanged(const AudioDeviceInfo& old_device,
                                                       const AudioDeviceInfo& new_device) {
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sCurrent microphone changed from: %s to: %s", "", old_device.name.c_str(),
                  new_device.name.c_str());
}

// Only the direction of |device| is passed on, not its id, so the wrapper cannot tell two
// microphones apart. The same holds for IsMute, SetVolume and GetVolume.
void AudioRecorderManagerImpl::Mute(const AudioDeviceInfo& device, bool mute) {
  safe_wrapper_->Mute(device.direction, mute);
}

bool AudioRecorderManagerImpl::IsMute(const AudioDeviceInfo& device) {
  return safe_wrapper_->IsMute(device.direction);
}

void AudioRecorderManagerImpl::SetVolume(const AudioDeviceInfo& device, int32_t volume) {
  safe_wrapper_->SetVolume(device.direction, volume);
}

int32_t AudioRecorderManagerImpl::GetVolume(const AudioDeviceInfo& device) {
  return safe_wrapper_->GetVolume(device.direction);
}

// The device is ignored here and in GetVolumeDB: the dB volume is addressed without even a
// direction.
void AudioRecorderManagerImpl::SetVolumeDB(const AudioDeviceInfo& /*device*/, float volume_db) {
  safe_wrapper_->SetVolumeDB(volume_db);
}

AudioVolumeDbInfo AudioRecorderManagerImpl::GetVolumeDB(const AudioDeviceInfo& /*device*/) {
  return safe_wrapper_->GetVolumeDB();
}

void AudioRecorderManagerImpl::SetHardwareGainEnabled(bool enabled) {
  safe_wrapper_->SetHardwareGainEnabled(enabled);
}

bool AudioRecorderManagerImpl::GetHardwareGainEnabled() {
  return safe_wrapper_->GetHardwareGainEnabled();
}

void AudioRecorderManagerImpl::SetDeviceBoostLevel(std::optional<int32_t> level, float boost) {
  safe_wrapper_->SetDeviceBoostLevel(level, boost);
}

AudioBoostInfo AudioRecorderManagerImpl::GetDeviceBoostInfo() {
  return safe_wrapper_->GetDeviceBoostInfo();
}

void AudioRecorderManagerImpl::OnHardwareVolumeChanged(const std::optional<AudioDeviceInfo>& device,
                                                       int32_t volume) {
  // A volume of no particular device is the speaker's, not ours.
  if (!device)
    return;
  // The callback captures by reference, so it is valid only while this method is running and must
  // not be stored.
  NotifyObservers(*device, [&](AudioDeviceManagerObserver& observer) {
    observer.OnHardwareVolumeChanged(*device, volume);
  });
}

void AudioRecorderManagerImpl::OnHardwareMuteChanged(const AudioDeviceInfo& device, bool mute) {
  NotifyObservers(device, [&](AudioDeviceManagerObserver& observer) {
    observer.OnHardwareMuteChanged(device, mute);
  });
}

void AudioRecorderManagerImpl::OnBoostInfoChanged(const AudioDeviceInfo& device,
                                                  const AudioBoostInfo& boost) {
  NotifyObservers(device, [&](AudioDeviceManagerObserver& observer) {
    observer.OnBoostLevelChanged(device, boost);
  });
}

void AudioRecorderManagerImpl::OnDeviceAdded(const AudioDeviceInfo& device) {
  // Observers hear of the new device before the refresh can report it as current. A false result
  // ends the handling, with no log line and no refresh.
  if (!NotifyObservers(
          device, [&](AudioDeviceManagerObserver& observer) { observer.OnDeviceAdded(device); }))
    return;
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sSystem add new microphone: %s, id: %s", "", device.name.c_str(),
                  device.id.c_str());
  RefreshCurrentDevice();
}

void AudioRecorderManagerImpl::OnDeviceRemoved(const AudioDeviceInfo& device) {
  if (!NotifyObservers(
          device, [&](AudioDeviceManagerObserver& observer) { observer.OnDeviceRemoved(device); }))
    return;
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sSystem remove microphone: %s, id: %s", "", device.name.c_str(),
                  device.id.c_str());
  // The removed device may be the current one, so the choice is made again once observers know it
  // is gone.
  RefreshCurrentDevice();
}

void AudioRecorderManagerImpl::OnDefaultDeviceChanged(const AudioDeviceInfo& device) {
  if (!NotifyObservers(device, [&](AudioDeviceManagerObserver& observer) {
        observer.OnDefaultDeviceChanged(device);
      }))
    return;
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sSystem default microphone change to: %s, id: %s", "", device.name.c_str(),
                  device.id.c_str());
  // The reported device is not stored here; the refresh decides whether the new default changes
  // the current microphone.
  RefreshCurrentDevice();
}

void AudioRecorderManagerImpl::OnConfigChanged(const std::string& key) {
  RefreshOnConfigChange(key);
}

// The static is initialized once even if several threads make the first call together, and callers
// share the one instance. Init is not called here, so system events arrive only after a caller has
// done so. The empty factory selects the OHAudio recorder.
std::shared_ptr<AudioRecorderManagerImpl> GetAudioRecorderManager() {
  // Never destroyed: its wrapper's posted work may reach it until exit.
  static std::shared_ptr<AudioRecorderManagerImpl>* const instance =
      new std::shared_ptr<AudioRecorderManagerImpl>(std::make_shared<AudioRecorderManagerImpl>(
          GetAudioSystemApiSafeWrapper(), AudioRecorderCommonWrapper::DeviceFactory()));
  return *instance;
}

}  // namespace mirava
