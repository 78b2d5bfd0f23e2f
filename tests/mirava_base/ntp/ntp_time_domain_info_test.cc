/*
 * Checks how a host's address list is built and walked when NTP bursts are retried. The tests pass
 * literals or an empty host and put further addresses in with SetAddresses, so none depends on a
 * DNS answer. NextTry works on two counters: the tries kept in each address, and a total owned by
 * the caller and passed by reference, which grows when the walk moves to another address.
 */
#include "mirava_base/ntp/ntp_time_domain_info.h"

#include <stdint.h>

#include <vector>

#include "gtest/gtest.h"

namespace mirava {
namespace {

// EXPECT_TRUE is used because ASSERT_TRUE cannot appear in a function that returns a value; a bad
// literal fails the test but still returns an address.
net::IPAddress Literal(const char* text) {
  net::IPAddress address;
  EXPECT_TRUE(address.ParseLiteral(text));
  return address;
}

TEST(NtpTimeDomainInfoTest, ResolvesALiteralOnTheGivenPort) {
  NtpTimeDomainInfo domain("127.0.0.1", 4123);
  ASSERT_TRUE(domain.HasAddress());
  ASSERT_EQ(domain.addresses().size(), 1u);
  EXPECT_EQ(domain.addresses()[0]->index, 0);
  EXPECT_EQ(domain.addresses()[0]->port, 4123);
  EXPECT_EQ(domain.CurrentEndPoint(), net::IPEndPoint(Literal("127.0.0.1"), 4123));
  EXPECT_EQ(domain.NextAddress(), nullptr);

  NtpTimeDomainInfo defaults("127.0.0.1");
  EXPECT_EQ(defaults.CurrentEndPoint().port(), 123);
}

TEST(NtpTimeDomainInfoTest, WithoutAddressesThereIsNothingToTry) {
  NtpTimeDomainInfo domain("");
  EXPECT_FALSE(domain.HasAddress());
  EXPECT_TRUE(domain.CurrentEndPoint().address().empty());
  uint32_t total = 0;
  EXPECT_FALSE(domain.NextTry(total));
  EXPECT_EQ(total, 0u);
}

// Three addresses and a fresh total: 3 more bursts on each address, a move
// to the next one counting as a try, until the addresses run out.
TEST(NtpTimeDomainInfoTest, NextTryWalksTheAddresses) {
  NtpTimeDomainInfo domain("", 123);
  domain.SetAddresses({Literal("127.0.0.1"), Literal("127.0.0.2"), Literal("::1")});
  struct Step {
    bool allowed;
    const char* current;  // null: no current address
    uint32_t tries;
    uint32_t total;
  };
  // The last two rows are refused because no address is left, not because of the total: it is 2,
  // still within the limit, and a refused try leaves it unchanged.
  const Step kSteps[] = {
      {true, "127.0.0.1", 1, 0}, {true, "127.0.0.1", 2, 0}, {true, "127.0.0.1", 3, 0},
      {true, "127.0.0.2", 0, 1}, {true, "127.0.0.2", 1, 1}, {true, "127.0.0.2", 2, 1},
      {true, "127.0.0.2", 3, 1}, {true, "::1", 0, 2},       {true, "::1", 1, 2},
      {true, "::1", 2, 2},       {true, "::1", 3, 2},       {false, nullptr, 0, 2},
      {false, nullptr, 0, 2},
  };
  uint32_t total = 0;
  int step_number = 0;
  for (const Step& step : kSteps) {
    ++step_number;
    EXPECT_EQ(domain.NextTry(total), step.allowed) << "step " << step_number;
    EXPECT_EQ(total, step.total) << "step " << step_number;
    if (!step.current) {
      EXPECT_TRUE(domain.CurrentEndPoint().address().empty()) << "step " << step_number;
      continue;
    }
    EXPECT_EQ(domain.CurrentEndPoint(), net::IPEndPoint(Literal(step.current), 123))
        << "step " << step_number;
    // The first address takes steps 1 to 3; later ones take four each, since the move itself is a
    // step that leaves tries at 0.
    const int index = step_number <= 3 ? 0 : step_number <= 7 ? 1 : 2;
    EXPECT_EQ(domain.addresses()[index]->tries, step.tries) << "step " << step_number;
  }

  domain.AddSample(5, 7);
  domain.Reset();
  EXPECT_EQ(domain.CurrentEndPoint(), net::IPEndPoint(Literal("127.0.0.1"), 123));
  for (const auto& address : domain.addresses())
    EXPECT_EQ(address->tries, 0u);
  EXPECT_TRUE(domain.samples().empty());
}

// Moves are shared by all hosts of a sync: once the total is above 2 a host
// keeps to the tries of its current address.
TEST(NtpTimeDomainInfoTest, AnExhaustedTotalAllowsNoMove) {
  NtpTimeDomainInfo domain("", 123);
  domain.SetAddresses({Literal("127.0.0.1"), Literal("127.0.0.2")});
  uint32_t total = 3;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(domain.NextTry(total));
  EXPECT_FALSE(domain.NextTry(total));
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(domain.CurrentEndPoint(), net::IPEndPoint(Literal("127.0.0.1"), 123));
}

}  // namespace
}  // namespace mirava
