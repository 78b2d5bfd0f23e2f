/*
 * Tests the IPv4 and IPv6 literal parsers and the formatters that turn address bytes back into
 * text. Fixed tables pin down single inputs, with the parsed bytes compared as upper-case hex. Two
 * further tests send a whole batch of inputs to a Python script, one per line, and compare its
 * answers by position, so that Python's inet_aton and ipaddress module serve as references.
 * Formatted IPv6 text from the table is also parsed again to show that the bytes survive the round
 * trip.
 */
#include "base/url/ip_address_literal.h"

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace base {
namespace {

UrlComponent WholeText(const std::string& text) {
  return UrlComponent(0, static_cast<int32_t>(text.size()));
}

// The parsed address as upper-case hex, or "no" unless it is a usable IPv4
// address.
std::string IPv4Result(const std::string& text) {
  uint8_t address[4];
  int count = 0;
  // Both failure kinds become "no", because inet_aton, which this result is compared with, reports
  // failure in one way and cannot tell a number that is too big from text that is no address.
  if (ParseIPv4Address(text.data(), WholeText(text), address, &count) != HostKind::kIPv4)
    return "no";
  return HexEncode(address, sizeof(address));
}

// Complete() has to run before |text| is read: until then the string is the output's working
// buffer and may be longer than what was written.
std::string FormatIPv6(const uint8_t address[16]) {
  std::string text;
  StringCanonOutput output(&text);
  FormatIPv6Address(address, &output);
  output.Complete();
  return text;
}

TEST(IPAddressLiteralTest, ParsesIPv4) {
  struct Case {
    const char* text;
    HostKind kind;
    const char* address;  // For kIPv4.
    int components;
  };
  const auto kIPv4 = HostKind::kIPv4;
  // kBroken is for text made of numbers where one is too large for its place; kNotAnAddress is for
  // a part that is no number, a misplaced dot or too many parts.
  const auto kBroken = HostKind::kBroken;
  const auto kNo = HostKind::kNotAnAddress;
  // The last part fills all the bytes that the earlier parts leave: "1.2.3" gives 01, 02 and then
  // 3 as two bytes, 0003, and "1.0x10000" gives 01 and then 010000. A leading 0 means octal, so
  // "010" is 8 while "08" is not a number at all. The components column counts the written parts,
  // not the bytes, and leaves out a final dot.
  const Case kCases[] = {
      {"127.0.0.1", kIPv4, "7F000001", 4},
      {"0x7f.1", kIPv4, "7F000001", 2},
      {"010.0.0.1", kIPv4, "08000001", 4},
      {"2130706433", kIPv4, "7F000001", 1},
      {"1.2.3.4.", kIPv4, "01020304", 4},  // A final dot is ignored.
      {"1.", kIPv4, "00000001", 1},
      {"1.2.3", kIPv4, "01020003", 3},
      {"1.0x10000", kIPv4, "01010000", 2},
      {"0X7F.0.0.1", kIPv4, "7F000001", 4},
      {"0x", kIPv4, "00000000", 1},  // A prefix without digits is zero.
      {"0x000000000000000000000ff.1", kIPv4, "FF000001", 2},
      {"00000000000000000001.2.3.4", kIPv4, "01020304", 4},
      {"4294967295", kIPv4, "FFFFFFFF", 1},
      {"256.1.1.1", kBroken, nullptr, 0},
      {"1.2.3.256", kBroken, nullptr, 0},
      {"1.16777216", kBroken, nullptr, 0},  // Too big for the three bytes left.
      {"4294967296", kBroken, nullptr, 0},
      {"0x100000000", kBroken, nullptr, 0},
      {"99999999999999999999", kBroken, nullptr, 0},
      {"0xfffffffffffffffffffffff", kBroken, nullptr, 0},
      {"4294967296.x", kNo, nullptr, 0},  // Not a number outranks too big.
      {"1.2.3.4.5", kNo, nullptr, 0},
      {"1.2.3.4..", kNo, nullptr, 0},
      {"1..2", kNo, nullptr, 0},
      {".1.2.3", kNo, nullptr, 0},
      {".", kNo, nullptr, 0},
      {"", kNo, nullptr, 0},
      {"1.2.3.g", kNo, nullptr, 0},
      {"1.2.x.4", kNo, nullptr, 0},
      {"08.1.1.1", kNo, nullptr, 0},
      {"0x1g", kNo, nullptr, 0},
      {"1.2.3.4 ", kNo, nullptr, 0},
      {"1.2.3.\xC3\xA9", kNo, nullptr, 0},
  };
  for (const Case& c : kCases) {
    const std::string text = c.text;
    SCOPED_TRACE(text);
    // The filler values appear in no expected result, so a byte or a count that the parser failed
    // to write would show up as a mismatch.
    uint8_t address[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    int components = -1;
    EXPECT_EQ(ParseIPv4Address(text.data(), WholeText(text), address, &components), c.kind);
    if (c.kind == kIPv4) {
      EXPECT_EQ(HexEncode(address, 4), c.address);
      EXPECT_EQ(components, c.components);
    }
  }
  // Only the host range of a longer text is read.
  const char text[] = "[9.8.7.6]";
  uint8_t address[4];
  EXPECT_EQ(ParseIPv4Address(text, UrlComponent(1, 7), address, nullptr), kIPv4);
  EXPECT_EQ(HexEncode(address, 4), "09080706");
}

// Where the two agree by design: every base, the short forms, range errors.
TEST(IPAddressLiteralTest, IPv4AgreesWithInetAton) {
  // Several entries sit right at a limit: octal 0377 is 255 and fits one byte, 0400 is 256 and
  // does not, and 65536 is one more than the two bytes left after "1.2." can hold.
  const std::vector<std::string> inputs = {
      "127.0.0.1",
      "0x7f.1",
      "010.0.0.1",
      "2130706433",
      "1.2.3",
      "1.0x10000",
      "0X7F.0.0.1",
      "0.0.0.0",
      "255.255.255.255",
      "0377.0xff.255.0",
      "017777777777",
      "0xFFFFFFFF",
      "1.0377",
      "1.2.0xffff",
      "0x1.0x2.0x3.0x4",
      "00000000000000000001.2.3.4",
      "4294967295",
      "1.2.3.4.5",
      "1..2",
      "256.1.1.1",
      "4294967296",
      "08.1.1.1",
      "0x100.1",
      "1.16777216",
      ".1.2.3",
      "1.2.3.g",
      "1.2.65536",
      "09",
      "-1",
      "1.2.3.0400",
      "0xfg",
      "1.2.3.4.",
  };
  // An input must not contain a newline, since the script would see two lines and the answers
  // would no longer match by index. The newline after the last input leaves an empty last piece,
  // which the script's [:-1] drops.
  std::string request;
  for (const std::string& input : inputs)
    request += input + "\n";
  // The script writes upper-case hex or "no", the same two forms that IPv4Result() returns, so the
  // strings can be compared directly.
  const std::string reply = test_support::RunPython(
      "import socket, sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    try:\n"
      "        print(socket.inet_aton(line).hex().upper())\n"
      "    except OSError:\n"
      "        print('no')\n",
      request);
  // Dropping empty pieces removes the one after the final newline. No real answer is lost by this,
  // as the script prints no blank lines.
  const std::vector<std::string> lines =
      SplitString(reply, "\n", WhitespaceHandling::kKeep, SplitResult::kNonEmpty);
  // Stops here if the script gave too few answers, because the loop below indexes |lines| by input
  // number.
  ASSERT_EQ(lines.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // inet_aton refuses the final dot that is accepted here on purpose.
    if (inputs[i] == "1.2.3.4.") {
      EXPECT_EQ(lines[i], "no");
      EXPECT_EQ(IPv4Result(inputs[i]), "01020304");
      continue;
    }
    EXPECT_EQ(IPv4Result(inputs[i]), lines[i]) << inputs[i];
  }
}

TEST(IPAddressLiteralTest, ParsesIPv6) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: false expected.
  };
  // An IPv4 tail takes the place of two groups, so six groups may come before it but seven may
  // not, and it follows the IPv4 rules: "127.1" becomes 7F000001. "::" fills whatever is missing:
  // in "2001:db8::1:0:0:1" six groups are written, so it stands for two. The brackets are part of
  // the literal, and "::1" without them fails.
  const Case kCases[] = {
      {"[::]", "00000000000000000000000000000000"},
      {"[1::]", "00010000000000000000000000000000"},
      {"[::1]", "00000000000000000000000000000001"},
      {"[::ffff:1.2.3.4]", "00000000000000000000FFFF01020304"},
      {"[::1.2.3.4]", "00000000000000000000000001020304"},
      {"[::ffff:127.1]", "00000000000000000000FFFF7F000001"},
      {"[::1.2.3.4.]", "00000000000000000000000001020304"},
      {"[::1.2.3]", "00000000000000000000000001020003"},
      {"[2001:db8::1:0:0:1]", "20010DB8000000000001000000000001"},
      {"[1:2:3:4:5:6:7:8]", "00010002000300040005000600070008"},
      {"[1:2:3:4:5:6:1.2.3.4]", "00010002000300040005000601020304"},
      {"[1:2:3:4:5:6:7::]", "00010002000300040005000600070000"},
      {"[::2:3:4:5:6:7:8]", "00000002000300040005000600070008"},
      {"[ABCD:ef01::]", "ABCDEF01000000000000000000000000"},
      {"[0::0:0]", "00000000000000000000000000000000"},
      {"[1:2:3:4:5:6:7:8:9]", nullptr},  // Nine groups.
      {"[1::2::3]", nullptr},            // Two contractions.
      {"[12345::]", nullptr},            // Five digits.
      {"[1:2:3:4:5:6:7:8::]", nullptr},  // "::" stands for at least one group.
      {"[1:2:3:4:5:6:7]", nullptr},      // Too short.
      {"[1:2:3:4:5:6:7:1.2.3.4]", nullptr},
      {"[:1]", nullptr},
      {"[1:]", nullptr},
      {"[1::2:]", nullptr},
      {"[:::]", nullptr},
      {"[1:::2]", nullptr},
      {"[::g]", nullptr},
      {"[::256.1.1.1]", nullptr},
      {"[::1.2.3.4:5]", nullptr},
      {"[::\xC3\xA9]", nullptr},
      {"[]", nullptr},
      {"[", nullptr},
      {"", nullptr},
      {"::1", nullptr},
      {"[::1", nullptr},
  };
  for (const Case& c : kCases) {
    const std::string text = c.text;
    SCOPED_TRACE(text);
    uint8_t address[16];
    const bool ok = ParseIPv6Address(text.data(), WholeText(text), address);
    EXPECT_EQ(ok, c.address != nullptr);
    // The second condition matters when a bad literal is wrongly accepted: there is no expected
    // text then, and a string must not be compared with a null pointer.
    if (ok && c.address) {
      EXPECT_EQ(HexEncode(address, 16), c.address);
    }
  }
  // The range starts at 1 and covers the five characters "[::1]"; the letters on both sides would
  // make the parse fail if they were read.
  const char text[] = "x[::1]y";
  uint8_t address[16];
  EXPECT_TRUE(ParseIPv6Address(text, UrlComponent(1, 5), address));
  EXPECT_EQ(address[15], 1);
}

TEST(IPAddressLiteralTest, FormatsAddresses) {
  const uint8_t ipv4[4] = {192, 0, 2, 255};
  // The old contents show that writing starts at the front of the string instead of appending; the
  // result, at 11 characters, also outgrows the 9 that were there.
  std::string text = "prefilled";
  StringCanonOutput output(&text);
  FormatIPv4Address(ipv4, &output);
  output.Complete();
  EXPECT_EQ(text, "192.0.2.255");

  struct Case {
    uint16_t groups[8];
    const char* text;
  };
  // The longest run of zero groups becomes "::", so 0:0:1:0:0:0:0:0 keeps its first two zeros and
  // shortens the five at the end. Digits are lower case without leading zeros (0x00EF is "ef"),
  // and an IPv4-mapped address is still written in hex groups.
  const Case kCases[] = {
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},  // First of equal runs.
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0, 0, 1, 0, 0, 0, 0, 0}, "0:0:1::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 2, 0, 3, 0, 4, 0}, "1:0:2:0:3:0:4:0"},  // One zero group stays.
      {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:102:304"},
      {{0xABCD, 0x00EF, 0x0100, 0, 0, 0, 0xF, 0xFFFF}, "abcd:ef:100::f:ffff"},
  };
  for (const Case& c : kCases) {
    uint8_t address[16];
    for (int i = 0; i < 8; ++i) {
      // Addresses are stored high byte first: group 0x2001 becomes the bytes 20 and 01.
      address[2 * i] = static_cast<uint8_t>(c.groups[i] >> 8);
      address[2 * i + 1] = static_cast<uint8_t>(c.groups[i]);
    }
    EXPECT_EQ(FormatIPv6(address), c.text);
    // What is written parses back to the same bytes.
    const std::string bracketed = "[" + FormatIPv6(address) + "]";
    uint8_t parsed[16];
    // FormatIPv6() writes no brackets but the parser demands them, which is why they are added
    // first.
    ASSERT_TRUE(ParseIPv6Address(bracketed.data(), WholeText(bracketed), parsed)) << bracketed;
    EXPECT_EQ(HexEncode(parsed, 16), HexEncode(address, 16));
  }
}

// Every placement of zero groups (all 256 patterns), then random addresses,
// against Python's compressed form.
TEST(IPAddressLiteralTest, IPv6FormatAgreesWithPython) {
  // The fixed seed yields the same addresses on every run, so a failure can be repeated.
  std::mt19937 random(99);
  std::vector<std::vector<uint8_t>> addresses;
  for (int pattern = 0; pattern < 512; ++pattern) {
    std::vector<uint8_t> address(16, 0);
    for (int group = 0; group < 8; ++group) {
      // Below 256 the bits of |pattern| choose the non-zero groups: 5 is binary 101, so groups 0
      // and 2 are set and the rest stay zero. From 256 on, a group is non-zero about one time in
      // three, which keeps runs of zeros frequent.
      const bool non_zero = pattern < 256 ? (pattern >> group) & 1 : random() % 3 == 0;
      if (!non_zero)
        continue;
      // Adding 1 keeps the value from being zero, which would spoil the pattern. About half the
      // values lie in 1 to 0xF, so that dropping leading zeros is tested often.
      const uint16_t value =
          static_cast<uint16_t>(random() % 2 ? 1 + random() % 0xFFFF : 1 + random() % 0xF);
      address[2 * group] = static_cast<uint8_t>(value >> 8);
      address[2 * group + 1] = static_cast<uint8_t>(value);
    }
    addresses.push_back(address);
  }
  // Random bytes seldom form a zero group, so these mostly test plain groups of hex digits.
  for (int n = 0; n < 500; ++n) {
    std::vector<uint8_t> address(16);
    for (uint8_t& byte : address)
      byte = static_cast<uint8_t>(random());
    addresses.push_back(address);
  }
  std::string request;
  for (const auto& address : addresses)
    request += HexEncode(address.data(), address.size()) + "\n";
  const std::string reply = test_support::RunPython(
      "import ipaddress, sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(ipaddress.IPv6Address(bytes.fromhex(line)).compressed)\n",
      request);
  const std::vector<std::string> lines =
      SplitString(reply, "\n", WhitespaceHandling::kKeep, SplitResult::kNonEmpty);
  ASSERT_EQ(lines.size(), addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i)
    EXPECT_EQ(FormatIPv6(addresses[i].data()), lines[i]) << HexEncode(addresses[i].data(), 16);
}

}  // namespace
}  // namespace base
