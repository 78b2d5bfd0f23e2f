// Preloaded into every test process (LD_PRELOAD, see tests/CMakeLists.txt):
// a TCP connection to an address off the loopback range stops the process
// with a message, before anything is sent. No test can thus reach a host off
// this machine, whatever address or URL it was given: above all not the
// model content server of a real environment, which the model downloader
// would otherwise fetch from when a test leaves the models base address
// unset. Test servers listen on 127.0.0.1 and are not affected.
//
// The library is built without sanitizers: it is also loaded into
// programs that are not instrumented (Python test peers, Node.js).
//
// Test-only.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#define GUARD_EXPORT __attribute__((visibility("default")))

typedef int (*ConnectFunction)(int, const struct sockaddr*, socklen_t);

static ConnectFunction g_next_connect;

__attribute__((constructor)) static void ResolveNextConnect(void) {
  g_next_connect = (ConnectFunction)dlsym(RTLD_NEXT, "connect");
}

// 1 when a connection to |address| stays on this machine: a loopback or
// unspecified IPv4 or IPv6 address (IPv4-mapped ones too), or an address of
// another family (a local socket). The tests call it (dlsym) to see that the
// guard is loaded.
GUARD_EXPORT int mirava_test_address_stays_local(const struct sockaddr* address, socklen_t length) {
  if (address == NULL || length < (socklen_t)sizeof(sa_family_t))
    return 1;
  if (address->sa_family == AF_INET) {
    // A shorter address is refused by the system itself.
    if (length < (socklen_t)sizeof(struct sockaddr_in))
      return 1;
    const uint32_t host = ntohl(((const struct sockaddr_in*)address)->sin_addr.s_addr);
    return (host >> 24) == 127 || host == INADDR_ANY;
  }
  if (address->sa_family == AF_INET6) {
    if (length < (socklen_t)sizeof(struct sockaddr_in6))
      return 1;
    const struct in6_addr* host = &((const struct sockaddr_in6*)address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(host) || IN6_IS_ADDR_UNSPECIFIED(host))
      return 1;
    if (IN6_IS_ADDR_V4MAPPED(host)) {
      const uint8_t* v4 = &host->s6_addr[12];
      return v4[0] == 127 || (v4[0] | v4[1] | v4[2] | v4[3]) == 0;
    }
    return 0;
  }
  return 1;
}

GUARD_EXPORT int connect(int fd, const struct sockaddr* address, socklen_t length) {
  if (!mirava_test_address_stays_local(address, length)) {
    int type = 0;
    socklen_t type_size = sizeof(type);
    // Datagram sockets send nothing when connected (and the resolver's own
    // connections do not come through here).
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type == SOCK_STREAM) {
      char text[INET6_ADDRSTRLEN] = "?";
      const void* host = address->sa_family == AF_INET
                             ? (const void*)&((const struct sockaddr_in*)address)->sin_addr
                             : (const void*)&((const struct sockaddr_in6*)address)->sin6_addr;
      inet_ntop(address->sa_family, host, text, sizeof(text));
      fprintf(stderr,
              "loopback-only test guard: connection to %s stopped: a test reaches no host "
              "off this machine\n",
              text);
      abort();
    }
  }
  ConnectFunction next = g_next_connect;
  if (next == NULL)  // a connection from a constructor that ran before ours
    next = (ConnectFunction)dlsym(RTLD_NEXT, "connect");
  return next(fd, address, length);
}
