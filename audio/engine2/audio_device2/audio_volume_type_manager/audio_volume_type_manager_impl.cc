/*
 * Turns a set of inputs (expected type, capture and playout flags, remote tracks, Bluetooth state)
 * into one volume type. Setters and relayed events go through SetInput, which stores the value and
 * runs Update; configuration and route changes carry no value to store and only run Update. Update
 * reads the route, lets Decide work out the type from a snapshot, then tells the observers and
 * lastly the platform. update_lock_ is taken before lock_ and covers the whole sequence, while
 * lock_ covers the fields. The registrations that feed in outside events are made by the first
 * AddObserver.
 */
#include "audio/engine2/audio_device2/audio_volume_type_manager/audio_volume_type_manager_impl.h"

#include <optional>
#include <utility>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "base/bind.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// The engine's events travel in family 1 with the empty name.
constexpr int32_t kEngineEventFamily = 1;

const char* BoolText(bool value) {
  return value ? "true" : "false";
}

const std::string& ForceSystemVolumeTypeKey() {
  return GetAudioCommonConfigKeys()[kForceSystemVolumeTypeKey];
}

}  // namespace

// Registers nothing yet: weak_from_this() is empty until a shared_ptr owns the object, so the
// registrations wait for InitializeOnce.
AudioVolumeTypeManagerImpl::AudioVolumeTypeManagerImpl(
    std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper)
    : safe_wrapper_(std::move(safe_wrapper)) {}

template <typename Value, typename Log>
void AudioVolumeTypeManagerImpl::SetInput(Value* field, Value value, Log log) {
  // Held from the store to the end of Update, so no other thread's update can slip in between an
  // input and its decision.
  std::lock_guard<std::recursive_mutex> update(update_lock_);
  {
    // Released before Update, which takes lock_ again; base::Lock is not recursive.
    base::AutoLock hold(lock_);
    *field = value;
  }
  log();
  Update();
}

void AudioVolumeTypeManagerImpl::AddObserver(
    const std::weak_ptr<AudioVolumeTypeObserver>& observer) {
  // Must come before the lock below, since InitializeOnce takes lock_ itself.
  InitializeOnce();
  const std::shared_ptr<AudioVolumeTypeObserver> added = observer.lock();
  if (!added)
    return;
  base::AutoLock hold(lock_);
  // Adding the same live object twice keeps one entry, so it hears of a change once.
  for (const std::weak_ptr<AudioVolumeTypeObserver>& present : observers_) {
    if (present.lock() == added)
      return;
  }
  // The newcomer is not told the present decision; it can ask GetDecidedVolumeType, which gives
  // kInvalid before the first update.
  observers_.push_back(observer);
}

void AudioVolumeTypeManagerImpl::RemoveObserver(
    const std::weak_ptr<AudioVolumeTypeObserver>& observer) {
  const std::shared_ptr<AudioVolumeTypeObserver> removed = observer.lock();
  base::AutoLock hold(lock_);
  // Expired entries are swept out too, so passing an observer that is already gone still clears
  // its entry.
  for (auto it = observers_.begin(); it != observers_.end();) {
    const std::shared_ptr<AudioVolumeTypeObserver> present = it->lock();
    if (!present || present == removed)
      it = observers_.erase(it);
    else
      ++it;
  }
}

SystemVolumeType AudioVolumeTypeManagerImpl::GetDecidedVolumeType() {
  base::AutoLock hold(lock_);
  return decided_;
}

void AudioVolumeTypeManagerImpl::SetExpectVolumeType(SystemVolumeType type) {
  // Capturing by reference is fine here: SetInput calls the log before it returns.
  SetInput(&expected_, type, [&] {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSet expect volume type: %s", "",
                    SystemVolumeTypeToString(type).c_str());
  });
}

void AudioVolumeTypeManagerImpl::SetRecordNeedStart(bool need_start) {
  SetInput(&record_need_start_, need_start, [&] {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSet record need start: %s", "",
                    BoolText(need_start));
  });
}

void AudioVolumeTypeManagerImpl::SetPlayoutNeedStart(bool need_start) {
  SetInput(&playout_need_start_, need_start, [&] {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSet playout need start: %s", "",
                    BoolText(need_start));
  });
}

void AudioVolumeTypeManagerImpl::SetBluetoothA2dp(bool connected) {
  SetInput(&bluetooth_a2dp_, connected, [&] {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSet bluetooth a2dp : %s", "",
                    BoolText(connected));
  });
}

void AudioVolumeTypeManagerImpl::UpdateDecidedVolumeType() {
  std::lock_guard<std::recursive_mutex> update(update_lock_);
  Update();
}

// The call still re-decides, so a route that moved together with the SCO link is read again.
void AudioVolumeTypeManagerImpl::SetBluetoothSco(bool connected) {
  // Kept for the record; the decision does not use it.
  SetInput(&bluetooth_sco_, connected, [&] {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSet bluetooth sco: %s", "",
                    BoolText(connected));
  });
}

// The key is only logged, because Decide reads the configuration anew each time.
void AudioVolumeTypeManagerImpl::OnConfigChanged(const std::string& key) {
  std::lock_guard<std::recursive_mutex> update(update_lock_);
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sConfig changed with key:%s", "",
                  key.c_str());
  Update();
}

// The routes passed in are ignored; Update asks the safe wrapper for the current one.
void AudioVolumeTypeManagerImpl::OnPlayRouteChanged(int32_t /*old_route*/, int32_t /*new_route*/) {
  UpdateDecidedVolumeType();
}

void AudioVolumeTypeManagerImpl::OnBluetoothScoStateChanged(bool connected) {
  SetBluetoothSco(connected);
}

void AudioVolumeTypeManagerImpl::InitializeOnce() {
  {
    base::AutoLock hold(lock_);
    if (initialized_)
      return;
    // Set under lock_ so that a single caller registers. The registrations follow outside the
    // lock, so one that calls straight back can still take it.
    initialized_ = true;
  }
  ConfigCenter::GetInstance()->AddObserver(ForceSystemVolumeTypeKey(), weak_from_this());
  // Bound weakly, so the notifier's callback does not keep the manager alive.
  const std::weak_ptr<AudioVolumeTypeManagerImpl> weak = weak_from_this();
  EventNotifier::Get(kEngineEventFamily)
      ->AddObserver(kRemoteTrackEvent, "", weak,
                    base::BindRepeating(
                        [](const std::weak_ptr<AudioVolumeTypeManagerImpl>& weak, uint64_t value) {
                          if (std::shared_ptr<AudioVolumeTypeManagerImpl> manager = weak.lock())
                            manager->OnRemoteTrackEvent(value);
                        },
                        weak));
  safe_wrapper_->AddListener(weak);
}

// For example, 2 gives true, while 0 and a value with all bits set (-1 when signed) give false.
void AudioVolumeTypeManagerImpl::OnRemoteTrackEvent(uint64_t value) {
  // The event's integer is signed: a count above 0 means remote tracks.
  const bool remote_track = static_cast<int64_t>(value) > 0;
  SetInput(&remote_track_, remote_track, [&] {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sremote track changed : %s", "",
                    BoolText(remote_track));
  });
}

// static
SystemVolumeType AudioVolumeTypeManagerImpl::Decide(const Inputs& inputs) {
  const bool r = inputs.record_need_start;
  const bool p = inputs.playout_need_start;
  const bool t = inputs.remote_track;
  const bool h = IsHeadsetOrSoundCardRoute(inputs.route);
  const bool b = IsBluetoothHeadsetRoute(inputs.route);
  const SystemVolumeType e = inputs.expected;

  SystemVolumeType a;
  // The key picks a starting type; a value outside 1 to 4, such as the default 0, keeps the
  // expected type.
  switch (GetConfigInt(ForceSystemVolumeTypeKey(), 0)) {
    case 1:
      a = SystemVolumeType::kVoip;
      break;
    case 2:
      a = SystemVolumeType::kMedia;
      break;
    case 3:
      // Capture, playout and remote tracks off a headset give kVoip; playout alone gives kMedia.
      // Capture and playout without remote tracks match neither and keep the expected type.
      a = !h && r && p && t ? SystemVolumeType::kVoip : (p && !r ? SystemVolumeType::kMedia : e);
      break;
    case 4:
      // Unlike value 3, capture alone is enough for kVoip when no headset or sound card is in use.
      a = r && !h ? SystemVolumeType::kVoip : (p && !r ? SystemVolumeType::kMedia : e);
      break;
    default:
      a = e;
      break;
  }

  // The route rules run after the forcing key and can overrule it: with a wired headset and its
  // key on, even forcing value 1 ends as kMedia.
  if (inputs.route == static_cast<int32_t>(PlayRoute::kWiredHeadset)) {
    if (GetConfigBool(GetAudioCommonConfigKeys()[kForceMediaWithWiredHeadsetKey], false))
      a = SystemVolumeType::kMedia;
  } else if (inputs.route == static_cast<int32_t>(PlayRoute::kBluetoothHeadset)) {
    // Unset differs from false. Unset lets the A2DP state decide during capture, false leaves the
    // type as it is, and true gives kVoip only while capturing.
    const std::optional<bool> force_voip =
        GetConfigOptionalBool(GetAudioCommonConfigKeys()[kForceVoipWithBluetoothKey]);
    if (force_voip) {
      if (*force_voip && r)
        a = SystemVolumeType::kVoip;
    } else if (r) {
      a = inputs.bluetooth_a2dp ? SystemVolumeType::kMedia : SystemVolumeType::kVoip;
    }
  }

  // Resolves the conditional types to kMedia or kVoip; kMedia and kVoip themselves pass through
  // the default branch.
  switch (a) {
    case SystemVolumeType::kAuto:
      if (!r)
        return SystemVolumeType::kMedia;
      // Tested before h, so a Bluetooth route gives kVoip whatever h says. On kBluetoothHeadset
      // with capture on, kAuto gets this far only if the Bluetooth key is set to false.
      if (b)
        return SystemVolumeType::kVoip;
      // On a speaker with capture and playout on, the result is kMedia until a remote track
      // exists, then kVoip.
      return h || !(p && t) ? SystemVolumeType::kMedia : SystemVolumeType::kVoip;
    case SystemVolumeType::kVoipWhenCapture:
      if (!r)
        return SystemVolumeType::kMedia;
      if (b)
        return SystemVolumeType::kVoip;
      // Playout and remote tracks do not matter for this type, unlike kAuto.
      return h ? SystemVolumeType::kMedia : SystemVolumeType::kVoip;
    case SystemVolumeType::kVoipWhenPlayAndCapture:
      // Needs all three streams and has no Bluetooth exception.
      return r && p && t && !h ? SystemVolumeType::kVoip : SystemVolumeType::kMedia;
    default:
      return a;
  }
}

void AudioVolumeTypeManagerImpl::Update() {
  // The caller holds |update_lock_|.
  const int32_t route = safe_wrapper_->GetPlayRoute();
  SystemVolumeType old_type;
  SystemVolumeType new_type;
  bool apply;
  std::vector<std::shared_ptr<AudioVolumeTypeObserver>> observers;
  {
    base::AutoLock hold(lock_);
    route_ = route;
    const Inputs inputs{route_,        expected_,      record_need_start_, playout_need_start_,
                        remote_track_, bluetooth_a2dp_};
    new_type = Decide(inputs);
    old_type = decided_;
    decided_ = new_type;
    apply = new_type != applied_;
    applied_ = new_type;
    if (old_type != new_type) {
      // Strong references are collected under lock_ and called after its release, so observers
      // stay alive during the call and may add or remove observers. One removed meanwhile can
      // still get this notification.
      for (const std::weak_ptr<AudioVolumeTypeObserver>& observer : observers_) {
        if (std::shared_ptr<AudioVolumeTypeObserver> strong = observer.lock())
          observers.push_back(std::move(strong));
      }
    }
  }
  if (old_type != new_type) {
    LogPrintfTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag,
                    "%sCurrent decided volume type changed from: %s to: %s", "",
                    SystemVolumeTypeToString(old_type).c_str(),
                    SystemVolumeTypeToString(new_type).c_str());
    for (const std::shared_ptr<AudioVolumeTypeObserver>& observer : observers)
      observer->OnDecidedVolumeTypeChanged(old_type, new_type);
  }
  // Comes after the observers, so they hear of the new type before this update switches the
  // platform mode.
  if (apply)
    safe_wrapper_->SetVoipMode(new_type == SystemVolumeType::kVoip);
}

std::shared_ptr<AudioVolumeTypeManager> GetAudioVolumeTypeManager() {
  // The shared_ptr is itself on the heap and never deleted, so no destructor runs at process exit
  // while other threads may still use the manager.
  static std::shared_ptr<AudioVolumeTypeManager>* const manager =
      new std::shared_ptr<AudioVolumeTypeManager>(
          std::make_shared<AudioVolumeTypeManagerImpl>(GetAudioSystemApiSafeWrapper()));
  return *manager;
}

}  // namespace mirava
