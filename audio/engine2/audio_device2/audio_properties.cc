/*
 * Builds the two sets of audio properties and hands out one shared default instance of each.
 * Within a set the slots share one lock, and the aggregating slots also get the set's timer. The
 * getters find the default set in a registry, which creates it on first use, and
 * AudioPropertiesHolder puts a weak cache in front of them.
 */
#include "audio/engine2/audio_device2/audio_properties.h"

#include "mirava_base/statistics/status_center_data_processing_timer.h"

namespace mirava {
namespace {

StatusCenterDataProcessingTimer* TimerOrDefault(StatusCenterDataProcessingTimer* timer) {
  return timer ? timer : StatusCenterDataProcessingTimer::GetInstance();
}

// Each call makes a new aggregator and implementation, so slots built here share the timer but do
// not mix their samples.
template <typename Aggregator>
std::shared_ptr<AudioPropertyImpl> Aggregated(StatusCenterDataProcessingTimer* timer) {
  return std::make_shared<AudioPropertyImpl>(std::make_unique<Aggregator>(),
                                             /*periodic=*/true, timer);
}

// The registry is not freed, so it stays usable while other static objects are destroyed at exit.
AudioPropertiesRegistry<AudioDeviceProperties>& DeviceRegistry() {
  static auto* registry = new AudioPropertiesRegistry<AudioDeviceProperties>;
  return *registry;
}

AudioPropertiesRegistry<AudioIOProperties>& IORegistry() {
  static auto* registry = new AudioPropertiesRegistry<AudioIOProperties>;
  return *registry;
}

const AudioPropertiesRegistry<AudioDeviceProperties>::Key kDefaultKey{std::string(), std::nullopt};

}  // namespace

// Members are initialized in declaration order, so timer_ must stay declared ahead of the slots;
// otherwise Aggregated(timer_) would read an unset pointer.
AudioDeviceProperties::AudioDeviceProperties(StatusCenterDataProcessingTimer* timer)
    : timer_(TimerOrDefault(timer)),
      render_callback_time(&lock_),
      playout_health(&lock_, Aggregated<MeanAggregator>(timer_)),
      input_track_count(&lock_, Aggregated<MaxAggregator>(timer_)),
      bgm_playout_track_count(&lock_),
      playout_level(&lock_, Aggregated<MaxAggregator>(timer_)),
      playout_interrupted(&lock_),
      playout_device(&lock_),
      playout_device_list(&lock_) {}

// The playout device and its list keep their values. The six resets are separate steps, so a
// concurrent reader may find some slots cleared and others not yet.
void AudioDeviceProperties::ResetPlayoutSide() {
  render_callback_time.Reset();
  playout_health.Reset();
  input_track_count.Reset();
  bgm_playout_track_count.Reset();
  playout_level.Reset();
  playout_interrupted.Reset();
}

AudioIOProperties::AudioIOProperties(StatusCenterDataProcessingTimer* timer)
    : timer_(TimerOrDefault(timer)),
      aec_level(&lock_),
      ans_level(&lock_),
      agc_level(&lock_),
      echo_delay(&lock_),
      slot_5(&lock_),
      slot_6(&lock_),
      three_a_mode(&lock_),
      capture_health(&lock_, Aggregated<MeanAggregator>(timer_)),
      capture_level(&lock_, Aggregated<MaxAggregator>(timer_)),
      left_capture_peak(&lock_, Aggregated<MaxAggregator>(timer_)),
      right_capture_peak(&lock_, Aggregated<MaxAggregator>(timer_)),
      processed_capture_level(&lock_, Aggregated<MaxAggregator>(timer_)),
      preprocessor_health(&lock_),
      slot_14(&lock_),
      slot_15(&lock_, Aggregated<MaxAggregator>(timer_)),
      slot_16(&lock_),
      slot_17(&lock_, Aggregated<SignedMeanAggregator>(timer_)),
      slot_18(&lock_),
      slot_19(&lock_),
      slot_20(&lock_),
      slot_21(&lock_),
      capture_interrupted(&lock_),
      slot_23(&lock_),
      capture_device_running(&lock_),
      capture_device(&lock_),
      capture_device_list(&lock_) {}

// The DSP levels, the echo delay and the capture device with its list are among the slots that
// survive.
void AudioIOProperties::ResetCaptureSide() {
  capture_health.Reset();
  capture_level.Reset();
  left_capture_peak.Reset();
  right_capture_peak.Reset();
  processed_capture_level.Reset();
  preprocessor_health.Reset();
  slot_16.Reset();
  capture_interrupted.Reset();
  capture_device_running.Reset();
}

std::shared_ptr<AudioDeviceProperties> GetAudioDeviceProperties() {
  return DeviceRegistry().Get(kDefaultKey);
}

std::shared_ptr<AudioIOProperties> GetAudioIOProperties() {
  return IORegistry().Get(kDefaultKey);
}

void RemoveAudioIOProperties() {
  IORegistry().Remove(kDefaultKey);
}

std::shared_ptr<AudioDeviceProperties> AudioPropertiesHolder::GetDeviceProperties() {
  // The lock covers both the check and the store, because a weak_ptr may not be read in one thread
  // while another assigns it. The registry's lock is taken inside this one.
  base::AutoLock hold(lock_);
  std::shared_ptr<AudioDeviceProperties> properties = device_properties_.lock();
  if (!properties) {
    properties = GetAudioDeviceProperties();
    device_properties_ = properties;
  }
  return properties;
}

std::shared_ptr<AudioIOProperties> AudioPropertiesHolder::GetIOProperties() {
  base::AutoLock hold(lock_);
  std::shared_ptr<AudioIOProperties> properties = io_properties_.lock();
  // After RemoveAudioIOProperties the cached set is still returned while someone holds it, though
  // direct callers of GetAudioIOProperties already get a new one. The holder moves to the new set
  // once the last reference to the old one is gone.
  if (!properties) {
    properties = GetAudioIOProperties();
    io_properties_ = properties;
  }
  return properties;
}

}  // namespace mirava
