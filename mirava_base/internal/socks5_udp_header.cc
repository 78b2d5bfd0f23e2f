/*
 * Converts between an endpoint and the header bytes, in both directions and without shared state.
 * A sender sizes its buffer with Socks5UdpHeaderSize, and WriteSocks5UdpHeader then fills exactly
 * that many bytes. On receipt, ReadRelayedDatagram derives the size from the type byte and checks
 * the length before it reads the address or port.
 */
#include "mirava_base/internal/socks5_udp_header.h"

#include <string.h>

#include "net/base/ip_address.h"

namespace mirava {
namespace internal {
namespace {

// Prefix, address and port: 4 + 4 + 2 = 10, and with a 16-byte address 4 + 16 + 2 = 22.
constexpr size_t kIPv4HeaderSize = 10;
constexpr size_t kIPv6HeaderSize = 22;
constexpr size_t kPortSize = 2;

// 22 bytes for IPv6, 10 for any other type.
size_t HeaderSizeOfType(uint8_t address_type) {
  return address_type == kSocks5AddressTypeIPv6 ? kIPv6HeaderSize : kIPv4HeaderSize;
}

}  // namespace

size_t Socks5UdpHeaderSize(const net::IPEndPoint& destination) {
  return destination.address().IsIPv6() ? kIPv6HeaderSize : kIPv4HeaderSize;
}

void WriteSocks5UdpHeader(const net::IPEndPoint& destination, uint8_t* out) {
  const bool ipv6 = destination.address().IsIPv6();
  const size_t header_size = Socks5UdpHeaderSize(destination);
  const size_t address_size = header_size - kSocks5UdpHeaderPrefixSize - kPortSize;
  // Leaves the reserved and fragment bytes at 0, and the address too when the copy below is
  // skipped.
  memset(out, 0, header_size);
  out[3] = ipv6 ? kSocks5AddressTypeIPv6 : kSocks5AddressTypeIPv4;
  if (destination.address().size() == address_size)
    memcpy(out + kSocks5UdpHeaderPrefixSize, destination.address().bytes(), address_size);
  // High byte first: port 8080 (0x1f90) is written as 0x1f, 0x90.
  out[header_size - 2] = static_cast<uint8_t>(destination.port() >> 8);
  out[header_size - 1] = static_cast<uint8_t>(destination.port() & 0xff);
}

RelayedDatagramStatus ReadRelayedDatagram(const uint8_t* bytes,
                                          size_t length,
                                          RelayedDatagram* datagram) {
  if (length < kSocks5UdpHeaderPrefixSize)
    return RelayedDatagramStatus::kNoPrefix;
  const uint8_t address_type = bytes[3];
  const size_t header_size = HeaderSizeOfType(address_type);
  // Keeps the reads below in bounds and demands a payload: with type 1, 10 bytes are too short and
  // 11 carry one payload byte. An unknown type is measured as IPv4 here and turned away next.
  if (length <= header_size)
    return RelayedDatagramStatus::kTooShort;
  if (bytes[2] != 0 ||
      (address_type != kSocks5AddressTypeIPv4 && address_type != kSocks5AddressTypeIPv6))
    return RelayedDatagramStatus::kUnsupported;
  const size_t address_size = header_size - kSocks5UdpHeaderPrefixSize - kPortSize;
  const net::IPAddress address(bytes + kSocks5UdpHeaderPrefixSize, address_size);
  const uint16_t port = static_cast<uint16_t>(bytes[header_size - 2] << 8 | bytes[header_size - 1]);
  datagram->source = net::IPEndPoint(address, port);
  datagram->payload_offset = header_size;
  return RelayedDatagramStatus::kDelivered;
}

}  // namespace internal
}  // namespace mirava
