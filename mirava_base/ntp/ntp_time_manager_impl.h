// NtpTimeManagerImpl: the NTP time manager behind NtpTimeManager.
//
// Departures from the documented behaviour, each because state of one sync
// leaked into another:
// - Syncing is cleared only by a finished sync's report; SyncTime's own
//   report leaves it. Described: every report clears it, so a report that
//   ran after a new sync started let a second sync run over it.
// - The idle stop 30 s after a sync is void once a newer sync started.
//   Described: it closed the later sync's channel and cleared its syncing
//   flag, so that sync never ended.
// - Bursts carry serials, and a check of an abandoned burst does nothing.
//   Described: old checks evaluated a new sync's host early.
// - A burst with no address left evaluates its host at once. Described:
//   the host stayed in progress for good and the sync never ended.
// - A new sync resets the hosts, the best domain and the client's
//   outstanding requests; a stopped queue counts as finished; requests stop
//   when not syncing; servers added while a sync is asked for but not
//   started wait for it. Described: the best domain survived into later
//   syncs (reporting another sync's host), and an abandoned sync never
//   became idle.
// - The call count starts at 1. Described: 0, and each report gives the
//   old count minus one, so one call was reported as 0.
// - The finishing line computes the network time only with a known
//   offset. Described: NtpNow of an unknown offset (INT64_MAX) overflows.
//
// And one for the platform:
// - The first host and the port. Described: the environment's time server
//   (GetTimeServer) on UDP port 123. Here both come from NtpSettings, whose
//   defaults are exactly those; only tests set others. Why: the tests run
//   the NTP peer themselves on 127.0.0.1, at a port of their own (123 needs
//   privileges they do not have).
#ifndef MIRAVA_BASE_NTP_NTP_TIME_MANAGER_IMPL_H_
#define MIRAVA_BASE_NTP_NTP_TIME_MANAGER_IMPL_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/ntp/ntp_client.h"
#include "mirava_base/ntp/ntp_time_domain_info.h"
#include "mirava_base/ntp/ntp_time_manager.h"

namespace mirava {

// What the manager knows about one host in the current sync.
struct NtpDomainResult {
  int64_t offset = std::numeric_limits<int64_t>::max();
  int32_t result = kNtpSyncFailed;
  bool rtt_reliable = false;
  bool reliable = false;
  // Samples used after trimming.
  uint64_t sample_count = 0;
  // Milliseconds since the host's first burst of this sync, and of its last
  // burst alone.
  uint32_t duration = 0;
  uint32_t last_burst_duration = 0;
  // Monotonic microseconds.
  int64_t request_start = 0;
  int64_t burst_start = 0;
  bool in_progress = false;
  // The endpoint the samples came from.
  net::IPEndPoint server;
  // The burst whose completion check may evaluate this host; 0 for none.
  // Checks of an abandoned burst find another value and end.
  uint64_t burst_serial = 0;
};

// Threads: see NtpTimeManager. The synchronisation steps and the client's
// callbacks run on the common queue, which alone touches the client, the
// hosts and their records. The kept offset, result, flags and times are read
// and written under |state_lock_| from any thread. Locks are never nested,
// except that |stats_lock_| is held while the client's channel is closed.
//
// Ownership: GetInstance's manager is never destroyed. Other instances (tests)
// must be destroyed on the common queue's thread; tasks still queued for them
// then do nothing.
class NtpTimeManagerImpl : public NtpTimeManager, public NtpClient::Delegate {
 public:
  struct Options {
    // How long a finished sync keeps its UDP channel open.
    int64_t idle_close_delay_us = 30000000;
    // How long a burst waits for its 6 samples.
    int64_t burst_timeout_us = 3000000;
    // The wall clock, microseconds since 1601; base::Time::Now when empty.
    std::function<int64_t()> wall_clock;
  };

  NtpTimeManagerImpl();
  explicit NtpTimeManagerImpl(Options options);
  ~NtpTimeManagerImpl() override;
  NtpTimeManagerImpl(const NtpTimeManagerImpl&) = delete;
  NtpTimeManagerImpl& operator=(const NtpTimeManagerImpl&) = delete;

  // NtpTimeManager:
  void AddObserver(std::weak_ptr<NtpTimeObserver> observer) override;
  void RemoveObserver(std::weak_ptr<NtpTimeObserver> observer) override;
  int32_t SyncTime() override;
  void Stop() override;
  int64_t GetNtpTime() override;
  void AddNtpServers(const std::vector<std::string>& hosts) override;
  NtpStatsReport TakeStats() override;

  // NtpClient::Delegate (common queue):
  void OnNtpOffset(int64_t offset) override;
  void OnNtpSample(int64_t offset, int64_t rtt, const net::IPEndPoint& from) override;

  // The kept values, for tests.
  struct KeptState {
    int64_t offset;
    int32_t result;
    bool rtt_reliable;
    bool reliable;
    int64_t time_base;
    bool syncing;
  };
  KeptState GetKeptStateForTesting();

 private:
  int64_t WallNow() const;
  int64_t WallNowMs() const { return WallNow() / 1000; }
  int64_t ComputeTimeBase() const;
  // Microseconds since 1970 by the kept offset and time base.
  int64_t NtpNowLocked() const;

  int32_t StartSync();
  bool NeedsResyncLocked(int32_t interval_seconds);
  bool CheckDeviationLocked();

  // Common queue.
  void DoStartSync();
  void StartRequests();
  void SendBurst(const std::shared_ptr<NtpTimeDomainInfo>& domain);
  void CheckBurst(int64_t start, std::shared_ptr<NtpTimeDomainInfo> domain, uint64_t serial);
  void EvaluateDomain(const std::shared_ptr<NtpTimeDomainInfo>& domain);
  int32_t ComputeDomainResult(const std::shared_ptr<NtpTimeDomainInfo>& domain);
  void RecordRequest(int32_t code, const std::shared_ptr<NtpTimeDomainInfo>& domain);
  void UpdateStats(bool ok, uint32_t duration, int32_t type);
  bool HandleDomainFailure(const std::shared_ptr<NtpTimeDomainInfo>& domain);
  bool AllDomainsDone() const;
  void FinishSuccess(const std::shared_ptr<NtpTimeDomainInfo>& domain);
  void FinishWithBest(const std::shared_ptr<NtpTimeDomainInfo>& domain);
  std::shared_ptr<NtpTimeDomainInfo> PickBetterDomain(
      const std::shared_ptr<NtpTimeDomainInfo>& domain);
  void AdoptResult(const NtpDomainResult& record, int64_t time_base);
  // |sync_ended|: the report of a finished sync, which clears the syncing
  // flag; the kept result reported by SyncTime leaves it alone.
  void NotifyObservers(int32_t code, const net::IPEndPoint& server, bool sync_ended);
  void ScheduleStop();
  void StopIfIdle(uint64_t generation);
  void StopQueue();
  void ResetDomains();
  void DoAddNtpServers(const std::vector<std::string>& hosts);
  NtpDomainResult* FindResult(const std::string& host);
  bool IsDefaultDomain(const std::string& host) const;

  const Options options_;
  const std::shared_ptr<DispatchQueue> queue_;

  // Common queue only.
  std::unique_ptr<NtpClient> client_;
  std::map<std::string, NtpDomainResult> results_;
  std::vector<std::shared_ptr<NtpTimeDomainInfo>> domains_;
  uint32_t total_retry_count_ = 0;
  std::shared_ptr<NtpTimeDomainInfo> best_domain_;
  uint64_t next_burst_serial_ = 0;
  // Counts DoStartSync runs; an idle stop scheduled before the latest one is
  // void.
  uint64_t sync_generation_ = 0;

  base::Lock observer_lock_;
  std::vector<std::weak_ptr<NtpTimeObserver>> observers_;  // guarded by |observer_lock_|

  base::Lock state_lock_;
  // Guarded by |state_lock_|.
  int64_t offset_ = std::numeric_limits<int64_t>::max();
  int32_t result_ = kNtpSyncFailed;
  bool rtt_reliable_ = false;
  bool reliable_ = false;
  int64_t time_base_;
  int64_t last_sync_ntp_time_ = 0;    // microseconds since 1970
  int64_t last_sync_local_time_ = 0;  // wall milliseconds since 1601
  int32_t last_request_duration_ = 0;
  bool syncing_ = false;
  bool finished_ = true;
  int64_t last_trigger_time_ = 0;  // wall milliseconds since 1601

  base::Lock stats_lock_;
  std::map<int32_t, NtpSyncStats> stats_;  // guarded by |stats_lock_|

  // One more than the SyncTime calls since the last report (TakeStats
  // resets it to 1), so every report, the first included, counts them all.
  std::atomic<int32_t> sync_call_count_{1};
  std::atomic<bool> large_deviation_{false};

  // Made once at construction and copied into posted tasks from any thread.
  base::WeakPtr<NtpTimeManagerImpl> weak_this_;
  base::WeakPtrFactory<NtpTimeManagerImpl> weak_factory_{this};
};

}  // namespace mirava

#endif  // MIRAVA_BASE_NTP_NTP_TIME_MANAGER_IMPL_H_
