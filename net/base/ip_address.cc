/*
 * Fills, parses, compares and prints addresses kept in a fixed 16-byte array with a length. The
 * factories, the constructor and ParseLiteral store through Assign, whose check keeps them inside
 * the array. The length alone decides the family; the URL code does the parsing and formatting.
 */
#include "net/base/ip_address.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "base/logging.h"
#include "base/url/canon_output.h"
#include "base/url/ip_address_literal.h"
#include "base/url/url_parsed.h"

namespace net {

IPAddress::IPAddress(const uint8_t* bytes, size_t size) {
  Assign(bytes, size);
}

IPAddress IPAddress::IPv4AllZeros() {
  const uint8_t zeros[kIPv4AddressSize] = {};
  return IPAddress(zeros, kIPv4AddressSize);
}

IPAddress IPAddress::IPv6AllZeros() {
  const uint8_t zeros[kIPv6AddressSize] = {};
  return IPAddress(zeros, kIPv6AddressSize);
}

void IPAddress::Assign(const uint8_t* bytes, size_t size) {
  CHECK(size <= kIPv6AddressSize) << "address of " << size << " bytes";
  // An empty address may come with a null pointer, which memcpy must not get even for zero bytes.
  if (size > 0)
    memcpy(bytes_, bytes, size);
  size_ = static_cast<uint8_t>(size);
}

bool IPAddress::ParseLiteral(base::StringView text) {
  // Emptied first, so that a failure return below leaves no earlier address behind.
  size_ = 0;
  // The URL parsers work on int32 ranges, the IPv6 text with its brackets.
  if (text.empty() || text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 2))
    return false;
  const int32_t length = static_cast<int32_t>(text.size());
  if (text.find(':') == base::StringView::npos) {
    uint8_t bytes[kIPv4AddressSize];
    if (base::ParseIPv4Address(text.data(), base::UrlComponent(0, length), bytes, nullptr) !=
        base::HostKind::kIPv4)
      return false;
    Assign(bytes, kIPv4AddressSize);
    return true;
  }
  // The IPv6 parser gets the text in brackets: "::1" (length 3) becomes "[::1]", hence length + 2
  // below.
  const std::string bracketed = "[" + std::string(text) + "]";
  uint8_t bytes[kIPv6AddressSize];
  if (!base::ParseIPv6Address(bracketed.data(), base::UrlComponent(0, length + 2), bytes))
    return false;
  Assign(bytes, kIPv6AddressSize);
  return true;
}

bool IPAddress::IsZero() const {
  // all_of is true for an empty range, so the size is tested as well.
  return size_ != 0 && std::all_of(bytes_, bytes_ + size_, [](uint8_t byte) { return byte == 0; });
}

std::string IPAddress::ToString() const {
  std::string text;
  if (!IsValid())
    return text;
  {
    base::StringCanonOutput output(&text);
    if (IsIPv4())
      base::FormatIPv4Address(bytes_, &output);
    else
      base::FormatIPv6Address(bytes_, &output);
    output.Complete();
  }
  return text;
}

bool IPAddress::operator==(const IPAddress& other) const {
  // Only the used bytes count: an IPv4 address assigned over an IPv6 one still holds old bytes
  // from index 4 on.
  return size_ == other.size_ && memcmp(bytes_, other.bytes_, size_) == 0;
}

}  // namespace net
