/*
 * Keeps two records per side, the latest values and the values last announced, and derives change
 * notifications from their difference. Setters only update the latest record, while the platform
 * report methods store first and then ask the side's limiter for a window. When the window ends,
 * NotifyChanges compares the records, marks the differences as announced and calls the listeners.
 * ResetSide must have given a side a device before any of this has an effect. The lock is released
 * before limiters or listeners are called.
 */
#include "audio/engine2/audio_device2/volume_controller.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"

namespace mirava {

namespace {

// A limiter belongs to the runner's sequence: it is destroyed there, after
// the tasks it posted.
void ReleaseOn(const base::scoped_refptr<base::SequencedTaskRunner>& runner,
               std::shared_ptr<FrequencyLimiter<AudioDeviceInfo>> limiter) {
  if (!limiter || !runner)
    return;
  // The task body is empty on purpose: the bound pointer gives up its reference on the runner when
  // the task is destroyed.
  runner->PostTask(FROM_HERE,
                   base::BindOnce([](std::shared_ptr<FrequencyLimiter<AudioDeviceInfo>>) {},
                                  std::move(limiter)));
}

}  // namespace

VolumeController::VolumeController(
    base::scoped_refptr<base::SequencedTaskRunner> notification_runner,
    int64_t coalesce_ms)
    : notification_runner_(std::move(notification_runner)), coalesce_ms_(coalesce_ms) {}

// A window that ends after this point does nothing, because its callback holds the controller
// weakly and can no longer lock it.
VolumeController::~VolumeController() {
  ReleaseOn(notification_runner_, std::move(input_.limiter));
  ReleaseOn(notification_runner_, std::move(output_.limiter));
}

// static
bool VolumeController::IsInput(int32_t direction) {
  return direction == static_cast<int32_t>(AudioStreamDirection::kInput);
}

// Starts over even when the id is unchanged: cached values return to the defaults until they are
// written again.
void VolumeController::ResetSide(const AudioDeviceInfo& device) {
  std::shared_ptr<Limiter> old_limiter;
  {
    base::AutoLock hold(lock_);
    Side& side = SideOf(device.direction);
    // Taken out before the side is overwritten; otherwise the assignment below would drop the
    // limiter on the calling thread, with the lock held.
    old_limiter = std::move(side.limiter);
    side = Side();
    if (!device.id.empty()) {
      side.device_id = device.id;
      // Both records start equal, so only a departure from the defaults is announced: a first
      // report of volume 0 notifies nothing, one of 30 does.
      side.current.emplace();
      side.notified.emplace();
      // The controller owns the limiter, so a strong pointer in its callback would form a cycle
      // and keep both alive.
      const std::weak_ptr<VolumeController> weak = weak_from_this();
      // With 2000 ms, reports at 0, 1500 and 3000 ms give one notification, at about 5000 ms.
      side.limiter = std::make_shared<Limiter>(
          coalesce_ms_,
          base::BindRepeating(
              [](const std::weak_ptr<VolumeController>& weak, const AudioDeviceInfo& device) {
                if (std::shared_ptr<VolumeController> controller = weak.lock())
                  controller->NotifyChanges(device);
              },
              weak),
          notification_runner_, /*leading=*/false, /*restart_on_every_call=*/true,
          /*use_current_runner=*/false);
    }
  }
  ReleaseOn(notification_runner_, std::move(old_limiter));
}

// Opens no window itself. A value set here that differs from the announced one goes out when the
// side's next window ends, even if a mute report opened that window.
void VolumeController::SetVolume(int32_t direction, int32_t volume) {
  base::AutoLock hold(lock_);
  Side& side = SideOf(direction);
  if (side.current)
    side.current->volume = volume;
}

void VolumeController::SetMute(int32_t direction, bool mute) {
  base::AutoLock hold(lock_);
  Side& side = SideOf(direction);
  if (side.current)
    side.current->mute = mute;
}

void VolumeController::SetVolumeDbInfo(int32_t direction, const AudioVolumeDbInfo& info) {
  base::AutoLock hold(lock_);
  Side& side = SideOf(direction);
  if (side.current)
    side.current->volume_db = info;
}

void VolumeController::SetBoostInfo(const AudioBoostInfo& boost) {
  base::AutoLock hold(lock_);
  if (input_.current)
    input_.current->boost = boost;
}

void VolumeController::SetApplicationVolume(int32_t volume) {
  base::AutoLock hold(lock_);
  if (output_.current)
    output_.current->application_volume = volume;
}

void VolumeController::SetApplicationMute(bool mute) {
  base::AutoLock hold(lock_);
  if (output_.current)
    output_.current->application_mute = mute;
}

bool VolumeController::HasState(int32_t direction) {
  base::AutoLock hold(lock_);
  return SideOf(direction).current.has_value();
}

int32_t VolumeController::GetVolume(int32_t direction) {
  base::AutoLock hold(lock_);
  const Side& side = SideOf(direction);
  return side.current ? side.current->volume : VolumeControlState().volume;
}

bool VolumeController::IsMute(int32_t direction) {
  base::AutoLock hold(lock_);
  const Side& side = SideOf(direction);
  return side.current ? side.current->mute : VolumeControlState().mute;
}

AudioVolumeDbInfo VolumeController::GetVolumeDbInfo(int32_t direction) {
  base::AutoLock hold(lock_);
  const Side& side = SideOf(direction);
  return side.current ? side.current->volume_db : AudioVolumeDbInfo();
}

AudioBoostInfo VolumeController::GetBoostInfo() {
  base::AutoLock hold(lock_);
  return input_.current ? input_.current->boost : AudioBoostInfo();
}

int32_t VolumeController::GetApplicationVolume() {
  base::AutoLock hold(lock_);
  return output_.current ? output_.current->application_volume : 0;
}

bool VolumeController::GetApplicationMute() {
  base::AutoLock hold(lock_);
  return output_.current ? output_.current->application_mute : false;
}

// The value is stored before the window is requested, so the comparison at the window's end
// includes it.
void VolumeController::OnHardwareVolume(const AudioDeviceInfo& device, int32_t volume) {
  SetVolume(device.direction, volume);
  RequestNotify(device);
}

void VolumeController::OnHardwareMute(const AudioDeviceInfo& device, bool mute) {
  SetMute(device.direction, mute);
  RequestNotify(device);
}

void VolumeController::OnApplicationVolume(const AudioDeviceInfo& device,
                                           int32_t volume,
                                           bool mute) {
  {
    // One lock hold covers both values, so NotifyChanges can't pair a new volume with an old mute
    // flag.
    base::AutoLock hold(lock_);
    Side& side = SideOf(device.direction);
    if (side.current) {
      side.current->application_volume = volume;
      side.current->application_mute = mute;
    }
  }
  RequestNotify(device);
}

void VolumeController::RequestNotify(const AudioDeviceInfo& device) {
  std::shared_ptr<Limiter> limiter;
  {
    base::AutoLock hold(lock_);
    // The copy keeps the limiter alive for the call below if ResetSide replaces it meanwhile. It
    // is null for a side without a device, and the request is then dropped.
    limiter = SideOf(device.direction).limiter;
  }
  if (limiter)
    limiter->Request(device, notification_runner_);
}

// Compares end states, not steps: with 30 announced, reports of 50 and then 30 in one window
// notify nothing. Decibel and boost values are not compared, so changing them alone notifies
// nobody.
void VolumeController::NotifyChanges(const AudioDeviceInfo& device) {
  bool volume_changed = false;
  bool mute_changed = false;
  bool application_changed = false;
  VolumeControlState current;
  std::vector<std::shared_ptr<AudioSystemApiListener>> listeners;
  {
    base::AutoLock hold(lock_);
    Side& side = SideOf(device.direction);
    // A window of a device that has been replaced since ends silently.
    if (!side.current || side.device_id != device.id)
      return;
    current = *side.current;
    // Present whenever the latest record is, since ResetSide creates and clears them together. It
    // is updated even with no listeners, so one added later does not hear earlier changes.
    VolumeControlState& notified = *side.notified;
    volume_changed = current.volume != notified.volume;
    if (volume_changed)
      notified.volume = current.volume;
    mute_changed = current.mute != notified.mute;
    if (mute_changed)
      notified.mute = current.mute;
    // Volume and mute count as one value here: a change in either sends both.
    application_changed = current.application_volume != notified.application_volume ||
                          current.application_mute != notified.application_mute;
    if (application_changed) {
      notified.application_volume = current.application_volume;
      notified.application_mute = current.application_mute;
    }
    // Strong copies keep the listeners alive through the calls below, which run unlocked so that a
    // listener may call back into the controller. One removed after this copy can still hear this
    // round.
    for (const std::weak_ptr<AudioSystemApiListener>& listener : listeners_) {
      if (std::shared_ptr<AudioSystemApiListener> strong = listener.lock())
        listeners.push_back(std::move(strong));
    }
  }
  for (const std::shared_ptr<AudioSystemApiListener>& listener : listeners) {
    if (volume_changed)
      listener->OnHardwareVolumeChanged(device, current.volume);
    if (mute_changed)
      listener->OnHardwareMuteChanged(device, current.mute);
    if (application_changed)
      listener->OnApplicationVolumeChanged(device, current.application_volume,
                                           current.application_mute);
  }
}

void VolumeController::AddListener(const std::weak_ptr<AudioSystemApiListener>& listener) {
  const std::shared_ptr<AudioSystemApiListener> added = listener.lock();
  if (!added)
    return;
  base::AutoLock hold(lock_);
  for (const std::weak_ptr<AudioSystemApiListener>& present : listeners_) {
    // Compares the objects, not the weak pointers. An expired entry locks to null and never
    // matches, as the added listener is not null.
    if (present.lock() == added)
      return;
  }
  listeners_.push_back(listener);
}

// Also sweeps out expired entries; given an expired listener, it does only that.
void VolumeController::RemoveListener(const std::weak_ptr<AudioSystemApiListener>& listener) {
  const std::shared_ptr<AudioSystemApiListener> removed = listener.lock();
  base::AutoLock hold(lock_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    const std::shared_ptr<AudioSystemApiListener> present = it->lock();
    if (!present || present == removed)
      it = listeners_.erase(it);
    else
      ++it;
  }
}

}  // namespace mirava
