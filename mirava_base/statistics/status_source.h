// StatusSource: a component that wants to compute and feed its statistics
// periodically (audio device health, the DSP filter's model paths, ...).
#ifndef MIRAVA_BASE_STATISTICS_STATUS_SOURCE_H_
#define MIRAVA_BASE_STATISTICS_STATUS_SOURCE_H_

#include <stdint.h>

namespace mirava {

// Implementations are shared objects; StatusCenterDataProcessingTimer holds
// them weakly. Both calls arrive on the main dispatch queue, once per
// registered interval: first OnDataProcessing on every due source, then
// OnDataProcessed on each. Nothing is expected back.
class StatusSource {
 public:
  virtual ~StatusSource() = default;

  virtual void OnDataProcessing(int32_t interval_ms) = 0;
  virtual void OnDataProcessed() = 0;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_STATISTICS_STATUS_SOURCE_H_
