// HostPortPair: a host text (name or literal) and a port.
#ifndef NET_BASE_HOST_PORT_PAIR_H_
#define NET_BASE_HOST_PORT_PAIR_H_

#include <stdint.h>

#include <string>

namespace net {

// A plain value; any thread may use its own copies.
class HostPortPair {
 public:
  HostPortPair() = default;
  HostPortPair(const std::string& host, uint16_t port) : host_(host), port_(port) {}

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

 private:
  std::string host_;
  uint16_t port_ = 0;
};

}  // namespace net

#endif  // NET_BASE_HOST_PORT_PAIR_H_
