#include "mirava_base/log_operator/log_operator.h"

#include <utility>

#include "base/bind.h"
#include "mirava_base/config_center/base_config.h"

namespace mirava {

namespace {

// Lifetime limits of one name's direct deliveries.
constexpr int32_t kMaxLifetimeItems = 49;
constexpr int64_t kMaxLifetimeBytes = 10239;
// Limits of one direct window.
constexpr int32_t kMaxWindowItems = 4;
constexpr int64_t kMaxWindowBytes = 1023;

// Levels 1 and 2 rank below 3 and 4, and within each pair the order is
// reversed, so a threshold of 1 keeps levels 1, 3 and 4, one of 2 keeps 3 and 4.
uint32_t LevelRank(int level) {
  switch (level) {
    case 1:
      return 2;
    case 2:
      return 1;
    case 3:
      return 4;
    case 4:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

LogOperator::LogOperator(base::scoped_refptr<base::SequencedTaskRunner> runner,
                         const LogOperatorTiming& timing)
    : runner_(std::move(runner)), timing_(timing) {}

LogOperator::~LogOperator() = default;

// static
bool LogOperator::PassesThreshold(int level, int32_t code) {
  const int32_t value = BaseConfig::GetInstance()->GetInt(BaseConfig::kEnableOnlineLogReport);
  if (value & 1)
    return false;
  const uint32_t category = (static_cast<uint32_t>(code) / 10000000u) % 10u;
  uint32_t threshold = 0;
  if (value != 0 && category != 0)
    threshold = static_cast<uint32_t>(value >> (3 * category - 2)) & 7u;
  return LevelRank(level) > threshold;
}

void LogOperator::Submit(int level,
                         bool coalesce,
                         const LogOperatorItem& item,
                         const LogOperatorTarget& target,
                         const LogOperatorCallback& callback) {
  base::AutoLock hold(lock_);
  if (!PassesThreshold(level, item.code))
    return;
  if (lifetime_items_ > kMaxLifetimeItems || lifetime_bytes_ > kMaxLifetimeBytes)
    return;

  if (coalesce && runner_) {
    if (!coalescer_) {
      // The first coalesced item fixes the level, target and callback of
      // every coalesced delivery.
      auto deliver = base::BindRepeating(
          [](const LogOperatorCallback& callback, const LogOperatorTarget& target, int level,
             const LogOperatorItem& latest) {
            if (callback)
              callback.Run(target, level, latest);
          },
          callback, target, level);
      coalescer_ = std::make_unique<FrequencyLimiter<LogOperatorItem>>(
          timing_.interval_ms, std::move(deliver), runner_, /*leading=*/false,
          /*restart_on_every_call=*/false, /*use_current_runner=*/false);
    }
    coalescer_->Post(item);
    return;
  }

  if (!window_limiter_)
    window_limiter_ = std::make_unique<IntervalLimiter>(timing_.interval_ms, timing_.clock);
  if (window_limiter_->Check()) {
    window_items_ = 0;
    window_bytes_ = 0;
  } else if (window_items_ > kMaxWindowItems) {
    return;
  }
  if (window_bytes_ > kMaxWindowBytes)
    return;

  const int64_t size = static_cast<int64_t>(item.size());
  ++window_items_;
  ++lifetime_items_;
  lifetime_bytes_ += size;
  window_bytes_ += size;
  if (callback)
    callback.Run(target, level, item);
}

}  // namespace mirava
