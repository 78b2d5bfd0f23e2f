/*
 * Builds, parses, compares and prints addresses on one rule: a size is set only together with that
 * many copied bytes, so it is 0, 4 or 16 and unused bytes stay zero.
 */
#include "mirava_base/core/internal/ip_address.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

namespace net {

IPAddress::IPAddress(const uint8_t* bytes, size_t size) {
  if (bytes && (size == kIPv4AddressSize || size == kIPv6AddressSize)) {
    memcpy(bytes_, bytes, size);
    size_ = size;
  }
}

IPAddress IPAddress::IPv4AllZeros() {
  const uint8_t zeros[kIPv4AddressSize] = {};
  return IPAddress(zeros, kIPv4AddressSize);
}

IPAddress IPAddress::IPv6AllZeros() {
  const uint8_t zeros[kIPv6AddressSize] = {};
  return IPAddress(zeros, kIPv6AddressSize);
}

bool IPAddress::ParseLiteral(base::StringView text) {
  *this = IPAddress();
  // inet_pton needs a terminated text; the longest IPv6 text with an IPv4
  // tail is 45 characters.
  char literal[64];
  if (text.empty() || text.size() >= sizeof(literal) || text.find('\0') != base::StringView::npos)
    return false;
  memcpy(literal, text.data(), text.size());
  literal[text.size()] = '\0';

  const bool is_ipv6 = text.find(':') != base::StringView::npos;
  uint8_t bytes[kIPv6AddressSize];
  // A malformed text gives 0 and an unsupported family -1, so only 1 counts as success.
  if (inet_pton(is_ipv6 ? AF_INET6 : AF_INET, literal, bytes) != 1)
    return false;
  *this = IPAddress(bytes, is_ipv6 ? kIPv6AddressSize : kIPv4AddressSize);
  return true;
}

bool IPAddress::IsZero() const {
  // The validity check comes first because all_of is true for an empty range, which would make no
  // address look like zero.
  return IsValid() && std::all_of(bytes_, bytes_ + size_, [](uint8_t byte) { return byte == 0; });
}

std::string IPAddress::ToString() const {
  if (!IsValid())
    return std::string();
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(IsIPv6() ? AF_INET6 : AF_INET, bytes_, text, sizeof(text)))
    return std::string();
  return text;
}

bool IPAddress::operator==(const IPAddress& other) const {
  return size_ == other.size_ && memcmp(bytes_, other.bytes_, size_) == 0;
}

}  // namespace net
