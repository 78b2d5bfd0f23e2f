/*
 * Collects usage counters for two businesses, speech synthesis and recognition, and sends them as
 * completion reports. Counting calls write to the business's counter set at once, while Report
 * only posts DoReport to the main queue. There the application id is checked, the counters are
 * collected and grouped by SDK version, and each non-empty group is encoded and sent as its own
 * packet. The report channel is opened on the first run that has something to collect.
 */
#include "sdk/sonaric/data_report/key_metrics_report.h"

#include <errno.h>
#include <stdlib.h>

#include <optional>

#include "base/bind.h"
#include "base/location.h"
#include "base/rand_util.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/data_report/completion_reporter.h"
#include "mirava_base/logger/log_printf.h"
#include "sdk/sonaric/data_report/internal/key_metrics_message.h"

namespace mirava {
namespace {

constexpr int32_t kKeyMetricsReportType = 1004;

// strtoul in base 10 over the whole text, with at least one digit, no
// overflow and a value below 2^32.
std::optional<uint32_t> ParseSdkAppId(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good id.
  errno = 0;
  const unsigned long value = strtoul(begin, &end, 10);
  // Comparing |end| with the full size rejects trailing characters, as in "12a". The last test
  // matters where unsigned long has 64 bits: 4294967296 parses without ERANGE but does not fit.
  if (end == begin || end != begin + text.size() || errno == ERANGE || value > 0xFFFFFFFFul)
    return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

// static
KeyMetricsReport* KeyMetricsReport::GetInstance() {
  // Created on first use and not deleted here, so the pointer that Report binds into its task
  // stays valid.
  static KeyMetricsReport* report = new KeyMetricsReport();
  return report;
}

KeyMetricsReport::KeyMetricsReport()
    : tts_counters_(reinterpret_cast<uintptr_t>(this)),
      asr_counters_(reinterpret_cast<uintptr_t>(this)) {}

StatusCounterSet& KeyMetricsReport::CountersFor(int32_t business) {
  // Any business other than recognition, an unknown number included, lands in the synthesis
  // counters.
  return business == kKeyMetricsBusinessAsr ? asr_counters_ : tts_counters_;
}

void KeyMetricsReport::AddCountOnce(int32_t business, StatusKey key) {
  base::AutoLock lock(lock_);
  // insert reports false for a pair already present, so a repeat leaves the flag alone. The
  // business is part of the pair, so the same key can be counted once for each.
  if (!counted_once_.insert({business, key}).second)
    return;
  CountersFor(business).SetFlag(key);
}

void KeyMetricsReport::AddValue(int32_t business, StatusKey key, int32_t value) {
  // Unlike AddCountOnce, repeated calls add up.
  CountersFor(business).AddToSum(key, value);
}

void KeyMetricsReport::Report(int32_t business,
                              const std::string& sdk_app_id,
                              const std::string& user_id) {
  LogPrintfPlain(0, __FILE__, __LINE__,
                 "[sonaric-report]Report, business:%d, sdk_app_id:%s, user_id:%s", business,
                 sdk_app_id.c_str(), user_id.c_str());
  // BindOnce stores copies of both strings, so the caller's may go away before the task runs.
  // Running on the main queue also lets DoReport use completion_report_opened_ without a lock.
  PostTaskToMainQueue(
      FROM_HERE, base::BindOnce(&KeyMetricsReport::DoReport, this, business, sdk_app_id, user_id));
}

void KeyMetricsReport::DoReport(int32_t business,
                                const std::string& sdk_app_id,
                                const std::string& user_id) {
  // A run without a reporting identity (offline synthesis needs none) is
  // not a fault: it sends nothing and says so at information level.
  if (sdk_app_id.empty()) {
    LogPrintfPlain(0, __FILE__, __LINE__,
                   "[sonaric-report]DoReport skipped, no sdk_app_id: nothing is sent");
    return;
  }
  // Checked before collecting, so an invalid id returns with the counters uncollected.
  const std::optional<uint32_t> app_id = ParseSdkAppId(sdk_app_id);
  if (!app_id) {
    LogPrintfPlain(2, __FILE__, __LINE__, "[sonaric-report]DoReport aborted, invalid sdk_app_id:%s",
                   sdk_app_id.c_str());
    return;
  }
  const std::map<int32_t, StatusReportGroup> groups =
      CollectStatusForReport(CountersFor(business).id());
  if (groups.empty()) {
    LogPrintfPlain(0, __FILE__, __LINE__,
                   "[sonaric-report]DoReport skipped, no key metrics collected, sdk_app_id:%s",
                   sdk_app_id.c_str());
    return;
  }
  CompletionReporter* reporter = CompletionReporter::GetInstance();
  if (!completion_report_opened_) {
    LogPrintfPlain(0, __FILE__, __LINE__,
                   "[sonaric-report]initialize completion report channel(hold long-lived "
                   "reference)");
    reporter->Open();
    completion_report_opened_ = true;
  }
  // InSeconds drops the fraction, so the time is in milliseconds but in whole-second steps: 12.7 s
  // gives 12000. It is taken once, so all packets of this run share it.
  const int64_t report_time_ms = (base::Time::Now() - base::Time::UnixEpoch()).InSeconds() * 1000;
  for (const auto& [version, group] : groups) {
    if (group.values.empty() && group.buckets.empty())
      continue;
    const uint32_t sdk_version = static_cast<uint32_t>(version);
    RefPtr<OutputProtoWireMessage> message = BuildKeyMetricsMessage(sdk_version, group, user_id);
    const size_t size = message->ByteSize();
    base::ByteBuffer bytes(size);
    // A group that fails to encode is skipped alone; the other versions are still sent.
    if (!message->Serialize(bytes.MutableData(), size)) {
      LogPrintfPlain(2, __FILE__, __LINE__,
                     "[sonaric-report]encode failed, sdk_app_id:%s, sdk_version:%u",
                     sdk_app_id.c_str(), sdk_version);
      continue;
    }
    LogPrintfPlain(0, __FILE__, __LINE__,
                   "[sonaric-report]send packet, sdk_app_id:%s, sdk_version:%u, count_num:%zu, "
                   "distribution_num:%zu, packet_size:%zu",
                   sdk_app_id.c_str(), sdk_version, group.values.size(), group.buckets.size(),
                   size);
    // The time keeps only its low 32 bits: 1700000000000 ms goes out as 3487918080. RandInt
    // includes both bounds and is drawn anew for each packet; its range is non-negative, so the
    // cast does not change the number.
    reporter->Send(kKeyMetricsReportType, bytes, *app_id, 0, static_cast<uint32_t>(report_time_ms),
                   static_cast<uint32_t>(base::RandInt(0, 2147483647)));
  }
}

}  // namespace mirava
