#include "net/socket/udp_server_socket.h"

#include "net/base/net_errors.h"

namespace net {

int UDPServerSocket::Listen(const IPEndPoint& address) {
  int rv = socket_.Open(address.GetFamily());
  if (rv != OK)
    return rv;
  if (allow_address_reuse_)
    rv = socket_.AllowAddressReuse();
  if (rv == OK && allow_broadcast_)
    rv = socket_.SetBroadcast(true);
  if (rv == OK && allow_port_sharing_)
    rv = socket_.AllowPortSharing();
  if (rv != OK) {
    socket_.Close();
    return rv;
  }
  rv = socket_.Bind(address);
  // A failed Listen leaves the socket closed like a fresh one: left open, the
  // next Listen would open a second descriptor over the first.
  if (rv != OK)
    socket_.Close();
  return rv;
}

}  // namespace net
