/*
 * Sends and receives datagrams on a non-blocking descriptor. RecvFrom and SendTo try the system
 * call at once; if it would block, they save the arguments, watch the descriptor, and the
 * OnFileCan... handlers repeat the call and run the callback. At most one receive and one send may
 * be pending. Multicast interface, TTL and loopback are only stored by their setters and reach the
 * kernel in Bind, so they must be set before it, while the other options act on the open
 * descriptor directly. Close drops pending work and lets the object be opened again.
 */
#include "net/socket/udp_socket_posix.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/message_loop/current_io_context.h"
#include "base/message_loop/libevent_message_pump.h"
#include "net/base/net_errors.h"
#include "net/base/sockaddr_storage.h"
#include "net/socket/socket_posix.h"

namespace net {
namespace {

// XORed with the descriptor in Open to form socket_hash_, which Close compares before closing, so
// an overwritten socket_ stops the process instead of closing some other descriptor.
constexpr int kFdCheckMask = 0x5a3c96e1;
constexpr int kPmtuDiscoverDo = IP_PMTUDISC_DO;

int SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? OK : MapSystemError(errno);
}

}  // namespace

UDPSocketPosix::UDPSocketPosix()
    : read_socket_watcher_(FROM_HERE), write_socket_watcher_(FROM_HERE) {}

UDPSocketPosix::~UDPSocketPosix() {
  Close();
}

int UDPSocketPosix::Open(AddressFamily family) {
  // Opening over a live descriptor would lose it, so Close must come first.
  DCHECK(socket_ == -1);
  addr_family_ = ConvertAddressFamily(family);
  socket_ = socket(addr_family_, SOCK_DGRAM, 0);
  if (socket_ < 0)
    return MapSystemError(errno);
  // Must precede any path that calls Close, which checks this value.
  socket_hash_ = socket_ ^ kFdCheckMask;
  if (!base::SetNonBlocking(socket_)) {
    // errno is saved first because the calls made by Close can change it.
    const int rv = MapSystemError(errno);
    Close();
    return rv;
  }
  return OK;
}

// Passes on only the settings that differ from the system defaults, which are loopback on, TTL 1
// and no chosen interface. The IPv4 loopback and TTL options are given a single byte, the IPv6
// ones an int.
int UDPSocketPosix::SetMulticastOptions() {
  if (!(socket_options_ & kSocketOptionMulticastLoop)) {
    int rv;
    if (addr_family_ == AF_INET) {
      const uint8_t loop = 0;
      rv = setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    } else {
      const int loop = 0;
      rv = setsockopt(socket_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof(loop));
    }
    if (rv < 0)
      return MapSystemError(errno);
  }
  if (multicast_time_to_live_ != 1) {
    int rv;
    if (addr_family_ == AF_INET) {
      // The cast loses nothing, as SetMulticastTtl accepts only 0 to 255.
      const uint8_t ttl = static_cast<uint8_t>(multicast_time_to_live_);
      rv = setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    } else {
      rv = setsockopt(socket_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &multicast_time_to_live_,
                      sizeof(multicast_time_to_live_));
    }
    if (rv < 0)
      return MapSystemError(errno);
  }
  if (multicast_interface_ != 0) {
    if (addr_family_ == AF_INET) {
      // The interface is chosen by index, so the address field stays at INADDR_ANY.
      ip_mreqn mreq = {};
      mreq.imr_ifindex = static_cast<int>(multicast_interface_);
      mreq.imr_address.s_addr = htonl(INADDR_ANY);
      if (setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof(mreq)) < 0)
        return MapSystemError(errno);
    } else if (addr_family_ == AF_INET6) {
      const int index = static_cast<int>(multicast_interface_);
      if (setsockopt(socket_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) < 0)
        return MapSystemError(errno);
    } else {
      return ERR_ADDRESS_INVALID;
    }
  }
  return OK;
}

// A failure leaves the descriptor open and is_bound_ false; closing it is up to the caller, as
// UDPServerSocket::Listen does.
int UDPSocketPosix::Bind(const IPEndPoint& address) {
  if (socket_ == -1)
    return ERR_SOCKET_NOT_CONNECTED;
  int rv = SetMulticastOptions();
  if (rv != OK)
    return rv;
  SockaddrStorage storage;
  if (!address.ToSockAddr(storage.addr, &storage.addr_len))
    return ERR_ADDRESS_INVALID;
  if (bind(socket_, storage.addr, storage.addr_len) < 0)
    return MapSystemError(errno);
  is_bound_ = true;
  local_address_.reset();
  return OK;
}

int UDPSocketPosix::GetLocalAddress(IPEndPoint* address) const {
  if (!is_bound_)
    return ERR_SOCKET_NOT_CONNECTED;
  // Asked of the kernel once and then cached until Bind or Close. After binding to port 0 this
  // yields the port the kernel picked, not 0.
  if (!local_address_) {
    SockaddrStorage storage;
    if (getsockname(socket_, storage.addr, &storage.addr_len) < 0)
      return MapSystemError(errno);
    auto endpoint = std::make_unique<IPEndPoint>();
    if (!endpoint->FromSockAddr(storage.addr, storage.addr_len))
      return ERR_ADDRESS_INVALID;
    local_address_ = std::move(endpoint);
  }
  *address = *local_address_;
  return OK;
}

int UDPSocketPosix::GetPeerAddress(IPEndPoint* address) const {
  if (!is_bound_)
    return ERR_SOCKET_NOT_CONNECTED;
  // getpeername fails while the socket has no peer. Failures are not cached, so a later call asks
  // again.
  if (!remote_address_) {
    SockaddrStorage storage;
    if (getpeername(socket_, storage.addr, &storage.addr_len) < 0)
      return MapSystemError(errno);
    auto endpoint = std::make_unique<IPEndPoint>();
    if (!endpoint->FromSockAddr(storage.addr, storage.addr_len))
      return ERR_ADDRESS_INVALID;
    remote_address_ = std::move(endpoint);
  }
  *address = *remote_address_;
  return OK;
}

// A result other than ERR_IO_PENDING is final and the callback is not run. While a receive is
// pending, |address| is kept as a raw pointer and must stay valid until the callback runs or the
// socket is closed.
int UDPSocketPosix::RecvFrom(IOBuffer* buffer,
                             int length,
                             IPEndPoint* address,
                             CompletionOnceCallback callback) {
  CHECK(read_callback_.is_null()) << "a receive is already pending";
  const int rv = InternalRecvFrom(buffer, length, address);
  if (rv != ERR_IO_PENDING)
    return rv;
  // The watch is persistent, so a wakeup that finds nothing to read needs no new registration.
  // Arguments are saved only after it succeeds; on failure read_callback_ stays null and RecvFrom
  // can be called again.
  if (!base::CurrentIoContext::Get().WatchFileDescriptor(
          socket_, true, base::LibeventMessagePump::WATCH_READ, &read_socket_watcher_, this)) {
    PLOG(ERROR) << "WatchFileDescriptor failed on read";
    return MapSystemError(errno);
  }
  read_buf_ = buffer;
  read_buf_len_ = length;
  recv_from_address_ = address;
  read_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

// Returns the datagram's size, where 0 is an empty datagram and not an end of stream. Example: a
// 600-byte datagram read with a length of 512 sets MSG_TRUNC and gives ERR_MSG_TOO_BIG, not 512.
int UDPSocketPosix::InternalRecvFrom(IOBuffer* buffer, int length, IPEndPoint* address) {
  SockaddrStorage storage;
  iovec iov = {buffer->data(), static_cast<size_t>(length)};
  msghdr msg = {};
  msg.msg_name = storage.addr;
  msg.msg_namelen = storage.addr_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t bytes;
  do {
    bytes = recvmsg(socket_, &msg, 0);
  } while (bytes < 0 && errno == EINTR);
  if (bytes < 0)
    return MapSystemError(errno);
  // The rest of an oversize datagram is gone; the caller must not take the
  // cut bytes for a whole message.
  if (msg.msg_flags & MSG_TRUNC)
    return ERR_MSG_TOO_BIG;
  // recvmsg has replaced msg_namelen with the sender's actual address length. A null |address|
  // means the sender is not wanted.
  if (address && !address->FromSockAddr(storage.addr, msg.msg_namelen))
    return ERR_ADDRESS_INVALID;
  return static_cast<int>(bytes);
}

int UDPSocketPosix::SendTo(IOBuffer* buffer,
                           int length,
                           const IPEndPoint& address,
                           CompletionOnceCallback callback) {
  CHECK(write_callback_.is_null()) << "a send is already pending";
  const int rv = InternalSendTo(buffer, length, &address);
  if (rv != ERR_IO_PENDING)
    return rv;
  if (!base::CurrentIoContext::Get().WatchFileDescriptor(
          socket_, true, base::LibeventMessagePump::WATCH_WRITE, &write_socket_watcher_, this)) {
    PLOG(ERROR) << "WatchFileDescriptor failed on write";
    return MapSystemError(errno);
  }
  write_buf_ = buffer;
  write_buf_len_ = length;
  // Copied because the caller's reference need not outlive this call, while the retry happens
  // later.
  send_to_address_ = std::make_unique<IPEndPoint>(address);
  write_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

// Without an address, sendto gets a null destination, which works only on a socket that has a
// peer. A signal that interrupts the call just repeats it.
int UDPSocketPosix::InternalSendTo(IOBuffer* buffer, int length, const IPEndPoint* address) {
  SockaddrStorage storage;
  sockaddr* destination = nullptr;
  socklen_t destination_length = 0;
  if (address) {
    if (!address->ToSockAddr(storage.addr, &storage.addr_len))
      return ERR_ADDRESS_INVALID;
    destination = storage.addr;
    destination_length = storage.addr_len;
  }
  ssize_t bytes;
  do {
    bytes = sendto(socket_, buffer->data(), static_cast<size_t>(length), sendto_flags_, destination,
                   destination_length);
  } while (bytes < 0 && errno == EINTR);
  return bytes >= 0 ? static_cast<int>(bytes) : MapSystemError(errno);
}

void UDPSocketPosix::OnFileCanReadWithoutBlocking(int /*fd*/) {
  if (read_callback_.is_null())
    return;
  const int rv = InternalRecvFrom(read_buf_.get(), read_buf_len_, recv_from_address_);
  if (rv == ERR_IO_PENDING)
    return;
  // Cleared before the callback runs: it may start another RecvFrom, whose buffer, address and
  // watch would be wiped if this came afterwards.
  read_buf_ = nullptr;
  read_buf_len_ = 0;
  recv_from_address_ = nullptr;
  read_socket_watcher_.StopWatchingFileDescriptor();
  std::move(read_callback_).RunWith(rv);
}

void UDPSocketPosix::OnFileCanWriteWithoutBlocking(int /*fd*/) {
  if (write_callback_.is_null())
    return;
  const int rv = InternalSendTo(write_buf_.get(), write_buf_len_, send_to_address_.get());
  if (rv == ERR_IO_PENDING)
    return;
  // Same order as for reads, so a SendTo made inside the callback keeps its own state. Send errors
  // also arrive through the callback.
  write_buf_ = nullptr;
  write_buf_len_ = 0;
  send_to_address_.reset();
  write_socket_watcher_.StopWatchingFileDescriptor();
  std::move(write_callback_).RunWith(rv);
}

int UDPSocketPosix::SetReceiveBufferSize(int32_t size) {
  return SetSocketReceiveBufferSize(socket_, size);
}

int UDPSocketPosix::SetSendBufferSize(int32_t size) {
  return SetSocketSendBufferSize(socket_, size);
}

// An IPv6 socket that is not v6-only can also carry IPv4 traffic, so it needs the IPv4 option as
// well. A v6-only socket stops after the first option, and an IPv4 socket goes straight to the
// last line.
int UDPSocketPosix::SetDontFragment() {
  if (addr_family_ == AF_INET6) {
    int rv = SetIntOption(socket_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, kPmtuDiscoverDo);
    if (rv != OK)
      return rv;
    int v6_only = 0;
    socklen_t length = sizeof(v6_only);
    if (getsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, &length) < 0)
      return MapSystemError(errno);
    if (v6_only)
      return OK;
  }
  return SetIntOption(socket_, IPPROTO_IP, IP_MTU_DISCOVER, kPmtuDiscoverDo);
}

// Only changes the stored flags; sends made from then on, including the retry of a pending one,
// use them.
void UDPSocketPosix::SetConfirmFlag(bool confirm) {
  if (confirm)
    sendto_flags_ |= MSG_CONFIRM;
  else
    sendto_flags_ &= ~MSG_CONFIRM;
}

int UDPSocketPosix::AllowAddressReuse() {
  return SetIntOption(socket_, SOL_SOCKET, SO_REUSEADDR, 1);
}

int UDPSocketPosix::SetBroadcast(bool broadcast) {
  return SetIntOption(socket_, SOL_SOCKET, SO_BROADCAST, broadcast ? 1 : 0);
}

// Has to run before Bind to affect it. A kernel that does not know SO_REUSEPORT answers
// ENOPROTOOPT, which is accepted, leaving address reuse alone in force.
int UDPSocketPosix::AllowPortSharing() {
  static const int kOne = 1;
  int rv = AllowAddressReuse();
  if (rv != OK)
    return rv;
  if (setsockopt(socket_, SOL_SOCKET, SO_REUSEPORT, &kOne, sizeof(kOne)) < 0 &&
      errno != ENOPROTOOPT)
    return MapSystemError(errno);
  return OK;
}

int UDPSocketPosix::JoinMulticastGroup(const IPAddress& group_address) const {
  return ChangeGroupMembership(group_address, /*join=*/true);
}

int UDPSocketPosix::LeaveMulticastGroup(const IPAddress& group_address) const {
  return ChangeGroupMembership(group_address, /*join=*/false);
}

// The group's family must equal the socket's: an IPv4 group on an IPv6 socket gives
// ERR_ADDRESS_INVALID. An interface index of 0 lets the kernel choose the interface for a join.
int UDPSocketPosix::ChangeGroupMembership(const IPAddress& group_address, bool join) const {
  if (!is_bound_)
    return ERR_SOCKET_NOT_CONNECTED;
  if (group_address.IsIPv4()) {
    if (addr_family_ != AF_INET)
      return ERR_ADDRESS_INVALID;
    ip_mreqn mreq = {};
    mreq.imr_ifindex = static_cast<int>(multicast_interface_);
    mreq.imr_address.s_addr = htonl(INADDR_ANY);
    memcpy(&mreq.imr_multiaddr, group_address.bytes(), IPAddress::kIPv4AddressSize);
    const int option = join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP;
    return setsockopt(socket_, IPPROTO_IP, option, &mreq, sizeof(mreq)) == 0
               ? OK
               : MapSystemError(errno);
  }
  if (group_address.IsIPv6()) {
    if (addr_family_ != AF_INET6)
      return ERR_ADDRESS_INVALID;
    ipv6_mreq mreq = {};
    // Leaving names no interface: the kernel finds the membership by group.
    if (join)
      mreq.ipv6mr_interface = multicast_interface_;
    memcpy(&mreq.ipv6mr_multiaddr, group_address.bytes(), IPAddress::kIPv6AddressSize);
    const int option = join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP;
    return setsockopt(socket_, IPPROTO_IPV6, option, &mreq, sizeof(mreq)) == 0
               ? OK
               : MapSystemError(errno);
  }
  return ERR_ADDRESS_INVALID;
}

// Refused once bound, because Bind is what applies the value. The setting survives Close and is
// used again by the next Bind.
int UDPSocketPosix::SetMulticastInterface(uint32_t interface_index) {
  if (is_bound_)
    return ERR_SOCKET_IS_CONNECTED;
  multicast_interface_ = interface_index;
  return OK;
}

int UDPSocketPosix::SetMulticastTtl(int time_to_live) {
  if (is_bound_)
    return ERR_SOCKET_IS_CONNECTED;
  if (time_to_live < 0 || time_to_live > 255)
    return ERR_INVALID_ARGUMENT;
  multicast_time_to_live_ = time_to_live;
  return OK;
}

int UDPSocketPosix::SetMulticastLoopback(bool loopback) {
  if (is_bound_)
    return ERR_SOCKET_IS_CONNECTED;
  // A set bit leaves the kernel's default of looping back; a cleared one makes Bind turn it off.
  if (loopback)
    socket_options_ |= kSocketOptionMulticastLoop;
  else
    socket_options_ &= ~kSocketOptionMulticastLoop;
  return OK;
}

// -1 means leave unchanged. The code point fills the upper six bits of the traffic byte, above the
// two ECN bits, hence the shift: 46 becomes 184. An IPv6 socket gets both options, and the
// IPV6_TCLASS result is the one returned.
int UDPSocketPosix::SetDscp(int dscp) {
  if (dscp == -1)
    return OK;
  const int tos = dscp << 2;
  int rv = SetIntOption(socket_, IPPROTO_IP, IP_TOS, tos);
  if (addr_family_ == AF_INET6)
    rv = SetIntOption(socket_, IPPROTO_IPV6, IPV6_TCLASS, tos);
  return rv;
}

// Pending callbacks are dropped without being run. Calling it on a closed socket does nothing, so
// the destructor can call it regardless.
void UDPSocketPosix::Close() {
  if (socket_ == -1)
    return;
  read_buf_ = nullptr;
  read_buf_len_ = 0;
  recv_from_address_ = nullptr;
  read_callback_ = nullptr;
  write_buf_ = nullptr;
  write_buf_len_ = 0;
  send_to_address_.reset();
  write_callback_ = nullptr;
  // The watches must end while the number is still ours; once closed, it can be given to an
  // unrelated file.
  read_socket_watcher_.StopWatchingFileDescriptor();
  write_socket_watcher_.StopWatchingFileDescriptor();
  CHECK((socket_ ^ kFdCheckMask) == socket_hash_) << "UDP descriptor corrupted";
  // EINTR is not retried: Linux has already released the descriptor, and a second close could hit
  // one opened meanwhile by another thread.
  if (close(socket_) < 0 && errno != EINTR)
    PLOG(ERROR) << "close() failed";
  socket_ = -1;
  addr_family_ = 0;
  is_bound_ = false;
  local_address_.reset();
  remote_address_.reset();
}

}  // namespace net
