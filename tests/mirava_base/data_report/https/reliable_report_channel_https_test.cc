#include "mirava_base/data_report/https/reliable_report_channel_https.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "tests/base/app_directories.h"
#include "tests/mirava_base/data_report/https/reliable_report_channel_https_test_peer.h"
#include "tests/support/command_output.h"
#include "tests/support/report_test_server.h"
#include "tests/support/test_ca.h"

namespace mirava {
namespace {

using Peer = ReliableReportChannelHttpsTestPeer;
using Snapshot = ReliableReportChannelHttpsTestPeer::Snapshot;
using test_support::ReportTestServer;
using test_support::TempFolder;
using test_support::WaitUntil;

// 20 us per millisecond: the 100 ms tick takes 2 ms, the backoff steps 20 to
// 160 ms, the idle time-out 1.2 s.
constexpr int64_t kFastDelayUnitUs = 20;

// Channel and server names get a number of their own per use, so that
// repeated runs in one process share neither caches nor server plans.
std::string Unique(const std::string& name) {
  static std::atomic<int> next{0};
  return name + "-" + std::to_string(next++);
}

std::vector<std::string> Bodies(const std::vector<ReportTestServer::Post>& posts) {
  std::vector<std::string> bodies;
  for (const ReportTestServer::Post& post : posts)
    bodies.push_back(post.body);
  return bodies;
}

// Snapshots the observer saw, one per response, in order. The observer
// shares the record, so a channel that outlives the test cannot reach a
// dead one.
class ResponseLog {
 public:
  void Attach(ReliableReportChannelHttps* channel) {
    Peer::ObserveResponses(channel, [record = record_](const Snapshot& snapshot) {
      std::lock_guard<std::mutex> lock(record->mutex);
      record->snapshots.push_back(snapshot);
    });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->snapshots.size();
  }
  Snapshot at(size_t index) {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->snapshots.at(index);
  }
  bool WaitFor(size_t count) {
    return WaitUntil([&] { return size() >= count; });
  }

 private:
  struct Record {
    std::mutex mutex;
    std::vector<Snapshot> snapshots;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

class ReliableReportChannelHttpsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempFolder();
    files_test::SetApplicationFolders(base::FilePath(files_->path()));
    server_ = new ReportTestServer();
    Peer::TrustCa(server_->ca_path());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(server_->ok()); }

  // A started channel to "/r/<name>/<plan>" with the fast delays.
  std::shared_ptr<ReliableReportChannelHttps> StartChannel(
      const std::string& name,
      const std::string& plan,
      ResponseLog* log = nullptr,
      bool compress = false,
      int64_t delay_unit_us = kFastDelayUnitUs) {
    auto channel =
        ReliableReportChannelHttps::Create(name, server_->Url(name, plan), 443, false, compress);
    Peer::SetDelayUnit(channel.get(), delay_unit_us);
    if (log)
      log->Attach(channel.get());
    channel->Start();
    return channel;
  }

  static void Send(ReliableReportChannelHttps* channel,
                   const std::string& body,
                   bool urgent = false,
                   bool cached = true) {
    channel->SendPacket(body.data(), body.size(), cached, urgent);
  }

  static TempFolder* files_;
  static ReportTestServer* server_;
};

TempFolder* ReliableReportChannelHttpsTest::files_ = nullptr;
ReportTestServer* ReliableReportChannelHttpsTest::server_ = nullptr;

// The channel's thread is held while packets are handed over, so their
// updates run back to back, and the snapshot posted behind them runs before
// the send timer's first tick (a delayed task that falls due later).
TEST_F(ReliableReportChannelHttpsTest, QueueOfTwoHundredDropsTheFiftyOldest) {
  auto channel = StartChannel(Unique("trim"), "ok");
  std::vector<std::string> expected;
  std::promise<void> release = Peer::Hold(channel);
  for (int i = 0; i <= 200; ++i) {
    char body[16];
    snprintf(body, sizeof(body), "p%03d", i);
    Send(channel.get(), body);
    if (i >= 50)
      expected.push_back(body);
  }
  std::future<Snapshot> after_trim = Peer::TakeLater(channel);
  release.set_value();
  const Snapshot snapshot = after_trim.get();
  EXPECT_EQ(snapshot.needed, 201u);
  EXPECT_EQ(snapshot.dropped, 50u);
  EXPECT_EQ(snapshot.queue, expected);
  EXPECT_TRUE(snapshot.in_flight.empty());
}

TEST_F(ReliableReportChannelHttpsTest, BackoffDoublesToEightSecondsUntilASuccess) {
  ResponseLog log;
  // One packet fails five times (the first post and four resends) and is
  // dropped; the next one succeeds.
  const std::string name = Unique("backoff");
  auto channel = StartChannel(name, "500*5,ok", &log);
  Send(channel.get(), "first");
  ASSERT_TRUE(log.WaitFor(5));
  const uint32_t kExpected[] = {1000, 2000, 4000, 8000, 8000};
  for (size_t i = 0; i < 5; ++i) {
    const Snapshot failure = log.at(i);
    EXPECT_EQ(failure.current_interval_ms, kExpected[i]) << "after failure " << i + 1;
    EXPECT_EQ(failure.failed, i + 1);
    EXPECT_TRUE(failure.send_timer_running);
  }
  EXPECT_EQ(log.at(3).queue, std::vector<std::string>{"first"});
  EXPECT_TRUE(log.at(4).queue.empty());
  EXPECT_EQ(log.at(4).dropped, 1u);

  Send(channel.get(), "second");
  ASSERT_TRUE(log.WaitFor(6));
  const Snapshot success = log.at(5);
  EXPECT_EQ(success.successful, 1u);
  EXPECT_EQ(success.consecutive_failures, 0u);
  EXPECT_EQ(success.current_interval_ms, 0u);

  const std::vector<std::string> bodies = Bodies(server_->Posts(name));
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"first", "first", "first", "first", "first", "second"}));
}

TEST_F(ReliableReportChannelHttpsTest, ServerAnswerSetsIntervalAndResendLimit) {
  ResponseLog log;
  const std::string name = Unique("answers");
  auto channel = StartChannel(name, "iv300,bad,empty,mr2,500*2,ok", &log);
  const char* const kPackets[] = {"interval", "denied", "empty", "limit", "retried"};
  for (size_t i = 0; i < 4; ++i) {
    Send(channel.get(), kPackets[i]);
    ASSERT_TRUE(log.WaitFor(i + 1));
  }
  // The interval answer applies at once.
  EXPECT_EQ(log.at(0).server_send_interval_ms, 300u);
  EXPECT_EQ(log.at(0).current_interval_ms, 300u);
  // "bytes_errinfo" other than "success", and an empty body, change nothing.
  for (size_t i : {1, 2}) {
    EXPECT_EQ(log.at(i).server_send_interval_ms, 300u);
    EXPECT_EQ(log.at(i).max_resend_count, 5u);
  }
  EXPECT_EQ(log.at(3).max_resend_count, 2u);
  EXPECT_EQ(log.at(3).successful, 4u);

  // With a resend limit of 2 a failing packet goes after two posts, and with
  // a server interval there is no backoff.
  Send(channel.get(), kPackets[4]);
  ASSERT_TRUE(log.WaitFor(6));
  EXPECT_EQ(log.at(4).queue, std::vector<std::string>{"retried"});
  EXPECT_EQ(log.at(5).dropped, 1u);
  EXPECT_TRUE(log.at(5).queue.empty());
  for (size_t i : {4, 5})
    EXPECT_EQ(log.at(i).current_interval_ms, 300u);
  EXPECT_EQ(
      Bodies(server_->Posts(name)),
      (std::vector<std::string>{"interval", "denied", "empty", "limit", "retried", "retried"}));
}

TEST_F(ReliableReportChannelHttpsTest, UrgentPacketGoesFirstUnlessServerSetInterval) {
  {
    const std::string name = Unique("urgent");
    auto channel = StartChannel(name, "ok");
    std::promise<void> release = Peer::Hold(channel);
    Send(channel.get(), "older-1");
    Send(channel.get(), "older-2");
    Send(channel.get(), "urgent", /*urgent=*/true);
    std::future<Snapshot> after_urgent = Peer::TakeLater(channel);
    release.set_value();
    const Snapshot snapshot = after_urgent.get();
    EXPECT_EQ(snapshot.queue, (std::vector<std::string>{"older-1", "older-2"}));
    ASSERT_EQ(snapshot.in_flight.size(), 1u);
    EXPECT_EQ(snapshot.in_flight.begin()->second, "urgent");
    server_->WaitForPosts(name, 3);
  }
  {
    ResponseLog log;
    // 1000 s between posts once the server asked for it.
    auto channel = StartChannel(Unique("urgent-interval"), "iv1000000", &log);
    Send(channel.get(), "sets-interval", /*urgent=*/true);
    ASSERT_TRUE(log.WaitFor(1));
    std::promise<void> release = Peer::Hold(channel);
    Send(channel.get(), "older");
    Send(channel.get(), "urgent", /*urgent=*/true);
    std::future<Snapshot> after_urgent = Peer::TakeLater(channel);
    release.set_value();
    const Snapshot snapshot = after_urgent.get();
    EXPECT_EQ(snapshot.queue, (std::vector<std::string>{"older", "urgent"}));
    EXPECT_TRUE(snapshot.in_flight.empty());
  }
}

TEST_F(ReliableReportChannelHttpsTest, CompressedPacketsOfAnySizeInflateToTheOriginal) {
  const std::string name = Unique("compress");
  auto channel = ReliableReportChannelHttps::Create(name, server_->Url(name, "ok"), 443, false,
                                                    /*compress=*/true);
  Peer::SetDelayUnit(channel.get(), kFastDelayUnitUs);
  // Before Start packets are dropped.
  Send(channel.get(), "before-start");
  channel->Start();

  std::string incompressible;
  unsigned state = 12345;
  for (int i = 0; i < 1000; ++i) {
    state = state * 1103515245u + 12345u;
    incompressible += static_cast<char>(state >> 24);
  }
  // One byte and random bytes deflate to more than their size.
  const std::vector<std::string> originals = {"a", incompressible, std::string(4000, 'z')};
  for (const std::string& original : originals)
    Send(channel.get(), original);

  const std::vector<ReportTestServer::Post> posts = server_->WaitForPosts(name, 3);
  std::set<std::string> inflated;
  for (const ReportTestServer::Post& post : posts) {
    inflated.insert(test_support::RunPython(
        "import sys, zlib\nsys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read(), "
        "-15))\n",
        post.body));
  }
  // Compared as a whole: the bodies are too long to print.
  EXPECT_TRUE(inflated == std::set<std::string>(originals.begin(), originals.end()))
      << inflated.size() << " distinct bodies inflated";
  EXPECT_EQ(Peer::Take(channel).needed, 3u);
}

TEST_F(ReliableReportChannelHttpsTest, IdleTimeoutKeepsTheClientWhilePostsAreInFlight) {
  ResponseLog log;
  // 10 us per millisecond: the idle time-out takes 0.6 s. The first post is
  // answered at once, the second after 1.6 s, well after the idle time-out
  // that the first answer armed.
  auto channel = StartChannel(Unique("idle"), "ok,slow1.6", &log, /*compress=*/false,
                              /*delay_unit_us=*/10);
  {
    std::promise<void> release = Peer::Hold(channel);
    Send(channel.get(), "quick", /*urgent=*/true);
    Send(channel.get(), "slow", /*urgent=*/true);
    release.set_value();
  }
  ASSERT_TRUE(log.WaitFor(2));
  EXPECT_EQ(log.at(1).successful, 2u);
  EXPECT_TRUE(log.at(1).in_flight.empty());
  // Once nothing is in flight the idle time-out drops the client.
  EXPECT_TRUE(WaitUntil([&] { return !Peer::Take(channel).has_http_client; }));
}

// The restart test runs each life of the channel in a process of its own:
// this test program again, running only ReportChannelLife.DISABLED_Run with
// the life described by environment variables.
constexpr char kLifeChannelName[] = "restart_channel";
constexpr int kCachedPackets = 5;

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

TEST(ReportChannelLife, DISABLED_Run) {
  files_test::SetApplicationFolders(base::FilePath(Env("REPORT_LIFE_FILES")));
  ConfigCenter::GetInstance()->SetInt("com.mirava.base.reliable.report.cache.option",
                                      atoi(Env("REPORT_LIFE_CACHE_OPTION").c_str()), 0,
                                      std::nullopt);
  Peer::TrustCa(Env("REPORT_LIFE_CA"));
  auto channel = ReliableReportChannelHttps::Create(kLifeChannelName, Env("REPORT_LIFE_URL"), 443,
                                                    false, false);
  channel->Start();
  if (Env("REPORT_LIFE_ROLE") == "fill") {
    for (int i = 0; i < kCachedPackets; ++i) {
      const std::string body = "cached-" + std::to_string(i);
      channel->SendPacket(body.data(), body.size(), /*cached=*/true, /*urgent=*/false);
    }
    channel->SendPacket("uncached", 8, /*cached=*/false, /*urgent=*/false);
    // Every packet has been through the cache update once it was counted.
    ASSERT_TRUE(WaitUntil([&] { return Peer::Take(channel).needed == kCachedPackets + 1; }));
    ASSERT_TRUE(Peer::Take(channel).cache_loaded);
  }
  printf("ready\n");
  fflush(stdout);
  // The parent ends this life with SIGKILL.
  for (;;)
    pause();
}

// A process running one life; killed by process id.
class ChannelLife {
 public:
  ChannelLife(const std::string& role,
              const std::string& files,
              int cache_option,
              const std::string& url,
              const std::string& ca) {
    const std::vector<std::string> environment = {
        "REPORT_LIFE_ROLE=" + role,
        "REPORT_LIFE_FILES=" + files,
        "REPORT_LIFE_CACHE_OPTION=" + std::to_string(cache_option),
        "REPORT_LIFE_URL=" + url,
        "REPORT_LIFE_CA=" + ca,
    };
    std::vector<char*> envp;
    for (const std::string& entry : environment)
      envp.push_back(const_cast<char*>(entry.c_str()));
    for (char** entry = environ; *entry; ++entry) {
      if (strncmp(*entry, "REPORT_LIFE_", 12) != 0 && strncmp(*entry, "GTEST_", 6) != 0)
        envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execle("/proc/self/exe", "report_channel_life", "--gtest_also_run_disabled_tests",
             "--gtest_filter=ReportChannelLife.DISABLED_Run", static_cast<char*>(nullptr),
             envp.data());
      _exit(127);
    }
    close(out[1]);
    // Reads until the "ready" line (the test framework prints before it).
    std::string output;
    char c;
    while (output.find("ready\n") == std::string::npos && read(out[0], &c, 1) == 1)
      output += c;
    close(out[0]);
    ready_ = output.find("ready\n") != std::string::npos;
    EXPECT_TRUE(ready_) << output;
  }
  ~ChannelLife() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(ReliableReportChannelHttpsTest, CachedPacketsAreSentAgainAfterARestart) {
  struct Case {
    int cache_option;
    const char* extension;
  };
  const Case kCases[] = {{2, ".mmap"}, {1, ".cache"}};
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.extension);
    TempFolder files;
    const std::string cache_folder =
        files.path() + "/sonaric/mirava/cache/reliable_report/mirava_report";
    const std::string fill = Unique("fill");
    const std::string drain = Unique("drain");
    std::set<std::string> expected;
    for (int i = 0; i < kCachedPackets; ++i)
      expected.insert("cached-" + std::to_string(i));
    {
      // First life: the server turns every post down, then the process dies.
      ChannelLife first("fill", files.path(), test_case.cache_option, server_->Url(fill, "503"),
                        server_->ca_path());
      ASSERT_TRUE(first.ready());
    }
    if (test_case.cache_option == 1) {
      // The cache of another process of the same program that died too.
      std::ofstream leftover(cache_folder + "/" + kLifeChannelName + "_3.cache", std::ios::binary);
      const std::string record = "leftover";
      const uint64_t length = record.size();
      leftover.write(reinterpret_cast<const char*>(&length), sizeof(length));
      leftover.write(record.data(), record.size());
      expected.insert(record);
    }
    {
      // Second life: nothing new is sent; the cache goes out on its own.
      ChannelLife second("drain", files.path(), test_case.cache_option, server_->Url(drain, "ok"),
                         server_->ca_path());
      ASSERT_TRUE(second.ready());
      const std::vector<std::string> bodies = Bodies(server_->WaitForPosts(drain, expected.size()));
      EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()), expected);
      EXPECT_EQ(bodies.size(), expected.size());
    }
    // The packet that was not cached never came back.
    for (const ReportTestServer::Post& post : server_->Posts(drain))
      EXPECT_NE(post.body, "uncached");
    if (test_case.cache_option == 1) {
      EXPECT_NE(access((cache_folder + "/" + kLifeChannelName + "_3.cache").c_str(), F_OK), 0)
          << "the leftover cache was merged and deleted";
    }
  }
}

}  // namespace
}  // namespace mirava
