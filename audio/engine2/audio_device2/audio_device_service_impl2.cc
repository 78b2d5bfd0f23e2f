/*
 * Gives callers one front over the safe wrapper, the volume type manager and the player and
 * recorder managers. Requests go down to one of these components; their notifications come back
 * up, are packed into an AudioDeviceEvent and handed synchronously to the observers registered for
 * that event id. Play route and Bluetooth requests first pass through rate limiters that deliver
 * on the main queue. The two limiters and the cached parameters of the capture and playout sides
 * are shared between threads under lock_. Init has to follow construction, once a shared_ptr owns
 * the service.
 */
#include "audio/engine2/audio_device2/audio_device_service_impl2.h"

#include <sstream>
#include <utility>

#include "audio/engine2/audio_device2/audio_log_tags.h"
#include "audio/engine2/audio_device2/audio_properties.h"
#include "base/bind.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/event_notifier.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr int32_t kInfo = 0;
constexpr double kDefaultLevelRatio = 0.01;

const char* SideName(bool input) {
  return input ? "microphone" : "speaker";
}

// Stream formatting drops trailing zeros: 1.5 gives "1.5", where std::to_string would give
// "1.500000".
std::string FloatText(float value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

// Hears the safe wrapper for the service. A separate object: the service's
// manager-observer operations share names with the safe wrapper's device
// notifications, which reach the service through the managers.
class AudioDeviceService::SafeWrapperListener : public AudioSystemApiListener {
 public:
  // The service owns this listener through safe_wrapper_listener_, so the way back is weak; a
  // strong pointer would form a cycle and neither object would be destroyed.
  explicit SafeWrapperListener(std::weak_ptr<AudioDeviceService> service)
      : service_(std::move(service)) {}

  // The locked pointer keeps the service alive until the call returns. A notification that arrives
  // after the service has gone is dropped.
  void OnPlayRouteChanged(int32_t old_route, int32_t new_route) override {
    if (auto service = service_.lock())
      service->OnPlayRouteChanged(old_route, new_route);
  }
  void OnVolumeTypeChanged(int32_t /*reserved*/, SystemVolumeType type) override {
    if (auto service = service_.lock())
      service->OnVolumeTypeChanged(static_cast<int32_t>(type));
  }

 private:
  const std::weak_ptr<AudioDeviceService> service_;
};

// Collects the process's own components. The constructor takes the set as an argument, so a
// service can also be built over other ones.
AudioDeviceService::Components AudioDeviceService::SystemComponents() {
  Components components;
  components.safe_wrapper = GetAudioSystemApiSafeWrapper();
  components.volume_type_manager = GetAudioVolumeTypeManager();
  components.player_manager = GetAudioPlayerManager();
  components.recorder_manager = GetAudioRecorderManager();
  return components;
}

// Sets just the source types. The devices are filled in by Init, after the managers are
// initialised, and registration also waits for Init because weak_from_this() is still empty inside
// a constructor.
AudioDeviceService::AudioDeviceService(Components components) : components_(std::move(components)) {
  capture_params_.source_type = static_cast<int32_t>(AudioSourceType::kRecorder);
  playout_params_.source_type = static_cast<int32_t>(AudioSourceType::kPlayer);
}

AudioDeviceService::~AudioDeviceService() {
  // The limiters' timers belong to the main queue.
  std::shared_ptr<FrequencyLimiter<int32_t>> route_limiter;
  std::shared_ptr<FrequencyLimiter<bool>> bluetooth_limiter;
  {
    // Both members are emptied under the lock, but the references live on in locals, so no limiter
    // is destroyed while lock_ is held.
    base::AutoLock hold(lock_);
    route_limiter = std::move(route_limiter_);
    bluetooth_limiter = std::move(bluetooth_limiter_);
  }
  if (route_limiter || bluetooth_limiter) {
    // The empty body is deliberate: the task exists to carry the references to the main queue,
    // where dropping its bound arguments releases them. Nothing is posted when neither limiter was
    // ever created.
    PostTaskToMainQueueDirect(
        FROM_HERE, base::BindOnce([](std::shared_ptr<FrequencyLimiter<int32_t>>,
                                     std::shared_ptr<FrequencyLimiter<bool>>) {},
                                  std::move(route_limiter), std::move(bluetooth_limiter)));
  }
}

// Call once, on a service already owned by a shared_ptr; otherwise the weak pointers registered
// here are empty. Listeners and observers are added before the Init of the component they watch,
// so that a notification raised during initialisation already finds the service.
void AudioDeviceService::Init() {
  safe_wrapper_listener_ = std::make_shared<SafeWrapperListener>(weak_from_this());
  components_.safe_wrapper->AddListener(safe_wrapper_listener_);
  components_.volume_type_manager->AddObserver(weak_from_this());
  components_.safe_wrapper->Init();
  components_.recorder_manager->AddObserver(weak_from_this());
  components_.player_manager->AddObserver(weak_from_this());
  components_.recorder_manager->Init();
  components_.player_manager->Init();
  {
    // Read after both managers are initialised. The parameters are written directly and not
    // through ChangeSideParams, so the starting devices cause no event. lock_ is held across the
    // two getters, which therefore must not wait on work that needs lock_.
    base::AutoLock hold(lock_);
    capture_params_.device = components_.recorder_manager->GetCurrentMicrophone();
    playout_params_.device = components_.player_manager->GetCurrentSpeaker();
  }
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sAudioDevice2.0 initialized!",
                  "");
}

// Returns the settings to their starting values while the registrations made by Init stay in
// place, so the service can be used again without another Init. The cached side parameters are not
// cleared here; they follow when the components report changes.
void AudioDeviceService::Reset() {
  components_.volume_type_manager->SetExpectVolumeType(SystemVolumeType::kAuto);
  std::shared_ptr<FrequencyLimiter<int32_t>> route_limiter;
  {
    base::AutoLock hold(lock_);
    // Emptying the member makes the next SetPlayRoute build a fresh limiter, which has no earlier
    // route change to wait for.
    route_limiter = std::move(route_limiter_);
  }
  if (route_limiter) {
    // Stopped before the reference is handed over, so that an older route still waiting for its
    // interval is not delivered after the reset.
    route_limiter->Stop();
    PostTaskToMainQueueDirect(FROM_HERE,
                              base::BindOnce([](std::shared_ptr<FrequencyLimiter<int32_t>>) {},
                                             std::move(route_limiter)));
  }
  // Not through the limiter: an unknown route that follows a recent route
  // change would wait for the interval that the stop above cancels, and be
  // lost. Posted to the main queue behind any delivery the limiter has
  // already posted, so that the unknown route is the last one.
  PostTaskToMainQueueDirect(
      FROM_HERE, base::BindOnce(
                     [](std::weak_ptr<AudioDeviceService> weak) {
                       if (auto service = weak.lock())
                         service->DoSetPlayRoute(static_cast<int32_t>(PlayRoute::kUnknown));
                     },
                     weak_from_this()));
  // Unlike the route, this goes through its limiter, which Reset keeps, so the disconnected state
  // may reach the components after Reset has returned.
  SetBluetoothA2dpConnected(false);
  SetDeviceLevelRatio(kDefaultLevelRatio);
  SetAudioCaptureDirection(0);
  ResetDeviceProperties();
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sreset audio device service",
                  "");
}

void AudioDeviceService::SetHardwareGainEnabled(bool enabled) {
  components_.recorder_manager->SetHardwareGainEnabled(enabled);
}

bool AudioDeviceService::GetHardwareGainEnabled() {
  return components_.recorder_manager->GetHardwareGainEnabled();
}

// States a wish, not the result: the volume type manager decides, and its decision comes back
// through OnDecidedVolumeTypeChanged. The number is cast without a check, so callers must pass a
// value of SystemVolumeType.
void AudioDeviceService::SetSystemVolumeType(int32_t type) {
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSetSystemVolumeType %s", "",
                  SystemVolumeTypeToString(type).c_str());
  components_.volume_type_manager->SetExpectVolumeType(static_cast<SystemVolumeType>(type));
}

// Rate-limited, so the route may be applied after this returns. The limiter is created on first
// use under lock_, so that concurrent first callers share one instance and one interval.
void AudioDeviceService::SetPlayRoute(int32_t route) {
  std::shared_ptr<FrequencyLimiter<int32_t>> limiter;
  {
    base::AutoLock hold(lock_);
    if (!route_limiter_) {
      // The callback holds the service weakly because the service owns the limiter; a strong
      // pointer would keep both alive for good. With a leading call, the first route after a quiet
      // time goes out without waiting for the interval, while one that closely follows it is held
      // back.
      route_limiter_ = std::make_shared<FrequencyLimiter<int32_t>>(
          kRouteIntervalMs,
          base::BindRepeating(
              [](std::weak_ptr<AudioDeviceService> weak, const int32_t& route) {
                if (auto service = weak.lock())
                  service->DoSetPlayRoute(route);
              },
              weak_from_this()),
          GetMainQueueTaskRunner(), /*leading=*/true, /*restart_on_every_call=*/false,
          /*use_current_runner=*/false);
    }
    // The local copy keeps the limiter alive if Reset empties the member between the unlock and
    // the post. Posting outside the lock means that limiter code does not run with lock_ held.
    limiter = route_limiter_;
  }
  limiter->Post(route);
}

// Both the limiter and the task posted by Reset end here. No event is sent from this point;
// observers hear of a route when the safe wrapper reports the change through OnPlayRouteChanged.
void AudioDeviceService::DoSetPlayRoute(int32_t route) {
  components_.safe_wrapper->SetPlayRoute(route);
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sSetPlayRoute %s", "",
                  PlayRouteToString(route).c_str());
}

// Asks the safe wrapper, so a route still waiting in the limiter is not visible yet.
int32_t AudioDeviceService::GetPlayRoute() {
  return components_.safe_wrapper->GetPlayRoute();
}

// Built like the route limiter but with its own instance and interval, so a burst of route changes
// does not delay the Bluetooth state. Reset leaves this limiter in place and the destructor
// releases it.
void AudioDeviceService::SetBluetoothA2dpConnected(bool connected) {
  std::shared_ptr<FrequencyLimiter<bool>> limiter;
  {
    base::AutoLock hold(lock_);
    if (!bluetooth_limiter_) {
      bluetooth_limiter_ = std::make_shared<FrequencyLimiter<bool>>(
          kBluetoothIntervalMs,
          base::BindRepeating(
              [](std::weak_ptr<AudioDeviceService> weak, const bool& connected) {
                if (auto service = weak.lock())
                  service->DoSetBluetoothA2dpConnected(connected);
              },
              weak_from_this()),
          GetMainQueueTaskRunner(), /*leading=*/true, /*restart_on_every_call=*/false,
          /*use_current_runner=*/false);
    }
    limiter = bluetooth_limiter_;
  }
  limiter->Post(connected);
}

// Two components depend on this state. Telling both from one delivery keeps them in step; a second
// path that reached just one of them would let them disagree.
void AudioDeviceService::DoSetBluetoothA2dpConnected(bool connected) {
  components_.safe_wrapper->SetBluetoothA2dpConnected(connected);
  components_.volume_type_manager->SetBluetoothA2dp(connected);
}

void AudioDeviceService::SetDeviceLevelRatio(double ratio) {
  components_.safe_wrapper->SetLevelRatio(ratio);
}

void AudioDeviceService::SetAudioCaptureDirection(int32_t direction) {
  components_.safe_wrapper->SetAudioCaptureDirection(direction);
}

// Goes straight to the safe wrapper on the caller's thread, without the limiter that SetPlayRoute
// uses, so it can overtake a route still waiting there.
void AudioDeviceService::SetPlayRouteEx(int32_t route) {
  components_.safe_wrapper->SetPlayRouteEx(route);
}

// Any number other than kInput counts as not input, so callers that branch on this treat an
// unknown direction as the speaker side.
bool AudioDeviceService::IsInput(int32_t direction) {
  return direction == static_cast<int32_t>(AudioStreamDirection::kInput);
}

void AudioDeviceService::SetExpectDevice(const AudioDeviceInfo& device) {
  if (IsInput(device.direction))
    components_.recorder_manager->SetExpectMicrophone(device);
  else
    components_.player_manager->SetExpectSpeaker(device);
}

AudioDeviceInfo AudioDeviceService::GetCurrentDevice(int32_t direction) {
  return IsInput(direction) ? components_.recorder_manager->GetCurrentMicrophone()
                            : components_.player_manager->GetCurrentSpeaker();
}

// The recorder manager works per device, so the microphone that is current at this moment is
// looked up and passed along. The player manager takes no device. The mute and volume operations
// below follow the same split.
void AudioDeviceService::SetVolume(int32_t direction, int32_t volume) {
  if (IsInput(direction))
    components_.recorder_manager->SetVolume(components_.recorder_manager->GetCurrentMicrophone(),
                                            volume);
  else
    components_.player_manager->SetVolume(volume);
}

int32_t AudioDeviceService::GetVolume(int32_t direction) {
  if (IsInput(direction))
    return components_.recorder_manager->GetVolume(
        components_.recorder_manager->GetCurrentMicrophone());
  return components_.player_manager->GetVolume();
}

void AudioDeviceService::SetMute(int32_t direction, bool mute) {
  if (IsInput(direction))
    components_.recorder_manager->Mute(components_.recorder_manager->GetCurrentMicrophone(), mute);
  else
    components_.player_manager->Mute(mute);
}

bool AudioDeviceService::IsMute(int32_t direction) {
  if (IsInput(direction))
    return components_.recorder_manager->IsMute(
        components_.recorder_manager->GetCurrentMicrophone());
  return components_.player_manager->IsMute();
}

// Decibel volume exists for the microphone side alone, hence no direction parameter.
void AudioDeviceService::SetVolumeDB(float volume_db) {
  components_.recorder_manager->SetVolumeDB(components_.recorder_manager->GetCurrentMicrophone(),
                                            volume_db);
}

AudioVolumeDbInfo AudioDeviceService::GetVolumeDB() {
  return components_.recorder_manager->GetVolumeDB(
      components_.recorder_manager->GetCurrentMicrophone());
}

void AudioDeviceService::SetApplicationPlayVolume(int32_t volume) {
  components_.player_manager->SetApplicationPlayVolume(volume);
}

int32_t AudioDeviceService::GetApplicationPlayVolume() {
  return components_.player_manager->GetApplicationPlayVolume();
}

void AudioDeviceService::SetApplicationPlayMuteState(bool mute) {
  components_.player_manager->SetApplicationPlayMuteState(mute);
}

bool AudioDeviceService::GetApplicationPlayMuteState() {
  return components_.player_manager->GetApplicationPlayMuteState();
}

void AudioDeviceService::SetDeviceBoostLevel(std::optional<int32_t> level, float boost) {
  components_.recorder_manager->SetDeviceBoostLevel(level, boost);
}

AudioBoostInfo AudioDeviceService::GetDeviceBoostInfo() {
  return components_.recorder_manager->GetDeviceBoostInfo();
}

// Asks the managers afresh, unlike cached_params, which returns what the last notifications left.
// Only the source type, device and volume type are filled; other fields keep their defaults.
// Source types other than kRecorder get the current speaker.
AudioDeviceParams AudioDeviceService::GetDeviceParams(int32_t source_type) {
  AudioDeviceParams params;
  params.source_type = source_type;
  params.device = source_type == static_cast<int32_t>(AudioSourceType::kRecorder)
                      ? components_.recorder_manager->GetCurrentMicrophone()
                      : components_.player_manager->GetCurrentSpeaker();
  params.volume_type =
      static_cast<int32_t>(components_.volume_type_manager->GetDecidedVolumeType());
  return params;
}

// The state listener is set again on each call, so whichever recorder the manager returns reports
// its starts and stops to this service. Without it OnRecorderStarting would not be called and the
// player's idle run would stay unchanged.
std::shared_ptr<AudioRecorderCommonWrapper> AudioDeviceService::GetRecorderWrapper() {
  std::shared_ptr<AudioRecorderCommonWrapper> recorder =
      components_.recorder_manager->GetRecorder();
  recorder->SetStateListener(weak_from_this());
  return recorder;
}

std::shared_ptr<AudioPlayerCommonWrapper> AudioDeviceService::GetPlayerWrapper() {
  return components_.player_manager->GetPlayer();
}

// Returns a copy made under the lock, so the caller can keep it while notifications go on changing
// the side.
AudioDeviceParams AudioDeviceService::cached_params(int32_t source_type) {
  base::AutoLock hold(lock_);
  return source_type == static_cast<int32_t>(AudioSourceType::kRecorder) ? capture_params_
                                                                         : playout_params_;
}

// Runs the observers one after another on the calling thread, so a slow observer delays the
// component that sent the notification. The event lives on the caller's stack: an observer casts
// the integer back to a pointer and must copy what it wants to keep.
void AudioDeviceService::NotifyDeviceEvent(const AudioDeviceEvent& event) {
  // Observers get the payload's address for the duration of their call.
  const std::vector<EventNotifier::Entry> observers =
      EventNotifier::Get(kAudioEngineEventFamily)->GetObservers(event.id, "");
  for (const EventNotifier::Entry& entry : observers) {
    // Holding the locked pointer keeps the observer alive through its callback. Observers already
    // destroyed, and entries with a null callback, are skipped.
    std::shared_ptr<void> alive = entry.observer.lock();
    if (alive && entry.callback)
      entry.callback.Run(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&event)));
  }
}

// The same text is logged and sent as the event's message. A default microphone with id 2 and name
// USB gives "System add microphone [id:2,name:USB, is default microphone:1]. ". The device travels
// in the event's devices list, not in its single device field.
void AudioDeviceService::OnDeviceAdded(const AudioDeviceInfo& device) {
  const bool input = IsInput(device.direction);
  const std::string text = std::string("System add ") + SideName(input) + " [id:" + device.id +
                           ",name:" + device.name + ", is default " + SideName(input) + ":" +
                           (device.is_default ? "1" : "0") + "]. ";
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%s%s", "", text.c_str());
  AudioDeviceEvent event;
  event.id = kAudioEventDeviceAdded;
  event.error = AudioDeviceError(text);
  event.devices.push_back(device);
  NotifyDeviceEvent(event);
}

void AudioDeviceService::OnDeviceRemoved(const AudioDeviceInfo& device) {
  const bool input = IsInput(device.direction);
  const std::string text = std::string("System remove ") + SideName(input) + " [id:" + device.id +
                           ",name:" + device.name + ", is default " + SideName(input) + ":" +
                           (device.is_default ? "1" : "0") + "]. ";
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%s%s", "", text.c_str());
  AudioDeviceEvent event;
  event.id = kAudioEventDeviceRemoved;
  event.error = AudioDeviceError(text);
  event.devices.push_back(device);
  NotifyDeviceEvent(event);
}

void AudioDeviceService::OnDefaultDeviceChanged(const AudioDeviceInfo& device) {
  // Both format strings must take the same arguments in the same order: the empty prefix, the id
  // and the name.
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag,
                  IsInput(device.direction) ? "%sdefault microphone changed, id: %s,name:%s"
                                            : "%sdefault speaker changed, id: %s,name:%s",
                  "", device.id.c_str(), device.name.c_str());
  AudioDeviceEvent event;
  event.id = kAudioEventDefaultDeviceChanged;
  event.device = device;
  NotifyDeviceEvent(event);
}

// Applies one change to the cached parameters of one side and announces it. The copies before and
// after are taken in a single locked step, so concurrent changes each report their own pair. Equal
// values are not filtered out: an event goes out even if nothing differs. The change function runs
// under lock_ and should touch just the structure it is given.
void AudioDeviceService::ChangeSideParams(bool capture,
                                          std::function<void(AudioDeviceParams*)> change) {
  AudioDeviceParams old_params;
  AudioDeviceParams new_params;
  {
    base::AutoLock hold(lock_);
    AudioDeviceParams& side = capture ? capture_params_ : playout_params_;
    old_params = side;
    change(&side);
    new_params = side;
  }
  // From here on the lock is free, so an observer may call cached_params from its callback.
  LogPrintfTagged(
      kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sdevice properties from: %s to: %s", "",
      AudioDeviceParamsToString(old_params).c_str(), AudioDeviceParamsToString(new_params).c_str());
  AudioDeviceEvent event;
  event.id = kAudioEventDeviceParamsChanged;
  event.old_params = old_params;
  event.new_params = new_params;
  NotifyDeviceEvent(event);
  // Comes after the observers, so one that reads the device property during the event can still
  // find the former device. This also runs for a volume type change, where it publishes the same
  // device again.
  UpdateDeviceProperties(new_params.device);
}

// The old device is not needed, as ChangeSideParams takes the previous state from the cache.
// Capturing new_device by reference works because the change function runs before ChangeSideParams
// returns.
void AudioDeviceService::OnDeviceChanged(const AudioDeviceInfo& /*old_device*/,
                                         const AudioDeviceInfo& new_device) {
  ChangeSideParams(IsInput(new_device.direction),
                   [&new_device](AudioDeviceParams* params) { params->device = new_device; });
}

void AudioDeviceService::OnHardwareVolumeChanged(const AudioDeviceInfo& device, int32_t volume) {
  const bool input = IsInput(device.direction);
  AudioDeviceEvent event;
  event.id = kAudioEventHardwareVolumeChanged;
  event.error = AudioDeviceError(std::string(SideName(input)) + " hardware volume changed to " +
                                 std::to_string(volume));
  event.volume = volume;
  event.device = device;
  // The decibel figure is read from the current microphone, not from the device in the
  // notification. For a speaker the field keeps its default.
  if (input) {
    event.volume_db = components_.recorder_manager->GetVolumeDB(
        components_.recorder_manager->GetCurrentMicrophone());
  }
  NotifyDeviceEvent(event);
}

void AudioDeviceService::OnHardwareMuteChanged(const AudioDeviceInfo& device, bool mute) {
  AudioDeviceEvent event;
  event.id = kAudioEventHardwareMuteChanged;
  event.error = AudioDeviceError(std::string(SideName(IsInput(device.direction))) +
                                 " hardware mute state changed to " + (mute ? "true" : "false"));
  event.mute = mute;
  event.device = device;
  NotifyDeviceEvent(event);
}

// The device is not passed on: the event's device field keeps its default, and observers get the
// volume and mute state alone.
void AudioDeviceService::OnApplicationVolumeChanged(const AudioDeviceInfo& /*device*/,
                                                    int32_t volume,
                                                    bool mute) {
  AudioDeviceEvent event;
  event.id = kAudioEventApplicationVolumeChanged;
  event.error = AudioDeviceError("application volume changed to " + std::to_string(volume) +
                                 "mute state changed to " + (mute ? "1" : "0") + ". ");
  event.volume = volume;
  event.mute = mute;
  NotifyDeviceEvent(event);
}

void AudioDeviceService::OnBoostLevelChanged(const AudioDeviceInfo& device,
                                             const AudioBoostInfo& boost) {
  // Boost information marked invalid ends here, so observers can rely on the numbers in this event
  // having been reported as valid.
  if (!boost.valid)
    return;
  AudioDeviceEvent event;
  event.id = kAudioEventBoostLevelChanged;
  event.error = AudioDeviceError("Boost level changed|CurrentLevel:" + FloatText(boost.current) +
                                 "|MinLevel:" + FloatText(boost.minimum) + "|MaxLevel:" +
                                 FloatText(boost.maximum) + "|StepLevel:" + FloatText(boost.step));
  event.device = device;
  event.boost = boost;
  NotifyDeviceEvent(event);
}

// Observers hear of the route first and the device properties follow, so a callback that reads
// those properties can still see the earlier device.
void AudioDeviceService::OnPlayRouteChanged(int32_t old_route, int32_t new_route) {
  AudioDeviceEvent event;
  event.id = kAudioEventRouteChanged;
  event.error = AudioDeviceError("audio route changed from " + PlayRouteToString(old_route) +
                                 " to " + PlayRouteToString(new_route));
  event.old_route = old_route;
  event.new_route = new_route;
  NotifyDeviceEvent(event);

  // The route is published as if it were a device: route 2 gets the id "2" and the route's text as
  // its name. The properties are chosen by direction, so the same structure is sent twice, first
  // as input and then as output. The cached side parameters stay as they are.
  AudioDeviceInfo device;
  device.id = std::to_string(new_route);
  device.name = PlayRouteToString(new_route);
  device.route = new_route;
  device.is_default = false;
  device.direction = static_cast<int32_t>(AudioStreamDirection::kInput);
  UpdateDeviceProperties(device);
  device.direction = static_cast<int32_t>(AudioStreamDirection::kOutput);
  UpdateDeviceProperties(device);
}

// Reports what the safe wrapper announced and leaves the cached parameters alone. They change
// through OnVolumeTypeApplied, which follows the decision of the volume type manager.
void AudioDeviceService::OnVolumeTypeChanged(int32_t type) {
  LogPrintfTagged(kInfo, __FILE__, __LINE__, &kAudioDeviceLogTag, "%sVolume type change to %s", "",
                  SystemVolumeTypeToString(type).c_str());
  AudioDeviceEvent event;
  event.id = kAudioEventVolumeTypeChanged;
  event.error = AudioDeviceError("volume type changed to " + SystemVolumeTypeToString(type));
  event.volume_type = type;
  NotifyDeviceEvent(event);
}

void AudioDeviceService::OnDecidedVolumeTypeChanged(SystemVolumeType /*old_type*/,
                                                    SystemVolumeType new_type) {
  OnVolumeTypeApplied(static_cast<int32_t>(new_type));
}

// One volume type holds for capture and playout, so a single decision produces two parameter
// events, capture first. During the first one the playout side still has its earlier type.
void AudioDeviceService::OnVolumeTypeApplied(int32_t type) {
  ChangeSideParams(true, [type](AudioDeviceParams* params) { params->volume_type = type; });
  ChangeSideParams(false, [type](AudioDeviceParams* params) { params->volume_type = type; });
}

// Both directions are tested by value here, unlike in IsInput, so a device with some other
// direction changes no property. The device list next to each current device is set to empty in
// the same step.
void AudioDeviceService::UpdateDeviceProperties(const AudioDeviceInfo& device) {
  if (device.direction == static_cast<int32_t>(AudioStreamDirection::kInput)) {
    std::shared_ptr<AudioIOProperties> properties = GetAudioIOProperties();
    properties->capture_device.Set(device);
    properties->capture_device_list.Set({});
  } else if (device.direction == static_cast<int32_t>(AudioStreamDirection::kOutput)) {
    std::shared_ptr<AudioDeviceProperties> properties = GetAudioDeviceProperties();
    properties->playout_device.Set(device);
    properties->playout_device_list.Set({});
  }
}

void AudioDeviceService::ResetDeviceProperties() {
  std::shared_ptr<AudioIOProperties> io = GetAudioIOProperties();
  io->capture_device.Reset();
  io->capture_device_list.Reset();
  std::shared_ptr<AudioDeviceProperties> device = GetAudioDeviceProperties();
  device->playout_device.Reset();
  device->playout_device_list.Reset();
}

// Paired with OnRecorderStopping: the idle run of the player is switched on before capture starts
// and off again when it is asked to stop. Changing one without the other would leave the player in
// the wrong state after a recording.
void AudioDeviceService::OnRecorderStarting() {
  components_.player_manager->GetPlayer()->EnableIdleRun(true);
}

void AudioDeviceService::OnRecorderStopping() {
  components_.player_manager->GetPlayer()->EnableIdleRun(false);
}

// The object must belong to a shared_ptr before Init registers weak pointers to it. Each call
// makes another service over the same system components; GetAudioDeviceService is the way to the
// shared one.
std::shared_ptr<AudioDeviceService> CreateAudioDeviceService() {
  auto service = std::make_shared<AudioDeviceService>(AudioDeviceService::SystemComponents());
  service->Init();
  return service;
}

std::shared_ptr<AudioDeviceService> GetAudioDeviceService() {
  std::shared_ptr<RegistryService> service = GetSharedServiceMap().GetOrCreate(
      kAudioDeviceServiceId, base::BindOnce([]() -> std::shared_ptr<RegistryService> {
        return CreateAudioDeviceService();
      }));
  // The cast is unchecked, so nothing but an AudioDeviceService may be registered in the shared
  // map under kAudioDeviceServiceId.
  return std::static_pointer_cast<AudioDeviceService>(service);
}

}  // namespace mirava
