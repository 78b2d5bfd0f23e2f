// AudioVolumeTypeManager: decides which system volume type the engine's
// streams use, media (kMedia) or voice call (kVoip), tells its observers
// when the decision changes, and switches the platform's voice-call mode to
// match through the safe wrapper.
//
//   std::shared_ptr<AudioVolumeTypeManager> manager = GetAudioVolumeTypeManager();
//   manager->AddObserver(weak_device_service);
//   manager->SetRecordNeedStart(true);
//
// The decision combines the type the engine asks for (SetExpectVolumeType),
// whether capture and playout should run, whether remote playout tracks
// exist (engine event 33 of family 1), the current play route (read from the
// safe wrapper before every decision), the Bluetooth A2DP state and the
// configuration keys "Mirava.Audio.common.force.system.volume.type",
// "...force.media.mode.with.wired.headset" and
// "...force.voip.mode.with.bluetooth.headset"; see Decide in the .cc.
// Every setter, a route change, a Bluetooth SCO change and a change of the
// forcing key re-decide. The first decision always counts as a change.
//
// Threads: every method may be called from any thread. Updates are
// serialised by one (recursive) update lock, held while observers and the
// platform are told, so that they hear of decisions in order; an observer
// may call back into the manager on the same thread. The state itself has
// a lock of its own, which nobody holds while calling out.
//
// Ownership: GetAudioVolumeTypeManager's manager lives for the process; it
// shares the safe wrapper and holds its observers weakly.
//
// Errors: none.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_VOLUME_TYPE_MANAGER_AUDIO_VOLUME_TYPE_MANAGER_IMPL_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_VOLUME_TYPE_MANAGER_AUDIO_VOLUME_TYPE_MANAGER_IMPL_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_system_api.h"
#include "audio/engine2/audio_device2/audio_system_api_safe_wrapper.h"
#include "base/synchronization/lock.h"
#include "mirava_base/config_center/config_center.h"

namespace mirava {

class AudioVolumeTypeObserver {
 public:
  virtual ~AudioVolumeTypeObserver() = default;
  virtual void OnDecidedVolumeTypeChanged(SystemVolumeType old_type, SystemVolumeType new_type) = 0;
};

class AudioVolumeTypeManager {
 public:
  virtual ~AudioVolumeTypeManager() = default;
  // The first call initialises the manager (its registrations).
  virtual void AddObserver(const std::weak_ptr<AudioVolumeTypeObserver>& observer) = 0;
  virtual void RemoveObserver(const std::weak_ptr<AudioVolumeTypeObserver>& observer) = 0;
  virtual SystemVolumeType GetDecidedVolumeType() = 0;
  virtual void SetExpectVolumeType(SystemVolumeType type) = 0;
  virtual void SetRecordNeedStart(bool need_start) = 0;
  virtual void SetPlayoutNeedStart(bool need_start) = 0;
  virtual void SetBluetoothA2dp(bool connected) = 0;
  virtual void UpdateDecidedVolumeType() = 0;
  virtual void SetBluetoothSco(bool connected) = 0;
};

class AudioVolumeTypeManagerImpl : public AudioVolumeTypeManager,
                                   public ConfigCenter::Observer,
                                   public AudioSystemApiListener,
                                   public std::enable_shared_from_this<AudioVolumeTypeManagerImpl> {
 public:
  // The engine event that carries the number of remote playout tracks.
  static constexpr int32_t kRemoteTrackEvent = 33;

  explicit AudioVolumeTypeManagerImpl(std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper);
  AudioVolumeTypeManagerImpl(const AudioVolumeTypeManagerImpl&) = delete;
  AudioVolumeTypeManagerImpl& operator=(const AudioVolumeTypeManagerImpl&) = delete;

  // AudioVolumeTypeManager:
  void AddObserver(const std::weak_ptr<AudioVolumeTypeObserver>& observer) override;
  void RemoveObserver(const std::weak_ptr<AudioVolumeTypeObserver>& observer) override;
  SystemVolumeType GetDecidedVolumeType() override;
  void SetExpectVolumeType(SystemVolumeType type) override;
  void SetRecordNeedStart(bool need_start) override;
  void SetPlayoutNeedStart(bool need_start) override;
  void SetBluetoothA2dp(bool connected) override;
  void UpdateDecidedVolumeType() override;
  void SetBluetoothSco(bool connected) override;

  // ConfigCenter::Observer (main queue):
  void OnConfigChanged(const std::string& key) override;

  // AudioSystemApiListener (main queue, relayed by the safe wrapper):
  void OnPlayRouteChanged(int32_t old_route, int32_t new_route) override;
  void OnBluetoothScoStateChanged(bool connected) override;

 private:
  struct Inputs {
    int32_t route;
    SystemVolumeType expected;
    bool record_need_start;
    bool playout_need_start;
    bool remote_track;
    bool bluetooth_a2dp;
  };

  // The decision for |inputs| and the configuration as it is now.
  static SystemVolumeType Decide(const Inputs& inputs);

  void InitializeOnce();
  void OnRemoteTrackEvent(uint64_t value);
  // Under |update_lock_|: stores |value| in the input |*field| (guarded by
  // |lock_|), calls |log| and re-decides.
  template <typename Value, typename Log>
  void SetInput(Value* field, Value value, Log log);
  // Re-decides; notifies and applies outside the lock.
  void Update();

  const std::shared_ptr<AudioSystemApiSafeWrapper> safe_wrapper_;

  // Held across an update, notifications included.
  std::recursive_mutex update_lock_;
  base::Lock lock_;
  // Guarded by |lock_|.
  bool initialized_ = false;
  SystemVolumeType decided_ = SystemVolumeType::kInvalid;
  SystemVolumeType applied_ = SystemVolumeType::kInvalid;
  int32_t route_ = static_cast<int32_t>(PlayRoute::kUnknown);
  SystemVolumeType expected_ = SystemVolumeType::kAuto;
  bool record_need_start_ = false;
  bool playout_need_start_ = false;
  bool remote_track_ = false;
  bool bluetooth_a2dp_ = false;
  bool bluetooth_sco_ = true;
  std::vector<std::weak_ptr<AudioVolumeTypeObserver>> observers_;
};

// The process's manager over GetAudioSystemApiSafeWrapper(), made on first
// use (thread-safe) and never destroyed.
std::shared_ptr<AudioVolumeTypeManager> GetAudioVolumeTypeManager();

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_VOLUME_TYPE_MANAGER_AUDIO_VOLUME_TYPE_MANAGER_IMPL_H_
