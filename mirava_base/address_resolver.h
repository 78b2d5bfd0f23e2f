// AddressResolver: host names to numeric IP addresses.
#ifndef MIRAVA_BASE_ADDRESS_RESOLVER_H_
#define MIRAVA_BASE_ADDRESS_RESOLVER_H_

#include <string>
#include <vector>

#include "net/base/ip_address.h"

namespace mirava {

// Threads: Resolve blocks for the system resolver and may run on any thread;
// it keeps no state.
class AddressResolver {
 public:
  AddressResolver() = delete;

  // The addresses of |host| (a name or an IP literal) in the system
  // resolver's order, IPv4 and IPv6 alike, restricted to the families the
  // machine has addresses for. Empty, with the error logged, when the name
  // does not resolve. Results that cannot be written as a plain literal
  // (scoped link-local addresses) are left out.
  static std::vector<net::IPAddress> Resolve(const std::string& host);
};

}  // namespace mirava

#endif  // MIRAVA_BASE_ADDRESS_RESOLVER_H_
