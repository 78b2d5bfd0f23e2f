// StatusCounterSet: feeds the status centre's table of one id; the
// key-metrics report keeps one set per business.
#ifndef MIRAVA_BASE_STATISTICS_STATUS_COUNTER_SET_H_
#define MIRAVA_BASE_STATISTICS_STATUS_COUNTER_SET_H_

#include <stdint.h>

#include <string>

#include "mirava_base/statistics/status_center.h"

namespace mirava {

// A value type: copies keep the id and feed the same table. Each
// construction (not copy) takes the next id of a process-wide counter that
// starts at 1; ids are never given back.
//
// Threads: construction from any thread (ids stay unique); a set's own
// operations as for StatusCenter.
class StatusCounterSet {
 public:
  // |owner| is a value identifying the owner, normally its address; its low
  // 16 bits show in the tag.
  explicit StatusCounterSet(uintptr_t owner);
  StatusCounterSet(const StatusCounterSet&) = default;
  StatusCounterSet& operator=(const StatusCounterSet&) = default;
  virtual ~StatusCounterSet();

  // StatusCenter::SetForId(id, key, {kSum, 0, sample, 0}).
  void AddToSum(StatusKey key, int32_t sample);
  // StatusCenter::SetForId(id, key, {kCount, 1, 0, 0}).
  void SetFlag(StatusKey key);

  int32_t id() const { return id_; }
  // "[" id ":" low 16 bits of the owner in lower-case hex "]", e.g. "[1:1c8]".
  const std::string& tag() const { return tag_; }

 private:
  int32_t id_;
  std::string tag_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_STATISTICS_STATUS_COUNTER_SET_H_
