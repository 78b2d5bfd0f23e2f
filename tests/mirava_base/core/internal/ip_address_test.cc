/*
 * Checks which texts are accepted as IPv4 or IPv6 addresses, how they are printed back, and which
 * addresses count as zero.
 */
#include "mirava_base/core/internal/ip_address.h"

#include "gtest/gtest.h"

namespace net {
namespace {

TEST(IPAddressTest, ParsesStrictLiterals) {
  struct Case {
    const char* text;
    size_t size;        // 0: refused
    const char* shown;  // the text form
  };
  // A size of 4 or 16 tells the address family. Refused texts must leave the address empty, with
  // size 0 and no text, so one set of checks serves both kinds of case.
  const Case kCases[] = {
      {"192.0.2.1", 4, "192.0.2.1"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"::1", 16, "::1"},
      {"2001:DB8:0:0:0:0:0:1", 16, "2001:db8::1"},
      {"::ffff:192.0.2.1", 16, "::ffff:192.0.2.1"},
      {"", 0, ""},
      {"1.2.3", 0, ""},
      {"0x7f.1", 0, ""},
      {"256.1.1.1", 0, ""},
      {"1.2.3.4:80", 0, ""},
      {"[::1]", 0, ""},
      {"fe80::1%eth0", 0, ""},
      {"example.com", 0, ""},
  };
  for (const Case& c : kCases) {
    IPAddress address;
    EXPECT_EQ(address.ParseLiteral(c.text), c.size != 0) << c.text;
    EXPECT_EQ(address.size(), c.size) << c.text;
    EXPECT_EQ(address.ToString(), c.shown) << c.text;
  }
}

TEST(IPAddressTest, ZeroAddresses) {
  EXPECT_TRUE(IPAddress::IPv4AllZeros().IsZero());
  EXPECT_TRUE(IPAddress::IPv6AllZeros().IsZero());
  EXPECT_EQ(IPAddress::IPv6AllZeros().ToString(), "::");
  // A default-made address is not a zero address; only real all-zero ones are.
  EXPECT_FALSE(IPAddress().IsZero());
  IPAddress loopback;
  ASSERT_TRUE(loopback.ParseLiteral("127.0.0.1"));
  EXPECT_FALSE(loopback.IsZero());
  EXPECT_NE(loopback, IPAddress::IPv4AllZeros());
}

}  // namespace
}  // namespace net
