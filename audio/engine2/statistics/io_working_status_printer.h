// IoWorkingStatusPrinter: logs the callback pattern of the capture or the
// playout device every 40 s when it changed by more than 10 % (and always
// after the first period following Start or a device start).
//
//   auto printer = std::make_shared<IoWorkingStatusPrinter>(IOType::kCapture);
//   printer->Start();    // on a dispatch queue: the period task runs there
//   printer->OnData(20); // per device callback
//
// Threads: OnData from any thread (atomics); Start, Stop,
// SetDeviceProperties and the period task on the dispatch queue that
// started the printer (or under the caller's serialisation).
// Ownership: owned by AudioIOStatistics; the period task holds it weakly.
//
// Departure from the documented behaviour: a lock the description does not
// have guards its counters and period, which the device threads and the period task share. Why: a
// data race as described; the values and their order are the same.
#ifndef AUDIO_ENGINE2_STATISTICS_IO_WORKING_STATUS_PRINTER_H_
#define AUDIO_ENGINE2_STATISTICS_IO_WORKING_STATUS_PRINTER_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/engine2/audio_device2/audio_device_types.h"
#include "base/callback.h"
#include "base/synchronization/lock.h"

namespace mirava {

enum class IOType : int32_t { kCapture = 0, kPlayout = 1, kPublish = 2, kLoopback = 3 };
// "kCapture" ...; others "IOType::UN_DEF(<n>)".
std::string IOTypeToString(int32_t type);

class IoWorkingStatusPrinter : public std::enable_shared_from_this<IoWorkingStatusPrinter> {
 public:
  static constexpr int64_t kPeriodMs = 40000;

  struct Environment {
    std::function<int64_t()> now_ms;
    // Schedules the period task kPeriodMs ahead; by default on the calling
    // dispatch queue, nothing when the caller runs on none.
    std::function<void(base::OneShotClosure)> post_period;
    // Receives each printed line; by default the info log.
    std::function<void(const std::string&)> print;
  };

  explicit IoWorkingStatusPrinter(IOType type);
  IoWorkingStatusPrinter(IOType type, Environment environment);
  IoWorkingStatusPrinter(const IoWorkingStatusPrinter&) = delete;
  IoWorkingStatusPrinter& operator=(const IoWorkingStatusPrinter&) = delete;

  void Start();
  void Stop();
  void OnData(int32_t ms);
  void SetDeviceProperties(const AudioDeviceParams& params);

 private:
  void SchedulePeriod(int32_t produced, int32_t callbacks);
  void OnPeriod(uint64_t generation, int32_t previous_produced, int32_t previous_callbacks);
  void Print(int32_t produced, int32_t callbacks, int64_t now);

  const IOType type_;
  Environment environment_;
  base::Lock lock_;
  std::optional<AudioDeviceParams> params_;  // Guarded by |lock_|.
  std::atomic<bool> started_{false};
  std::atomic<int32_t> produced_ms_{0};
  std::atomic<int32_t> callbacks_{0};
  bool first_period_ = true;  // Guarded by |lock_|.
  int64_t period_start_ms_ = 0;
  // A period task is pending. Each scheduled task carries the generation it
  // was made in; Stop bumps it, so a cancelled task does nothing (Stop may
  // run on another thread than the task).
  bool period_pending_ = false;     // Guarded by |lock_|.
  uint64_t period_generation_ = 0;  // Guarded by |lock_|.
};

}  // namespace mirava

#endif  // AUDIO_ENGINE2_STATISTICS_IO_WORKING_STATUS_PRINTER_H_
