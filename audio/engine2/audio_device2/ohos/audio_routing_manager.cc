/*
 * Tracks the output route, the user's preferred route, the VoIP mode and the audio usage of each
 * player, and tells observers about changes. Device and scene reports from the script are posted
 * to the audio API queue and delivered there, while SetVoipMode() and SetUserPreferredRoute() call
 * observers directly on the calling thread. Usage flows the other way: SetTrackedAudioUsage()
 * records it and prompts the script side, which reads the result back through
 * GetTrackedAudioUsage().
 */
#include "audio/engine2/audio_device2/ohos/audio_routing_manager.h"

#include <utility>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "base/bind.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

// static
std::shared_ptr<AudioRoutingManager> AudioRoutingManager::GetInstance() {
  // Never destroyed: posted work and observers may reach it until exit.
  static std::shared_ptr<AudioRoutingManager>* const instance =
      new std::shared_ptr<AudioRoutingManager>(std::make_shared<AudioRoutingManager>(
          GetDispatchQueue(kThreadBizIdAudioApi)->GetTaskRunner()));
  return *instance;
}

// static
int32_t AudioRoutingManager::RouteOfDeviceType(int32_t device_type) {
  // Several device types share one route, so 3, 4 and 22 all give kWiredHeadset. Any unlisted type
  // gives kUnknown, including the 0 that the script bridge passes when it could not read a number.
  switch (device_type) {
    case 1:  // earpiece
      return static_cast<int32_t>(PlayRoute::kEarPhone);
    case 2:  // speaker
      return static_cast<int32_t>(PlayRoute::kSpeakerPhone);
    case 3:   // wired headset
    case 4:   // wired headphones
    case 22:  // USB headset
      return static_cast<int32_t>(PlayRoute::kWiredHeadset);
    case 7:  // Bluetooth SCO
    case 8:  // Bluetooth A2DP
      return static_cast<int32_t>(PlayRoute::kBluetoothHeadset);
    default:
      return static_cast<int32_t>(PlayRoute::kUnknown);
  }
}

AudioRoutingManager::AudioRoutingManager(
    base::scoped_refptr<base::SequencedTaskRunner> audio_api_runner)
    : audio_api_runner_(std::move(audio_api_runner)) {}

void AudioRoutingManager::SetScriptSide(std::shared_ptr<ScriptSide> script_side) {
  base::AutoLock hold(lock_);
  script_side_ = std::move(script_side);
}

// Returns a copy so that callers can use the script side without holding |lock_|. Do not call it
// with the lock held, since it takes the lock itself.
std::shared_ptr<AudioRoutingManager::ScriptSide> AudioRoutingManager::script_side() {
  base::AutoLock hold(lock_);
  return script_side_;
}

void AudioRoutingManager::StartMonitoring() {
  if (std::shared_ptr<ScriptSide> side = script_side())
    side->StartMonitoring();
}

void AudioRoutingManager::StopMonitoring() {
  if (std::shared_ptr<ScriptSide> side = script_side())
    side->StopMonitoring();
  // Both routes are reset silently, with no log line or observer call. After a restart the first
  // recognised device therefore counts as a change from kUnknown and is announced even if it is
  // the same device as before.
  system_route_.store(static_cast<int32_t>(PlayRoute::kUnknown));
  user_preferred_route_.store(static_cast<int32_t>(PlayRoute::kUnknown));
}

void AudioRoutingManager::SetVoipMode(bool voip) {
  const int32_t value = voip ? 1 : 0;
  // Setting the mode it already has notifies nobody. The callback carries no value, so the new
  // mode is stored before observers are called.
  if (voip_mode_.exchange(value) == value)
    return;
  for (const std::shared_ptr<AudioRoutingObserver>& observer : LiveObservers())
    observer->OnVoipModeChanged();
}

void AudioRoutingManager::SetUserPreferredRoute(int32_t route) {
  // The unsigned comparison accepts only 0 and 1 in one test: -1 turns into 4294967295 and fails,
  // as does 2, and both are stored as kUnknown. An out-of-range route thus clears the preference,
  // and does nothing further if it was already kUnknown.
  const int32_t stored =
      static_cast<uint32_t>(route) <= 1u ? route : static_cast<int32_t>(PlayRoute::kUnknown);
  if (user_preferred_route_.exchange(stored) == stored)
    return;
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSetUserPreferredRoute[%s]", "",
                  PlayRouteToString(stored).c_str());
  for (const std::shared_ptr<AudioRoutingObserver>& observer : LiveObservers())
    observer->OnUserPreferredRouteChanged();
}

// |player| serves only as a key and is never dereferenced here. An entry stays until the same
// pointer is passed with usage 0, so a player has to clear its usage before it goes away or it
// keeps influencing GetTrackedAudioUsage().
void AudioRoutingManager::SetTrackedAudioUsage(const void* player, int32_t usage) {
  {
    base::AutoLock hold(lock_);
    if (usage != 0)
      tracked_usages_[player] = usage;
    else
      tracked_usages_.erase(player);
  }
  // Runs after the block above has released |lock_|, which script_side() takes again. The script
  // side is told on every call, even when the usage did not change.
  if (std::shared_ptr<ScriptSide> side = script_side())
    side->NotifyTrackedAudioUsageChanged();
}

void AudioRoutingManager::AddObserver(const std::weak_ptr<AudioRoutingObserver>& observer) {
  const std::shared_ptr<AudioRoutingObserver> added = observer.lock();
  if (!added)
    return;
  base::AutoLock hold(lock_);
  for (const std::weak_ptr<AudioRoutingObserver>& present : observers_) {
    if (present.lock() == added)
      return;
  }
  observers_.push_back(observer);
}

void AudioRoutingManager::RemoveObserver(const std::weak_ptr<AudioRoutingObserver>& observer) {
  // An expired argument gives null here, so only dead entries are removed.
  const std::shared_ptr<AudioRoutingObserver> removed = observer.lock();
  base::AutoLock hold(lock_);
  for (auto it = observers_.begin(); it != observers_.end();) {
    const std::shared_ptr<AudioRoutingObserver> present = it->lock();
    if (!present || present == removed)
      it = observers_.erase(it);
    else
      ++it;
  }
}

void AudioRoutingManager::NotifyAudioSceneChange(int32_t audio_scene) {
  if (!audio_api_runner_)
    return;
  // No scene is remembered, so repeated reports of the same scene are each delivered. The
  // comparison is made now and the task carries just the bool, but the observer list is read when
  // the task runs.
  audio_api_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](const std::weak_ptr<AudioRoutingManager>& weak, bool voice_chat) {
            const std::shared_ptr<AudioRoutingManager> manager = weak.lock();
            if (!manager)
              return;
            for (const std::shared_ptr<AudioRoutingObserver>& observer : manager->LiveObservers()) {
              observer->OnAudioSceneChanged(voice_chat);
            }
          },
          weak_from_this(), audio_scene == kAudioSceneVoiceChat));
}

void AudioRoutingManager::NotifyPreferredOutputDeviceChange(int32_t device_type) {
  const int32_t route = RouteOfDeviceType(device_type);
  // The route is swapped on the calling thread, before anything is posted, so each task carries
  // its own matching pair. Type 3 followed by 4 stays on kWiredHeadset and stops below; 3 followed
  // by 8 reports kWiredHeadset to kBluetoothHeadset. With a null runner the route is still
  // recorded and logged.
  const int32_t old_route = system_route_.exchange(route);
  if (old_route == route)
    return;
  LogPrintfPlainTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag,
                       "%sNotifySystemRouteChange from[%s] to [%s]", "",
                       PlayRouteToString(old_route).c_str(), PlayRouteToString(route).c_str());
  if (!audio_api_runner_)
    return;
  audio_api_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](const std::weak_ptr<AudioRoutingManager>& weak, int32_t from, int32_t to) {
            const std::shared_ptr<AudioRoutingManager> manager = weak.lock();
            if (!manager)
              return;
            for (const std::shared_ptr<AudioRoutingObserver>& observer : manager->LiveObservers()) {
              observer->OnSystemRouteChanged(0, from, to);
            }
          },
          weak_from_this(), old_route, route));
}

int32_t AudioRoutingManager::GetTrackedAudioUsage() {
  base::AutoLock hold(lock_);
  // The early return also protects the last line, where rbegin() of an empty container must not be
  // dereferenced.
  if (tracked_usages_.empty())
    return kUsageNone;
  // A voice or video communication usage wins over every other, wherever it stands. If one player
  // has kUsageVoiceCommunication and another some non-communication usage, the result is
  // kUsageVoiceCommunication.
  for (const auto& [player, usage] : tracked_usages_) {
    if (usage == kUsageVoiceCommunication || usage == kUsageVideoCommunication)
      return usage;
  }
  // Without a communication usage, the last entry in the container's own order decides, which is
  // not necessarily the one set most recently.
  return tracked_usages_.rbegin()->second;
}

// Dead entries are skipped but stay in the list; RemoveObserver() is what erases them.
std::vector<std::shared_ptr<AudioRoutingObserver>> AudioRoutingManager::LiveObservers() {
  std::vector<std::shared_ptr<AudioRoutingObserver>> live;
  base::AutoLock hold(lock_);
  for (const std::weak_ptr<AudioRoutingObserver>& observer : observers_) {
    if (std::shared_ptr<AudioRoutingObserver> strong = observer.lock())
      live.push_back(std::move(strong));
  }
  return live;
}

}  // namespace mirava
