// FailureLogThrottle: lets an inference-failure line pass when none passed
// before or more than |interval_ms| passed since the last one that did.
// Times are milliseconds of a monotonic clock; 0 stands for "never".
#ifndef THIRD_PARTY_PELLAN_INTERNAL_FAILURE_LOG_THROTTLE_H_
#define THIRD_PARTY_PELLAN_INTERNAL_FAILURE_LOG_THROTTLE_H_

#include <stdint.h>

namespace pellan {

class FailureLogThrottle {
 public:
  explicit FailureLogThrottle(int64_t interval_ms) : interval_ms_(interval_ms) {}

  // True when a line may pass at |now_ms|; a passing line's time is kept.
  bool Allow(int64_t now_ms) {
    if (last_ms_ != 0 && now_ms - last_ms_ <= interval_ms_)
      return false;
    last_ms_ = now_ms;
    return true;
  }

 private:
  int64_t interval_ms_;
  int64_t last_ms_ = 0;
};

}  // namespace pellan

#endif  // THIRD_PARTY_PELLAN_INTERNAL_FAILURE_LOG_THROTTLE_H_
