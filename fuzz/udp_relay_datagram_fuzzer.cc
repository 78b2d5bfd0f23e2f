// A datagram from the SOCKS5 relay, as the UDP channel unwraps it. A
// delivered one has a payload after its header, no fragment number, and a
// source of the family its address type names; wrapping that payload for
// that source gives back the datagram, short of its reserved bytes.
#include <string.h>

#include <vector>

#include "fuzz/fuzz_target.h"
#include "mirava_base/internal/socks5_udp_header.h"

using mirava::internal::ReadRelayedDatagram;
using mirava::internal::RelayedDatagram;
using mirava::internal::RelayedDatagramStatus;

MIRAVA_FUZZ_TARGET(udp_relay_datagram) {
  RelayedDatagram datagram;
  const RelayedDatagramStatus status = ReadRelayedDatagram(data, size, &datagram);
  FUZZ_CHECK((status == RelayedDatagramStatus::kNoPrefix) ==
             (size < mirava::internal::kSocks5UdpHeaderPrefixSize));
  if (status != RelayedDatagramStatus::kDelivered)
    return 0;
  FUZZ_CHECK(data[2] == 0);
  FUZZ_CHECK(datagram.payload_offset < size);
  if (data[3] == mirava::internal::kSocks5AddressTypeIPv6)
    FUZZ_CHECK(datagram.source.address().IsIPv6());
  else
    FUZZ_CHECK(data[3] == mirava::internal::kSocks5AddressTypeIPv4 &&
               datagram.source.address().IsIPv4());

  const size_t header_size = mirava::internal::Socks5UdpHeaderSize(datagram.source);
  FUZZ_CHECK(header_size == datagram.payload_offset);
  std::vector<uint8_t> wrapped(size);
  mirava::internal::WriteSocks5UdpHeader(datagram.source, wrapped.data());
  memcpy(wrapped.data() + header_size, data + header_size, size - header_size);
  FUZZ_CHECK(memcmp(wrapped.data() + 2, data + 2, size - 2) == 0);
  RelayedDatagram again;
  FUZZ_CHECK(ReadRelayedDatagram(wrapped.data(), wrapped.size(), &again) ==
             RelayedDatagramStatus::kDelivered);
  FUZZ_CHECK(again.source == datagram.source && again.payload_offset == header_size);
  return 0;
}
