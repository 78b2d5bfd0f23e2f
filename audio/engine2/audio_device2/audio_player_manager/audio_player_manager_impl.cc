/*
 * Tracks the current speaker and sits between the system's audio notifications and the observers
 * that want them. Device events go through NotifyObservers first, and only a true result leads on
 * to the log line and RefreshCurrentDevice; volume and mute events are just passed on. Changes of
 * the expected speaker or the recorder's device refresh the current speaker too. Volume and mute
 * requests travel the other way, straight to the safe wrapper. A manager must be owned by a
 * shared_ptr before Init, because registration hands out weak pointers to it.
 */
#include "audio/engine2/audio_device2/audio_player_manager/audio_player_manager_impl.h"

#include <utility>

#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "audio/engine2/audio_device2/audio_recorder_manager/audio_recorder_manager_impl.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int32_t kInfo = 0;

}  // namespace

// Id and name keep their default values, so two records made here for the same direction are equal
// under SameAudioDevice, while records for different directions are not.
AudioDeviceInfo EmptyAudioDevice(int32_t direction) {
  AudioDeviceInfo device;
  device.direction = direction;
  device.device_type = static_cast<int32_t>(AudioDeviceType::kUnknown);
  device.route = static_cast<int32_t>(PlayRoute::kUnknown);
  device.is_default = false;
  return device;
}

// The default flag counts too: the same id with is_default switched from false to true compares as
// a different device.
bool SameAudioDevice(const AudioDeviceInfo& a, const AudioDeviceInfo& b) {
  return a.id == b.id && a.name == b.name && a.direction == b.direction &&
         a.device_type == b.device_type && a.route == b.route && a.is_default == b.is_default;
}

// Hears the recorder manager's current-device changes for the player
// manager (a separate object: the manager's own AudioSystemApiListener
// operations have the same names).
class AudioPlayerManagerImpl::RecorderManagerObserver : public AudioDeviceManagerObserver {
 public:
  // The manager owns this observer through recorder_observer_, so a strong pointer back would form
  // a cycle and neither object would be freed.
  explicit RecorderManagerObserver(std::weak_ptr<AudioPlayerManagerImpl> manager)
      : manager_(std::move(manager)) {}

  void OnDeviceChanged(const AudioDeviceInfo& /*old_device*/,
                       const AudioDeviceInfo& /*new_device*/) override {
    // The locked pointer keeps the manager alive for the whole refresh; once the manager is gone,
    // the notification is dropped.
    if (std::shared_ptr<AudioPlayerManagerImpl> manager = manager_.lock())
      manager->RefreshCurrentDevice();
  }

 private:
  const std::weak_ptr<AudioPlayerManagerImpl> manager_;
};

// The three null entries leave the volume-type manager and both task runners to the system
// defaults, and restart_window_ms, which is not listed, keeps its 200 ms. Registration has to wait
// for Init, since weak_from_this is still empty during construction.
AudioPlayerManagerImpl::AudioPlayerManagerImpl(
    std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper,
    std::shared_ptr<AudioRecorderManagerImpl> recorder_manager,
    AudioPlayerCommonWrapper::DeviceFactory player_factory)
    : AudioDeviceManagerBase(AudioStreamDirection::kOutput, std::move(safe_wrapper)),
      // The wrapper reaches its manager through these; the manager outlives
      // the use of its wrapper (the process's lives for the process).
      player_(std::make_shared<AudioPlayerCommonWrapper>(
          AudioCommonWrapperEnvironment{
              [this] { return GetCurrentSpeaker(); },
              [this](std::weak_ptr<AudioDeviceManagerObserver> observer) { AddObserver(observer); },
              nullptr, nullptr, nullptr},
          std::move(player_factory))),
      recorder_manager_(std::move(recorder_manager)) {}

AudioPlayerManagerImpl::~AudioPlayerManagerImpl() = default;

void AudioPlayerManagerImpl::Init() {
  // Nothing below may run when BeginInit returns false: a repeated pass would replace
  // recorder_observer_ and add another observer to the recorder manager.
  if (!BeginInit())
    return;
  RegisterWithSystem(weak_from_this(), weak_from_this());
  // The lookup waits until here, so constructing the speaker manager with a null recorder manager
  // does not yet create or fetch one.
  if (!recorder_manager_)
    recorder_manager_ = GetAudioRecorderManager();
  // The member keeps the observer alive after Init returns, which a weakly held list entry would
  // not do.
  recorder_observer_ = std::make_shared<RecorderManagerObserver>(weak_from_this());
  recorder_manager_->AddObserver(recorder_observer_);
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sAudio speaker manager initialized.", "");
}

// Nothing is queried: the result is the empty output record even after OnDefaultDeviceChanged has
// reported a device.
AudioDeviceInfo AudioPlayerManagerImpl::GetDefaultSpeaker() {
  return EmptyAudioDevice(direction_);
}

AudioDeviceInfo AudioPlayerManagerImpl::GetCurrentSpeaker() {
  return CurrentDevice();
}

void AudioPlayerManagerImpl::SetExpectSpeaker(const AudioDeviceInfo& device) {
  // The expectation is stored before the refresh, so that the refresh already works with the new
  // one.
  SetExpectedDevice(device);
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSet expect speaker: %s", "",
                  device.name.c_str());
  RefreshCurrentDevice();
}

void AudioPlayerManagerImpl::LogCurrentDeviceChanged(const AudioDeviceInfo& old_device,
                                                     const AudioDeviceInfo& new_device) {
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sCurrent speaker changed from: %s to: %s", "", old_device.name.c_str(),
                  new_device.name.c_str());
}

// direction_ is the output direction given in the constructor and tells the safe wrapper which
// side to act on. The application-level operations take no direction.
void AudioPlayerManagerImpl::Mute(bool mute) {
  safe_wrapper_->Mute(direction_, mute);
}

bool AudioPlayerManagerImpl::IsMute() {
  return safe_wrapper_->IsMute(direction_);
}

void AudioPlayerManagerImpl::SetVolume(int32_t volume) {
  safe_wrapper_->SetVolume(direction_, volume);
}

int32_t AudioPlayerManagerImpl::GetVolume() {
  return safe_wrapper_->GetVolume(direction_);
}

void AudioPlayerManagerImpl::SetApplicationPlayVolume(int32_t volume) {
  safe_wrapper_->SetApplicationPlayVolume(volume);
}

int32_t AudioPlayerManagerImpl::GetApplicationPlayVolume() {
  return safe_wrapper_->GetApplicationPlayVolume();
}

void AudioPlayerManagerImpl::SetApplicationPlayMuteState(bool mute) {
  safe_wrapper_->SetApplicationPlayMuteState(mute);
}

bool AudioPlayerManagerImpl::GetApplicationPlayMuteState() {
  return safe_wrapper_->GetApplicationPlayMuteState();
}

void AudioPlayerManagerImpl::OnHardwareVolumeChanged(const std::optional<AudioDeviceInfo>& device,
                                                     int32_t volume) {
  // A volume of no particular device is the speaker's.
  const AudioDeviceInfo target = device ? *device : EmptyAudioDevice(direction_);
  // The lambda holds the local target by reference, so NotifyObservers must finish its calls
  // before it returns; running the lambda later would use a dead object.
  NotifyObservers(target, [&](AudioDeviceManagerObserver& observer) {
    observer.OnHardwareVolumeChanged(target, volume);
  });
}

// The result of NotifyObservers is not needed here, as a mute change is neither logged nor
// followed by a refresh.
void AudioPlayerManagerImpl::OnHardwareMuteChanged(const AudioDeviceInfo& device, bool mute) {
  NotifyObservers(device, [&](AudioDeviceManagerObserver& observer) {
    observer.OnHardwareMuteChanged(device, mute);
  });
}

void AudioPlayerManagerImpl::OnApplicationVolumeChanged(const AudioDeviceInfo& device,
                                                        int32_t volume,
                                                        bool mute) {
  NotifyObservers(device, [&](AudioDeviceManagerObserver& observer) {
    observer.OnApplicationVolumeChanged(device, volume, mute);
  });
}

void AudioPlayerManagerImpl::OnDeviceAdded(const AudioDeviceInfo& device) {
  // Observers hear of the device before the refresh, so one that calls GetCurrentSpeaker in its
  // callback gets the value from before this event's refresh. On a false result both the log line
  // and the refresh are skipped.
  if (!NotifyObservers(
          device, [&](AudioDeviceManagerObserver& observer) { observer.OnDeviceAdded(device); }))
    return;
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sSystem add new speaker: %s, id: %s", "", device.name.c_str(),
                  device.id.c_str());
  RefreshCurrentDevice();
}

void AudioPlayerManagerImpl::OnDeviceRemoved(const AudioDeviceInfo& device) {
  if (!NotifyObservers(
          device, [&](AudioDeviceManagerObserver& observer) { observer.OnDeviceRemoved(device); }))
    return;
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sSystem remove speaker: %s, id: %s", "", device.name.c_str(),
                  device.id.c_str());
  RefreshCurrentDevice();
}

// The reported device is not stored as the default; it goes to the observers and then prompts a
// refresh.
void AudioPlayerManagerImpl::OnDefaultDeviceChanged(const AudioDeviceInfo& device) {
  if (!NotifyObservers(device, [&](AudioDeviceManagerObserver& observer) {
        observer.OnDefaultDeviceChanged(device);
      }))
    return;
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  "%sSystem default speaker change to: %s, id: %s", "", device.name.c_str(),
                  device.id.c_str());
  RefreshCurrentDevice();
}

void AudioPlayerManagerImpl::OnConfigChanged(const std::string& key) {
  RefreshOnConfigChange(key);
}

// The local static is initialized once, even with concurrent first calls, and each call returns a
// copy that shares the one manager. Init fills in the null recorder manager and is still the
// caller's to run.
std::shared_ptr<AudioPlayerManagerImpl> GetAudioPlayerManager() {
  // Never destroyed: its wrapper's posted work may reach it until exit.
  static std::shared_ptr<AudioPlayerManagerImpl>* const instance =
      new std::shared_ptr<AudioPlayerManagerImpl>(std::make_shared<AudioPlayerManagerImpl>(
          GetAudioSystemApiSafeWrapper(), nullptr, AudioPlayerCommonWrapper::DeviceFactory()));
  return *instance;
}

}  // namespace mirava
