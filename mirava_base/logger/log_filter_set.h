// LogFilterSet: the filters of one call site.
#ifndef MIRAVA_BASE_LOGGER_LOG_FILTER_SET_H_
#define MIRAVA_BASE_LOGGER_LOG_FILTER_SET_H_

#include <stddef.h>

#include <memory>
#include <vector>

#include "base/synchronization/lock.h"
#include "mirava_base/logger/log_filter.h"
#include "mirava_base/logger/log_filter_description.h"

namespace mirava {

// One filter per description position. Each message's descriptions update
// the filters position by position while their number stays the same; a
// different number rebuilds the set from the new descriptions.
//
// Threads: any; an own lock makes each call atomic, so two threads filtering
// lines of one call site at once (possible before the logging thread exists)
// never update one filter together. UpdateAndShouldEmit also keeps another
// thread's update from slipping in between a message's update and its answer.
class LogFilterSet {
 public:
  LogFilterSet() = default;
  LogFilterSet(const LogFilterSet&) = delete;
  LogFilterSet& operator=(const LogFilterSet&) = delete;

  void Update(const LogFilterDescriptions& descriptions);
  // True when the set is empty or any filter lets the line through.
  bool ShouldEmit() const;
  bool UpdateAndShouldEmit(const LogFilterDescriptions& descriptions);

  size_t size() const;

 private:
  void UpdateLocked(const LogFilterDescriptions& descriptions);
  bool ShouldEmitLocked() const;

  mutable base::Lock lock_;
  std::vector<std::shared_ptr<LogFilter>> filters_;  // guarded by |lock_|
};

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_LOG_FILTER_SET_H_
