// AddressList: the endpoints a host name stands for, in the order to try.
#ifndef NET_BASE_ADDRESS_LIST_H_
#define NET_BASE_ADDRESS_LIST_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "net/base/ip_endpoint.h"

namespace net {

// A plain value; any thread may use its own copies.
class AddressList {
 public:
  AddressList() = default;
  explicit AddressList(const IPEndPoint& endpoint) { endpoints_.push_back(endpoint); }

  static AddressList CreateFromIPAddress(const IPAddress& address, uint16_t port) {
    return AddressList(IPEndPoint(address, port));
  }

  void push_back(const IPEndPoint& endpoint) { endpoints_.push_back(endpoint); }
  size_t size() const { return endpoints_.size(); }
  bool empty() const { return endpoints_.empty(); }
  const IPEndPoint& operator[](size_t index) const { return endpoints_[index]; }
  const IPEndPoint& front() const { return endpoints_.front(); }
  const std::vector<IPEndPoint>& endpoints() const { return endpoints_; }

  const std::string& canonical_name() const { return canonical_name_; }
  void set_canonical_name(const std::string& name) { canonical_name_ = name; }

 private:
  std::vector<IPEndPoint> endpoints_;
  std::string canonical_name_;
};

}  // namespace net

#endif  // NET_BASE_ADDRESS_LIST_H_
