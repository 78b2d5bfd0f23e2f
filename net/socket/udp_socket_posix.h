// UDPSocketPosix: one non-blocking datagram socket under the net error
// convention.
#ifndef NET_SOCKET_UDP_SOCKET_POSIX_H_
#define NET_SOCKET_UDP_SOCKET_POSIX_H_

#include <stdint.h>

#include <memory>

#include "base/memory/scoped_refptr.h"
#include "base/message_loop/fd_watcher.h"
#include "net/base/completion_once_callback.h"
#include "net/base/io_buffer.h"
#include "net/base/ip_endpoint.h"

namespace net {

// Used on one thread, whose scheduler runs the libevent pump. RecvFrom and
// SendTo answer at once or ERR_IO_PENDING and run their callback once
// later; at most one of each may be pending (a second is a programming
// error). A datagram larger than the buffer is dropped and reported as
// ERR_MSG_TOO_BIG. Multicast settings are made before Bind.
//
// Departures from the documented behaviour:
// - SetMulticastTtl. Described: -4 for 256 or more. Here a negative TTL
//   gives -4 too. Why: it would be cast to one byte, another TTL than asked.
// - Close. Described: closes the descriptor. Here the cached local and
//   remote endpoints are dropped as well. Why: a closed socket answered
//   with the endpoints of its last connection.
class UDPSocketPosix : public base::FdWatcherDelegate {
 public:
  UDPSocketPosix();
  ~UDPSocketPosix() override;
  UDPSocketPosix(const UDPSocketPosix&) = delete;
  UDPSocketPosix& operator=(const UDPSocketPosix&) = delete;

  int Open(AddressFamily family);
  int Bind(const IPEndPoint& address);
  void Close();

  // ERR_SOCKET_NOT_CONNECTED until bound.
  int GetLocalAddress(IPEndPoint* address) const;
  int GetPeerAddress(IPEndPoint* address) const;

  // |address| (may be null) receives the sender; both it and |buffer| must
  // stay valid while the call is pending (the buffer is referenced).
  int RecvFrom(IOBuffer* buffer, int length, IPEndPoint* address, CompletionOnceCallback callback);
  int SendTo(IOBuffer* buffer,
             int length,
             const IPEndPoint& address,
             CompletionOnceCallback callback);

  int SetReceiveBufferSize(int32_t size);
  int SetSendBufferSize(int32_t size);
  int SetDontFragment();
  void SetConfirmFlag(bool confirm);
  int AllowAddressReuse();
  int SetBroadcast(bool broadcast);
  int AllowPortSharing();
  int JoinMulticastGroup(const IPAddress& group_address) const;
  int LeaveMulticastGroup(const IPAddress& group_address) const;
  // ERR_SOCKET_IS_CONNECTED once bound.
  int SetMulticastInterface(uint32_t interface_index);
  // ERR_INVALID_ARGUMENT for 256 and more.
  int SetMulticastTtl(int time_to_live);
  int SetMulticastLoopback(bool loopback);
  // -1 leaves the code point unchanged.
  int SetDscp(int dscp);

  bool is_connected() const { return is_bound_; }

  // base::FdWatcherDelegate:
  void OnFileCanReadWithoutBlocking(int fd) override;
  void OnFileCanWriteWithoutBlocking(int fd) override;

 private:
  // Joins or leaves the multicast group |group_address|.
  int ChangeGroupMembership(const IPAddress& group_address, bool join) const;

  static constexpr int kSocketOptionMulticastLoop = 1 << 0;

  int InternalRecvFrom(IOBuffer* buffer, int length, IPEndPoint* address);
  int InternalSendTo(IOBuffer* buffer, int length, const IPEndPoint* address);
  int SetMulticastOptions();

  int socket_ = -1;
  // socket_ ^ kFdCheckMask; a mismatch at close means memory corruption.
  int socket_hash_ = 0;
  int addr_family_ = 0;
  bool is_bound_ = false;
  int socket_options_ = kSocketOptionMulticastLoop;
  int sendto_flags_ = 0;
  uint32_t multicast_interface_ = 0;
  int multicast_time_to_live_ = 1;

  mutable std::unique_ptr<IPEndPoint> local_address_;
  mutable std::unique_ptr<IPEndPoint> remote_address_;

  base::FdWatcher read_socket_watcher_;
  base::FdWatcher write_socket_watcher_;

  base::scoped_refptr<IOBuffer> read_buf_;
  int read_buf_len_ = 0;
  IPEndPoint* recv_from_address_ = nullptr;
  CompletionOnceCallback read_callback_;

  base::scoped_refptr<IOBuffer> write_buf_;
  int write_buf_len_ = 0;
  std::unique_ptr<IPEndPoint> send_to_address_;
  CompletionOnceCallback write_callback_;
};

}  // namespace net

#endif  // NET_SOCKET_UDP_SOCKET_POSIX_H_
