// The engine's two process-wide property sets: AudioDeviceProperties (the
// playout side and the device lists) and AudioIOProperties (DSP levels and
// the capture side), their registries, and AudioPropertiesHolder.
//
//   GetAudioIOProperties()->capture_level.Set(peak);
//   int32_t level = GetAudioIOProperties()->capture_level.GetOr(0);
//
// Threads: every operation may be called from any thread; see
// audio_property.h for the slots' locking. Ownership: the registries hold the
// default sets until RemoveAudioIOProperties; users share them.
#ifndef AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PROPERTIES_H_
#define AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PROPERTIES_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/audio_device2/audio_property.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/read_write_lock.h"

namespace mirava {

class StatusCenterDataProcessingTimer;

class AudioDeviceProperties {
 public:
  // |timer| flushes the aggregating slots; null means the process's
  // StatusCenterDataProcessingTimer.
  explicit AudioDeviceProperties(StatusCenterDataProcessingTimer* timer = nullptr);
  AudioDeviceProperties(const AudioDeviceProperties&) = delete;
  AudioDeviceProperties& operator=(const AudioDeviceProperties&) = delete;

  // Resets the slots that follow the playout device (slots 1 to 6), as the
  // I/O service does when playout stops.
  void ResetPlayoutSide();

 private:
  // Declared first: every slot refers to it.
  base::ReadWriteLock lock_;
  StatusCenterDataProcessingTimer* const timer_;

 public:
  // 1. Render callbacks' cost in ms over each 2000 ms of rendered audio.
  AudioProperty<int32_t> render_callback_time;
  // 2. Health of the playout stream (mean).
  AudioProperty<int32_t> playout_health;
  // 3. Input tracks (max).
  AudioProperty<int32_t> input_track_count;
  // 4. Background-music playout input tracks.
  AudioProperty<int32_t> bgm_playout_track_count;
  // 5. Peak of the played frames (max).
  AudioProperty<int32_t> playout_level;
  // 6. The player is interrupted.
  AudioProperty<bool> playout_interrupted;
  // 7. The playout device.
  AudioProperty<AudioDeviceInfo> playout_device;
  // 8. Playout devices; set empty whenever slot 7 is set.
  AudioProperty<std::vector<AudioDeviceInfo>> playout_device_list;
};

class AudioIOProperties {
 public:
  explicit AudioIOProperties(StatusCenterDataProcessingTimer* timer = nullptr);
  AudioIOProperties(const AudioIOProperties&) = delete;
  AudioIOProperties& operator=(const AudioIOProperties&) = delete;

  // Resets the slots that follow the capture device (8 to 13, 16, 22 and
  // 24), as the I/O service does when capture stops.
  void ResetCaptureSide();

 private:
  base::ReadWriteLock lock_;
  StatusCenterDataProcessingTimer* const timer_;

 public:
  // 1-3. DSP levels, written together by the DSP filter bridge.
  AudioProperty<int32_t> aec_level;
  AudioProperty<int32_t> ans_level;
  AudioProperty<int32_t> agc_level;
  // 4. Echo delay, ms.
  AudioProperty<int32_t> echo_delay;
  // 5. Read by the I/O watchdog (default 100): above 10, taken as unsigned,
  // while slot 21 is false counts as constant capture energy.
  AudioProperty<int32_t> slot_5;
  AudioProperty<int32_t> slot_6;
  // 7. 0 custom 3A, 2 DSP version 2, else 1.
  AudioProperty<int32_t> three_a_mode;
  // 8. Health of the capture stream (mean).
  AudioProperty<int32_t> capture_health;
  // 9. Peak of the captured frame before DSP processing (max).
  AudioProperty<int32_t> capture_level;
  // 10, 11. Channel peaks of captured frames (max).
  AudioProperty<int32_t> left_capture_peak;
  AudioProperty<int32_t> right_capture_peak;
  // 12. The frame's volume after DSP processing (max).
  AudioProperty<int32_t> processed_capture_level;
  // 13. Health of the preprocessed stream.
  AudioProperty<int32_t> preprocessor_health;
  AudioProperty<int32_t> slot_14;
  AudioProperty<int32_t> slot_15;  // max
  AudioProperty<int32_t> slot_16;
  AudioProperty<int32_t> slot_17;  // signed mean
  AudioProperty<int64_t> slot_18;  // two 32-bit words
  AudioProperty<int32_t> slot_19;
  AudioProperty<int32_t> slot_20;
  // 21. Read by the I/O watchdog (default false).
  AudioProperty<bool> slot_21;
  // 22. The recorder is interrupted.
  AudioProperty<bool> capture_interrupted;
  // 23. Reset by the recorder wrapper when its device stops.
  AudioProperty<std::vector<AudioDeviceInfo>> slot_23;
  // 24. 1 from the first captured frame, 0 when capture stops.
  AudioProperty<int32_t> capture_device_running;
  // 25. The capture device.
  AudioProperty<AudioDeviceInfo> capture_device;
  // 26. Capture devices; set empty whenever slot 25 is set.
  AudioProperty<std::vector<AudioDeviceInfo>> capture_device_list;
};

// A process-wide map from {name, optional index} to a shared set. Keys order
// by name, then by index, a missing index first.
template <typename Set>
class AudioPropertiesRegistry {
 public:
  using Key = std::pair<std::string, std::optional<int32_t>>;

  // The set of |key|, made when absent.
  std::shared_ptr<Set> Get(const Key& key) {
    base::AutoWriteLock hold(lock_);
    std::shared_ptr<Set>& set = sets_[key];
    if (!set)
      set = std::make_shared<Set>();
    return set;
  }
  // Forgets the set of |key|; its holders keep it.
  void Remove(const Key& key) {
    base::AutoWriteLock hold(lock_);
    sets_.erase(key);
  }

 private:
  base::ReadWriteLock lock_;
  std::map<Key, std::shared_ptr<Set>> sets_;
};

// The sets of the default key (empty name, no index), made on first use.
std::shared_ptr<AudioDeviceProperties> GetAudioDeviceProperties();
std::shared_ptr<AudioIOProperties> GetAudioIOProperties();
// Erases the default I/O set from its registry: later calls make a fresh
// one, while holders of the old one keep it until they release it.
void RemoveAudioIOProperties();

// Caches the default sets for a component (the I/O service, the DSP bridge,
// the capture preprocessor) without keeping them alive.
class AudioPropertiesHolder {
 public:
  // The cached set while it lives, else the registry's current one (then
  // cached).
  std::shared_ptr<AudioDeviceProperties> GetDeviceProperties();
  std::shared_ptr<AudioIOProperties> GetIOProperties();

 private:
  base::Lock lock_;
  std::weak_ptr<AudioDeviceProperties> device_properties_;
  std::weak_ptr<AudioIOProperties> io_properties_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_AUDIO_DEVICE2_AUDIO_PROPERTIES_H_
