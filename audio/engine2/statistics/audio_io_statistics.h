// AudioIOStatistics: the I/O service's measures of its three streams (raw
// capture, preprocessed capture, playout): one DeviceHealthMonitor each, an
// IoWorkingStatusPrinter for capture and for playout, and the render-time
// counter published in device slot 1.
//
//   auto statistics = std::make_shared<AudioIOStatistics>();
//   statistics->Start(AudioIOStatistics::kCaptureSide);
//   statistics->OnData(AudioIOStatistics::kRawCapture, 20);
//
// Threads: OnData from the capture thread, the render thread and the
// preprocessing queue; OnRenderCallback on the render thread only; Start,
// Stop and OnDeviceStarted from the service's client and main threads.
// Ownership: owned by AudioIOService (shared with its preprocessor).
//
// Departure from the documented behaviour: a lock the description does not
// have guards the render figures, which Stop clears from a client thread while the render thread
// adds to them. Why: a data race as described; the values and their order are the same.
#ifndef AUDIO_ENGINE2_STATISTICS_AUDIO_IO_STATISTICS_H_
#define AUDIO_ENGINE2_STATISTICS_AUDIO_IO_STATISTICS_H_

#include <stdint.h>

#include <memory>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "audio/engine2/statistics/device_health_monitor.h"
#include "audio/engine2/statistics/io_working_status_printer.h"
#include "base/synchronization/lock.h"

namespace mirava {

class AudioIOStatistics {
 public:
  // Sides of Start and Stop.
  static constexpr int32_t kCaptureSide = 0;
  static constexpr int32_t kPlayoutSide = 2;
  // Streams of OnData.
  static constexpr int32_t kRawCapture = 0;
  static constexpr int32_t kPreprocessedCapture = 1;
  static constexpr int32_t kPlayout = 2;
  // Render time is published per this much rendered audio.
  static constexpr float kRenderReportMs = 2000.0f;

  AudioIOStatistics();
  AudioIOStatistics(const AudioIOStatistics&) = delete;
  AudioIOStatistics& operator=(const AudioIOStatistics&) = delete;

  void Start(int32_t side);
  void Stop(int32_t side);
  void OnData(int32_t stream, int32_t duration_ms);
  void OnDeviceStarted(const AudioDeviceParams& params);
  void OnRenderCallback(int32_t cost_ms, float delivered_ms);

  // For tests.
  float render_audio_ms() const;
  int32_t render_cost_ms() const;

 private:
  mutable base::Lock render_lock_;
  float render_audio_ms_ = 0;   // Guarded by |render_lock_|.
  int32_t render_cost_ms_ = 0;  // Guarded by |render_lock_|.
  const std::shared_ptr<DeviceHealthMonitor> capture_monitor_;
  const std::shared_ptr<DeviceHealthMonitor> playout_monitor_;
  const std::shared_ptr<DeviceHealthMonitor> preprocessor_monitor_;
  const std::shared_ptr<IoWorkingStatusPrinter> capture_printer_;
  const std::shared_ptr<IoWorkingStatusPrinter> playout_printer_;
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_STATISTICS_AUDIO_IO_STATISTICS_H_
