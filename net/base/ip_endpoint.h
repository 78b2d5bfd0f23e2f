// IPEndPoint: an IP address and a port, with their socket-address forms.
#ifndef NET_BASE_IP_ENDPOINT_H_
#define NET_BASE_IP_ENDPOINT_H_

#include <stdint.h>
#include <sys/socket.h>

#include <string>

#include "net/base/ip_address.h"

namespace net {

enum AddressFamily {
  ADDRESS_FAMILY_UNSPECIFIED = 0,
  ADDRESS_FAMILY_IPV4 = 1,
  ADDRESS_FAMILY_IPV6 = 2,
};

// AF_INET for IPv4, AF_INET6 for IPv6, else AF_UNSPEC.
int ConvertAddressFamily(AddressFamily family);

// A plain value; any thread may use its own copies. The port is in host
// order.
class IPEndPoint {
 public:
  IPEndPoint() = default;
  IPEndPoint(const IPAddress& address, uint16_t port) : address_(address), port_(port) {}

  const IPAddress& address() const { return address_; }
  uint16_t port() const { return port_; }

  AddressFamily GetFamily() const;
  // AF_INET, AF_INET6 or AF_UNSPEC.
  int GetSockAddrFamily() const;

  // Writes the sockaddr_in or sockaddr_in6 form into |address|, whose room
  // is *|length| bytes, and sets *|length| to the bytes used. False when the
  // room is too small or the address is neither IPv4 nor IPv6.
  bool ToSockAddr(struct sockaddr* address, socklen_t* length) const;
  // Reads an AF_INET or AF_INET6 socket address of |length| bytes. False for
  // another family or a short length (the endpoint is then unchanged).
  bool FromSockAddr(const struct sockaddr* address, socklen_t length);

  // "a.b.c.d:port" or "[v6]:port"; empty when the address is empty.
  std::string ToString() const;
  std::string ToStringWithoutPort() const;

  bool operator==(const IPEndPoint& other) const {
    return address_ == other.address_ && port_ == other.port_;
  }
  bool operator!=(const IPEndPoint& other) const { return !(*this == other); }

 private:
  IPAddress address_;
  uint16_t port_ = 0;
};

}  // namespace net

#endif  // NET_BASE_IP_ENDPOINT_H_
