/*
 * Connects the engine's system-audio interface to the shared routing manager and event monitor.
 * Requests go down through SetVoipMode and SetPlayRoute; platform news comes back up through
 * OnAudioSceneChanged and OnSystemRouteChanged and is passed to the listener. News flows only
 * after Init, which registers this object as an observer, and the object must already be owned by
 * a shared_ptr by then.
 */
#include "audio/engine2/audio_device2/ohos/audio_system_api_ohos.h"

#include <utility>

#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

std::shared_ptr<AudioSystemApi> CreateAudioSystemApi(
    std::weak_ptr<AudioSystemApiListener> listener) {
  return std::make_shared<AudioSystemApiOhos>(std::move(listener));
}

AudioSystemApiOhos::AudioSystemApiOhos(std::weak_ptr<AudioSystemApiListener> listener)
    : AudioSystemApiOhos(std::move(listener),
                         AudioRoutingManager::GetInstance(),
                         AudioEventMonitor::GetInstance()) {}

AudioSystemApiOhos::AudioSystemApiOhos(std::weak_ptr<AudioSystemApiListener> listener,
                                       std::shared_ptr<AudioRoutingManager> routing_manager,
                                       std::shared_ptr<AudioEventMonitor> event_monitor)
    : listener_(std::move(listener)),
      routing_manager_(std::move(routing_manager)),
      event_monitor_(std::move(event_monitor)) {}

// The process-wide monitors outlive this object, so they have to be stopped explicitly. The
// observer entry needs no removal, because the manager's weak pointer no longer locks once
// destruction has begun.
AudioSystemApiOhos::~AudioSystemApiOhos() {
  routing_manager_->StopMonitoring();
  event_monitor_->StopMonitoring();
}

void AudioSystemApiOhos::Init() {
  // Registered before monitoring starts, so that the first notification already finds this
  // observer. Without a shared_ptr owner weak_from_this() is empty, and the manager ignores an
  // observer that is gone.
  routing_manager_->AddObserver(weak_from_this());
  routing_manager_->StartMonitoring();
  event_monitor_->StartMonitoring();
}

void AudioSystemApiOhos::SetHardwareGainEnabled(const AudioDeviceInfo&, bool) {}

bool AudioSystemApiOhos::GetHardwareGainEnabled(const AudioDeviceInfo&) {
  return false;
}

void AudioSystemApiOhos::SetVolume(const AudioDeviceInfo&, int32_t) {}

// Independent of SetVolume, which drops its value: after SetVolume(device, 40) this still answers
// 100.
int32_t AudioSystemApiOhos::GetVolume(const AudioDeviceInfo&) {
  return 100;
}

void AudioSystemApiOhos::SetMute(const AudioDeviceInfo&, bool) {}

bool AudioSystemApiOhos::IsMute(const AudioDeviceInfo&) {
  return false;
}

void AudioSystemApiOhos::SetVolumeDB(const AudioDeviceInfo&, float) {}

AudioVolumeDbInfo AudioSystemApiOhos::GetVolumeDB(const AudioDeviceInfo&) {
  return AudioVolumeDbInfo();
}

void AudioSystemApiOhos::SetDeviceBoostLevel(const AudioDeviceInfo&,
                                             std::optional<int32_t>,
                                             float) {}

AudioBoostInfo AudioSystemApiOhos::GetDeviceBoostInfo(const AudioDeviceInfo&) {
  return AudioBoostInfo();
}

void AudioSystemApiOhos::SetApplicationPlayVolume(const AudioDeviceInfo&, int32_t) {}

int32_t AudioSystemApiOhos::GetApplicationPlayVolume(const AudioDeviceInfo&) {
  return 0;
}

void AudioSystemApiOhos::SetApplicationPlayMuteState(const AudioDeviceInfo&, bool) {}

bool AudioSystemApiOhos::GetApplicationPlayMuteState(const AudioDeviceInfo&) {
  return false;
}

void AudioSystemApiOhos::SelectDevice(const AudioDeviceInfo&) {}

void AudioSystemApiOhos::DeselectDevice(const AudioDeviceInfo&) {}

void AudioSystemApiOhos::SetBluetoothA2dpConnected(bool) {}

void AudioSystemApiOhos::SetVoipMode(bool voip) {
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSet voip mode %s", "",
                  voip ? "true" : "false");
  routing_manager_->SetVoipMode(voip);
}

void AudioSystemApiOhos::SetPlayRoute(int32_t route) {
  // Logs the route as requested; the manager may store something else, since a value other than 0
  // or 1 becomes -1 there.
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSet route to %s", "",
                  PlayRouteToString(route).c_str());
  routing_manager_->SetUserPreferredRoute(route);
}

// Answers what the platform reported, not what was requested: after SetPlayRoute(0) on a new
// object this stays -1 until OnSystemRouteChanged runs.
int32_t AudioSystemApiOhos::GetPlayRoute() {
  return current_route_.load();
}

void AudioSystemApiOhos::SetLevelRatio(double) {}

void AudioSystemApiOhos::SetAudioCaptureDirection(int32_t) {}

void AudioSystemApiOhos::SetPlayRouteEx(int32_t) {}

void AudioSystemApiOhos::OnAudioSceneChanged(bool voice_chat) {
  if (std::shared_ptr<AudioSystemApiListener> listener = listener_.lock())
    listener->OnVolumeTypeChanged(0,
                                  voice_chat ? SystemVolumeType::kVoip : SystemVolumeType::kMedia);
}

void AudioSystemApiOhos::OnSystemRouteChanged(int32_t /*reserved*/, int32_t from, int32_t to) {
  // Stored before the listener is told, so a listener that calls GetPlayRoute from its callback
  // reads |to|. The store also happens when the listener is gone.
  current_route_.store(to);
  if (std::shared_ptr<AudioSystemApiListener> listener = listener_.lock())
    listener->OnPlayRouteChanged(from, to);
}

}  // namespace mirava
