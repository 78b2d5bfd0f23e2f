// A datagram that reaches the NTP client's channel. A client with no request
// outstanding uses no reply, whatever its bytes; a reply of a packet's size
// reads back byte for byte, its byte order swaps back to what it was, and
// its timestamps convert to 0 or to a time from 1970 on.
#include <string.h>

#include "base/memory/byte_buffer.h"
#include "fuzz/fuzz_target.h"
#include "mirava_base/ntp/ntp_client.h"
#include "mirava_base/ntp/ntp_packet.h"
#include "net/base/ip_address.h"
#include "net/base/ip_endpoint.h"

namespace {

// 1970-01-01 00:00 UTC in microseconds since 1601.
constexpr int64_t kUnixEpochUs = 11644473600000000;

class NoSampleExpected : public mirava::NtpClient::Delegate {
 public:
  void OnNtpOffset(int64_t /*offset*/) override { FUZZ_CHECK(false); }
  void OnNtpSample(int64_t /*offset*/, int64_t /*rtt*/, const net::IPEndPoint& /*from*/) override {
    FUZZ_CHECK(false);
  }
};

void CheckTime(const mirava::NtpTimestamp& stamp) {
  const int64_t time = mirava::NtpTimestampToTime(stamp.seconds, stamp.fraction);
  FUZZ_CHECK(time == 0 || time >= kUnixEpochUs);
}

}  // namespace

MIRAVA_FUZZ_TARGET(ntp_reply) {
  NoSampleExpected delegate;
  mirava::NtpClient client(&delegate, kUnixEpochUs);
  const uint8_t loopback[] = {127, 0, 0, 1};
  const net::IPEndPoint from(net::IPAddress(loopback, sizeof(loopback)), 123);
  client.OnReceived(base::ByteBuffer(data, size), from, 0);

  mirava::NtpPacket packet;
  if (!packet.CopyFrom(data, size))
    return 0;
  uint8_t bytes[mirava::NtpPacket::kSize];
  packet.CopyTo(bytes);
  FUZZ_CHECK(memcmp(bytes, data, sizeof(bytes)) == 0);
  packet.SwapByteOrder();
  CheckTime(packet.reference);
  CheckTime(packet.originate);
  CheckTime(packet.receive);
  CheckTime(packet.transmit);
  packet.SwapByteOrder();
  packet.CopyTo(bytes);
  FUZZ_CHECK(memcmp(bytes, data, sizeof(bytes)) == 0);
  return 0;
}
