#include "mirava_base/ntp/ntp_client.h"

#include <utility>

#include "base/memory/scoped_refptr.h"
#include "base/time/time.h"
#include "mirava_base/ntp/ntp_packet.h"
#include "net/base/io_buffer.h"
#include "net/base/ip_address.h"

namespace mirava {

namespace {

// Request header: leap 0, version 4, mode 3 (client); stratum 0; poll 2^4 s;
// precision 2^-6 s.
constexpr uint8_t kClientLiVnMode = 0x23;
constexpr uint8_t kRequestPoll = 4;
constexpr int8_t kRequestPrecision = -6;
// 1.0 s in 16.16 fixed point.
constexpr uint32_t kOneSecondFixed = 65536;

constexpr uint8_t kModeServer = 4;
constexpr uint8_t kLeapAlarm = 3;
// Stratum 0 carries a kiss code; 16 and above mean "not synchronised".
constexpr uint8_t kMaxStratum = 15;

// Root dispersion word to milliseconds: 1000 / 65536.
constexpr double kDispersionToMs = 0.0152587890625;
constexpr int64_t kMaxRootDispersionMs = 100;

// Fraction units below one millisecond: the transmit timestamp's random
// bits stay within the millisecond it names.
constexpr uint32_t kSubMillisecondFractionUnits = 4294966;

// Two bursts' worth; the manager starts a new burst before reusing a
// server, so this only bounds what a misbehaving caller can pile up.
constexpr size_t kMaxOutstandingRequests = 64;

}  // namespace

NtpClient::NtpClient(Delegate* delegate, int64_t time_base)
    : delegate_(delegate), time_base_(time_base), random_(std::random_device()()) {}

NtpClient::~NtpClient() {
  weak_factory_.InvalidateWeakPtrs();
  channel_.reset();
}

int64_t NtpClient::LocalNow() const {
  return base::MonotonicTime::Now().ToInternalValue() + time_base_;
}

void NtpClient::Start() {
  prefer_ipv4_ = true;
  reset_mark_ = false;
  CreateChannel();
}

void NtpClient::CreateChannel() {
  auto channel = std::make_unique<UdpAsyncChannel>(this);
  channel_ = std::move(channel);
  const net::IPAddress any =
      prefer_ipv4_ ? net::IPAddress::IPv4AllZeros() : net::IPAddress::IPv6AllZeros();
  channel_->Init(net::IPEndPoint(any, 0), std::string());
}

void NtpClient::CloseChannel() {
  channel_.reset();
  outstanding_.clear();
}

void NtpClient::BeginBurst(const net::IPEndPoint& server) {
  for (auto it = outstanding_.begin(); it != outstanding_.end();) {
    if (it->server == server)
      it = outstanding_.erase(it);
    else
      ++it;
  }
}

void NtpClient::SendRequest(const net::IPEndPoint& server) {
  const bool server_is_ipv4 = server.address().IsIPv4();
  if (reset_mark_) {
    reset_mark_ = false;
    prefer_ipv4_ = server_is_ipv4;
    CreateChannel();
  }

  const int64_t sent_monotonic_us = base::MonotonicTime::Now().ToInternalValue();
  NtpPacket request;
  request.li_vn_mode = kClientLiVnMode;
  request.stratum = 0;
  request.poll = kRequestPoll;
  request.precision = kRequestPrecision;
  request.root_delay = kOneSecondFixed;
  request.root_dispersion = kOneSecondFixed;
  request.transmit = TimeToNtpTimestamp(sent_monotonic_us + time_base_);
  request.transmit.fraction +=
      std::uniform_int_distribution<uint32_t>(0, kSubMillisecondFractionUnits)(random_);
  const uint64_t originate = request.transmit.ToUint64();
  request.SwapByteOrder();

  if (server_is_ipv4 != prefer_ipv4_) {
    prefer_ipv4_ = !prefer_ipv4_;
    CreateChannel();
  }
  if (!channel_)
    return;

  auto buffer = base::MakeRefCounted<net::IOBufferWithSize>(NtpPacket::kSize);
  request.CopyTo(reinterpret_cast<uint8_t*>(buffer->data()));
  if (outstanding_.size() >= kMaxOutstandingRequests)
    outstanding_.pop_front();
  outstanding_.push_back({server, originate, sent_monotonic_us});
  channel_->Send(std::move(buffer), server);
}

void NtpClient::OnReceived(const base::ByteBuffer& data,
                           const net::IPEndPoint& from,
                           int64_t /*receive_time_us*/) {
  OnNtpResponse(data.data(), data.size(), from);
}

void NtpClient::OnStateChanged(int32_t /*code*/) {
  reset_mark_ = true;
}

void NtpClient::OnNtpResponse(const uint8_t* bytes, size_t length, const net::IPEndPoint& from) {
  NtpPacket reply;
  if (!bytes || !reply.CopyFrom(bytes, length))
    return;
  reply.SwapByteOrder();

  if (reply.mode() != kModeServer || reply.stratum == 0 || reply.stratum > kMaxStratum ||
      reply.leap_indicator() == kLeapAlarm) {
    return;
  }
  // The reply must answer an outstanding request to this very endpoint.
  const uint64_t originate = reply.originate.ToUint64();
  auto request = outstanding_.begin();
  while (request != outstanding_.end() &&
         !(request->originate == originate && request->server == from)) {
    ++request;
  }
  if (request == outstanding_.end())
    return;
  const int64_t t1 = request->sent_monotonic_us + time_base_;
  const int64_t t2 = NtpTimestampToTime(reply.receive.seconds, reply.receive.fraction);
  const int64_t t3 = NtpTimestampToTime(reply.transmit.seconds, reply.transmit.fraction);
  const int64_t t4 = LocalNow();
  if (t2 == 0 || t3 == 0 || t2 > t3 || t4 < t1)
    return;
  // A used reply uses its request up, so a replay finds nothing; a bad one
  // above leaves it for the real answer.
  outstanding_.erase(request);

  const int64_t offset = (t2 + t3 - t1 - t4) / 2;
  delegate_->OnNtpOffset(offset);

  const int64_t dispersion_ms =
      static_cast<int64_t>(static_cast<double>(reply.root_dispersion) * kDispersionToMs);
  if (dispersion_ms > kMaxRootDispersionMs)
    return;
  const int64_t rtt = (t4 - t1) - (t3 - t2);
  delegate_->OnNtpSample(offset, rtt, from);
}

}  // namespace mirava
