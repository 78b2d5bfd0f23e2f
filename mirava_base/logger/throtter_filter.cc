/*
 * Decides whether a throttled message passes by asking an interval limiter, which the first
 * matching description creates with the clock set at that moment.
 */
#include "mirava_base/logger/throtter_filter.h"

#include <string.h>

#include <atomic>

#include "mirava_base/logger/log_filter_registry.h"

namespace mirava {

namespace {

// Null: the monotonic clock (see SetLogThrottleClockForTesting).
std::atomic<const base::TickClock*> g_throttle_clock{nullptr};

}  // namespace

std::shared_ptr<LogFilter> ThrotterFilterDescription::CreateFilter() const {
  return std::make_shared<ThrotterFilter>();
}

void ThrotterFilter::Update(const LogFilterDescription* description) {
  if (!description || strcmp(description->GetName(), ThrotterFilterDescription::kName) != 0)
    return;
  if (!limiter_) {
    limiter_.emplace(static_cast<const ThrotterFilterDescription*>(description)->interval_ms(),
                     g_throttle_clock.load());
  }
  // Stored, so ShouldLog can be asked repeatedly without another Check.
  pass_ = limiter_->Check();
}

void SetLogThrottleClockForTesting(const base::TickClock* clock) {
  // Stored before the clearing, so a limiter made after it already gets the new clock.
  g_throttle_clock.store(clock);
  LogFilterRegistry::GetInstance()->ClearForTesting();
}

}  // namespace mirava
