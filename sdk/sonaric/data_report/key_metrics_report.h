// KeyMetricsReport: counts usage events of the SDK's two businesses in the
// status centre and, on request, sends them as one completion report
// (type 1004) per SDK version.
//
//   KeyMetricsReport::GetInstance()->AddCountOnce(kKeyMetricsBusinessAsr, kKeyMetricAsrStart);
//   KeyMetricsReport::GetInstance()->AddValue(kKeyMetricsBusinessAsr, kKeyMetricAsrStop, 1);
//   KeyMetricsReport::GetInstance()->Report(kKeyMetricsBusinessAsr, sdk_app_id, user_id);
//
// Each report carries what was counted since the previous report of that
// business (the status centre clears what it hands out). Log lines start
// with "[sonaric-report]".
#ifndef SDK_SONARIC_DATA_REPORT_KEY_METRICS_REPORT_H_
#define SDK_SONARIC_DATA_REPORT_KEY_METRICS_REPORT_H_

#include <stdint.h>

#include <set>
#include <string>
#include <utility>

#include "base/synchronization/lock.h"
#include "mirava_base/statistics/status_center.h"
#include "mirava_base/statistics/status_counter_set.h"

namespace mirava {

// Businesses: 1 uses the recognition counters, every other value the
// synthesis ones.
enum KeyMetricsBusiness : int32_t {
  kKeyMetricsBusinessTts = 0,
  kKeyMetricsBusinessAsr = 1,
};

// Recognition keys: counted once at start; summed when stopped and on
// errors.
constexpr StatusKey kKeyMetricAsrStart = 186300;
constexpr StatusKey kKeyMetricAsrStop = 186301;
constexpr StatusKey kKeyMetricAsrError = 186302;

// Ownership: one per process (GetInstance), never destroyed; it opens the
// process's completion reporter on its first report and keeps it open.
//
// Threads: AddCountOnce, AddValue and Report may be called from any thread.
// The counted-once set sits behind the report's lock; the status centre
// guards its own tables. Reports run on the main queue, one at a time.
//
// Errors: none come back; a report with an invalid application id is
// logged and skipped, leaving the counts for the next report.
//
// Departures from the documented behaviour:
// - An empty application id. Described: invalid like any other, aborted
//   with the error line "DoReport aborted, invalid sdk_app_id:%s". Here it
//   is skipped with an information line; the counts wait for the next
//   report all the same, and any other id that does not parse still logs
//   the error line. Why: a run without a reporting identity is a correct
//   configuration (offline synthesis takes no credential), and an error line
//   on every such run reported a failure that did not happen.
class KeyMetricsReport {
 public:
  static KeyMetricsReport* GetInstance();

  KeyMetricsReport(const KeyMetricsReport&) = delete;
  KeyMetricsReport& operator=(const KeyMetricsReport&) = delete;

  // Counts |key| of |business| once per process: later calls for the same
  // pair do nothing, also after a report.
  void AddCountOnce(int32_t business, StatusKey key);
  // Adds |value| to the sum of |key| of |business|.
  void AddValue(int32_t business, StatusKey key, int32_t value);
  // Logs the request and posts the report to the main queue; returns at
  // once. |sdk_app_id| is the application id in decimal.
  void Report(int32_t business, const std::string& sdk_app_id, const std::string& user_id);

 private:
  KeyMetricsReport();
  ~KeyMetricsReport() = delete;

  StatusCounterSet& CountersFor(int32_t business);
  // Main queue.
  void DoReport(int32_t business, const std::string& sdk_app_id, const std::string& user_id);

  StatusCounterSet tts_counters_;
  StatusCounterSet asr_counters_;
  base::Lock lock_;
  std::set<std::pair<int32_t, StatusKey>> counted_once_;  // guarded by |lock_|
  // Main queue only.
  bool completion_report_opened_ = false;
};

}  // namespace mirava

#endif  // SDK_SONARIC_DATA_REPORT_KEY_METRICS_REPORT_H_
