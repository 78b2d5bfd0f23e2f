#include "audio/engine2/audio_device2/audio_recorder_manager/audio_recorder_manager_impl.h"

#include <algorithm>
#include <utility>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "audio/engine2/audio_device2/audio_player_manager/audio_player_manager_impl.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int32_t kInfo = 0;

const std::string& DisableHdmiKey() {
  return GetAudioDesktopConfigKeys()[kDisableHdmiAudioDeviceKey];
}

}  // namespace

AudioRecorderManagerImpl::AudioRecorderManagerImpl(
    std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper,
    AudioRecorderCommonWrapper::DeviceFactory recorder_factory)
    : direction_(static_cast<int32_t>(AudioStreamDirection::kInput)),
      safe_wrapper_(std::move(safe_wrapper)),
      // As the player manager: the manager outlives the use of its wrapper.
      recorder_(std::make_shared<AudioRecorderCommonWrapper>(
          AudioCommonWrapperEnvironment{
              [this] { return GetCurrentMicrophone(); },
              [this](std::weak_ptr<AudioDeviceManagerObserver> observer) { AddObserver(observer); },
              nullptr, nullptr, nullptr},
          std::move(recorder_factory))),
      expected_device_(EmptyAudioDevice(direction_)),
      current_device_(EmptyAudioDevice(direction_)) {}

AudioRecorderManagerImpl::~AudioRecorderManagerImpl() = default;

void AudioRecorderManagerImpl::Init() {
  {
    base::AutoLock hold(lock_);
    if (initialized_)
      return;
    initialized_ = true;
    devices_.clear();
  }
  // Read for its log only: OpenHarmony has no HDMI device to hide.
  GetConfigBool(DisableHdmiKey(), false);
  safe_wrapper_->AddListener(weak_from_this());
  safe_wrapper_->OnCurrentDeviceChanged(GetCurrentMicrophone());
  ConfigCenter::GetInstance()->AddObserver(DisableHdmiKey(), weak_from_this());
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sAudio recorder manager initialized.", "");
}

void AudioRecorderManagerImpl::AddObserver(
    const std::weak_ptr<AudioDeviceManagerObserver>& observer) {
  base::AutoLock hold(lock_);
  for (const auto& entry : observers_) {
    if (!entry.owner_before(observer) && !observer.owner_before(entry))
      return;
  }
  observers_.push_back(observer);
}

void AudioRecorderManagerImpl::RemoveObserver(
    const std::weak_ptr<AudioDeviceManagerObserver>& observer) {
  base::AutoLock hold(lock_);
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [&observer](const std::weak_ptr<AudioDeviceManagerObserver>& e) {
                                    return e.expired() ||
                                           (!e.owner_before(observer) && !observer.owner_before(e));
                                  }),
                   observers_.end());
}

std::vector<std::shared_ptr<AudioDeviceManagerObserver>> AudioRecorderManagerImpl::LiveObservers() {
  std::vector<std::shared_ptr<AudioDeviceManagerObserver>> live;
  base::AutoLock hold(lock_);
  for (const auto& entry : observers_) {
    if (auto observer = entry.lock())
      live.push_back(std::move(observer));
  }
  return live;
}

AudioDeviceInfo AudioRecorderManagerImpl::GetDefaultMicrophone() {
  return EmptyAudioDevice(direction_);
}

AudioDeviceInfo AudioRecorderManagerImpl::GetCurrentMicrophone() {
  base::AutoLock hold(lock_);
  return current_device_;
}

void AudioRecorderManagerImpl::SetExpectMicrophone(const AudioDeviceInfo& device) {
  {
    base::AutoLock hold(lock_);
    expected_device_ = device;
  }
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSet expect microphone: %s", "",
                  device.name.c_str());
  RefreshCurrentDevice();
}

void AudioRecorderManagerImpl::RefreshCurrentDevice() {
  // No enumeration on OpenHarmony: the current microphone is the empty record.
  const AudioDeviceInfo new_device = EmptyAudioDevice(direction_);
  AudioDeviceInfo old_device;
  {
    base::AutoLock hold(lock_);
    old_device = current_device_;
    if (SameAudioDevice(old_device, new_device))
      return;
    current_device_ = new_device;
  }
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sCurrent microphone changed from: %s to: %s", "", old_device.name.c_str(),
                  new_device.name.c_str());
  safe_wrapper_->OnCurrentDeviceChanged(new_device);
  if (IsOwnDirection(old_device)) {
    for (const auto& observer : LiveObservers())
      observer->OnDeviceChanged(old_device, new_device);
  }
}

bool AudioRecorderManagerImpl::IsOwnDirection(const AudioDeviceInfo& device) const {
  return device.direction == direction_;
}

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
  if (!device || !IsOwnDirection(*device))
    return;
  for (const auto& observer : LiveObservers())
    observer->OnHardwareVolumeChanged(*device, volume);
}

void AudioRecorderManagerImpl::OnHardwareMuteChanged(const AudioDeviceInfo& device, bool mute) {
  if (!IsOwnDirection(device))
    return;
  for (const auto& observer : LiveObservers())
    observer->OnHardwareMuteChanged(device, mute);
}

void AudioRecorderManagerImpl::OnBoostInfoChanged(const AudioDeviceInfo& device,
                                                  const AudioBoostInfo& boost) {
  if (!IsOwnDirection(device))
    return;
  for (const auto& observer : LiveObservers())
    observer->OnBoostLevelChanged(device, boost);
}

void AudioRecorderManagerImpl::OnDeviceAdded(const AudioDeviceInfo& device) {
  if (!IsOwnDirection(device))
    return;
  for (const auto& observer : LiveObservers())
    observer->OnDeviceAdded(device);
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sSystem add new microphone: %s, id: %s", "", device.name.c_str(),
                  device.id.c_str());
  RefreshCurrentDevice();
}

void AudioRecorderManagerImpl::OnDeviceRemoved(const AudioDeviceInfo& device) {
  if (!IsOwnDirection(device))
    return;
  for (const auto& observer : LiveObservers())
    observer->OnDeviceRemoved(device);
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sSystem remove microphone: %s, id: %s", "", device.name.c_str(),
                  device.id.c_str());
  RefreshCurrentDevice();
}

void AudioRecorderManagerImpl::OnDefaultDeviceChanged(const AudioDeviceInfo& device) {
  if (!IsOwnDirection(device))
    return;
  for (const auto& observer : LiveObservers())
    observer->OnDefaultDeviceChanged(device);
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sSystem default microphone change to: %s, id: %s", "", device.name.c_str(),
                  device.id.c_str());
  RefreshCurrentDevice();
}

void AudioRecorderManagerImpl::OnConfigChanged(const std::string& key) {
  if (key == DisableHdmiKey())
    RefreshCurrentDevice();
}

std::shared_ptr<AudioRecorderManagerImpl> GetAudioRecorderManager() {
  // Never destroyed: its wrapper's posted work may reach it until exit.
  static std::shared_ptr<AudioRecorderManagerImpl>* const instance =
      new std::shared_ptr<AudioRecorderManagerImpl>(std::make_shared<AudioRecorderManagerImpl>(
          GetAudioSystemApiSafeWrapper(), AudioRecorderCommonWrapper::DeviceFactory()));
  return *instance;
}

}  // namespace mirava
