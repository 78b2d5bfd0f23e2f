// Finding this process's socket descriptors by their local endpoint, for
// tests that look at a socket's options below the socket classes.
// Test-only.
#ifndef TESTS_SUPPORT_SOCKET_DESCRIPTORS_H_
#define TESTS_SUPPORT_SOCKET_DESCRIPTORS_H_

#include <sys/socket.h>

#include "net/base/ip_endpoint.h"
#include "net/base/sockaddr_storage.h"

namespace test_support {

// The descriptor of this process whose local endpoint is |local|, or -1.
inline int FindDescriptor(const net::IPEndPoint& local) {
  for (int fd = 0; fd < 1024; ++fd) {
    net::SockaddrStorage storage;
    net::IPEndPoint endpoint;
    if (getsockname(fd, storage.addr, &storage.addr_len) == 0 &&
        endpoint.FromSockAddr(storage.addr, storage.addr_len) && endpoint == local)
      return fd;
  }
  return -1;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_SOCKET_DESCRIPTORS_H_
