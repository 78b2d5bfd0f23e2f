// LogOperator: the gate of one name's log-operator items. It drops items by
// the configured level threshold of their code category, limits how many
// items and bytes pass per 5 s window and over the operator's lifetime, and
// either delivers an item at once or coalesces items into one delivery per
// interval.
//
// Configuration: the integer "Mirava.engine.enable.online.log.report"
// (BaseConfig::kEnableOnlineLogReport, default 0), read for every item. Bit 0
// drops everything; for a code of category d (1 to 9, the decimal digit
// (code / 10^7) mod 10 of the unsigned code) bits 3d-2 to 3d hold the
// threshold t, and an item passes only when the rank of its level
// (1 -> 2, 2 -> 1, 3 -> 4, 4 -> 3, other levels -> 0) is above t.
//
// Limits: an item is dropped once the lifetime count of delivered direct
// items exceeds 49 or their lifetime bytes exceed 10239 (coalesced items
// included). Direct items: at most 5 per window and no new item once a
// window holds more than 1023 bytes; a window opens with the first item that
// comes more than the interval after the window before it opened. Coalesced
// items do not count against either limit.
//
// Threads: Submit may be called from any thread; the operator's lock covers
// the counters and the direct delivery, so the callback runs with it held and
// must not submit to the same operator. Coalesced items are delivered on the
// operator's runner, without the lock. An operator that coalesces (it has a
// runner) must be released on that runner's sequence, which the manager does.
//
// Errors: dropped items leave no trace.
//
// Departures from the documented behaviour:
// - 64-bit byte counters. Described: the lifetime and window byte counts are
//   int32. Here they are int64. Why: the int32 sum overflows (undefined), and
//   wrapped negative it let an item above 2 GiB reopen both byte limits.
#ifndef MIRAVA_BASE_LOG_OPERATOR_LOG_OPERATOR_H_
#define MIRAVA_BASE_LOG_OPERATOR_LOG_OPERATOR_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/tick_clock.h"
#include "mirava_base/core/frequency_limiter.h"
#include "mirava_base/core/interval_limiter.h"

namespace mirava {

struct LogOperatorItem {
  int32_t value = 0;  // passed through untouched
  int32_t code = 0;   // its category is the digit (code / 10^7) mod 10
  std::string first_text;
  std::string second_text;

  // What the byte limits count.
  size_t size() const { return first_text.size() + second_text.size(); }
};

// The consumer's object, kept alive by the operator while it may still
// deliver to it; the callback knows its real type.
using LogOperatorTarget = std::shared_ptr<void>;
using LogOperatorCallback = base::RepeatableCallback<
    void(const LogOperatorTarget& target, int level, const LogOperatorItem& item)>;

// The direct window and the coalescing interval, in milliseconds.
constexpr int64_t kLogOperatorIntervalMs = 5000;

// Test seams of LogOperator: |clock| (not owned, must outlive the operator;
// null = the monotonic clock) times the direct window, |interval_ms| replaces
// the window and coalescing interval.
struct LogOperatorTiming {
  const base::TickClock* clock = nullptr;
  int64_t interval_ms = kLogOperatorIntervalMs;
};

class LogOperator : public base::RefCountedThreadSafe<LogOperator> {
 public:
  // Without a runner every item takes the direct path.
  explicit LogOperator(base::scoped_refptr<base::SequencedTaskRunner> runner,
                       const LogOperatorTiming& timing = LogOperatorTiming());

  LogOperator(const LogOperator&) = delete;
  LogOperator& operator=(const LogOperator&) = delete;

  // Coalesced deliveries carry the level and the target of the first
  // coalesced item this operator saw, and the callback given with it.
  void Submit(int level,
              bool coalesce,
              const LogOperatorItem& item,
              const LogOperatorTarget& target,
              const LogOperatorCallback& callback);

 private:
  friend class base::RefCountedThreadSafe<LogOperator>;
  virtual ~LogOperator();

  // True when |level| passes the configured threshold of |code|'s category.
  static bool PassesThreshold(int level, int32_t code);

  const base::scoped_refptr<base::SequencedTaskRunner> runner_;
  const LogOperatorTiming timing_;

  base::Lock lock_;
  // Guarded by |lock_|. The limiters are made on first use of their path.
  std::unique_ptr<FrequencyLimiter<LogOperatorItem>> coalescer_;
  std::unique_ptr<IntervalLimiter> window_limiter_;
  // Counters of direct deliveries; bytes are 64-bit so that huge texts
  // cannot wrap them below the limits.
  int32_t lifetime_items_ = 0;
  int64_t lifetime_bytes_ = 0;
  int32_t window_items_ = 0;
  int64_t window_bytes_ = 0;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_LOG_OPERATOR_LOG_OPERATOR_H_
