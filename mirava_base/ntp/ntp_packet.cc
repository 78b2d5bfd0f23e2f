#include "mirava_base/ntp/ntp_packet.h"

#include <arpa/inet.h>
#include <string.h>

#include <initializer_list>

namespace mirava {

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;
// 2^32 / 1000: fraction units per millisecond.
constexpr double kFractionPerMillisecond = 4294967.296;

}  // namespace

void NtpPacket::SwapByteOrder() {
  root_delay = htonl(root_delay);
  root_dispersion = htonl(root_dispersion);
  reference_id = htonl(reference_id);
  for (NtpTimestamp* stamp : {&reference, &originate, &receive, &transmit}) {
    stamp->seconds = htonl(stamp->seconds);
    stamp->fraction = htonl(stamp->fraction);
  }
}

void NtpPacket::CopyTo(uint8_t* out) const {
  memcpy(out, this, kSize);
}

bool NtpPacket::CopyFrom(const uint8_t* bytes, size_t length) {
  if (length < kSize)
    return false;
  memcpy(this, bytes, kSize);
  return true;
}

NtpTimestamp TimeToNtpTimestamp(int64_t time_us) {
  // Floor division, so that the sub-second part is never negative.
  int64_t whole_seconds = time_us / kMicrosecondsPerSecond;
  int64_t remainder_us = time_us % kMicrosecondsPerSecond;
  if (remainder_us < 0) {
    remainder_us += kMicrosecondsPerSecond;
    --whole_seconds;
  }
  NtpTimestamp stamp;
  stamp.seconds =
      static_cast<uint32_t>(static_cast<uint64_t>(whole_seconds - kNtpEpochOffsetSeconds));
  // The fraction comes from the sub-second remainder rather than from the
  // wrapped seconds, so it stays in range past the end of an NTP era.
  stamp.fraction =
      static_cast<uint32_t>(static_cast<double>(remainder_us / 1000) * kFractionPerMillisecond);
  return stamp;
}

int64_t NtpTimestampToTime(uint32_t seconds, uint32_t fraction) {
  if (seconds < kNtpUnixEpochSeconds)
    return 0;
  // All in double: at this magnitude its step is 2 us, so the result may
  // round up to the next even microsecond.
  return static_cast<int64_t>(static_cast<double>(seconds) *
                                  static_cast<double>(kMicrosecondsPerSecond) +
                              static_cast<double>(kNtpEpochOffsetSeconds * kMicrosecondsPerSecond) +
                              static_cast<double>(fraction) / kFractionPerMillisecond * 1000.0);
}

}  // namespace mirava
