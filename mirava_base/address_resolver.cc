/*
 * Looks a host up with the system resolver, then turns each result into numeric text and parses
 * that text into an IPAddress. Going through text spares this code from handling each address
 * family's socket structure itself.
 */
#include "mirava_base/address_resolver.h"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr size_t kHostTextSize = 255;

}  // namespace

std::vector<net::IPAddress> AddressResolver::Resolve(const std::string& host) {
  std::vector<net::IPAddress> addresses;

  struct addrinfo hints;
  // getaddrinfo requires the hint fields that are not set here to be zero or null.
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  // One result per address (a stream type would repeat each per protocol).
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_ADDRCONFIG;

  struct addrinfo* results = nullptr;
  const int error = getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (error != 0) {
    LogPrintf(2, __FILE__, __LINE__, "error in AddressResolver: %s", gai_strerror(error));
    return addresses;
  }

  for (const struct addrinfo* result = results; result; result = result->ai_next) {
    char text[kHostTextSize] = {};
    // NI_NUMERICHOST keeps this a pure formatting step, with no reverse name lookup.
    const int name_error = getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof(text),
                                       nullptr, 0, NI_NUMERICHOST);
    if (name_error != 0) {
      LogPrintf(2, __FILE__, __LINE__, "error in AddressResolver: %s", gai_strerror(name_error));
      // Skips just this entry; returning here would leak the list that is freed after the loop.
      continue;
    }
    net::IPAddress address;
    if (address.ParseLiteral(text))
      addresses.push_back(address);
  }
  freeaddrinfo(results);
  return addresses;
}

}  // namespace mirava
