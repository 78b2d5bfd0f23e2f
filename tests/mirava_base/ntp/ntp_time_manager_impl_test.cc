#include "mirava_base/ntp/ntp_time_manager_impl.h"

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/synchronization/sync_event.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/ntp/ntp_settings.h"
#include "mirava_base/statistics/status_center.h"
#include "net/base/ip_address.h"
#include "tests/mirava_base/ntp/ntp_test_peers.h"

namespace mirava {
namespace {

using ntp_test::ChronyServer;
using ntp_test::FreeUdpPort;
using ntp_test::PythonNtpPeer;
using ntp_test::RunOnCommonQueue;
using ntp_test::WaitUntil;

constexpr int64_t kUnixEpochUs = 11644473600000000;

class ResultRecorder : public NtpTimeObserver {
 public:
  struct Result {
    int32_t code;
    std::string text;
    net::IPEndPoint server;
  };

  void OnNtpSyncResult(int32_t code,
                       const std::string& text,
                       const net::IPEndPoint& server) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back({code, text, server});
  }
  std::vector<Result> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  size_t count() { return results().size(); }

 private:
  std::mutex mutex_;
  std::vector<Result> results_;
};

net::IPEndPoint Endpoint(const char* literal, uint16_t port) {
  net::IPAddress address;
  EXPECT_TRUE(address.ParseLiteral(literal));
  return net::IPEndPoint(address, port);
}

int64_t UnixNowUs() {
  return base::Time::Now().ToInternalValue() - kUnixEpochUs;
}

// Each test has a manager of its own on the common queue, with a wall clock
// the test can move.
class NtpTimeManagerImplTest : public ::testing::Test {
 protected:
  void CreateManager(NtpTimeManagerImpl::Options options = NtpTimeManagerImpl::Options()) {
    options.wall_clock = [this] {
      return base::Time::Now().ToInternalValue() + clock_shift_us_.load();
    };
    manager_ = std::make_unique<NtpTimeManagerImpl>(std::move(options));
    observer_ = std::make_shared<ResultRecorder>();
    manager_->AddObserver(observer_);
  }
  void TearDown() override {
    RunOnCommonQueue([this] { manager_.reset(); });
    SetNtpSettingsForTesting(NtpSettings());
  }

  static void UseServer(const std::string& host, uint16_t port) {
    NtpSettings settings;
    settings.host = host;
    settings.port = port;
    SetNtpSettingsForTesting(settings);
  }
  ::testing::AssertionResult WaitForResults(size_t count) {
    if (WaitUntil([&] { return observer_->count() >= count; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "only " << observer_->count() << " results";
  }
  NtpTimeManagerImpl::KeptState Kept() { return manager_->GetKeptStateForTesting(); }
  // GetNtpTime against this machine's clock, read just before and just after
  // it, so that a thread preempted between the reads cannot fail the check:
  // only the kept offset's own error counts against |tolerance_us|.
  void ExpectNtpNowNearWall(int64_t tolerance_us) {
    const int64_t before = UnixNowUs();
    const int64_t ntp_now = manager_->GetNtpTime();
    const int64_t after = UnixNowUs();
    EXPECT_GE(ntp_now, before - tolerance_us);
    EXPECT_LE(ntp_now, after + tolerance_us);
  }
  // Lets the wall clock pass the millisecond of the last sync.
  static void NextMillisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

  std::atomic<int64_t> clock_shift_us_{0};
  std::unique_ptr<NtpTimeManagerImpl> manager_;
  std::shared_ptr<ResultRecorder> observer_;
};

TEST_F(NtpTimeManagerImplTest, SyncsAgainstChrony) {
  ChronyServer chrony(FreeUdpPort());
  ASSERT_TRUE(chrony.running());
  UseServer("127.0.0.1", chrony.port());
  CreateManager();
  manager_->AddObserver(observer_);  // already present: still one call per result
  StatusCenter::GetInstance()->CollectAndClear(-1);

  EXPECT_EQ(manager_->GetNtpTime(), 0);
  EXPECT_EQ(manager_->SyncTime(), -1);
  ASSERT_TRUE(WaitForResults(1));
  ResultRecorder::Result result = observer_->results()[0];
  EXPECT_EQ(result.code, kNtpSyncSuccess);
  EXPECT_EQ(result.text, "NTP time sync success");
  EXPECT_EQ(result.server, Endpoint("127.0.0.1", chrony.port()));

  const NtpTimeManagerImpl::KeptState kept = Kept();
  EXPECT_EQ(kept.result, kNtpSyncSuccess);
  EXPECT_TRUE(kept.reliable);
  EXPECT_TRUE(kept.rtt_reliable);
  EXPECT_FALSE(kept.syncing);
  // chronyd serves this machine's own clock.
  EXPECT_LT(std::abs(kept.offset), 5000);
  ExpectNtpNowNearWall(5000);
  // A second call within 10 minutes of the first starts nothing.
  EXPECT_FALSE(Kept().syncing);

  // A good, recent result is reported again without a sync.
  NextMillisecond();
  EXPECT_EQ(manager_->SyncTime(), 0);
  ASSERT_TRUE(WaitForResults(2));
  result = observer_->results()[1];
  EXPECT_EQ(result.code, kNtpSyncSuccess);
  EXPECT_TRUE(result.server.address().empty());
  EXPECT_FALSE(Kept().syncing);

  const NtpStatsReport report = manager_->TakeStats();
  EXPECT_EQ(report.call_count, 2);
  EXPECT_FALSE(report.large_deviation);
  ASSERT_EQ(report.stats.count(kNtpStatsDefaultHost), 1u);
  EXPECT_EQ(report.stats.at(kNtpStatsDefaultHost).count, 1u);
  EXPECT_EQ(report.stats.at(kNtpStatsDefaultHost).success_count, 1u);
  ASSERT_EQ(report.stats.count(kNtpStatsSync), 1u);
  EXPECT_EQ(report.stats.at(kNtpStatsSync).success_count, 1u);
  EXPECT_EQ(report.stats.at(kNtpStatsSync).type, 2u);
  EXPECT_GT(report.stats.at(kNtpStatsSync).max_duration_ms, 0u);
  EXPECT_EQ(report.stats.count(kNtpStatsOtherHost), 0u);
  const StatusResult status = StatusCenter::GetInstance()->CollectAndClear(-1);
  EXPECT_EQ(status.values.count(37004) ? status.values.at(37004) : 0, 1);
  EXPECT_EQ(status.values.count(37003) ? status.values.at(37003) : 0, 1);

  // The next report starts afresh.
  manager_->SyncTime();
  ASSERT_TRUE(WaitForResults(3));
  const NtpStatsReport next = manager_->TakeStats();
  EXPECT_EQ(next.call_count, 1);
  EXPECT_TRUE(next.stats.empty());

  // Removed observers hear nothing more; a second observer shows when the
  // next report went out.
  auto second = std::make_shared<ResultRecorder>();
  manager_->AddObserver(second);
  manager_->RemoveObserver(observer_);
  NextMillisecond();
  manager_->SyncTime();
  ASSERT_TRUE(WaitUntil([&] { return second->count() == 1; }));
  EXPECT_EQ(observer_->count(), 3u);
}

// The peer sends replies that would put the clock decades back before each
// correct one; the sync must use the correct ones alone.
TEST_F(NtpTimeManagerImplTest, ForgedRepliesNeverSetTheOffset) {
  PythonNtpPeer peer("forge", "127.0.0.1", 0, 0.0);
  UseServer("127.0.0.1", peer.port());
  CreateManager();
  EXPECT_EQ(manager_->GetNtpTime(), 0);
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_EQ(observer_->results()[0].code, kNtpSyncSuccess);
  EXPECT_LT(std::abs(Kept().offset), 20000);
  ExpectNtpNowNearWall(20000);
}

// Offsets alternating by +-50 ms: the spread makes the result inaccurate,
// which is not retried.
TEST_F(NtpTimeManagerImplTest, ScatteredOffsetsGiveAnInaccurateResult) {
  PythonNtpPeer peer("spread", "127.0.0.1", 0, 0.05);
  UseServer("127.0.0.1", peer.port());
  CreateManager();
  EXPECT_EQ(manager_->SyncTime(), 0);
  ASSERT_TRUE(WaitForResults(1));
  const ResultRecorder::Result result = observer_->results()[0];
  EXPECT_EQ(result.code, kNtpSyncInaccurate);
  EXPECT_EQ(result.text, "NTP time sync finished but result maybe inaccurate");
  EXPECT_EQ(result.server, Endpoint("127.0.0.1", peer.port()));
  const NtpTimeManagerImpl::KeptState kept = Kept();
  EXPECT_EQ(kept.result, kNtpSyncInaccurate);
  EXPECT_FALSE(kept.reliable);
  EXPECT_LT(std::abs(kept.offset), 20000);
  const NtpStatsReport report = manager_->TakeStats();
  ASSERT_EQ(report.stats.count(kNtpStatsDefaultHost), 1u);
  EXPECT_EQ(report.stats.at(kNtpStatsDefaultHost).count, 1u);
  EXPECT_EQ(report.stats.at(kNtpStatsDefaultHost).success_count, 1u);
}

// A wall-clock jump of 2 s between syncs: the deviation downgrades the kept
// success, raises the large-deviation flag and makes the next sync measure
// against a fresh time base. With the server gone, the failed sync keeps the
// earlier offset and reports it as inaccurate.
TEST_F(NtpTimeManagerImplTest, WallClockJumpIsDetected) {
  ChronyServer chrony(FreeUdpPort());
  ASSERT_TRUE(chrony.running());
  UseServer("127.0.0.1", chrony.port());
  NtpTimeManagerImpl::Options options;
  options.burst_timeout_us = 300000;
  CreateManager(std::move(options));

  EXPECT_EQ(manager_->SyncTime(), 0);
  ASSERT_TRUE(WaitForResults(1));
  ASSERT_EQ(observer_->results()[0].code, kNtpSyncSuccess);
  const NtpTimeManagerImpl::KeptState first = Kept();

  clock_shift_us_ = 2000000;
  EXPECT_EQ(manager_->SyncTime(), 0);
  ASSERT_TRUE(WaitForResults(2));
  EXPECT_EQ(observer_->results()[1].code, kNtpSyncSuccess);
  const NtpTimeManagerImpl::KeptState second = Kept();
  EXPECT_NEAR(second.time_base - first.time_base, 2000000, 20000);
  EXPECT_NEAR(second.offset, -2000000, 20000);
  ExpectNtpNowNearWall(5000);
  EXPECT_TRUE(manager_->TakeStats().large_deviation);

  chrony.Stop();
  clock_shift_us_ = 4000000;
  EXPECT_EQ(manager_->SyncTime(), 0);
  const NtpTimeManagerImpl::KeptState downgraded = Kept();
  EXPECT_EQ(downgraded.result, kNtpSyncInaccurate);
  EXPECT_FALSE(downgraded.rtt_reliable);
  EXPECT_TRUE(downgraded.syncing);
  ASSERT_TRUE(WaitForResults(3));
  EXPECT_EQ(observer_->results()[2].code, kNtpSyncInaccurate);
  const NtpTimeManagerImpl::KeptState kept = Kept();
  EXPECT_EQ(kept.offset, second.offset);
  EXPECT_EQ(kept.time_base, second.time_base);
  ExpectNtpNowNearWall(5000);
  const NtpStatsReport report = manager_->TakeStats();
  EXPECT_TRUE(report.large_deviation);
  ASSERT_EQ(report.stats.count(kNtpStatsDefaultHost), 1u);
  EXPECT_EQ(report.stats.at(kNtpStatsDefaultHost).failure_count, 1u);
  ASSERT_EQ(report.stats.count(kNtpStatsSync), 1u);
  EXPECT_EQ(report.stats.at(kNtpStatsSync).success_count, 1u);
}

// Two added hosts, one scattered and one silent: the silent one uses up its
// tries and fails; the inaccurate host that finished first is reported.
TEST_F(NtpTimeManagerImplTest, InaccurateHostBeatsAFailedOne) {
  PythonNtpPeer scattered("spread", "127.0.0.2", 0, 0.05);
  UseServer("127.0.0.1", scattered.port());
  NtpTimeManagerImpl::Options options;
  options.burst_timeout_us = 300000;
  CreateManager(std::move(options));
  manager_->AddNtpServers({"127.0.0.2", "127.0.0.3", "127.0.0.2"});
  EXPECT_EQ(manager_->SyncTime(), 0);
  ASSERT_TRUE(WaitForResults(1));
  const ResultRecorder::Result result = observer_->results()[0];
  EXPECT_EQ(result.code, kNtpSyncInaccurate);
  EXPECT_EQ(result.server, Endpoint("127.0.0.2", scattered.port()));
  const NtpStatsReport report = manager_->TakeStats();
  ASSERT_EQ(report.stats.count(kNtpStatsOtherHost), 1u);
  EXPECT_EQ(report.stats.at(kNtpStatsOtherHost).count, 2u);
  EXPECT_EQ(report.stats.at(kNtpStatsOtherHost).success_count, 1u);
  EXPECT_EQ(report.stats.at(kNtpStatsOtherHost).failure_count, 1u);
  EXPECT_EQ(report.stats.count(kNtpStatsDefaultHost), 0u);
}

// A success ends the sync while another host is still being asked; that
// host's bursts end with it and report nothing more.
TEST_F(NtpTimeManagerImplTest, SuccessEndsTheSyncForAllHosts) {
  PythonNtpPeer good("good", "127.0.0.1");
  UseServer("127.0.0.1", good.port());
  CreateManager();
  manager_->AddNtpServers({"127.0.0.3", "127.0.0.1"});
  EXPECT_EQ(manager_->SyncTime(), 0);
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_EQ(observer_->results()[0].code, kNtpSyncSuccess);
  EXPECT_EQ(observer_->results()[0].server, Endpoint("127.0.0.1", good.port()));
  // Past the silent host's next burst checks: still one result, and a new
  // sync can start.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(observer_->count(), 1u);
  EXPECT_FALSE(Kept().syncing);
}

// Hosts added while a sync is asked for but has not started yet wait for
// it instead of being asked without a client.
TEST_F(NtpTimeManagerImplTest, HostsAddedBeforeTheSyncStartsJoinIt) {
  PythonNtpPeer good("good", "127.0.0.1");
  UseServer("127.0.0.1", good.port());
  CreateManager();
  base::SyncEvent release;
  GetDispatchQueue(kThreadBizIdCommon)
      ->PostTaskDirect(FROM_HERE,
                       base::BindOnce([](base::SyncEvent* event) { event->Wait(); }, &release));
  manager_->AddNtpServers({"127.0.0.1"});
  EXPECT_EQ(manager_->SyncTime(), 0);
  release.Signal();
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_EQ(observer_->results()[0].code, kNtpSyncSuccess);
}

// A host that does not resolve ends the sync without a report; the next
// sync may start.
TEST_F(NtpTimeManagerImplTest, NoServerAddressEndsTheSyncQuietly) {
  UseServer("", 123);
  CreateManager();
  EXPECT_EQ(manager_->SyncTime(), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Kept().syncing; }));
  EXPECT_EQ(manager_->SyncTime(), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Kept().syncing; }));
  RunOnCommonQueue([] {});
  EXPECT_EQ(observer_->count(), 0u);
  EXPECT_EQ(manager_->GetNtpTime(), 0);
}

// Stop abandons a running sync without a report. GetNtpTime starts at most
// one sync per 10 minutes while no offset is known; SyncTime may start one
// at any time.
TEST_F(NtpTimeManagerImplTest, StopAbandonsASync) {
  UseServer("127.0.0.3", FreeUdpPort());  // nobody answers there
  CreateManager();
  EXPECT_EQ(manager_->GetNtpTime(), 0);
  EXPECT_TRUE(Kept().syncing);
  manager_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !Kept().syncing; }));
  EXPECT_EQ(manager_->GetNtpTime(), 0);
  EXPECT_FALSE(Kept().syncing);
  EXPECT_EQ(manager_->SyncTime(), 0);
  EXPECT_TRUE(Kept().syncing);
  manager_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return !Kept().syncing; }));
  RunOnCommonQueue([] {});
  EXPECT_EQ(observer_->count(), 0u);
}

// The idle close scheduled after one sync must not cut short a sync that
// started after it.
TEST_F(NtpTimeManagerImplTest, IdleCloseSparesALaterSync) {
  PythonNtpPeer slow("delayed", "127.0.0.1");
  UseServer("127.0.0.1", slow.port());
  NtpTimeManagerImpl::Options options;
  options.idle_close_delay_us = 150000;
  CreateManager(std::move(options));
  EXPECT_EQ(manager_->SyncTime(), 0);
  ASSERT_TRUE(WaitForResults(1));
  ASSERT_EQ(observer_->results()[0].code, kNtpSyncSuccess);
  // A clock jump forces the next sync at once; its replies take 300 ms, so
  // the idle close comes due in its middle.
  clock_shift_us_ = 1000000;
  EXPECT_EQ(manager_->SyncTime(), 0);
  ASSERT_TRUE(WaitForResults(2));
  EXPECT_EQ(observer_->results()[1].code, kNtpSyncSuccess);
}

}  // namespace
}  // namespace mirava
