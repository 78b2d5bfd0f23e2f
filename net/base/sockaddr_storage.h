// SockaddrStorage: room for any socket address, with its used length.
#ifndef NET_BASE_SOCKADDR_STORAGE_H_
#define NET_BASE_SOCKADDR_STORAGE_H_

#include <sys/socket.h>

namespace net {

// A plain value. |addr| always points at this object's own storage, also
// after a copy; |addr_len| starts as the full room and is set by whoever
// fills the storage.
struct SockaddrStorage {
  SockaddrStorage();
  SockaddrStorage(const SockaddrStorage& other);
  SockaddrStorage& operator=(const SockaddrStorage& other);

  struct sockaddr_storage addr_storage;
  socklen_t addr_len;
  struct sockaddr* const addr;
};

}  // namespace net

#endif  // NET_BASE_SOCKADDR_STORAGE_H_
