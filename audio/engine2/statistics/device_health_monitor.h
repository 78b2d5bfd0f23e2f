// DeviceHealthMonitor: turns the audio duration a stream produced into a
// health value (2000 = real-time pace over the 2 s tick) and publishes it as
// an engine property: capture in I/O slot 8, preprocessor in I/O slot 13,
// playout in device slot 2.
//
//   auto monitor = std::make_shared<DeviceHealthMonitor>(DeviceHealthMonitor::kCapture);
//   monitor->Start();
//   monitor->OnData(20);  // per delivered 20 ms frame
//
// Threads: OnData from any thread (atomics); Start, Stop and the tick
// (OnDataProcessing, on the main queue through the status-centre timer) from
// one sequence at a time.
// Ownership: owned by AudioIOStatistics; the timer holds it weakly.
//
// Departure from the documented behaviour: a lock the description does not
// have guards the started flag and health, which Start and Stop write while the tick on the main
// queue reads them. Why: a data race as described; the values and their order are the same.
#ifndef AUDIO_ENGINE2_STATISTICS_DEVICE_HEALTH_MONITOR_H_
#define AUDIO_ENGINE2_STATISTICS_DEVICE_HEALTH_MONITOR_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "base/synchronization/lock.h"
#include "mirava_base/statistics/status_source.h"

namespace mirava {

class StatusCenterDataProcessingTimer;

class DeviceHealthMonitor : public StatusSource,
                            public std::enable_shared_from_this<DeviceHealthMonitor> {
 public:
  enum Kind : int32_t { kCapture = 0, kPlayout = 1, kPreprocessor = 2 };
  static constexpr int32_t kHealthy = 2000;
  static constexpr int32_t kTickMs = 2000;

  struct Environment {
    std::function<int64_t()> now_ms;
    // Receives each published health value; by default the kind's property.
    std::function<void(int32_t)> publish;
    // Null: the process's timer.
    StatusCenterDataProcessingTimer* timer = nullptr;
  };

  explicit DeviceHealthMonitor(int32_t kind);
  DeviceHealthMonitor(int32_t kind, Environment environment);
  DeviceHealthMonitor(const DeviceHealthMonitor&) = delete;
  DeviceHealthMonitor& operator=(const DeviceHealthMonitor&) = delete;
  ~DeviceHealthMonitor() override;

  void Start();
  void Stop();
  void OnData(int32_t ms);
  int32_t health() const;

  // StatusSource: the tick.
  void OnDataProcessing(int32_t interval_ms) override;
  void OnDataProcessed() override {}

 private:
  StatusCenterDataProcessingTimer* timer() const;

  const int32_t kind_;
  Environment environment_;
  mutable base::Lock lock_;
  bool started_ = false;  // Guarded by |lock_|.
  std::atomic<int64_t> produced_ms_{0};
  std::atomic<int64_t> produced_at_last_tick_{0};
  std::atomic<int64_t> first_data_ms_{0};
  std::atomic<int64_t> last_tick_ms_{0};
  int32_t health_ = kHealthy;  // Guarded by |lock_|.
  int64_t start_ms_ = 0;       // Guarded by |lock_|.
};

// "capture", "playout", "preprocessor", else "unknown".
const char* DeviceHealthMonitorKindToString(int32_t kind);

}  // namespace mirava

#endif  // AUDIO_ENGINE2_STATISTICS_DEVICE_HEALTH_MONITOR_H_
