// LogFilterDescription: the per-message half of a log filter.
#ifndef MIRAVA_BASE_LOGGER_LOG_FILTER_DESCRIPTION_H_
#define MIRAVA_BASE_LOGGER_LOG_FILTER_DESCRIPTION_H_

#include <memory>
#include <vector>

namespace mirava {

class LogFilter;

// What one message says about itself: a throttle interval, or the value of
// one of its numbers. Each call site keeps one LogFilter per description
// position (LogFilterRegistry), which folds in the descriptions of every
// message from that site.
//
// Threads: immutable once built; shared between the message and the logging
// thread.
class LogFilterDescription {
 public:
  virtual ~LogFilterDescription() = default;

  // The kind's name. The integer and floating value-change kinds share one.
  virtual const char* GetName() const = 0;
  // A filter of the matching kind in its initial state (not yet updated).
  virtual std::shared_ptr<LogFilter> CreateFilter() const = 0;
};

// The descriptions of one message, in the order they were added.
using LogFilterDescriptions = std::vector<std::shared_ptr<LogFilterDescription>>;

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_LOG_FILTER_DESCRIPTION_H_
