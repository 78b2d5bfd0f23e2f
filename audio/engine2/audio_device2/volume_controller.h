// VolumeController: the safe wrapper's cache of the current input and
// output devices' volume state, and the coalescing of the platform's volume
// reports into change notifications.
//
//   controller->ResetSide(new_output_device);
//   controller->SetVolume(kOutput, 80);            // a posted call's value
//   int32_t volume = controller->GetVolume(kOutput);
//   controller->OnHardwareVolume(device, 30);      // a platform report
//
// Each side (input: direction 1, output: anything else) has state only while
// it has a device with a non-empty id; writes to a side without state do
// nothing and its reads answer the defaults. A side's reports (hardware
// volume, mute, application volume and mute) are coalesced: one window of
// |coalesce_ms| (2000 ms) restarted by every report; when it ends, the
// listeners hear of each value that differs from the one they last heard
// of: OnHardwareVolumeChanged, OnHardwareMuteChanged and
// OnApplicationVolumeChanged, each on its own.
//
// Threads: every method may be called from any thread; one lock guards the
// state. Windows and notifications run on the notification runner (the main
// queue); listeners are called there, outside the lock.
//
// Ownership: owned (shared) by the safe wrapper; listeners are held weakly.
// Errors: none.
//
// Departures from the documented behaviour:
// - One lock. Described: the values are single words read without locks.
//   Here one lock guards the state of both sides and the listener list.
//   Why: the records are optional values that ResetSide destroys and makes
//   again while other threads write and read them, and the list is a
//   vector: without a lock those are data races.
// - A replaced device's window. Described: ResetSide drops the limiter at
//   once. Here the old limiter is released on its runner, and a window of
//   the old device that still ends there notifies nothing. Why: a limiter
//   must die on its runner's sequence, where its timer runs.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_VOLUME_CONTROLLER_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_VOLUME_CONTROLLER_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_system_api.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "mirava_base/core/frequency_limiter.h"

namespace mirava {

struct VolumeControlState {
  int32_t volume = 0;
  bool mute = false;
  int32_t application_volume = 0;
  bool application_mute = false;
  AudioVolumeDbInfo volume_db;
  AudioBoostInfo boost;  // its |valid| flag says whether it is known
};

class VolumeController : public std::enable_shared_from_this<VolumeController> {
 public:
  static constexpr int64_t kCoalesceMs = 2000;

  explicit VolumeController(base::scoped_refptr<base::SequencedTaskRunner> notification_runner,
                            int64_t coalesce_ms = kCoalesceMs);
  VolumeController(const VolumeController&) = delete;
  VolumeController& operator=(const VolumeController&) = delete;
  ~VolumeController();

  // Drops the state and the open window of |device|'s side; new default
  // state when the device has an id.
  void ResetSide(const AudioDeviceInfo& device);

  // Cache writes.
  void SetVolume(int32_t direction, int32_t volume);
  void SetMute(int32_t direction, bool mute);
  void SetVolumeDbInfo(int32_t direction, const AudioVolumeDbInfo& info);
  void SetBoostInfo(const AudioBoostInfo& boost);  // input side
  void SetApplicationVolume(int32_t volume);       // output side
  void SetApplicationMute(bool mute);              // output side

  // Cache reads.
  bool HasState(int32_t direction);
  int32_t GetVolume(int32_t direction);
  bool IsMute(int32_t direction);
  AudioVolumeDbInfo GetVolumeDbInfo(int32_t direction);
  AudioBoostInfo GetBoostInfo();   // input side
  int32_t GetApplicationVolume();  // output side
  bool GetApplicationMute();       // output side

  // Platform reports: stored, then the side's window (re)starts.
  void OnHardwareVolume(const AudioDeviceInfo& device, int32_t volume);
  void OnHardwareMute(const AudioDeviceInfo& device, bool mute);
  void OnApplicationVolume(const AudioDeviceInfo& device, int32_t volume, bool mute);

  // No duplicates.
  void AddListener(const std::weak_ptr<AudioSystemApiListener>& listener);
  void RemoveListener(const std::weak_ptr<AudioSystemApiListener>& listener);

 private:
  using Limiter = FrequencyLimiter<AudioDeviceInfo>;

  struct Side {
    std::string device_id;
    std::optional<VolumeControlState> current;
    std::optional<VolumeControlState> notified;
    std::shared_ptr<Limiter> limiter;
  };

  static bool IsInput(int32_t direction);
  Side& SideOf(int32_t direction) { return IsInput(direction) ? input_ : output_; }
  // Opens or restarts |device|'s window.
  void RequestNotify(const AudioDeviceInfo& device);
  // On the notification runner, when a window ends.
  void NotifyChanges(const AudioDeviceInfo& device);

  const base::scoped_refptr<base::SequencedTaskRunner> notification_runner_;
  const int64_t coalesce_ms_;

  base::Lock lock_;
  // Guarded by |lock_|.
  Side input_;
  Side output_;
  std::vector<std::weak_ptr<AudioSystemApiListener>> listeners_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_VOLUME_CONTROLLER_H_
