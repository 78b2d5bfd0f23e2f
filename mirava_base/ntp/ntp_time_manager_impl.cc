/*
 * Keeps the offset between the local clock and NTP servers and turns monotonic time into network
 * time with it. SyncTime and GetNtpTime decide under state_lock_ whether a sync is due, and
 * StartSync posts it to the common queue. There DoStartSync has a burst sent to each host,
 * CheckBurst polls for samples, and EvaluateDomain ends the sync, retries or waits for other
 * hosts. AdoptResult then updates the kept state and NotifyObservers tells the observers. Hosts
 * and their records are touched on the queue alone, while the kept state, the observers and the
 * statistics are shared with callers' threads under a lock each.
 */
#include "mirava_base/ntp/ntp_time_manager_impl.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/time/time.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/logger/log_printf.h"
#include "mirava_base/ntp/internal/ntp_sample_analysis.h"
#include "mirava_base/ntp/ntp_settings.h"
#include "mirava_base/statistics/status_center.h"

namespace mirava {

namespace {

// Means that no offset is known. It must be ruled out before any arithmetic, because adding it to
// a time would overflow.
constexpr int64_t kNoOffset = std::numeric_limits<int64_t>::max();
constexpr int64_t kUnixEpochUs = base::Time::UnixEpoch().ToInternalValue();

// GetNtpTime starts at most one sync per this many milliseconds.
constexpr int64_t kTriggerIntervalMs = 600000;
// A kept result younger than this (milliseconds) is reported by SyncTime
// without a new sync.
constexpr int64_t kMaxResultAgeMs = 599999;
constexpr char kSyncIntervalKey[] = "Mirava.Network.ntp.sync.interval.seconds";
constexpr int32_t kDefaultSyncIntervalSeconds = 3600;
// Last-burst durations (ms) outside [1, 799] ask for a resync.
constexpr int32_t kMaxGoodRequestDurationMs = 799;
// Clock deviations (ms): below the first none; above the second large.
constexpr int64_t kDeviationToleranceMs = 5;
constexpr int64_t kLargeDeviationMs = 500;

// The requests go out at 0, 10, ... 190 ms, so all of them are due before the first delayed check
// at 200 ms.
constexpr int kRequestsPerBurst = 20;
constexpr int64_t kRequestSpacingUs = 10000;
constexpr size_t kSamplesPerBurst = 6;
constexpr int64_t kBurstCheckIntervalUs = 200000;
constexpr size_t kMinSamples = 3;

// Status-centre sums: successful and all requests, to the configured host
// and to other hosts.
constexpr StatusKey kDefaultHostSuccessKey = 37003;
constexpr StatusKey kDefaultHostRequestKey = 37004;
constexpr StatusKey kOtherHostSuccessKey = 37005;
constexpr StatusKey kOtherHostRequestKey = 37006;

int64_t MonotonicNow() {
  return base::MonotonicTime::Now().ToInternalValue();
}

std::string DateString(int64_t unix_us) {
  return base::Time::FromInternalValue(unix_us + kUnixEpochUs).ToDateString();
}

// Whole milliseconds, rounded down: 1999 us gives 1 and 999 us gives 0, a duration that
// RecordRequest leaves out of the statistics.
uint32_t ElapsedMs(int64_t since_us, int64_t now_us) {
  return static_cast<uint32_t>((now_us - since_us) / 1000);
}

}  // namespace

const char* NtpSyncResultToString(int32_t result) {
  switch (result) {
    case kNtpSyncFailed:
      return "NTP time sync failed";
    case kNtpSyncSuccess:
      return "NTP time sync success";
    case kNtpSyncInaccurate:
      return "NTP time sync finished but result maybe inaccurate";
    default:
      return "";
  }
}

NtpTimeManager* NtpTimeManager::GetInstance() {
  static NtpTimeManagerImpl* instance = new NtpTimeManagerImpl();
  return instance;
}

NtpTimeManagerImpl::NtpTimeManagerImpl() : NtpTimeManagerImpl(Options()) {}

NtpTimeManagerImpl::NtpTimeManagerImpl(Options options)
    : options_(std::move(options)), queue_(GetDispatchQueue(kThreadBizIdCommon)) {
  time_base_ = ComputeTimeBase();
  weak_this_ = weak_factory_.GetWeakPtr();
}

NtpTimeManagerImpl::~NtpTimeManagerImpl() {
  // Done before the client goes, so that tasks still queued for the manager are dropped instead of
  // running on a half-destroyed object.
  weak_factory_.InvalidateWeakPtrs();
  client_.reset();
}

int64_t NtpTimeManagerImpl::WallNow() const {
  if (options_.wall_clock)
    return options_.wall_clock();
  return base::Time::Now().ToInternalValue();
}

// Added to a later monotonic reading, this gives the wall time as if nobody had set the clock
// since. With wall time 5000 and monotonic time 1200 the base is 3800; at monotonic 1500 it yields
// 5300 even if the wall clock was moved meanwhile.
int64_t NtpTimeManagerImpl::ComputeTimeBase() const {
  return WallNow() - MonotonicNow();
}

// Needs state_lock_ held and a known offset_. Built on monotonic time, the result keeps an even
// pace when the wall clock is set; the last term moves it from the wall-time origin to 1970.
int64_t NtpTimeManagerImpl::NtpNowLocked() const {
  return MonotonicNow() + time_base_ + offset_ - kUnixEpochUs;
}

NtpTimeManagerImpl::KeptState NtpTimeManagerImpl::GetKeptStateForTesting() {
  base::AutoLock lock(state_lock_);
  return {offset_, result_, rtt_reliable_, reliable_, time_base_, syncing_};
}

// ---------------------------------------------------------------------------
// Public operations, any thread.

void NtpTimeManagerImpl::AddObserver(std::weak_ptr<NtpTimeObserver> observer) {
  if (observer.expired())
    return;
  base::AutoLock lock(observer_lock_);
  bool present = false;
  for (auto it = observers_.begin(); it != observers_.end();) {
    if (it->expired()) {
      it = observers_.erase(it);
      continue;
    }
    // Neither orders before the other when both share one control block, so this finds the same
    // object without locking either pointer.
    if (!it->owner_before(observer) && !observer.owner_before(*it))
      present = true;
    ++it;
  }
  if (!present)
    observers_.push_back(std::move(observer));
}

void NtpTimeManagerImpl::RemoveObserver(std::weak_ptr<NtpTimeObserver> observer) {
  if (observer.expired())
    return;
  base::AutoLock lock(observer_lock_);
  for (auto it = observers_.begin(); it != observers_.end();) {
    if (it->expired() || (!it->owner_before(observer) && !observer.owner_before(*it)))
      it = observers_.erase(it);
    else
      ++it;
  }
}

int32_t NtpTimeManagerImpl::SyncTime() {
  sync_call_count_.fetch_add(1);
  const int32_t interval_seconds =
      ConfigCenter::GetInstance()->GetInt(kSyncIntervalKey, kDefaultSyncIntervalSeconds);
  {
    base::AutoLock lock(state_lock_);
    if (syncing_)
      return -1;
    // Set by FinishSuccess alone, so it stays 0 until a sync has fully succeeded, and until then a
    // call asks for a new sync unless one is running. A value at or past now means the wall clock
    // was set back.
    const int64_t last = last_sync_local_time_;
    const int64_t now = WallNowMs();
    // In this order: the later checks log and change state, and only run
    // when the earlier ones did not decide.
    const bool start = last == 0 || last >= now || NeedsResyncLocked(interval_seconds) ||
                       now - last > kMaxResultAgeMs || !CheckDeviationLocked();
    if (!start) {
      // Posted because state_lock_ is held here and an observer may call back into the manager.
      // The false keeps NotifyObservers from clearing syncing_, which another caller may have set
      // by the time the task runs.
      queue_->PostTaskDirect(
          FROM_HERE, base::BindMethodToWeakReceiver(&NtpTimeManagerImpl::NotifyObservers,
                                                    weak_this_, result_, net::IPEndPoint(), false));
      return 0;
    }
  }
  return StartSync();
}

void NtpTimeManagerImpl::Stop() {
  queue_->PostTaskDirect(
      FROM_HERE, base::BindMethodToWeakReceiver(&NtpTimeManagerImpl::StopQueue, weak_this_));
}

int64_t NtpTimeManagerImpl::GetNtpTime() {
  const int32_t interval_seconds =
      ConfigCenter::GetInstance()->GetInt(kSyncIntervalKey, kDefaultSyncIntervalSeconds);
  const int64_t now = WallNowMs();
  bool start = false;
  int64_t ntp_now = 0;
  {
    base::AutoLock lock(state_lock_);
    const bool recent = last_trigger_time_ != 0 && now - last_trigger_time_ < kTriggerIntervalMs;
    if (offset_ == kNoOffset) {
      start = !recent;
    } else {
      if (!recent)
        start = NeedsResyncLocked(interval_seconds) || !CheckDeviationLocked();
      // The kept offset answers even when a new sync is about to start, so the call does not fall
      // back to 0 during a refresh.
      ntp_now = NtpNowLocked();
    }
    // Recorded when the sync is asked for, whatever comes of it, so after a failure this path also
    // waits out the 10 minutes.
    if (start)
      last_trigger_time_ = now;
  }
  if (start)
    StartSync();
  return ntp_now;
}

void NtpTimeManagerImpl::AddNtpServers(const std::vector<std::string>& hosts) {
  queue_->PostTaskDirect(FROM_HERE, base::BindMethodToWeakReceiver(
                                        &NtpTimeManagerImpl::DoAddNtpServers, weak_this_, hosts));
}

NtpStatsReport NtpTimeManagerImpl::TakeStats() {
  NtpStatsReport report;
  {
    base::AutoLock lock(stats_lock_);
    report.stats.swap(stats_);
  }
  // The counter restarts at 1 and the report takes that 1 off again: three calls after a report
  // bring it to 4 and give 3.
  const int32_t calls = sync_call_count_.exchange(1);
  report.call_count = calls > 0 ? calls - 1 : 0;
  report.large_deviation = large_deviation_.exchange(false);
  return report;
}

// The test and the setting of syncing_ share one locked section, so of several racing callers one
// posts the task and the others get -1. finished_ keeps its old value until DoStartSync runs;
// syncing_ with finished_ still set therefore means a sync asked for but not begun.
int32_t NtpTimeManagerImpl::StartSync() {
  {
    base::AutoLock lock(state_lock_);
    if (syncing_)
      return -1;
    syncing_ = true;
  }
  queue_->PostTaskDirect(
      FROM_HERE, base::BindMethodToWeakReceiver(&NtpTimeManagerImpl::DoStartSync, weak_this_));
  return 0;
}

bool NtpTimeManagerImpl::NeedsResyncLocked(int32_t interval_seconds) {
  if (syncing_)
    return false;
  if (last_sync_ntp_time_ > 0) {
    const int64_t ntp_now = NtpNowLocked();
    const int64_t elapsed_seconds = (ntp_now - last_sync_ntp_time_) / 1000000;
    // An interval of 0 switches the periodic check off. With 3600 the division drops the part
    // second, so 3600.9 s is still fresh and 3601 s is due.
    if (interval_seconds != 0 && elapsed_seconds > interval_seconds) {
      LogPrintf(0, __FILE__, __LINE__, "Periodic Sync:%ld, ntp:{ now:%s, before:%s}",
                elapsed_seconds, DateString(ntp_now).c_str(),
                DateString(last_sync_ntp_time_).c_str());
      return true;
    }
  }
  // Even a success can be too slow to keep: a burst is checked about every 200 ms, so one settled
  // at the fourth delayed check, near 800 ms, exceeds 799 and asks for a resync.
  return result_ != kNtpSyncSuccess || offset_ == kNoOffset || last_request_duration_ < 1 ||
         last_request_duration_ > kMaxGoodRequestDurationMs || !rtt_reliable_ || !reliable_;
}

// Compares how far the wall clock and network time have advanced since the last success; only
// differences count, so their origins may differ. If the wall clock went on 62000 ms and network
// time 60000 ms, the deviation is 2000 ms: the answer is false and, being above 500, it sets
// large_deviation_ too.
bool NtpTimeManagerImpl::CheckDeviationLocked() {
  // There is nothing to compare with before the first success. Returning here also keeps
  // NtpNowLocked away from an unknown offset.
  if (last_sync_ntp_time_ == 0)
    return false;
  const int64_t ntp_now = NtpNowLocked();
  const int64_t local_now_ms = WallNowMs();
  const int64_t deviation =
      (local_now_ms - last_sync_local_time_) - (ntp_now - last_sync_ntp_time_) / 1000;
  const int64_t magnitude = deviation < 0 ? -deviation : deviation;
  if (magnitude < kDeviationToleranceMs)
    return true;
  LogPrintf(1, __FILE__, __LINE__,
            "Deviation found:%u, ntp:{ now:%s, before:%s}, local:{ now:%ld, before:%ld}",
            static_cast<uint32_t>(magnitude), DateString(ntp_now).c_str(),
            DateString(last_sync_ntp_time_).c_str(), local_now_ms, last_sync_local_time_);
  // These downgrades outlast the call: NeedsResyncLocked goes on asking for a sync, and
  // AdoptResult, no longer seeing a success, accepts even an inaccurate new measurement in place
  // of this one.
  rtt_reliable_ = false;
  if (result_ == kNtpSyncSuccess)
    result_ = kNtpSyncInaccurate;
  if (magnitude > kLargeDeviationMs)
    large_deviation_.store(true);
  return false;
}

// ---------------------------------------------------------------------------
// Client callbacks, common queue.

void NtpTimeManagerImpl::OnNtpOffset(int64_t offset) {
  base::AutoLock lock(state_lock_);
  // The first accepted reply makes GetNtpTime usable before the burst ends.
  if (offset_ == kNoOffset)
    offset_ = offset;
}

void NtpTimeManagerImpl::OnNtpSample(int64_t offset, int64_t rtt, const net::IPEndPoint& from) {
  {
    base::AutoLock lock(state_lock_);
    if (!syncing_)
      return;
  }
  for (const std::shared_ptr<NtpTimeDomainInfo>& domain : domains_) {
    // Matched on the address being asked now, so replies from one the host has moved on from are
    // dropped.
    if (domain->CurrentEndPoint() != from)
      continue;
    NtpDomainResult* record = FindResult(domain->host());
    if (!record || !record->in_progress)
      return;
    domain->AddSample(offset, rtt);
    if (record->server != from)
      record->server = from;
    return;
  }
}

// ---------------------------------------------------------------------------
// Synchronisation steps, common queue.

void NtpTimeManagerImpl::DoStartSync() {
  if (!client_) {
    base::AutoLock lock(state_lock_);
    client_ = std::make_unique<NtpClient>(this, time_base_);
  }
  // Needed on each sync, since StopQueue closes the channel but keeps the client.
  client_->Start();
  LogPrintf(0, __FILE__, __LINE__, "Start NTP time sync");

  // The configured host is a fallback: hosts added before the first sync take its place. If it
  // does not resolve it is not stored, so the next sync reads the settings and resolves again.
  if (domains_.empty()) {
    const NtpSettings settings = GetNtpSettings();
    auto domain = std::make_shared<NtpTimeDomainInfo>(settings.host, settings.port);
    if (!domain->HasAddress()) {
      LogPrintf(1, __FILE__, __LINE__, "NTP time sync failed: no correct NTP server");
      StopQueue();
      return;
    }
    domains_.push_back(domain);
    results_[domain->host()] = NtpDomainResult();
  }

  {
    base::AutoLock lock(state_lock_);
    // After a wall-clock jump the old base no longer maps monotonic time to
    // wall time; measure against a fresh one.
    const bool keep_base = last_sync_ntp_time_ == 0 || CheckDeviationLocked();
    // The fresh base goes to the client only. time_base_ follows in AdoptResult together with the
    // offset measured against it, because mixing an old offset with a new base would shift network
    // time by the size of the jump.
    client_->set_time_base(keep_base ? time_base_ : ComputeTimeBase());
    finished_ = false;
  }
  // Makes a StopIfIdle scheduled after an earlier sync step aside.
  ++sync_generation_;
  // Every host starts from its first address; this also drops what an
  // abandoned sync left behind.
  ResetDomains();
  StartRequests();
}

void NtpTimeManagerImpl::StartRequests() {
  // SendBurst may evaluate a host at once, which can end the sync and reset
  // the hosts; walk a copy.
  const std::vector<std::shared_ptr<NtpTimeDomainInfo>> domains = domains_;
  for (const std::shared_ptr<NtpTimeDomainInfo>& domain : domains) {
    {
      base::AutoLock lock(state_lock_);
      if (!syncing_ || finished_)
        return;
    }
    NtpDomainResult* record = FindResult(domain->host());
    if (!record) {
      LogPrintf(1, __FILE__, __LINE__, "Not query domain:%s", domain->host().c_str());
      continue;
    }
    if (record->in_progress)
      continue;
    LogPrintf(0, __FILE__, __LINE__, "Start request: %s", domain->host().c_str());
    record->in_progress = true;
    // Spans all retries of the host, while burst_start is renewed by each SendBurst.
    record->request_start = MonotonicNow();
    SendBurst(domain);
  }
}

void NtpTimeManagerImpl::SendBurst(const std::shared_ptr<NtpTimeDomainInfo>& domain) {
  NtpDomainResult* record = FindResult(domain->host());
  if (!record)
    return;
  const net::IPEndPoint server = domain->CurrentEndPoint();
  const int64_t now = MonotonicNow();
  record->burst_start = now;
  // A fresh number for each burst, so a CheckBurst left over from an earlier one finds a mismatch
  // and stops.
  record->burst_serial = ++next_burst_serial_;
  if (server.address().empty()) {
    // No address left to ask: the burst fails at once rather than leaving
    // the host in progress for ever.
    EvaluateDomain(domain);
    return;
  }
  client_->BeginBurst(server);
  for (int i = 0; i < kRequestsPerBurst; ++i) {
    queue_->PostDelayedTask(
        FROM_HERE,
        base::BindMethodToWeakReceiver(&NtpClient::SendRequest, client_->GetWeakPtr(), server),
        i * kRequestSpacingUs);
  }
  // No time has passed and no samples are in yet, so this first call normally just schedules the
  // check 200 ms later.
  CheckBurst(now, domain, record->burst_serial);
}

void NtpTimeManagerImpl::CheckBurst(int64_t start,
                                    std::shared_ptr<NtpTimeDomainInfo> domain,
                                    uint64_t serial) {
  {
    base::AutoLock lock(state_lock_);
    if (!syncing_)
      return;
  }
  NtpDomainResult* record = FindResult(domain->host());
  if (!record || record->burst_serial != serial)
    return;
  // Samples are counted only at these checks: six replies in by 60 ms still wait for the check at
  // 200 ms. On timeout the burst is judged with whatever arrived.
  if (MonotonicNow() >= start + options_.burst_timeout_us ||
      domain->samples().size() >= kSamplesPerBurst) {
    EvaluateDomain(domain);
    return;
  }
  queue_->PostDelayedTask(
      FROM_HERE,
      base::BindMethodToWeakReceiver(&NtpTimeManagerImpl::CheckBurst, weak_this_, start,
                                     std::move(domain), serial),
      kBurstCheckIntervalUs);
}

// One fully reliable host ends the whole sync without waiting for the rest. For other outcomes
// HandleDomainFailure retries or waits, and returns true when no host is left in progress.
void NtpTimeManagerImpl::EvaluateDomain(const std::shared_ptr<NtpTimeDomainInfo>& domain) {
  const int32_t code = ComputeDomainResult(domain);
  if (code == kNtpSyncSuccess) {
    FinishSuccess(domain);
    return;
  }
  if (HandleDomainFailure(domain))
    FinishWithBest(domain);
}

int32_t NtpTimeManagerImpl::ComputeDomainResult(const std::shared_ptr<NtpTimeDomainInfo>& domain) {
  NtpDomainResult* record = FindResult(domain->host());
  if (!record)
    return kNtpSyncFailed;
  record->offset = kNoOffset;
  record->burst_serial = 0;
  int32_t code = kNtpSyncFailed;
  std::vector<NtpSample>& samples = domain->samples();
  // Two replies or fewer are a failure without analysis, and a failure is what HandleDomainFailure
  // retries.
  if (samples.size() >= kMinSamples) {
    TrimNtpSamples(&samples);
    const NtpSampleAnalysis analysis = AnalyzeNtpSamples(samples);
    if (!analysis.rtt_reliable || !analysis.reliable) {
      LogPrintf(0, __FILE__, __LINE__,
                "Not reliable rtt stdev:%f, avg:%f, offset max_dev:%ld, avg:%ld",
                analysis.rtt_stdev_ms, analysis.mean_rtt_ms, analysis.max_offset_deviation,
                analysis.mean_offset);
    }
    record->offset = analysis.mean_offset;
    record->rtt_reliable = analysis.rtt_reliable;
    record->reliable = analysis.reliable;
    record->sample_count = samples.size();
    if (analysis.mean_offset == kNoOffset)
      code = kNtpSyncFailed;
    else if (analysis.rtt_reliable && analysis.reliable)
      code = kNtpSyncSuccess;
    else
      code = kNtpSyncInaccurate;
  }
  record->result = code;
  samples.clear();
  return code;
}

void NtpTimeManagerImpl::RecordRequest(int32_t code,
                                       const std::shared_ptr<NtpTimeDomainInfo>& domain) {
  NtpDomainResult* record = FindResult(domain->host());
  if (!record)
    return;
  // Must come before AllDomainsDone is asked, or this host would hold the sync open.
  record->in_progress = false;
  const int64_t now = MonotonicNow();
  record->duration = ElapsedMs(record->request_start, now);
  record->last_burst_duration = ElapsedMs(record->burst_start, now);
  if (record->duration == 0)
    return;
  const bool is_default = IsDefaultDomain(domain->host());
  const bool ok = code != kNtpSyncFailed;
  UpdateStats(ok, record->duration, is_default ? kNtpStatsDefaultHost : kNtpStatsOtherHost);
  StatusCenter::AddToSum(is_default ? kDefaultHostRequestKey : kOtherHostRequestKey, 1);
  if (ok)
    StatusCenter::AddToSum(is_default ? kDefaultHostSuccessKey : kOtherHostSuccessKey, 1);
}

void NtpTimeManagerImpl::UpdateStats(bool ok, uint32_t duration, int32_t type) {
  base::AutoLock lock(stats_lock_);
  NtpSyncStats& entry = stats_[type];
  entry.count += 1;
  entry.total_duration_ms += duration;
  // Rounds down: 200 ms and 401 ms give 601 / 2 = 300. count was raised just above, so the divisor
  // is not 0.
  entry.average_duration_ms = entry.total_duration_ms / entry.count;
  entry.max_duration_ms = std::max(entry.max_duration_ms, duration);
  entry.success_count += ok ? 1 : 0;
  entry.failure_count += ok ? 0 : 1;
  entry.type = static_cast<uint32_t>(type);
}

bool NtpTimeManagerImpl::HandleDomainFailure(const std::shared_ptr<NtpTimeDomainInfo>& domain) {
  {
    base::AutoLock lock(state_lock_);
    if (!syncing_)
      return false;
  }
  NtpDomainResult* record = FindResult(domain->host());
  if (!record)
    return false;
  // Only an outright failure gets another burst; an inaccurate result stands at once. A new burst
  // leaves the host in progress, hence false.
  if (record->result == kNtpSyncFailed && domain->NextTry(total_retry_count_)) {
    SendBurst(domain);
    return false;
  }
  RecordRequest(record->result, domain);
  if (!best_domain_)
    best_domain_ = domain;
  if (AllDomainsDone())
    return true;
  LogPrintf(0, __FILE__, __LINE__,
            "%s request not success [%d] and waiting other domain, total retry count: %u",
            domain->host().c_str(), record->result, total_retry_count_);
  return false;
}

// A host not asked yet counts as done too, since its record is not in progress.
bool NtpTimeManagerImpl::AllDomainsDone() const {
  for (const auto& entry : results_) {
    if (entry.second.in_progress)
      return false;
  }
  return true;
}

void NtpTimeManagerImpl::FinishSuccess(const std::shared_ptr<NtpTimeDomainInfo>& domain) {
  RecordRequest(kNtpSyncSuccess, domain);
  best_domain_ = domain;
  NtpDomainResult* record = FindResult(domain->host());
  if (!record)
    return;
  // Comes before NtpNowLocked below, which has to use the new offset and base.
  AdoptResult(*record, client_->time_base());

  int64_t ntp_now;
  int64_t kept_offset;
  {
    base::AutoLock lock(state_lock_);
    last_request_duration_ = static_cast<int32_t>(record->last_burst_duration);
    ntp_now = NtpNowLocked();
    // Taken with the local time under one lock, because CheckDeviationLocked measures both clocks
    // from this pair. An inaccurate sync leaves the pair alone.
    last_sync_ntp_time_ = ntp_now;
    last_sync_local_time_ = WallNowMs();
    kept_offset = offset_;
    finished_ = true;
  }
  LogPrintf(0, __FILE__, __LINE__,
            "NTP time sync successful, took(ms): %u, last request took(ms): %u, use sample "
            "count:%zu, success offset(us): %ld, ntp time:%s, %s, IP:%s",
            record->duration, record->last_burst_duration,
            static_cast<size_t>(record->sample_count), kept_offset, DateString(ntp_now).c_str(),
            domain->host().c_str(), record->server.ToStringWithoutPort().c_str());
  UpdateStats(true, record->duration, kNtpStatsSync);
  NotifyObservers(kNtpSyncSuccess, record->server, true);
  // Comes last, because the log line, the statistics and the observers read the record that this
  // blanks.
  ResetDomains();
}

void NtpTimeManagerImpl::FinishWithBest(const std::shared_ptr<NtpTimeDomainInfo>& domain) {
  best_domain_ = PickBetterDomain(domain);
  NtpDomainResult* record = FindResult(best_domain_->host());
  if (!record)
    return;
  AdoptResult(*record, client_->time_base());

  int32_t code;
  int64_t kept_offset;
  int64_t ntp_now;
  {
    base::AutoLock lock(state_lock_);
    // result_ can still be the success of an earlier sync that AdoptResult kept. This sync did not
    // earn it, so observers are told 1 instead of 0, even when every host failed.
    code = result_ == kNtpSyncSuccess ? kNtpSyncInaccurate : result_;
    kept_offset = offset_;
    ntp_now = offset_ == kNoOffset ? 0 : NtpNowLocked();
    finished_ = true;
  }
  const std::string address = record->server.ToStringWithoutPort();
  if (code == kNtpSyncFailed) {
    LogPrintf(0, __FILE__, __LINE__, "NTP time sync failed:%s, use sample count:%zu, IP:%s",
              best_domain_->host().c_str(), static_cast<size_t>(record->sample_count),
              address.c_str());
  } else {
    LogPrintf(0, __FILE__, __LINE__,
              "NTP time sync finished, but result maybe inaccurate, final offset:%ld, "
              "result:%s, use sample count:%zu, IP:%s, offset:%ld, ntp time:%s",
              kept_offset, best_domain_->host().c_str(), static_cast<size_t>(record->sample_count),
              address.c_str(), record->offset, DateString(ntp_now).c_str());
  }
  UpdateStats(code != kNtpSyncFailed, record->duration, kNtpStatsSync);
  NotifyObservers(code, record->server, true);
  ResetDomains();
}

std::shared_ptr<NtpTimeDomainInfo> NtpTimeManagerImpl::PickBetterDomain(
    const std::shared_ptr<NtpTimeDomainInfo>& domain) {
  if (!best_domain_)
    return domain;
  const NtpDomainResult* best = FindResult(best_domain_->host());
  const NtpDomainResult* candidate = FindResult(domain->host());
  if (!best)
    return domain;
  // Inaccurate beats failed; on a tie the host that finished first stays.
  if (candidate && best->result != kNtpSyncSuccess && best->result < candidate->result)
    return domain;
  return best_domain_;
}

void NtpTimeManagerImpl::AdoptResult(const NtpDomainResult& record, int64_t time_base) {
  base::AutoLock lock(state_lock_);
  // A weaker result does not displace a better one: a kept 0 stays against 1 or -1, and a kept 1
  // stays against -1. Equal results are replaced, so a new 1 supersedes an old 1, and a failure
  // after a failure puts offset_ back to kNoOffset.
  if (record.result != kNtpSyncSuccess && (result_ == kNtpSyncSuccess || record.result < result_)) {
    LogPrintf(0, __FILE__, __LINE__,
              "Use last sync result:%d, offset:%ld, reliable:%d, rtt reliable:%d", result_, offset_,
              reliable_ ? 1 : 0, rtt_reliable_ ? 1 : 0);
    return;
  }
  offset_ = record.offset;
  result_ = record.result;
  rtt_reliable_ = record.rtt_reliable;
  reliable_ = record.reliable;
  time_base_ = time_base;
}

void NtpTimeManagerImpl::NotifyObservers(int32_t code,
                                         const net::IPEndPoint& server,
                                         bool sync_ended) {
  if (sync_ended) {
    // Cleared before the observers run, so one of them can ask for a new sync from its callback.
    base::AutoLock lock(state_lock_);
    syncing_ = false;
  }
  const std::string text = NtpSyncResultToString(code);
  std::vector<std::weak_ptr<NtpTimeObserver>> observers;
  {
    // Calling from a copy lets observers add or remove themselves without a deadlock or a broken
    // iteration.
    base::AutoLock lock(observer_lock_);
    observers = observers_;
  }
  for (const std::weak_ptr<NtpTimeObserver>& weak : observers) {
    if (std::shared_ptr<NtpTimeObserver> observer = weak.lock())
      observer->OnNtpSyncResult(code, text, server);
  }
  queue_->PostTaskDirect(
      FROM_HERE, base::BindMethodToWeakReceiver(&NtpTimeManagerImpl::ScheduleStop, weak_this_));
}

void NtpTimeManagerImpl::ScheduleStop() {
  {
    base::AutoLock lock(state_lock_);
    // A running sync schedules its own stop when it ends, through NotifyObservers.
    if (!finished_)
      return;
  }
  queue_->PostDelayedTask(
      FROM_HERE,
      base::BindMethodToWeakReceiver(&NtpTimeManagerImpl::StopIfIdle, weak_this_, sync_generation_),
      options_.idle_close_delay_us);
}

void NtpTimeManagerImpl::StopIfIdle(uint64_t generation) {
  {
    base::AutoLock lock(state_lock_);
    // A sync started (or was asked for) since this stop was scheduled: the
    // channel is in use again.
    if (syncing_ || generation != sync_generation_)
      return;
  }
  StopQueue();
}

void NtpTimeManagerImpl::StopQueue() {
  {
    // The kept offset, result and time base are left alone, so GetNtpTime goes on answering from
    // them after a stop.
    base::AutoLock lock(state_lock_);
    syncing_ = false;
    // An abandoned sync is over too.
    finished_ = true;
  }
  {
    base::AutoLock lock(stats_lock_);
    if (client_)
      client_->CloseChannel();
    ResetDomains();
  }
  LogPrintf(0, __FILE__, __LINE__, "Stop ntp queue");
}

void NtpTimeManagerImpl::ResetDomains() {
  for (const std::shared_ptr<NtpTimeDomainInfo>& domain : domains_)
    domain->Reset();
  // Overwritten in place, not erased: FindResult must go on finding a record for each known host,
  // or StartRequests would skip it.
  for (auto& entry : results_)
    entry.second = NtpDomainResult();
  total_retry_count_ = 0;
  best_domain_ = nullptr;
  if (client_)
    client_->ForgetRequests();
}

void NtpTimeManagerImpl::DoAddNtpServers(const std::vector<std::string>& hosts) {
  const uint16_t port = GetNtpSettings().port;
  for (const std::string& host : hosts) {
    // Looks at hosts added earlier in this loop too, so a name listed twice is added once.
    const bool known = std::any_of(domains_.begin(), domains_.end(),
                                   [&host](const std::shared_ptr<NtpTimeDomainInfo>& domain) {
                                     return domain->host() == host;
                                   });
    if (known)
      continue;
    auto domain = std::make_shared<NtpTimeDomainInfo>(host, port);
    if (!domain->HasAddress())
      continue;
    LogPrintf(0, __FILE__, __LINE__, "Add ntp service:%s", host.c_str());
    domains_.push_back(domain);
    results_[host] = NtpDomainResult();
  }
  bool syncing;
  bool started;
  {
    base::AutoLock lock(state_lock_);
    syncing = syncing_;
    started = !finished_;
  }
  if (syncing && started) {
    // New hosts join the running sync; hosts in progress are skipped.
    StartRequests();
  } else if (!syncing) {
    ScheduleStop();
  }
  // Otherwise a sync was asked for and has not started: it will ask every
  // host, these included.
}

NtpDomainResult* NtpTimeManagerImpl::FindResult(const std::string& host) {
  auto it = results_.find(host);
  return it == results_.end() ? nullptr : &it->second;
}

bool NtpTimeManagerImpl::IsDefaultDomain(const std::string& host) const {
  return host == GetNtpSettings().host;
}

}  // namespace mirava
