#include "mirava_base/address_resolver.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using logger_test::HilogLines;

TEST(AddressResolverTest, LiteralsResolveToThemselves) {
  const std::vector<net::IPAddress> addresses = AddressResolver::Resolve("127.0.0.1");
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].ToString(), "127.0.0.1");
}

TEST(AddressResolverTest, LocalhostResolves) {
  bool found_loopback = false;
  for (const net::IPAddress& address : AddressResolver::Resolve("localhost"))
    found_loopback |= address.ToString() == "127.0.0.1" || address.ToString() == "::1";
  EXPECT_TRUE(found_loopback);
}

// A label longer than 63 bytes cannot be asked of any name server, so this
// fails at once without the network.
TEST(AddressResolverTest, NameThatDoesNotResolveLogsOnce) {
  HilogLines lines;
  EXPECT_TRUE(AddressResolver::Resolve(std::string(64, 'a') + ".invalid").empty());
  EXPECT_EQ(lines.With("error in AddressResolver: ").size(), 1u);
}

}  // namespace
}  // namespace mirava
