// StatusCenter: numeric statistics by integer key between two reports.
// Components feed samples from any thread; each key's processor folds them
// by its kind; the key-metrics report collects and clears everything
// periodically, so each report covers the time since the previous one.
//
//   StatusCenter::AddToSum(kKeyBytesSent, static_cast<int32_t>(size));
//   StatusCenter::GetInstance()->Set(kKeyRenderDelay, {kMax, 0, delay_ms, 10});
//
// Samples go to the global table or, with SetForId, to the table of one id
// (a business of the key-metrics report; see StatusCounterSet).
#ifndef MIRAVA_BASE_STATISTICS_STATUS_CENTER_H_
#define MIRAVA_BASE_STATISTICS_STATUS_CENTER_H_

#include <stdint.h>

#include <map>
#include <memory>

#include "base/synchronization/lock.h"
#include "mirava_base/statistics/status_processor.h"

namespace mirava {

// Its low 32 bits are the metric id of the key-metrics report.
using StatusKey = uint64_t;

// One sample. |kind| (StatusProcessorKind) and |param| apply when the key's
// processor is created by this sample; later samples of the period go to that
// processor whatever their kind. |sample_param| is the bucket width of the
// bucketed kinds.
struct StatusValue {
  int32_t kind = 0;
  int32_t param = 0;
  int32_t sample = 0;
  int32_t sample_param = 0;
};

struct StatusResult {
  std::map<StatusKey, int32_t> values;
  std::map<StatusKey, StatusBuckets> buckets;
};

// One per process (GetInstance); separate instances serve tests.
//
// Threads: every operation may be called from any thread. The global table
// and the id tables have a lock each; CollectAndClear takes them one after
// the other, so a sample fed in between lands in the next report.
//
// Errors: a sample of a kind outside 1 to 8 that would create a key's
// processor is dropped.
class StatusCenter {
 public:
  // The process's centre, created on first use and kept for the process.
  static StatusCenter* GetInstance();

  // Set(key, {kSum, 0, sample, 0}) on the process's centre.
  static void AddToSum(StatusKey key, int32_t sample);
  // Set(key, {kCount, 1, 0, 0}) on the process's centre: the key reads 1 at
  // the next collection however often it is set.
  static void SetFlag(StatusKey key);

  StatusCenter();
  virtual ~StatusCenter();
  StatusCenter(const StatusCenter&) = delete;
  StatusCenter& operator=(const StatusCenter&) = delete;

  virtual void Set(StatusKey key, const StatusValue& value);
  // As Set, on the table of |id| (created when missing).
  virtual void SetForId(int32_t id, StatusKey key, const StatusValue& value);
  // Everything collected since the last collection, global and of |id|, then
  // drops those processors and the id's table. A value of the id replaces a
  // global value of the same key; buckets of the id do not replace global
  // buckets. A key's bucket list keeps its 20 most frequent pairs (ties in
  // ascending order of the first member).
  virtual StatusResult CollectAndClear(int32_t id);
  // Drops the table of |id| unread.
  virtual void RemoveId(int32_t id);

 private:
  using Table = std::map<StatusKey, std::unique_ptr<StatusProcessor>>;

  static void Feed(Table* table, StatusKey key, const StatusValue& value);

  base::Lock global_lock_;
  Table global_table_;  // guarded by |global_lock_|
  base::Lock id_lock_;
  std::map<int32_t, Table> id_tables_;  // guarded by |id_lock_|
};

struct StatusReportGroup {
  std::map<uint32_t, int32_t> values;
  std::map<uint32_t, StatusBuckets> buckets;
};

// For the key-metrics report: CollectAndClear(id) of the process's centre,
// filed under the SDK's version code (GetSdkVersionCode) with each key's low
// 32 bits as metric id; empty when nothing was collected. Any thread.
std::map<int32_t, StatusReportGroup> CollectStatusForReport(int32_t id);

}  // namespace mirava

#endif  // MIRAVA_BASE_STATISTICS_STATUS_CENTER_H_
