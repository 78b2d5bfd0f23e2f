/*
 * Converts an address and port to and from the socket API's structures, and to text. When writing,
 * the address length picks the family; when reading, sa_family does. Both directions check the
 * caller's length before copying a whole structure, and the port changes between host and network
 * order on the way.
 */
#include "net/base/ip_endpoint.h"

#include <netinet/in.h>
#include <string.h>

namespace net {

int ConvertAddressFamily(AddressFamily family) {
  switch (family) {
    case ADDRESS_FAMILY_IPV4:
      return AF_INET;
    case ADDRESS_FAMILY_IPV6:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

AddressFamily IPEndPoint::GetFamily() const {
  if (address_.IsIPv4())
    return ADDRESS_FAMILY_IPV4;
  if (address_.IsIPv6())
    return ADDRESS_FAMILY_IPV6;
  return ADDRESS_FAMILY_UNSPECIFIED;
}

int IPEndPoint::GetSockAddrFamily() const {
  return ConvertAddressFamily(GetFamily());
}

bool IPEndPoint::ToSockAddr(struct sockaddr* address, socklen_t* length) const {
  if (address_.IsIPv6()) {
    if (*length < static_cast<socklen_t>(sizeof(sockaddr_in6)))
      return false;
    sockaddr_in6 in6;
    // Zeroing also sets the flow information and scope id, which an IPEndPoint does not hold, to
    // 0.
    memset(&in6, 0, sizeof(in6));
    in6.sin6_family = AF_INET6;
    // Port 443 (0x01BB) must lie in memory as the bytes 01 BB; the address bytes are in network
    // order already.
    in6.sin6_port = htons(port_);
    memcpy(&in6.sin6_addr, address_.bytes(), IPAddress::kIPv6AddressSize);
    memcpy(address, &in6, sizeof(in6));
    *length = sizeof(in6);
    return true;
  }
  if (address_.IsIPv4()) {
    if (*length < static_cast<socklen_t>(sizeof(sockaddr_in)))
      return false;
    sockaddr_in in4;
    memset(&in4, 0, sizeof(in4));
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port_);
    memcpy(&in4.sin_addr, address_.bytes(), IPAddress::kIPv4AddressSize);
    memcpy(address, &in4, sizeof(in4));
    *length = sizeof(in4);
    return true;
  }
  return false;
}

bool IPEndPoint::FromSockAddr(const struct sockaddr* address, socklen_t length) {
  // sa_family may be read only once the length covers it; the full structure is checked per family
  // below.
  if (!address || length < static_cast<socklen_t>(sizeof(sa_family_t)))
    return false;
  if (address->sa_family == AF_INET6) {
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in6)))
      return false;
    sockaddr_in6 in6;
    // Copying into a local structure avoids access through a pointer whose alignment or type may
    // not suit sockaddr_in6.
    memcpy(&in6, address, sizeof(in6));
    address_.Assign(reinterpret_cast<const uint8_t*>(&in6.sin6_addr), IPAddress::kIPv6AddressSize);
    port_ = ntohs(in6.sin6_port);
    return true;
  }
  if (address->sa_family == AF_INET) {
    if (length < static_cast<socklen_t>(sizeof(sockaddr_in)))
      return false;
    sockaddr_in in4;
    memcpy(&in4, address, sizeof(in4));
    address_.Assign(reinterpret_cast<const uint8_t*>(&in4.sin_addr), IPAddress::kIPv4AddressSize);
    port_ = ntohs(in4.sin_port);
    return true;
  }
  return false;
}

std::string IPEndPoint::ToString() const {
  const std::string host = address_.ToString();
  if (host.empty())
    return host;
  const std::string port = std::to_string(port_);
  return address_.IsIPv6() ? "[" + host + "]:" + port : host + ":" + port;
}

std::string IPEndPoint::ToStringWithoutPort() const {
  return address_.ToString();
}

}  // namespace net
