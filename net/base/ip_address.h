// IPAddress: a numeric IPv4 or IPv6 address.
#ifndef NET_BASE_IP_ADDRESS_H_
#define NET_BASE_IP_ADDRESS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/strings/string_view.h"

namespace net {

// A plain value: 16 address bytes of which the first size() are used, in
// network order. size() is 4 (IPv4), 16 (IPv6) or 0 (empty). Any thread may
// use its own copies.
class IPAddress {
 public:
  static constexpr size_t kIPv4AddressSize = 4;
  static constexpr size_t kIPv6AddressSize = 16;

  // Empty (size 0).
  IPAddress() = default;
  // As Assign(bytes, size).
  IPAddress(const uint8_t* bytes, size_t size);

  static IPAddress IPv4AllZeros();
  static IPAddress IPv6AllZeros();

  // Copies |size| bytes; more than 16 is a programming error that stops the
  // process. Sizes other than 4 and 16 give an address that is neither IPv4
  // nor IPv6.
  void Assign(const uint8_t* bytes, size_t size);

  // Reads |text| without brackets or port: a text without ":" by the URL
  // host rules for IPv4 (dotted, also octal and hexadecimal numbers, so
  // "0x7f.1" is 127.0.0.1), any other as IPv6 ("::1", "2001:db8::1"). On
  // failure answers false and leaves the address empty.
  bool ParseLiteral(base::StringView text);

  bool IsValid() const { return IsIPv4() || IsIPv6(); }
  bool IsIPv4() const { return size_ == kIPv4AddressSize; }
  bool IsIPv6() const { return size_ == kIPv6AddressSize; }
  bool empty() const { return size_ == 0; }
  // A non-empty address whose bytes are all zero.
  bool IsZero() const;

  size_t size() const { return size_; }
  const uint8_t* bytes() const { return bytes_; }

  // Dotted IPv4 or the canonical IPv6 text (lower-case groups, the first
  // longest run of zero groups as "::"); empty for an empty address.
  std::string ToString() const;

  bool operator==(const IPAddress& other) const;
  bool operator!=(const IPAddress& other) const { return !(*this == other); }

 private:
  uint8_t bytes_[kIPv6AddressSize] = {};
  uint8_t size_ = 0;
};

}  // namespace net

#endif  // NET_BASE_IP_ADDRESS_H_
