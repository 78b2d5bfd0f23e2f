// LogFilter: the per-call-site half of a log filter.
#ifndef MIRAVA_BASE_LOGGER_LOG_FILTER_H_
#define MIRAVA_BASE_LOGGER_LOG_FILTER_H_

namespace mirava {

class LogFilterDescription;

// The state that one description position of one call site keeps across
// messages. Its owner (LogFilterSet) serialises the calls.
class LogFilter {
 public:
  virtual ~LogFilter() = default;

  // Whether the last update lets the line through.
  virtual bool ShouldLog() const = 0;
  // Folds in the description of the newest message. A null description, or
  // one of another kind, changes nothing: the previous decision stands.
  virtual void Update(const LogFilterDescription* description) = 0;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_LOGGER_LOG_FILTER_H_
