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
  return socket_.Bind(address);
}

}  // namespace net
