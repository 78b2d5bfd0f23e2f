// The throttle kind of log filter: a call site logs at most once per interval.
#ifndef MIRAVA_BASE_LOGGER_THROTTER_FILTER_H_
#define MIRAVA_BASE_LOGGER_THROTTER_FILTER_H_

#include <stdint.h>

#include <memory>
#include <optional>

#include "base/time/tick_clock.h"
#include "mirava_base/core/interval_limiter.h"
#include "mirava_base/logger/log_filter.h"
#include "mirava_base/logger/log_filter_description.h"

namespace mirava {

// Threads: the description is immutable and may be shared; the filter is
// used under its LogFilterSet's lock.
class ThrotterFilterDescription : public LogFilterDescription {
 public:
  static constexpr char kName[] = "ThrotterFilterDescription";

  explicit ThrotterFilterDescription(int32_t interval_ms) : interval_ms_(interval_ms) {}

  const char* GetName() const override { return kName; }
  std::shared_ptr<LogFilter> CreateFilter() const override;

  int32_t interval_ms() const { return interval_ms_; }

 private:
  const int32_t interval_ms_;
};

// Passes the first message and then one message whenever more than the
// interval has gone by since the last one that passed. The interval is taken
// from the first description; later ones only count as messages.
class ThrotterFilter : public LogFilter {
 public:
  bool ShouldLog() const override { return pass_; }
  void Update(const LogFilterDescription* description) override;

 private:
  std::optional<IntervalLimiter> limiter_;  // made by the first update
  bool pass_ = false;
};

// Test seam, so that tests of throttled log lines need not wait out real
// intervals. Makes every log call site forget its filter state (its next
// line passes as its first did), and the throttles made from then on
// measure time with |clock| (not owned; it must outlive them; null: the
// monotonic clock again). Call it with no other thread logging; not for
// product code.
void SetLogThrottleClockForTesting(const base::TickClock* clock);

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_THROTTER_FILTER_H_
