// UDPServerSocket: a datagram socket bound to a local endpoint, sending to
// and receiving from any peer.
#ifndef NET_SOCKET_UDP_SERVER_SOCKET_H_
#define NET_SOCKET_UDP_SERVER_SOCKET_H_

#include <stdint.h>

#include <utility>

#include "net/socket/udp_socket_posix.h"

namespace net {

// Same thread and callback rules as UDPSocketPosix. The Allow* settings and
// the multicast settings apply to the next Listen.
//
// Departure from the documented behaviour: Listen closed the socket only
// when an option failed. Here a failed Bind closes it too. Why: the open
// descriptor was overwritten by the next Listen's Open and leaked.
class UDPServerSocket {
 public:
  UDPServerSocket() = default;
  ~UDPServerSocket() = default;
  UDPServerSocket(const UDPServerSocket&) = delete;
  UDPServerSocket& operator=(const UDPServerSocket&) = delete;

  // Opens, applies the allowed options and binds; any failure closes the
  // socket (so Listen may be tried again) and is returned.
  int Listen(const IPEndPoint& address);
  void Close() { socket_.Close(); }

  int GetPeerAddress(IPEndPoint* address) const { return socket_.GetPeerAddress(address); }
  int GetLocalAddress(IPEndPoint* address) const { return socket_.GetLocalAddress(address); }
  void UseNonBlockingIO() {}
  int SetDontFragment() { return socket_.SetDontFragment(); }
  void SetConfirmFlag(bool confirm) { socket_.SetConfirmFlag(confirm); }

  int RecvFrom(IOBuffer* buffer, int length, IPEndPoint* address, CompletionOnceCallback callback) {
    return socket_.RecvFrom(buffer, length, address, std::move(callback));
  }
  int SendTo(IOBuffer* buffer,
             int length,
             const IPEndPoint& address,
             CompletionOnceCallback callback) {
    return socket_.SendTo(buffer, length, address, std::move(callback));
  }

  int SetReceiveBufferSize(int32_t size) { return socket_.SetReceiveBufferSize(size); }
  int SetSendBufferSize(int32_t size) { return socket_.SetSendBufferSize(size); }
  void AllowAddressReuse() { allow_address_reuse_ = true; }
  void AllowBroadcast() { allow_broadcast_ = true; }
  void AllowPortSharing() { allow_port_sharing_ = true; }
  int JoinMulticastGroup(const IPAddress& group) const { return socket_.JoinMulticastGroup(group); }
  int LeaveMulticastGroup(const IPAddress& group) const {
    return socket_.LeaveMulticastGroup(group);
  }
  int SetMulticastInterface(uint32_t index) { return socket_.SetMulticastInterface(index); }
  int SetMulticastTtl(int ttl) { return socket_.SetMulticastTtl(ttl); }
  int SetMulticastLoopback(bool loopback) { return socket_.SetMulticastLoopback(loopback); }
  int SetDscp(int dscp) { return socket_.SetDscp(dscp); }
  void DetachFromThread() {}

 private:
  UDPSocketPosix socket_;
  bool allow_address_reuse_ = false;
  bool allow_broadcast_ = false;
  bool allow_port_sharing_ = false;
};

}  // namespace net

#endif  // NET_SOCKET_UDP_SERVER_SOCKET_H_
