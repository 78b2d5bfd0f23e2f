// The SOCKS5 UDP request header that wraps every datagram relayed through a
// proxy: reserved (2 bytes), fragment (1), address type (1: IPv4, 4: IPv6),
// the address (4 or 16 bytes) and the port (2), in network byte order, then
// the payload.
//
//   std::vector<uint8_t> wrapped(Socks5UdpHeaderSize(destination) + size);
//   WriteSocks5UdpHeader(destination, wrapped.data());   // then the payload
//   RelayedDatagram datagram;
//   if (ReadRelayedDatagram(bytes, length, &datagram) == RelayedDatagramStatus::kDelivered)
//     ... bytes + datagram.payload_offset, from datagram.source ...
//
// Threads: plain functions, any thread.
#ifndef MIRAVA_BASE_INTERNAL_SOCKS5_UDP_HEADER_H_
#define MIRAVA_BASE_INTERNAL_SOCKS5_UDP_HEADER_H_

#include <stddef.h>
#include <stdint.h>

#include "net/base/ip_endpoint.h"

namespace mirava {
namespace internal {

inline constexpr uint8_t kSocks5AddressTypeIPv4 = 0x01;
inline constexpr uint8_t kSocks5AddressTypeIPv6 = 0x04;
// Reserved, fragment and address type: what is read before the header's size
// is known.
inline constexpr size_t kSocks5UdpHeaderPrefixSize = 4;

// The header that sends a payload to |destination| through the relay: type
// 4 for an IPv6 address, 1 for any other; an address of neither size goes
// out as zeros. Write fills Socks5UdpHeaderSize(destination) bytes at |out|.
size_t Socks5UdpHeaderSize(const net::IPEndPoint& destination);
void WriteSocks5UdpHeader(const net::IPEndPoint& destination, uint8_t* out);

enum class RelayedDatagramStatus {
  kDelivered,
  // Shorter than the prefix: dropped without a word.
  kNoPrefix,
  // No payload after the header.
  kTooShort,
  // A fragment (not reassembled) or an address type other than 1 or 4.
  kUnsupported,
};

struct RelayedDatagram {
  net::IPEndPoint source;
  // Where the payload starts; it runs to the end of the datagram.
  size_t payload_offset = 0;
};

// Reads the header of |length| bytes at |bytes|; |datagram| is set only for
// kDelivered. The reserved bytes are not read.
RelayedDatagramStatus ReadRelayedDatagram(const uint8_t* bytes,
                                          size_t length,
                                          RelayedDatagram* datagram);

}  // namespace internal
}  // namespace mirava

#endif  // MIRAVA_BASE_INTERNAL_SOCKS5_UDP_HEADER_H_
