/*
 * Wraps one SocketPosix, translating IPEndPoint to and from socket addresses and applying the TCP
 * options. Open creates the inner socket and Close destroys it, so a null socket_ is the closed
 * state that the other methods test for. Connect results pass through HandleConnectCompleted
 * whether they come at once or later. A caller trying several addresses brackets them with the
 * Start and End logging calls, which postpone the end-of-connect step to the final result.
 */
#include "net/socket/tcp_socket_posix.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "net/base/net_errors.h"
#include "net/base/sockaddr_storage.h"

namespace net {
namespace {

constexpr int kTCPKeepAliveSeconds = 45;

}  // namespace

// The order matters for partial failure: SO_KEEPALIVE is switched on first and stays on if a
// timing option then fails. With a delay of 45, the first probe goes out after 45 idle seconds and
// unanswered ones repeat every 45 seconds.
bool SetTCPKeepAlive(int fd, bool enable, int delay_seconds) {
  const int on = enable ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on))) {
    PLOG(ERROR) << "Failed to set SO_KEEPALIVE on fd: " << fd;
    return false;
  }
  if (!enable)
    return true;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &delay_seconds, sizeof(delay_seconds))) {
    PLOG(ERROR) << "Failed to set TCP_KEEPIDLE on fd: " << fd;
    return false;
  }
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &delay_seconds, sizeof(delay_seconds))) {
    PLOG(ERROR) << "Failed to set TCP_KEEPINTVL on fd: " << fd;
    return false;
  }
  return true;
}

TCPSocketPosix::TCPSocketPosix() = default;

TCPSocketPosix::~TCPSocketPosix() {
  Close();
}

// The new socket is stored only if it opened. On failure socket_ becomes null, so any socket held
// before is gone in both cases.
int TCPSocketPosix::Open(AddressFamily family) {
  auto socket = std::make_unique<SocketPosix>();
  const int rv = socket->Open(ConvertAddressFamily(family));
  socket_ = rv == OK ? std::move(socket) : nullptr;
  return rv;
}

int TCPSocketPosix::Bind(const IPEndPoint& address) {
  SockaddrStorage storage;
  // The endpoint is converted before the socket is tested, so a bad address gives
  // ERR_ADDRESS_INVALID even when nothing is open.
  if (!address.ToSockAddr(storage.addr, &storage.addr_len))
    return ERR_ADDRESS_INVALID;
  if (!socket_)
    return ERR_SOCKET_NOT_CONNECTED;
  return socket_->Bind(storage);
}

int TCPSocketPosix::Connect(const IPEndPoint& address, CompletionOnceCallback callback) {
  SockaddrStorage storage;
  if (!address.ToSockAddr(storage.addr, &storage.addr_len))
    return ERR_ADDRESS_INVALID;
  if (!socket_)
    return ERR_SOCKET_NOT_CONNECTED;
  // Unretained this: the callback lives in socket_, which this object owns.
  const int rv = socket_->Connect(
      storage,
      base::BindOnce([](TCPSocketPosix* self, CompletionOnceCallback callback,
                        int result) { self->DidCompleteConnect(std::move(callback), result); },
                     this, std::move(callback)));
  // A pending connect reaches HandleConnectCompleted through DidCompleteConnect instead, so it is
  // not handled twice.
  if (rv != ERR_IO_PENDING)
    HandleConnectCompleted(rv);
  return rv;
}

void TCPSocketPosix::DidCompleteConnect(CompletionOnceCallback callback, int rv) {
  // Done before the callback, which may close or delete this object.
  HandleConnectCompleted(rv);
  std::move(callback).RunWith(rv);
}

void TCPSocketPosix::HandleConnectCompleted(int rv) {
  if (!logging_multiple_connect_attempts_)
    LogConnectEnd(rv);
}

// Looks up the local address after a successful connect and logs only if that lookup fails. A
// failed connect or a missing socket ends it early.
void TCPSocketPosix::LogConnectEnd(int net_error) {
  if (net_error != OK || !socket_)
    return;
  SockaddrStorage storage;
  const int rv = socket_->GetLocalAddress(&storage);
  if (rv != OK)
    PLOG(ERROR) << "GetLocalAddress() [rv: " << rv << "] error";
}

void TCPSocketPosix::StartLoggingMultipleConnectAttempts() {
  logging_multiple_connect_attempts_ = true;
}

// Does nothing without a matching Start, so one End settles the whole series.
void TCPSocketPosix::EndLoggingMultipleConnectAttempts(int net_error) {
  if (!logging_multiple_connect_attempts_)
    return;
  LogConnectEnd(net_error);
  logging_multiple_connect_attempts_ = false;
}

bool TCPSocketPosix::IsConnected() const {
  return socket_ && socket_->IsConnected();
}

bool TCPSocketPosix::IsConnectedAndIdle() const {
  return socket_ && socket_->IsConnectedAndIdle();
}

int TCPSocketPosix::Read(IOBuffer* buffer, int length, CompletionOnceCallback callback) {
  if (!socket_)
    return ERR_SOCKET_NOT_CONNECTED;
  return socket_->Read(buffer, length, std::move(callback));
}

int TCPSocketPosix::ReadIfReady(IOBuffer* buffer, int length, CompletionOnceCallback callback) {
  if (!socket_)
    return ERR_SOCKET_NOT_CONNECTED;
  return socket_->ReadIfReady(buffer, length, std::move(callback));
}

int TCPSocketPosix::CancelReadIfReady() {
  // Without a socket there is no read to cancel, which counts as success.
  return socket_ ? socket_->CancelReadIfReady() : OK;
}

int TCPSocketPosix::Write(IOBuffer* buffer, int length, CompletionOnceCallback callback) {
  if (!socket_)
    return ERR_SOCKET_NOT_CONNECTED;
  return socket_->Write(buffer, length, std::move(callback));
}

int TCPSocketPosix::GetLocalAddress(IPEndPoint* address) const {
  if (!socket_)
    return ERR_SOCKET_NOT_CONNECTED;
  SockaddrStorage storage;
  const int rv = socket_->GetLocalAddress(&storage);
  if (rv != OK)
    return rv;
  return address->FromSockAddr(storage.addr, storage.addr_len) ? OK : ERR_ADDRESS_INVALID;
}

int TCPSocketPosix::GetPeerAddress(IPEndPoint* address) const {
  // Stricter than GetLocalAddress: a peer needs a live connection, while a local address needs
  // just a socket.
  if (!IsConnected())
    return ERR_SOCKET_NOT_CONNECTED;
  SockaddrStorage storage;
  const int rv = socket_->GetPeerAddress(&storage);
  if (rv != OK)
    return rv;
  return address->FromSockAddr(storage.addr, storage.addr_len) ? OK : ERR_ADDRESS_INVALID;
}

// Call only after a successful Open, because socket_ is used without a null test.
void TCPSocketPosix::SetDefaultOptionsForClient() {
  SetTCPNoDelay(socket_->socket_fd(), true);
  SetTCPKeepAlive(socket_->socket_fd(), true, kTCPKeepAliveSeconds);
}

int TCPSocketPosix::SetReceiveBufferSize(int32_t size) {
  return socket_ ? SetSocketReceiveBufferSize(socket_->socket_fd(), size)
                 : ERR_SOCKET_NOT_CONNECTED;
}

int TCPSocketPosix::SetSendBufferSize(int32_t size) {
  return socket_ ? SetSocketSendBufferSize(socket_->socket_fd(), size) : ERR_SOCKET_NOT_CONNECTED;
}

// False means either that no socket is open or that an option could not be set.
bool TCPSocketPosix::SetKeepAlive(bool enable, int delay_seconds) {
  return socket_ && SetTCPKeepAlive(socket_->socket_fd(), enable, delay_seconds);
}

bool TCPSocketPosix::SetNoDelay(bool no_delay) {
  return socket_ && SetTCPNoDelay(socket_->socket_fd(), no_delay) == OK;
}

bool TCPSocketPosix::IsValid() const {
  return socket_ && socket_->socket_fd() != -1;
}

// May be repeated. A connect callback still held by the inner socket is destroyed with it.
void TCPSocketPosix::Close() {
  socket_.reset();
}

}  // namespace net
