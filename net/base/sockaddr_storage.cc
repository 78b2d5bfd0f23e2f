/*
 * Initialises and copies a socket address buffer so that each object's pointer refers to its own
 * storage.
 */
#include "net/base/sockaddr_storage.h"

#include <string.h>

namespace net {

SockaddrStorage::SockaddrStorage()
    : addr_len(sizeof(addr_storage)), addr(reinterpret_cast<struct sockaddr*>(&addr_storage)) {
  memset(&addr_storage, 0, sizeof(addr_storage));
}

SockaddrStorage::SockaddrStorage(const SockaddrStorage& other)
    : addr_len(other.addr_len), addr(reinterpret_cast<struct sockaddr*>(&addr_storage)) {
  memcpy(&addr_storage, &other.addr_storage, sizeof(addr_storage));
}

// Written out because the const addr member rules out a default assignment; addr keeps pointing
// here.
SockaddrStorage& SockaddrStorage::operator=(const SockaddrStorage& other) {
  addr_len = other.addr_len;
  memcpy(&addr_storage, &other.addr_storage, sizeof(addr_storage));
  return *this;
}

}  // namespace net
