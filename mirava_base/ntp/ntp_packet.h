// NtpPacket: the 48-byte NTP (version 4) packet, and the conversions between
// this system's wall time and NTP timestamps.
//
// Departure from the documented behaviour: TimeToNtpTimestamp was described
// as taking the fraction from t minus the wrapped seconds. Here it comes from
// the sub-second remainder. Why: past the end of the NTP era (2036-02-07)
// that difference overflowed the 32-bit fraction; before it both agree.
#ifndef MIRAVA_BASE_NTP_NTP_PACKET_H_
#define MIRAVA_BASE_NTP_NTP_PACKET_H_

#include <stddef.h>
#include <stdint.h>

namespace mirava {

// 32-bit seconds since 1900-01-01 00:00 UTC and a fraction of a second in
// units of 2^-32 s.
struct NtpTimestamp {
  uint32_t seconds = 0;
  uint32_t fraction = 0;

  // The 64-bit wire value (seconds in the high half); what a server echoes
  // back as the originate timestamp.
  uint64_t ToUint64() const { return (static_cast<uint64_t>(seconds) << 32) | fraction; }
  bool IsZero() const { return seconds == 0 && fraction == 0; }
};

// Held in host order: the first four bytes as they are on the wire, every
// later 32-bit word (offsets 4 to 44) as a host-order integer, a timestamp as
// its seconds word followed by its fraction word. SwapByteOrder turns that
// into the network order of the wire and back. A plain value; any thread.
struct NtpPacket {
  static constexpr size_t kSize = 48;

  // Leap indicator (2 bits), version (3 bits), mode (3 bits).
  uint8_t li_vn_mode = 0;
  uint8_t stratum = 0;
  // log2 seconds.
  uint8_t poll = 0;
  // log2 seconds, signed.
  int8_t precision = 0;
  // 16.16 fixed-point seconds.
  uint32_t root_delay = 0;
  uint32_t root_dispersion = 0;
  uint32_t reference_id = 0;
  NtpTimestamp reference;
  NtpTimestamp originate;
  NtpTimestamp receive;
  NtpTimestamp transmit;

  uint8_t leap_indicator() const { return li_vn_mode >> 6; }
  uint8_t version() const { return (li_vn_mode >> 3) & 7; }
  uint8_t mode() const { return li_vn_mode & 7; }

  // Converts the eleven 32-bit words between host and network order; the
  // same operation both ways.
  void SwapByteOrder();

  // The packet as it stands, byte for byte, into |out| (kSize bytes); call
  // SwapByteOrder first for the wire form.
  void CopyTo(uint8_t* out) const;
  // The first kSize bytes of |bytes| into the packet as they stand. False,
  // leaving the packet unchanged, when |length| is below kSize.
  bool CopyFrom(const uint8_t* bytes, size_t length);
};

static_assert(sizeof(NtpPacket) == NtpPacket::kSize, "NtpPacket must have the wire layout");

// Seconds from 1601-01-01 (this system's wall-time origin) to 1900-01-01 (the
// NTP origin).
constexpr int64_t kNtpEpochOffsetSeconds = 9435484800;
// The NTP seconds of 1970-01-01 00:00 UTC.
constexpr uint32_t kNtpUnixEpochSeconds = 2208988800u;

// |time_us|, microseconds since 1601-01-01 UTC, as an NTP timestamp. The
// seconds wrap modulo 2^32 (NTP eras); the fraction has millisecond
// resolution.
NtpTimestamp TimeToNtpTimestamp(int64_t time_us);

// The wall time (microseconds since 1601-01-01 UTC) of an NTP timestamp; 0
// for a timestamp before 1970-01-01.
int64_t NtpTimestampToTime(uint32_t seconds, uint32_t fraction);

}  // namespace mirava

#endif  // MIRAVA_BASE_NTP_NTP_PACKET_H_
