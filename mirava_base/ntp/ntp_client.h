// NtpClient: sends NTP client requests over a UDP channel and turns the
// server's replies into offset and round-trip samples.
#ifndef MIRAVA_BASE_NTP_NTP_CLIENT_H_
#define MIRAVA_BASE_NTP_NTP_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <random>

#include "base/memory/byte_buffer.h"
#include "base/memory/weak_ptr.h"
#include "mirava_base/udp_async_channel.h"
#include "net/base/ip_endpoint.h"

namespace mirava {

// Threads: everything, construction and destruction included, on one thread
// whose message pump watches descriptors (the common dispatch queue, purpose
// 701); the channel's callbacks arrive there too. The delegate is not owned
// and must outlive the client; it is called on that thread.
//
// A reply is used only when it answers a request of the current burst to the
// same server: it must come from the endpoint the request went to and echo
// that request's transmit timestamp as its originate timestamp, each request
// being answered once. It must also be a server reply (mode 4) from a
// synchronised server (stratum 1 to 15, leap indicator not 3) with non-zero
// receive and transmit times. Everything else is dropped silently, so a
// forged, replayed or stale reply never reaches the delegate.
//
// Departure from the documented behaviour: a reply was described as used
// when it is at least 48 bytes and its times are not reversed (T2 > T3 or
// T4 < T1), from whatever sender and for whatever burst, T1 read back from
// its originate field. Here it must also pass the checks above, T1 is the
// request's own send time, and the transmit timestamps carry random
// sub-millisecond bits. Why: without them any host could set the SDK's
// clock offset with one forged datagram, and a replayed or late reply of an
// earlier burst counted again.
//
// Errors: none are returned. A request while no channel exists is dropped; a
// channel event makes the next request open a fresh channel.
class NtpClient : public UdpAsyncChannel::Delegate {
 public:
  class Delegate {
   public:
    // |offset|: server time minus local time (LocalNow), microseconds. Every
    // accepted reply.
    virtual void OnNtpOffset(int64_t offset) = 0;
    // An accepted reply whose root dispersion is at most 100 ms. |rtt| is the
    // round trip less the server's holding time, microseconds.
    virtual void OnNtpSample(int64_t offset, int64_t rtt, const net::IPEndPoint& from) = 0;

   protected:
    virtual ~Delegate() = default;
  };

  // |time_base|: the wall time (microseconds since 1601) of monotonic zero.
  NtpClient(Delegate* delegate, int64_t time_base);
  ~NtpClient() override;
  NtpClient(const NtpClient&) = delete;
  NtpClient& operator=(const NtpClient&) = delete;

  // Monotonic time plus the time base: a wall time, microseconds since 1601,
  // that wall-clock changes do not move.
  int64_t LocalNow() const;
  int64_t time_base() const { return time_base_; }
  void set_time_base(int64_t time_base) { time_base_ = time_base; }

  // Prefers IPv4 and opens a fresh channel.
  void Start();
  // Destroys the channel; outstanding requests are forgotten.
  void CloseChannel();
  bool has_channel() const { return channel_ != nullptr; }
  bool prefers_ipv4() const { return prefer_ipv4_; }

  // Starts a new burst to |server|: replies to earlier requests to it are no
  // longer accepted.
  void BeginBurst(const net::IPEndPoint& server);
  // Forgets every outstanding request (the sync is over).
  void ForgetRequests() { outstanding_.clear(); }

  // Sends one client request to |server|, re-opening the channel first when
  // a channel event asked for it or the server's family differs from the
  // channel's.
  void SendRequest(const net::IPEndPoint& server);

  base::WeakPtr<NtpClient> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

  // UdpAsyncChannel::Delegate:
  void OnReceived(const base::ByteBuffer& data,
                  const net::IPEndPoint& from,
                  int64_t receive_time_us) override;
  void OnStateChanged(int32_t code) override;

 private:
  // A request sent and not yet answered.
  struct OutstandingRequest {
    net::IPEndPoint server;
    // The transmit timestamp as sent.
    uint64_t originate = 0;
    // Monotonic send time, microseconds; with the time base it gives the
    // exact local send time (the timestamp on the wire has millisecond
    // resolution plus random low bits).
    int64_t sent_monotonic_us = 0;
  };

  void CreateChannel();
  void OnNtpResponse(const uint8_t* bytes, size_t length, const net::IPEndPoint& from);

  Delegate* const delegate_;
  std::unique_ptr<UdpAsyncChannel> channel_;
  bool prefer_ipv4_ = true;
  // Set by a channel event: the next request re-creates the channel.
  bool reset_mark_ = false;
  int64_t time_base_;
  // Oldest first; bounded by kMaxOutstandingRequests.
  std::deque<OutstandingRequest> outstanding_;
  // Fills the sub-millisecond bits of each transmit timestamp, which makes
  // the originate a blind spoofer has to echo hard to guess.
  std::mt19937 random_;
  base::WeakPtrFactory<NtpClient> weak_factory_{this};
};

}  // namespace mirava

#endif  // MIRAVA_BASE_NTP_NTP_CLIENT_H_
