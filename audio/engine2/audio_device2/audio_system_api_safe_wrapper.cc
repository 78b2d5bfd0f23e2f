/*
 * Puts a queue and a cache between callers and the platform audio object. Setters write any cached
 * value to the VolumeController, capture the current device, and queue the platform call through
 * Post and DoPlatformCall; getters answer from that cache once the current device has an id, and
 * otherwise ask the platform directly. Notifications travel the other way, through PostToMain to
 * the main queue, where device-specific ones are checked against the current devices before they
 * reach the cache or listeners. Init has to run first, because calls that find no platform object
 * are dropped and reads fall back to defaults.
 */
#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"

#include <utility>

#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "base/bind.h"
#include "base/location.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/scoped_cost_timer.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

// The enum values are cast once here because device records and the public methods carry the
// direction as a plain int32_t.
constexpr int32_t kInput = static_cast<int32_t>(AudioStreamDirection::kInput);
constexpr int32_t kOutput = static_cast<int32_t>(AudioStreamDirection::kOutput);

// Any value other than kInput counts as output, so an unexpected direction falls on the output
// side instead of being rejected.
bool IsInput(int32_t direction) {
  return direction == kInput;
}

// A ScopedCostTimer attributed to |line| of this file when |budget_ms| is
// positive.
class OptionalCostTimer {
 public:
  // The timer has to be a member, since it measures until this object leaves its scope. A budget
  // of 0 or less leaves the optional empty and nothing is timed, which is how the calls without a
  // budget pass through the same path.
  OptionalCostTimer(int32_t line, const char* name, int64_t budget_ms) {
    if (budget_ms > 0)
      timer_.emplace(__FILE__, line, name, static_cast<uint64_t>(budget_ms));
  }

 private:
  std::optional<ScopedCostTimer> timer_;
};

}  // namespace

// The initialisers depend on the order in which the header declares the members:
// volume_controller_ is built from main_runner_, which must already hold either the caller's
// runner or the main queue. Reading options.main_runner at that point would not do, as it may have
// been moved from. Reordering the fields would hand the controller an uninitialised runner.
AudioSystemApiSafeWrapper::AudioSystemApiSafeWrapper(Options options)
    : api_factory_(options.api_factory ? std::move(options.api_factory)
                                       : ApiFactory(&CreateAudioSystemApi)),
      device_runner_(options.device_runner
                         ? std::move(options.device_runner)
                         : GetDispatchQueue(kThreadBizIdAudioApi)->GetTaskRunner()),
      main_runner_(options.main_runner ? std::move(options.main_runner) : GetMainQueueTaskRunner()),
      call_budget_ms_(options.call_budget_ms),
      volume_controller_(
          std::make_shared<VolumeController>(main_runner_, options.volume_coalesce_ms)),
      initialized_(base::SyncEvent::ResetPolicy::kManual,
                   base::SyncEvent::InitialState::kNotSignaled) {
  // Until a device is chosen, these otherwise default records are what the platform is given, so
  // they must at least tell input from output.
  input_device_.direction = kInput;
  output_device_.direction = kOutput;
}

AudioSystemApiSafeWrapper::~AudioSystemApiSafeWrapper() = default;

// The wrapper must already be owned by a shared_ptr: the creation task works through
// weak_from_this(), and with an empty weak pointer it would return before signalling, leaving the
// wait below without an end.
void AudioSystemApiSafeWrapper::Init() {
  bool first;
  {
    // Testing and setting the flag under one lock lets exactly one of several concurrent callers
    // create the platform object.
    base::AutoLock hold(lock_);
    first = !init_started_;
    init_started_ = true;
  }
  if (first) {
    auto create = [](const std::weak_ptr<AudioSystemApiSafeWrapper>& weak) {
      const std::shared_ptr<AudioSystemApiSafeWrapper> self = weak.lock();
      if (!self)
        return;
      // The factory receives the wrapper as a weak listener, so the platform object does not keep
      // its own owner alive in a cycle.
      std::shared_ptr<AudioSystemApi> api = self->api_factory_(weak);
      {
        // The object is published before its Init runs, so a read on another thread can reach it
        // while Init is still in progress. The lock covers just the assignment, leaving the
        // platform free to call back into methods that take it.
        base::AutoLock hold(self->lock_);
        self->api_ = api;
      }
      if (api)
        api->Init();
      // Signalled even when the factory returned null; otherwise callers would wait forever. In
      // that case posted calls are dropped and reads give their defaults.
      self->initialized_.Signal();
    };
    if (device_runner_->RunsTasksInCurrentSequence())
      create(weak_from_this());
    else
      device_runner_->PostTask(FROM_HERE, base::BindOnce(create, weak_from_this()));
  }
  // A concurrent caller on another thread that was not first also waits here, so it does not go on
  // before the platform object is ready.
  initialized_.Wait();
}

// Returns a strong copy so that the caller can use the platform after the lock is released, with
// the object kept alive for the length of the call.
std::shared_ptr<AudioSystemApi> AudioSystemApiSafeWrapper::api() {
  base::AutoLock hold(lock_);
  return api_;
}

// An expired listener is ignored. Duplicates are found by comparing locked pointers, as weak_ptr
// has no equality operator. The controller is called after lock_ is released, so the two objects'
// locks are not nested.
void AudioSystemApiSafeWrapper::AddListener(const std::weak_ptr<AudioSystemApiListener>& listener) {
  const std::shared_ptr<AudioSystemApiListener> added = listener.lock();
  if (!added)
    return;
  {
    base::AutoLock hold(lock_);
    bool present = false;
    for (const std::weak_ptr<AudioSystemApiListener>& entry : listeners_)
      present = present || entry.lock() == added;
    if (!present)
      listeners_.push_back(listener);
  }
  volume_controller_->AddListener(listener);
}

void AudioSystemApiSafeWrapper::RemoveListener(
    const std::weak_ptr<AudioSystemApiListener>& listener) {
  const std::shared_ptr<AudioSystemApiListener> removed = listener.lock();
  {
    base::AutoLock hold(lock_);
    // Expired entries are swept out on the way. If the given listener has itself expired,
    // |removed| is null and no live entry matches it, but its own entry goes with the other
    // expired ones.
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      const std::shared_ptr<AudioSystemApiListener> present = it->lock();
      if (!present || present == removed)
        it = listeners_.erase(it);
      else
        ++it;
    }
  }
  volume_controller_->RemoveListener(listener);
}

// The side's cache is reset first, so nothing from the old device survives if there is no platform
// to ask. The platform reads run on the caller's thread and name the device explicitly, so they
// can come before its selection. The current record is swapped only after the cache is filled;
// swapping earlier would let a getter see the new id while the cache was still being reset.
void AudioSystemApiSafeWrapper::OnCurrentDeviceChanged(const AudioDeviceInfo& device) {
  const int32_t direction = device.direction;
  volume_controller_->ResetSide(device);
  if (const std::shared_ptr<AudioSystemApi> platform = api()) {
    volume_controller_->SetVolume(direction, platform->GetVolume(device));
    volume_controller_->SetMute(direction, platform->IsMute(device));
    if (IsInput(direction)) {
      volume_controller_->SetBoostInfo(platform->GetDeviceBoostInfo(device));
      volume_controller_->SetVolumeDbInfo(direction, platform->GetVolumeDB(device));
    } else {
      volume_controller_->SetApplicationVolume(platform->GetApplicationPlayVolume(device));
      volume_controller_->SetApplicationMute(platform->GetApplicationPlayMuteState(device));
    }
  }
  AudioDeviceInfo previous;
  {
    base::AutoLock hold(lock_);
    AudioDeviceInfo& current = IsInput(direction) ? input_device_ : output_device_;
    // The old record is copied under the same lock that replaces it, so with overlapping changes
    // each one deselects exactly the device it displaced.
    previous = current;
    current = device;
  }
  // The runner is sequenced, so the deselect finishes before the select starts.
  Post(__LINE__, "DeselectDevice", call_budget_ms_,
       [previous](AudioSystemApi* api) { api->DeselectDevice(previous); });
  Post(__LINE__, "SelectDevice", call_budget_ms_,
       [device](AudioSystemApi* api) { api->SelectDevice(device); });
}

// Compares ids only, against both sides, whatever direction |device| carries. While either side
// still has an empty id, a record with an empty id therefore counts as current.
bool AudioSystemApiSafeWrapper::IsCurrentDevice(const AudioDeviceInfo& device) {
  base::AutoLock hold(lock_);
  return device.id == input_device_.id || device.id == output_device_.id;
}

AudioDeviceInfo AudioSystemApiSafeWrapper::GetCurrentDevice(int32_t direction) {
  base::AutoLock hold(lock_);
  return IsInput(direction) ? input_device_ : output_device_;
}

// --- Posted calls ----------------------------------------------------------

void AudioSystemApiSafeWrapper::Post(int32_t line,
                                     const char* name,
                                     int64_t budget_ms,
                                     PlatformCall call) {
  // The strong reference is taken only when the task runs, so queued calls do not prolong the
  // wrapper's life; once it is gone they do nothing.
  device_runner_->PostTask(
      FROM_HERE, base::BindOnce(
                     [](const std::weak_ptr<AudioSystemApiSafeWrapper>& weak, int32_t line,
                        const char* name, int64_t budget_ms, const PlatformCall& call) {
                       if (std::shared_ptr<AudioSystemApiSafeWrapper> self = weak.lock())
                         self->DoPlatformCall(line, name, budget_ms, call);
                     },
                     weak_from_this(), line, name, budget_ms, std::move(call)));
}

void AudioSystemApiSafeWrapper::DoPlatformCall(int32_t line,
                                               const char* name,
                                               int64_t budget_ms,
                                               const PlatformCall& call) {
  // The platform is looked up when the task runs, not when it was posted. A setter called before
  // Init's creation task is queued finds null here and is dropped, though any cached value it
  // wrote stays. One queued behind that task reaches the platform.
  const std::shared_ptr<AudioSystemApi> platform = api();
  if (!platform)
    return;
  // Started after the lookup, so the budget covers the platform call alone and not time spent in
  // the queue or on the lock.
  OptionalCostTimer timer(line, name, budget_ms);
  call(platform.get());
}

// Nothing is cached for the gain, so GetHardwareGainEnabled can still report the old state until
// this posted call has run.
void AudioSystemApiSafeWrapper::SetHardwareGainEnabled(bool enabled) {
  const AudioDeviceInfo device = GetCurrentDevice(kInput);
  Post(__LINE__, "DoSetHardwareGainEnabled", call_budget_ms_,
       [device, enabled](AudioSystemApi* api) { api->SetHardwareGainEnabled(device, enabled); });
}

// The device is captured now, not when the task runs. If volume 80 is set while A is current and B
// is then made current, the queue holds SetVolume(A, 80), DeselectDevice(A), SelectDevice(B): A
// gets the 80 and B keeps its own volume.
void AudioSystemApiSafeWrapper::SetVolume(int32_t direction, int32_t volume) {
  volume_controller_->SetVolume(direction, volume);
  const AudioDeviceInfo device = GetCurrentDevice(direction);
  Post(__LINE__, "DoSetVolume", call_budget_ms_,
       [device, volume](AudioSystemApi* api) { api->SetVolume(device, volume); });
}

void AudioSystemApiSafeWrapper::Mute(int32_t direction, bool mute) {
  volume_controller_->SetMute(direction, mute);
  const AudioDeviceInfo device = GetCurrentDevice(direction);
  Post(__LINE__, "DoMute", call_budget_ms_,
       [device, mute](AudioSystemApi* api) { api->SetMute(device, mute); });
}

// The cached decibel values are left alone. With an identified microphone, GetVolumeDB keeps its
// earlier answer until a hardware volume notification or a device change refreshes them.
void AudioSystemApiSafeWrapper::SetVolumeDB(float volume_db) {
  const AudioDeviceInfo device = GetCurrentDevice(kInput);
  Post(__LINE__, "DoSetVolumeDB", call_budget_ms_,
       [device, volume_db](AudioSystemApi* api) { api->SetVolumeDB(device, volume_db); });
}

// A level of 20 makes the cached boost current 20.0 with minimum, maximum and step at -1.0 and
// valid false, until OnBoostInfoChanged or a device change supplies a full record. Without a level
// the cache is untouched and only the platform sees |boost|.
void AudioSystemApiSafeWrapper::SetDeviceBoostLevel(std::optional<int32_t> level, float boost) {
  if (level) {
    // Only the current level is known; the rest waits for the platform.
    AudioBoostInfo info;
    info.current = static_cast<float>(*level);
    volume_controller_->SetBoostInfo(info);
  }
  const AudioDeviceInfo device = GetCurrentDevice(kInput);
  Post(__LINE__, "DoSetDeviceBoostLevel", call_budget_ms_,
       [device, level, boost](AudioSystemApi* api) {
         api->SetDeviceBoostLevel(device, level, boost);
       });
}

// Takes no direction because application volume exists for output alone: there is one cached
// value, and the call goes to the output device current at this moment.
void AudioSystemApiSafeWrapper::SetApplicationPlayVolume(int32_t volume) {
  volume_controller_->SetApplicationVolume(volume);
  const AudioDeviceInfo device = GetCurrentDevice(kOutput);
  Post(__LINE__, "DoSetApplicationPlayVolume", call_budget_ms_,
       [device, volume](AudioSystemApi* api) { api->SetApplicationPlayVolume(device, volume); });
}

void AudioSystemApiSafeWrapper::SetApplicationPlayMuteState(bool mute) {
  volume_controller_->SetApplicationMute(mute);
  const AudioDeviceInfo device = GetCurrentDevice(kOutput);
  Post(__LINE__, "DoSetApplicationPlayMuteState", call_budget_ms_,
       [device, mute](AudioSystemApi* api) { api->SetApplicationPlayMuteState(device, mute); });
}

void AudioSystemApiSafeWrapper::SetVoipMode(bool voip) {
  Post(__LINE__, "DoSetVoipMode", call_budget_ms_,
       [voip](AudioSystemApi* api) { api->SetVoipMode(voip); });
}

void AudioSystemApiSafeWrapper::SetPlayRoute(int32_t route) {
  Post(__LINE__, "DoSetPlayRoute", call_budget_ms_,
       [route](AudioSystemApi* api) { api->SetPlayRoute(route); });
}

void AudioSystemApiSafeWrapper::SetAudioCaptureDirection(int32_t direction) {
  Post(__LINE__, "DoSetAudioCaptureDirection", call_budget_ms_,
       [direction](AudioSystemApi* api) { api->SetAudioCaptureDirection(direction); });
}

void AudioSystemApiSafeWrapper::SetPlayRouteEx(int32_t route) {
  Post(__LINE__, "DoSetPlayRouteEx", call_budget_ms_,
       [route](AudioSystemApi* api) { api->SetPlayRouteEx(route); });
}

void AudioSystemApiSafeWrapper::SetBluetoothA2dpConnected(bool connected) {
  Post(__LINE__, "DoSetBluetoothA2dpConnected", 0,
       [connected](AudioSystemApi* api) { api->SetBluetoothA2dpConnected(connected); });
}

void AudioSystemApiSafeWrapper::SetLevelRatio(double ratio) {
  Post(__LINE__, "DoSetLevelRatio", 0, [ratio](AudioSystemApi* api) { api->SetLevelRatio(ratio); });
}

// --- Reads -----------------------------------------------------------------

bool AudioSystemApiSafeWrapper::GetHardwareGainEnabled() {
  // In the reads the timer is declared first, so unlike in DoPlatformCall its budget also includes
  // waiting for the lock.
  OptionalCostTimer timer(__LINE__, "GetHardwareGainEnabled", call_budget_ms_);
  const std::shared_ptr<AudioSystemApi> platform = api();
  return platform ? platform->GetHardwareGainEnabled(GetCurrentDevice(kInput)) : false;
}

// With no identified device the cache is bypassed even though SetVolume has written to it. After
// SetVolume(direction, 50) in that state, this can return the platform's previous volume until the
// posted call has run.
int32_t AudioSystemApiSafeWrapper::GetVolume(int32_t direction) {
  OptionalCostTimer timer(__LINE__, "GetVolume", call_budget_ms_);
  const AudioDeviceInfo device = GetCurrentDevice(direction);
  if (!device.id.empty())
    return volume_controller_->GetVolume(direction);
  const std::shared_ptr<AudioSystemApi> platform = api();
  return platform ? platform->GetVolume(device) : 0;
}

bool AudioSystemApiSafeWrapper::IsMute(int32_t direction) {
  OptionalCostTimer timer(__LINE__, "IsMute", call_budget_ms_);
  const AudioDeviceInfo device = GetCurrentDevice(direction);
  if (!device.id.empty())
    return volume_controller_->IsMute(direction);
  const std::shared_ptr<AudioSystemApi> platform = api();
  return platform ? platform->IsMute(device) : false;
}

AudioVolumeDbInfo AudioSystemApiSafeWrapper::GetVolumeDB() {
  OptionalCostTimer timer(__LINE__, "GetVolumeDB", call_budget_ms_);
  const AudioDeviceInfo device = GetCurrentDevice(kInput);
  if (!device.id.empty())
    return volume_controller_->GetVolumeDbInfo(kInput);
  const std::shared_ptr<AudioSystemApi> platform = api();
  return platform ? platform->GetVolumeDB(device) : AudioVolumeDbInfo();
}

AudioBoostInfo AudioSystemApiSafeWrapper::GetDeviceBoostInfo() {
  OptionalCostTimer timer(__LINE__, "GetDeviceBoostInfo", call_budget_ms_);
  const AudioDeviceInfo device = GetCurrentDevice(kInput);
  if (!device.id.empty())
    return volume_controller_->GetBoostInfo();
  const std::shared_ptr<AudioSystemApi> platform = api();
  return platform ? platform->GetDeviceBoostInfo(device) : AudioBoostInfo();
}

int32_t AudioSystemApiSafeWrapper::GetApplicationPlayVolume() {
  OptionalCostTimer timer(__LINE__, "GetApplicationPlayVolume", call_budget_ms_);
  const AudioDeviceInfo device = GetCurrentDevice(kOutput);
  if (!device.id.empty())
    return volume_controller_->GetApplicationVolume();
  const std::shared_ptr<AudioSystemApi> platform = api();
  return platform ? platform->GetApplicationPlayVolume(device) : 0;
}

bool AudioSystemApiSafeWrapper::GetApplicationPlayMuteState() {
  OptionalCostTimer timer(__LINE__, "GetApplicationPlayMuteState", call_budget_ms_);
  const AudioDeviceInfo device = GetCurrentDevice(kOutput);
  if (!device.id.empty())
    return volume_controller_->GetApplicationMute();
  const std::shared_ptr<AudioSystemApi> platform = api();
  return platform ? platform->GetApplicationPlayMuteState(device) : false;
}

// The route is not cached, so a read straight after SetPlayRoute may still return the old one
// while that call is queued.
int32_t AudioSystemApiSafeWrapper::GetPlayRoute() {
  const std::shared_ptr<AudioSystemApi> platform = api();
  return platform ? platform->GetPlayRoute() : static_cast<int32_t>(PlayRoute::kUnknown);
}

// --- Platform notifications -------------------------------------------------

void AudioSystemApiSafeWrapper::PostToMain(std::function<void(AudioSystemApiSafeWrapper*)> handle) {
  // Posts even when already on the main queue, so notifications keep their arrival order and
  // listeners do not run inside the platform's callback. The raw pointer given to |handle| is
  // valid because |self| is held for the whole call.
  main_runner_->PostTask(FROM_HERE,
                         base::BindOnce(
                             [](const std::weak_ptr<AudioSystemApiSafeWrapper>& weak,
                                const std::function<void(AudioSystemApiSafeWrapper*)>& handle) {
                               if (std::shared_ptr<AudioSystemApiSafeWrapper> self = weak.lock())
                                 handle(self.get());
                             },
                             weak_from_this(), std::move(handle)));
}

// Runs at delivery, not arrival: a notification for A that is still queued when B replaces A is
// discarded, so it cannot overwrite the values cached for B.
bool AudioSystemApiSafeWrapper::CheckCurrent(const AudioDeviceInfo& device) {
  if (IsCurrentDevice(device))
    return true;
  LogPrintfTagged(0, __FILE__, __LINE__, &kAudioDeviceLogTag, "%s%s isn't current device", "",
                  device.id.c_str());
  return false;
}

// The snapshot lets a listener add or remove listeners from its callback without deadlock or a
// broken iteration. It also means that one removed during a round can still receive that round's
// notification.
std::vector<std::shared_ptr<AudioSystemApiListener>> AudioSystemApiSafeWrapper::LiveListeners() {
  std::vector<std::shared_ptr<AudioSystemApiListener>> live;
  base::AutoLock hold(lock_);
  for (const std::weak_ptr<AudioSystemApiListener>& listener : listeners_) {
    if (std::shared_ptr<AudioSystemApiListener> strong = listener.lock())
      live.push_back(std::move(strong));
  }
  return live;
}

void AudioSystemApiSafeWrapper::OnHardwareVolumeChanged(
    const std::optional<AudioDeviceInfo>& device,
    int32_t volume) {
  PostToMain([device, volume](AudioSystemApiSafeWrapper* self) {
    // A volume without a device belongs to neither side's cache, so it goes straight to the
    // listeners without coalescing or a current-device check.
    if (!device) {
      for (const auto& listener : self->LiveListeners())
        listener->OnHardwareVolumeChanged(std::nullopt, volume);
      return;
    }
    if (!self->CheckCurrent(*device))
      return;
    // The decibel values are refreshed before the controller handles the new volume, so a listener
    // that reacts by calling GetVolumeDB does not get figures from the old volume.
    if (const std::shared_ptr<AudioSystemApi> platform = self->api())
      self->volume_controller_->SetVolumeDbInfo(device->direction, platform->GetVolumeDB(*device));
    self->volume_controller_->OnHardwareVolume(*device, volume);
  });
}

// Listeners are not called here; the controller has its own list, filled by AddListener, and
// reports the mute itself. A loop here would notify them twice.
void AudioSystemApiSafeWrapper::OnHardwareMuteChanged(const AudioDeviceInfo& device, bool mute) {
  PostToMain([device, mute](AudioSystemApiSafeWrapper* self) {
    if (self->CheckCurrent(device))
      self->volume_controller_->OnHardwareMute(device, mute);
  });
}

void AudioSystemApiSafeWrapper::OnPlayRouteChanged(int32_t old_route, int32_t new_route) {
  PostToMain([old_route, new_route](AudioSystemApiSafeWrapper* self) {
    for (const auto& listener : self->LiveListeners())
      listener->OnPlayRouteChanged(old_route, new_route);
  });
}

void AudioSystemApiSafeWrapper::OnVolumeTypeChanged(int32_t reserved, SystemVolumeType type) {
  PostToMain([reserved, type](AudioSystemApiSafeWrapper* self) {
    for (const auto& listener : self->LiveListeners())
      listener->OnVolumeTypeChanged(reserved, type);
  });
}

void AudioSystemApiSafeWrapper::OnSystemMessage(const std::string& first,
                                                const std::string& second) {
  // The strings are captured by value, since the platform's references may be gone by the time the
  // main queue runs the task.
  PostToMain([first, second](AudioSystemApiSafeWrapper* self) {
    for (const auto& listener : self->LiveListeners())
      listener->OnSystemMessage(first, second);
  });
}

void AudioSystemApiSafeWrapper::OnBluetoothScoStateChanged(bool connected) {
  PostToMain([connected](AudioSystemApiSafeWrapper* self) {
    for (const auto& listener : self->LiveListeners())
      listener->OnBluetoothScoStateChanged(connected);
  });
}

// Not filtered by CheckCurrent, because a device that has just appeared is normally not the
// current one and would be thrown away.
void AudioSystemApiSafeWrapper::OnDeviceAdded(const AudioDeviceInfo& device) {
  PostToMain([device](AudioSystemApiSafeWrapper* self) {
    for (const auto& listener : self->LiveListeners())
      listener->OnDeviceAdded(device);
  });
}

void AudioSystemApiSafeWrapper::OnDeviceRemoved(const AudioDeviceInfo& device) {
  PostToMain([device](AudioSystemApiSafeWrapper* self) {
    for (const auto& listener : self->LiveListeners())
      listener->OnDeviceRemoved(device);
  });
}

void AudioSystemApiSafeWrapper::OnDefaultDeviceChanged(const AudioDeviceInfo& device) {
  PostToMain([device](AudioSystemApiSafeWrapper* self) {
    for (const auto& listener : self->LiveListeners())
      listener->OnDefaultDeviceChanged(device);
  });
}

// Volume and mute are passed on together, so the controller handles them as one change.
void AudioSystemApiSafeWrapper::OnApplicationVolumeChanged(const AudioDeviceInfo& device,
                                                           int32_t volume,
                                                           bool mute) {
  PostToMain([device, volume, mute](AudioSystemApiSafeWrapper* self) {
    if (self->CheckCurrent(device))
      self->volume_controller_->OnApplicationVolume(device, volume, mute);
  });
}

void AudioSystemApiSafeWrapper::OnBoostInfoChanged(const AudioDeviceInfo& device,
                                                   const AudioBoostInfo& boost) {
  PostToMain([device, boost](AudioSystemApiSafeWrapper* self) {
    if (!self->CheckCurrent(device))
      return;
    // Cached before the relay, so a listener that calls GetDeviceBoostInfo from its callback does
    // not read the previous boost.
    self->volume_controller_->SetBoostInfo(boost);
    for (const auto& listener : self->LiveListeners())
      listener->OnBoostInfoChanged(device, boost);
  });
}

// The value is only relayed, not cached, so a listener added later cannot ask for it.
void AudioSystemApiSafeWrapper::OnDeviceNotification(const AudioDeviceInfo& device, int32_t value) {
  PostToMain([device, value](AudioSystemApiSafeWrapper* self) {
    if (!self->CheckCurrent(device))
      return;
    for (const auto& listener : self->LiveListeners())
      listener->OnDeviceNotification(device, value);
  });
}

// Holding the shared_ptr through a pointer that is not deleted avoids a destructor at process
// exit, when queued tasks or platform callbacks might still use the wrapper. Making it does not
// call Init; that is left to the user.
std::shared_ptr<AudioSystemApiSafeWrapper> GetAudioSystemApiSafeWrapper() {
  static std::shared_ptr<AudioSystemApiSafeWrapper>* const wrapper =
      new std::shared_ptr<AudioSystemApiSafeWrapper>(
          std::make_shared<AudioSystemApiSafeWrapper>(AudioSystemApiSafeWrapper::Options()));
  return *wrapper;
}

}  // namespace mirava
