// StatusCenterDataProcessingTimer: ticks every 500 ms on the main dispatch
// queue while status sources are registered, and calls each source at its
// own interval.
//
//   StatusCenterDataProcessingTimer::GetInstance()->AddSource(weak_from_this(), 2000);
//   ...
//   StatusCenterDataProcessingTimer::GetInstance()->RemoveSource(this);
//
// A source registered with interval_ms is due on every tick whose number is a
// multiple of interval_ms / 500 (at least 1: shorter intervals are served on
// every tick). Tick numbers count from 1 for each new timer, so sources of the
// same interval are called on the same ticks whenever they registered.
#ifndef MIRAVA_BASE_STATISTICS_STATUS_CENTER_DATA_PROCESSING_TIMER_H_
#define MIRAVA_BASE_STATISTICS_STATUS_CENTER_DATA_PROCESSING_TIMER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "base/synchronization/lock.h"
#include "mirava_base/core/repeating_timer.h"
#include "mirava_base/statistics/status_source.h"

namespace mirava {

// One per process (GetInstance); separate instances serve tests.
//
// Threads: AddSource and RemoveSource from any thread; the sources are called
// on the main dispatch queue without the timer's lock, so they may add and
// remove sources from their calls. Sources are held weakly: one that is gone
// is skipped, and dropped at the next RemoveSource.
class StatusCenterDataProcessingTimer
    : public std::enable_shared_from_this<StatusCenterDataProcessingTimer> {
 public:
  static constexpr int64_t kTickIntervalUs = 500000;

  // The process's timer, created on first use and kept for the process.
  static StatusCenterDataProcessingTimer* GetInstance();
  // A separate timer ticking every |tick_interval_us| on the main queue.
  static std::shared_ptr<StatusCenterDataProcessingTimer> Create(
      int64_t tick_interval_us = kTickIntervalUs);

  ~StatusCenterDataProcessingTimer();
  StatusCenterDataProcessingTimer(const StatusCenterDataProcessingTimer&) = delete;
  StatusCenterDataProcessingTimer& operator=(const StatusCenterDataProcessingTimer&) = delete;

  // Registers |source| at |interval_ms| (once per source and interval) and
  // starts the timer when it is not running. Nothing when |source| is gone.
  void AddSource(std::weak_ptr<StatusSource> source, int32_t interval_ms);
  // Removes every entry of |source| and every entry whose source is gone;
  // with none left, stops the timer and restarts the tick count. Nothing for
  // null.
  void RemoveSource(const StatusSource* source);

  // One tick: what the timer runs on the main queue. Public so that tests
  // can drive ticks without waiting for them.
  void OnTick();

  // Whether the timer exists (while any entry is registered).
  bool HasTimer() const;

 private:
  struct Entry {
    std::weak_ptr<StatusSource> source;
    int32_t interval_ms;
  };

  explicit StatusCenterDataProcessingTimer(int64_t tick_interval_us);

  const int64_t tick_interval_us_;
  mutable base::Lock lock_;
  std::vector<Entry> entries_;             // guarded by |lock_|, in registration order
  std::shared_ptr<RepeatingTimer> timer_;  // guarded by |lock_|
  int64_t tick_count_ = 0;                 // guarded by |lock_|
};

}  // namespace mirava

#endif  // MIRAVA_BASE_STATISTICS_STATUS_CENTER_DATA_PROCESSING_TIMER_H_
