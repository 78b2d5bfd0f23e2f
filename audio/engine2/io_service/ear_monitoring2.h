// EarMonitoring: lets the user hear their own microphone in the playout.
//
//   auto monitor = std::make_shared<EarMonitoring>(observer);
//   monitor->Enable(true);
//   monitor->PushCapture(48000, 1, bytes, samples);          // capture thread
//   monitor->MixIntoPlayout(48000, 2, byte_count, playout);  // render thread
//
// Capture is buffered (converted to the playout format) in a 25600-byte
// ring once the render side has asked at least once since the last clear;
// each render call takes exactly its byte count, runs the monitoring
// filters, applies the monitoring volume and adds the result, saturating,
// into the playout buffer. More than 200 ms buffered is dropped whole.
//
// Which capture is monitored follows the configuration key
// "Mirava.Audio.common.enable.software.ear.monitoring.include.effects":
// 0 raw capture (PushCapture), 1 capture after the effects
// (PushProcessedCapture, and the filters are skipped).
//
// Threads: every operation may be called on any thread; one lock serialises
// them (the include-effects mode is an atomic read without it). The observer
// and the filters are called under that lock on the render thread.
// Ownership: create with make_shared (the configuration observer is held
// weakly). Filters are shared; the observer is held weakly.
// Errors: none are reported; see the log lines.
#ifndef AUDIO_ENGINE2_IO_SERVICE_EAR_MONITORING2_H_
#define AUDIO_ENGINE2_IO_SERVICE_EAR_MONITORING2_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/audio_format_converter.h"
#include "audio/engine2/volume_adjuster.h"
#include "base/synchronization/lock.h"
#include "base/time/tick_clock.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/interval_limiter.h"
#include "mirava_base/core/ring_buffer.h"

namespace mirava {

// A monitoring filter; processes the frame in place.
class AudioFrameFilter {
 public:
  virtual ~AudioFrameFilter() = default;
  virtual void ProcessFrame(AudioFrame* frame) = 0;
};

// Implemented by the I/O service: every monitored frame before filters and
// volume, on the render thread.
class EarMonitoringObserver {
 public:
  virtual ~EarMonitoringObserver() = default;
  virtual void OnEarMonitoringData(AudioFrame* frame) = 0;
};

class EarMonitoring : public ConfigCenter::Observer,
                      public std::enable_shared_from_this<EarMonitoring> {
 public:
  static constexpr size_t kRingBytes = 25600;

  // |clock| (not owned, outlives the monitor) replaces the monotonic clock
  // in tests; null uses the real one.
  explicit EarMonitoring(std::weak_ptr<EarMonitoringObserver> observer,
                         const base::TickClock* clock = nullptr);
  EarMonitoring(const EarMonitoring&) = delete;
  EarMonitoring& operator=(const EarMonitoring&) = delete;
  ~EarMonitoring() override;

  // The first call reads the configuration and starts observing it.
  // Switching off records how long monitoring lasted (status key 11082 up
  // to 30 s, 11083 beyond). Any switch clears the buffer.
  void Enable(bool enabled);
  // Replaces the filter at |position|.
  void AddFilter(int32_t position, const std::shared_ptr<AudioFrameFilter>& filter);
  // Removes it when |position| holds that same filter.
  void RemoveFilter(int32_t position, const std::shared_ptr<AudioFrameFilter>& filter);
  // Raw capture; used when include-effects is 0.
  void PushCapture(int32_t sample_rate, int32_t channels, size_t byte_count, const void* samples);
  // Capture after the effects; used when include-effects is 1.
  void PushProcessedCapture(const AudioFrame& frame);
  // Adds |byte_count| bytes of monitored audio into |playout|.
  void MixIntoPlayout(int32_t sample_rate, int32_t channels, size_t byte_count, void* playout);
  void SetVolume(int32_t volume);
  void ClearBuffer();

  // ConfigCenter::Observer:
  void OnConfigChanged(const std::string& key) override;

 private:
  void InitializeOnce();
  void PushLocked(int32_t sample_rate, int32_t channels, size_t byte_count, const void* samples);
  void ClearBufferLocked();
  void RunFiltersLocked(int32_t sample_rate, int32_t channels);
  void UpdateStatisticsLocked(int32_t buffered_ms);
  int32_t BufferedMsLocked() const;
  int64_t NowUs() const;

  base::Lock lock_;
  bool enabled_ = false;
  bool playout_started_ = false;
  std::unique_ptr<AudioFrame> output_frame_;
  std::unique_ptr<VolumeAdjuster> volume_adjuster_;
  std::atomic<int32_t> include_effects_{0};
  IntervalLimiter statistics_limiter_;
  int32_t buffer_min_ms_ = INT32_MAX;
  int32_t buffer_max_ms_ = 0;
  int64_t buffer_sum_ms_ = 0;
  int64_t buffer_count_ = 0;
  const std::weak_ptr<EarMonitoringObserver> observer_;
  std::map<int32_t, std::shared_ptr<AudioFrameFilter>> filters_;
  int32_t capture_rate_ = 48000;
  int32_t capture_channels_ = 2;
  int32_t playout_rate_ = 48000;
  int32_t playout_channels_ = 2;
  std::unique_ptr<RingBuffer> ring_;
  std::unique_ptr<AudioFormatConverter> capture_converter_;
  AudioFrame capture_input_;
  AudioFrame capture_converted_;
  std::unique_ptr<AudioFormatConverter> filter_converter_;
  std::unique_ptr<AudioFormatConverter> back_converter_;
  AudioFrame filter_frame_;
  int64_t start_time_us_ = 0;
  std::atomic<bool> initialized_{false};
  const base::TickClock* const clock_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_IO_SERVICE_EAR_MONITORING2_H_
