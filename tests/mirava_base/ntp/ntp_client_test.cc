#include "mirava_base/ntp/ntp_client.h"

#include <stdint.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "base/time/time.h"
#include "gtest/gtest.h"
#include "net/base/ip_address.h"
#include "net/base/ip_endpoint.h"
#include "tests/mirava_base/ntp/ntp_test_peers.h"

namespace mirava {
namespace {

using ntp_test::PythonNtpPeer;
using ntp_test::RunOnCommonQueue;
using ntp_test::WaitUntil;

// Called on the common queue, read by the test thread.
class Recorder : public NtpClient::Delegate {
 public:
  struct Sample {
    int64_t offset;
    int64_t rtt;
    net::IPEndPoint from;
  };

  void OnNtpOffset(int64_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    offsets_.push_back(offset);
  }
  void OnNtpSample(int64_t offset, int64_t rtt, const net::IPEndPoint& from) override {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back({offset, rtt, from});
  }

  std::vector<int64_t> offsets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return offsets_;
  }
  std::vector<Sample> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  size_t offset_count() { return offsets().size(); }

 private:
  std::mutex mutex_;
  std::vector<int64_t> offsets_;
  std::vector<Sample> samples_;
};

net::IPEndPoint Endpoint(const char* literal, uint16_t port) {
  net::IPAddress address;
  EXPECT_TRUE(address.ParseLiteral(literal));
  return net::IPEndPoint(address, port);
}

// The client lives on the common queue, as in the time manager; its local
// clock is the wall clock, like the Python peer's.
class NtpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wall clock is read between two monotonic reads; a preemption
    // between them would shift the base by its length, so keep the tightest
    // of several tries and count its width in the bound below.
    int64_t time_base = 0;
    base_uncertainty_us_ = INT64_MAX;
    for (int i = 0; i < 50 && base_uncertainty_us_ > 20; ++i) {
      const int64_t before = base::MonotonicTime::Now().ToInternalValue();
      const int64_t wall = base::Time::Now().ToInternalValue();
      const int64_t after = base::MonotonicTime::Now().ToInternalValue();
      if (after - before < base_uncertainty_us_) {
        base_uncertainty_us_ = after - before;
        time_base = wall - (before + (after - before) / 2);
      }
    }
    RunOnCommonQueue([this, time_base] {
      client_ = std::make_unique<NtpClient>(&recorder_, time_base);
      client_->Start();
    });
  }
  void TearDown() override {
    RunOnCommonQueue([this] { client_.reset(); });
  }

  void Send(const net::IPEndPoint& server) {
    RunOnCommonQueue([this, server] { client_->SendRequest(server); });
  }
  // Sends one request and waits for the offset it yields. Remembers how long
  // that took: no round trip measured for it can be longer.
  void SendAndWait(const net::IPEndPoint& server) {
    const size_t before = recorder_.offset_count();
    const base::MonotonicTime start = base::MonotonicTime::Now();
    Send(server);
    ASSERT_TRUE(WaitUntil([&] { return recorder_.offset_count() > before; }))
        << "no reply accepted from " << server.ToString();
    // The offset is reported first and the sample, if any, right after it in
    // the same task on the common queue: once a task posted behind it has
    // run, the reply is handled whole.
    RunOnCommonQueue([] {});
    longest_wait_us_ =
        std::max(longest_wait_us_, (base::MonotonicTime::Now() - start).InMicroseconds());
  }

  // An offset is exact only within half the round trip: the reply may have
  // been made anywhere in it. The peer's clock runs |shift_us| ahead of the
  // wall clock. Plus 1 ms: the peer reads the wall clock and the client the
  // monotonic clock tied to it when the test began, which a slewing wall
  // clock (500 ppm at most) leaves well under 1 ms apart over a test, and
  // the times are rounded to microseconds. Plus half the width of the reads
  // that tied the two clocks together.
  void ExpectMeasured(const Recorder::Sample& sample, int64_t shift_us) const {
    EXPECT_GE(sample.rtt, 0);
    EXPECT_LE(sample.rtt, longest_wait_us_);
    EXPECT_NEAR(sample.offset, shift_us, sample.rtt / 2 + base_uncertainty_us_ / 2 + 1000)
        << "round trip " << sample.rtt;
  }

  Recorder recorder_;
  std::unique_ptr<NtpClient> client_;
  int64_t longest_wait_us_ = 0;
  int64_t base_uncertainty_us_ = 0;
};

TEST_F(NtpClientTest, MeasuresTheServerOffsetAndRoundTrip) {
  PythonNtpPeer peer("good", "127.0.0.1", 0, 2.5);
  const net::IPEndPoint server = Endpoint("127.0.0.1", peer.port());
  for (int i = 0; i < 3; ++i)
    SendAndWait(server);
  const std::vector<Recorder::Sample> samples = recorder_.samples();
  ASSERT_EQ(samples.size(), 3u);
  for (const Recorder::Sample& sample : samples) {
    ExpectMeasured(sample, 2500000);
    EXPECT_EQ(sample.from, server);
  }
}

// Before each correct reply (+5 s) the peer sends replies that would put
// the clock about 32 years back: another originate, a client or broadcast
// packet, a kiss-of-death, an unsynchronised server, a short packet,
// impossible times, a replay of the previous answer and a reply from another
// source port. Only the correct replies may count.
TEST_F(NtpClientTest, ForgedSpoofedAndReplayedRepliesAreDropped) {
  PythonNtpPeer peer("forge", "127.0.0.1", 0, 5.0);
  const net::IPEndPoint server = Endpoint("127.0.0.1", peer.port());
  constexpr int kRequests = 4;
  for (int i = 0; i < kRequests; ++i)
    SendAndWait(server);
  // The correct reply is the last of each batch, so the whole batch was
  // handled by now.
  const std::vector<int64_t> offsets = recorder_.offsets();
  ASSERT_EQ(offsets.size(), static_cast<size_t>(kRequests));
  const std::vector<Recorder::Sample> samples = recorder_.samples();
  ASSERT_EQ(samples.size(), static_cast<size_t>(kRequests));
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(offsets[i], samples[i].offset);
    ExpectMeasured(samples[i], 5000000);
    EXPECT_EQ(samples[i].from, server);
  }
}

// Root dispersion words 6619 (100.998 ms, truncated to 100) and 0 give
// samples; 6620 (101.013 ms) and 65536 (1 s) give only the offset.
TEST_F(NtpClientTest, RootDispersionAbove100MsGivesNoSample) {
  PythonNtpPeer peer("dispersion", "127.0.0.1", 0, 0, {6619, 6620, 65536, 0});
  const net::IPEndPoint server = Endpoint("127.0.0.1", peer.port());
  for (int i = 0; i < 4; ++i)
    SendAndWait(server);
  EXPECT_EQ(recorder_.offsets().size(), 4u);
  EXPECT_EQ(recorder_.samples().size(), 2u);
}

// A new burst to a server voids the requests of the earlier one: their late
// replies are dropped.
TEST_F(NtpClientTest, RepliesToAnEarlierBurstAreDropped) {
  PythonNtpPeer peer("delayed", "127.0.0.1", 0, 1.0);
  const net::IPEndPoint server = Endpoint("127.0.0.1", peer.port());
  RunOnCommonQueue([this, server] {
    client_->BeginBurst(server);
    client_->SendRequest(server);
    client_->BeginBurst(server);
    client_->SendRequest(server);
  });
  // Both replies come 300 ms after their requests; then one more request
  // and its reply, which the peer sends after both.
  ASSERT_TRUE(WaitUntil([&] { return recorder_.offset_count() >= 1; }));
  SendAndWait(server);
  EXPECT_EQ(recorder_.offsets().size(), 2u);
  EXPECT_EQ(recorder_.samples().size(), 2u);
}

// The channel follows the server's family: an IPv6 server re-creates it
// bound to ::, an IPv4 one back to 0.0.0.0.
TEST_F(NtpClientTest, ChannelFollowsTheServerFamily) {
  PythonNtpPeer peer6("good", "::1");
  PythonNtpPeer peer4("good", "127.0.0.1");
  const net::IPEndPoint server6 = Endpoint("::1", peer6.port());
  const net::IPEndPoint server4 = Endpoint("127.0.0.1", peer4.port());

  SendAndWait(server6);
  bool prefers_ipv4 = true;
  RunOnCommonQueue([&] { prefers_ipv4 = client_->prefers_ipv4(); });
  EXPECT_FALSE(prefers_ipv4);
  SendAndWait(server4);
  RunOnCommonQueue([&] { prefers_ipv4 = client_->prefers_ipv4(); });
  EXPECT_TRUE(prefers_ipv4);

  // A channel event: the next request opens a fresh channel of its server's
  // family and still gets its answer.
  RunOnCommonQueue([this] { client_->OnStateChanged(UdpAsyncChannel::kSocks5Failed); });
  SendAndWait(server6);
  RunOnCommonQueue([&] { prefers_ipv4 = client_->prefers_ipv4(); });
  EXPECT_FALSE(prefers_ipv4);
  const std::vector<Recorder::Sample> samples = recorder_.samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].from, server6);
  EXPECT_EQ(samples[1].from, server4);
  EXPECT_EQ(samples[2].from, server6);
}

}  // namespace
}  // namespace mirava
