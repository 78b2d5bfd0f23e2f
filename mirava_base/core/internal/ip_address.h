// IPAddress: a numeric IPv4 or IPv6 address, the result of name resolution.
//
// This is the part of the network layer's address type that the platform
// services need today. It belongs to the network library; it lives here, in
// that library's namespace, until the library exists, so that moving it is
// a change of folder only.
#ifndef MIRAVA_BASE_CORE_INTERNAL_IP_ADDRESS_H_
#define MIRAVA_BASE_CORE_INTERNAL_IP_ADDRESS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/strings/string_view.h"

namespace net {

// A plain value: 16 address bytes of which the first size() are used, in
// network order. size() is 4 (IPv4), 16 (IPv6) or 0 (no address). Any thread
// may use its own copies.
class IPAddress {
 public:
  static constexpr size_t kIPv4AddressSize = 4;
  static constexpr size_t kIPv6AddressSize = 16;

  // No address (size 0).
  IPAddress() = default;
  // |size| must be 4 or 16; any other size gives no address.
  IPAddress(const uint8_t* bytes, size_t size);

  static IPAddress IPv4AllZeros();
  static IPAddress IPv6AllZeros();

  // Reads |text| as a strict literal: a text without ":" as dotted-decimal
  // IPv4 ("192.0.2.1"), any other as IPv6 ("::1", "2001:db8::1"). On failure
  // answers false and leaves no address.
  bool ParseLiteral(base::StringView text);

  bool IsValid() const { return size_ == kIPv4AddressSize || size_ == kIPv6AddressSize; }
  bool IsIPv4() const { return size_ == kIPv4AddressSize; }
  bool IsIPv6() const { return size_ == kIPv6AddressSize; }
  // A valid address whose bytes are all zero.
  bool IsZero() const;

  size_t size() const { return size_; }
  const uint8_t* bytes() const { return bytes_; }

  // Dotted IPv4 or the shortest IPv6 text; empty for no address.
  std::string ToString() const;

  bool operator==(const IPAddress& other) const;
  bool operator!=(const IPAddress& other) const { return !(*this == other); }

 private:
  uint8_t bytes_[kIPv6AddressSize] = {};
  size_t size_ = 0;
};

}  // namespace net

#endif  // MIRAVA_BASE_CORE_INTERNAL_IP_ADDRESS_H_
