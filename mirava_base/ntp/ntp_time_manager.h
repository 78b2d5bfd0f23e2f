// NtpTimeManager: network time for the rest of the system, from an offset
// against NTP servers that it keeps and refreshes by itself.
//
//   int64_t now_us = NtpTimeManager::GetInstance()->GetNtpTime();
//   if (now_us == 0) { /* no offset known yet; a sync has been started */ }
#ifndef MIRAVA_BASE_NTP_NTP_TIME_MANAGER_H_
#define MIRAVA_BASE_NTP_NTP_TIME_MANAGER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/base/ip_endpoint.h"

namespace mirava {

// The outcome of a synchronisation (int32).
enum NtpSyncResult : int32_t {
  kNtpSyncFailed = -1,
  kNtpSyncSuccess = 0,
  kNtpSyncInaccurate = 1,
};

// "NTP time sync failed", "NTP time sync success", "NTP time sync finished
// but result maybe inaccurate"; the empty text for another value.
const char* NtpSyncResultToString(int32_t result);

// Kinds of NtpSyncStats.
enum NtpSyncStatsType : int32_t {
  // A request to a host other than the configured NTP host.
  kNtpStatsOtherHost = 0,
  // A request to the configured NTP host (NtpSettings).
  kNtpStatsDefaultHost = 1,
  // A whole synchronisation.
  kNtpStatsSync = 2,
};

struct NtpSyncStats {
  uint32_t average_duration_ms = 0;
  uint32_t max_duration_ms = 0;
  uint32_t count = 0;
  uint32_t success_count = 0;
  uint32_t type = 0;
  uint32_t failure_count = 0;
  uint32_t total_duration_ms = 0;
};

struct NtpStatsReport {
  // By NtpSyncStatsType.
  std::map<int32_t, NtpSyncStats> stats;
  // SyncTime calls since the previous report.
  int32_t call_count = 0;
  // A clock deviation above 500 ms was seen since the previous report.
  bool large_deviation = false;
};

class NtpTimeObserver {
 public:
  virtual ~NtpTimeObserver() = default;
  // |server| is empty when the kept result is reported without a new sync.
  virtual void OnNtpSyncResult(int32_t result,
                               const std::string& text,
                               const net::IPEndPoint& server) = 0;
};

// Threads: every operation may be called from any thread. The work runs on
// the common dispatch queue (purpose 701), where observers are called too,
// outside any lock of the manager.
//
// Ownership: GetInstance's manager lives for the process. Observers are held
// weakly; one that is gone is skipped and dropped.
//
// Errors: SyncTime answers -1 while a synchronisation runs; GetNtpTime
// answers 0 while no offset is known. Failed synchronisations are reported to
// observers (kNtpSyncFailed), in the log and in the statistics.
class NtpTimeManager {
 public:
  // The process's manager, built on first use.
  static NtpTimeManager* GetInstance();

  // A null or already present observer is ignored.
  virtual void AddObserver(std::weak_ptr<NtpTimeObserver> observer) = 0;
  virtual void RemoveObserver(std::weak_ptr<NtpTimeObserver> observer) = 0;
  // Starts a sync unless the kept result is recent, good and the clock has
  // not jumped; then the kept result goes to the observers (empty endpoint).
  // -1 while a synchronisation runs, else 0.
  virtual int32_t SyncTime() = 0;
  // Closes the UDP channel and abandons a running synchronisation (its
  // observers are not called); the kept offset stays.
  virtual void Stop() = 0;
  // Network time, microseconds since 1970-01-01 UTC; 0 while no offset is
  // known. Starts a sync (at most once per 10 minutes) when there is none
  // yet, or the last one is old, not good enough, or the clock jumped.
  virtual int64_t GetNtpTime() = 0;
  // Adds hosts (names or IP literals, on NtpSettings' port) to ask besides
  // the known ones; a running sync asks them at once. Hosts that do not
  // resolve are left out.
  virtual void AddNtpServers(const std::vector<std::string>& hosts) = 0;
  // The statistics since the previous call; the manager starts new ones.
  virtual NtpStatsReport TakeStats() = 0;

  virtual ~NtpTimeManager() = default;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_NTP_NTP_TIME_MANAGER_H_
