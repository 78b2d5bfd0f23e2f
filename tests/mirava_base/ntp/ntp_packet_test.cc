#include "mirava_base/ntp/ntp_packet.h"

#include <stdint.h>

#include "gtest/gtest.h"

namespace mirava {
namespace {

constexpr int64_t kUnixEpochUs = 11644473600000000;

TEST(NtpPacketTest, TimeToNtpTimestamp) {
  struct Case {
    const char* name;
    int64_t time_us;
    uint32_t seconds;
    uint32_t fraction;
  };
  const Case kCases[] = {
      {"1970", kUnixEpochUs, 2208988800u, 0},
      {"half a second", kUnixEpochUs + 500000, 2208988800u, 2147483648u},
      // Sub-millisecond microseconds do not count.
      {"millisecond resolution", kUnixEpochUs + 1001999, 2208988801u, 4294967u},
      {"last millisecond", kUnixEpochUs + 999999, 2208988800u, 4290672328u},
      // 2036-02-07 06:28:21.25 UTC: the seconds wrap into the next era and
      // the fraction still comes out right.
      {"next era", kUnixEpochUs + (4294967296LL - 2208988800LL + 5) * 1000000 + 250000, 5u,
       1073741824u},
  };
  for (const Case& c : kCases) {
    const NtpTimestamp stamp = TimeToNtpTimestamp(c.time_us);
    EXPECT_EQ(stamp.seconds, c.seconds) << c.name;
    EXPECT_EQ(stamp.fraction, c.fraction) << c.name;
  }
}

TEST(NtpPacketTest, NtpTimestampToTime) {
  EXPECT_EQ(NtpTimestampToTime(2208988800u, 0), kUnixEpochUs);
  EXPECT_EQ(NtpTimestampToTime(2208988799u, 0xFFFFFFFFu), 0);
  EXPECT_EQ(NtpTimestampToTime(0, 0), 0);
  EXPECT_EQ(NtpTimestampToTime(2208988800u, 2147483648u), kUnixEpochUs + 500000);
  // 2024-01-01 00:00:00 plus 2^-32 s short of a whole second: the sum is
  // taken in double, whose 2 us step rounds it up to the next second.
  const int64_t year_2024 = kUnixEpochUs + 1704067200LL * 1000000;
  EXPECT_EQ(NtpTimestampToTime(2208988800u + 1704067200u, 0xFFFFFFFFu), year_2024 + 1000000);

  // A round trip keeps the time to the millisecond.
  const int64_t time_us = year_2024 + 123456;
  const NtpTimestamp stamp = TimeToNtpTimestamp(time_us);
  const int64_t back = NtpTimestampToTime(stamp.seconds, stamp.fraction);
  EXPECT_LE(back, time_us);
  EXPECT_GT(back, time_us - 1000);
}

TEST(NtpPacketTest, SwapByteOrderGivesTheWireLayout) {
  NtpPacket packet;
  packet.li_vn_mode = 0x23;
  packet.stratum = 0;
  packet.poll = 4;
  packet.precision = -6;
  packet.root_delay = 65536;
  packet.root_dispersion = 0x01020304;
  packet.reference_id = 0x0A0B0C0D;
  packet.originate = {0x11121314, 0x15161718};
  packet.transmit = {0xE0E1E2E3, 0xF0F1F2F3};
  const NtpPacket original = packet;

  packet.SwapByteOrder();
  uint8_t wire[NtpPacket::kSize];
  packet.CopyTo(wire);
  const uint8_t kHead[] = {0x23, 0x00, 0x04, 0xFA, 0x00, 0x01, 0x00, 0x00,
                           0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D};
  for (size_t i = 0; i < sizeof(kHead); ++i)
    EXPECT_EQ(wire[i], kHead[i]) << "byte " << i;
  const uint8_t kOriginate[] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  for (size_t i = 0; i < sizeof(kOriginate); ++i)
    EXPECT_EQ(wire[24 + i], kOriginate[i]) << "byte " << 24 + i;
  for (size_t i = 32; i < 40; ++i)
    EXPECT_EQ(wire[i], 0) << "byte " << i;
  EXPECT_EQ(wire[40], 0xE0);
  EXPECT_EQ(wire[47], 0xF3);

  // Back from the wire: the same operation restores the host-order values.
  NtpPacket parsed;
  EXPECT_FALSE(parsed.CopyFrom(wire, NtpPacket::kSize - 1));
  ASSERT_TRUE(parsed.CopyFrom(wire, NtpPacket::kSize));
  parsed.SwapByteOrder();
  EXPECT_EQ(parsed.root_dispersion, original.root_dispersion);
  EXPECT_EQ(parsed.reference_id, original.reference_id);
  EXPECT_EQ(parsed.originate.ToUint64(), original.originate.ToUint64());
  EXPECT_EQ(parsed.transmit.ToUint64(), 0xE0E1E2E3F0F1F2F3u);
  EXPECT_EQ(parsed.mode(), 3);
  EXPECT_EQ(parsed.version(), 4);
  EXPECT_EQ(parsed.leap_indicator(), 0);
}

}  // namespace
}  // namespace mirava
