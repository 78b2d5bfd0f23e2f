/*
 * Runs a non-blocking stream socket on the current thread's IO message loop. Connect, Read and
 * Write first try the system call at once and return its result; only when it would block do they
 * watch the descriptor, keep the callback and return ERR_IO_PENDING. The loop then calls the
 * OnFileCan... methods, which finish the operation and run the callback. Connect and Write share
 * one watcher and one callback slot, told apart by waiting_connect_, so only one of them can be
 * pending, while a read may wait beside it. Close drops pending callbacks without running them.
 */
#include "net/socket/socket_posix.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/message_loop/current_io_context.h"
#include "base/message_loop/libevent_message_pump.h"
#include "net/base/net_errors.h"

namespace net {

int CreatePlatformSocket(int family, int type, int protocol, int* fd) {
  *fd = socket(family, type, protocol);
  return *fd < 0 ? MapSystemError(errno) : OK;
}

int SetTCPNoDelay(int fd, bool no_delay) {
  const int on = no_delay ? 1 : 0;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? OK
                                                                        : MapSystemError(errno);
}

int SetSocketReceiveBufferSize(int fd, int size) {
  return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0 ? OK
                                                                         : MapSystemError(errno);
}

int SetSocketSendBufferSize(int fd, int size) {
  return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0 ? OK
                                                                         : MapSystemError(errno);
}

SocketPosix::SocketPosix() : read_watcher_(FROM_HERE), write_watcher_(FROM_HERE) {}

SocketPosix::~SocketPosix() {
  Close();
}

int SocketPosix::Open(int address_family) {
  DCHECK(socket_fd_ == -1);
  // A Unix-domain socket has no TCP protocol, so it takes the default, 0.
  const int rv = CreatePlatformSocket(address_family, SOCK_STREAM,
                                      address_family == AF_UNIX ? 0 : IPPROTO_TCP, &socket_fd_);
  if (rv != OK) {
    PLOG(ERROR) << "CreatePlatformSocket() failed";
    socket_fd_ = -1;
    return rv;
  }
  if (!base::SetNonBlocking(socket_fd_)) {
    // Mapped before Close, whose own system calls may change errno.
    const int error = MapSystemError(errno);
    Close();
    return error;
  }
  return OK;
}

int SocketPosix::Bind(const SockaddrStorage& address) {
  if (bind(socket_fd_, address.addr, address.addr_len) < 0) {
    PLOG(ERROR) << "bind() failed";
    return MapSystemError(errno);
  }
  return OK;
}

int SocketPosix::Connect(const SockaddrStorage& address, CompletionOnceCallback callback) {
  DCHECK(!waiting_connect_);
  // The copy lets the caller's address go away, and also serves GetPeerAddress later.
  peer_address_ = std::make_unique<SockaddrStorage>(address);
  int rv = DoConnect();
  // The connect finished or failed at once; the callback is dropped and never runs.
  if (rv != ERR_IO_PENDING)
    return rv;
  if (!base::CurrentIoContext::Get().WatchFileDescriptor(
          socket_fd_, true, base::LibeventMessagePump::WATCH_WRITE, &write_watcher_, this)) {
    PLOG(ERROR) << "WatchFileDescriptor failed on connect";
    return MapSystemError(errno);
  }
  // A reset may have arrived before the watch was set up.
  rv = ConnectResult();
  // OK here only means that no error has shown up yet. The connect still counts as pending until
  // the descriptor becomes writable.
  if (rv != OK && rv != ERR_IO_PENDING) {
    write_watcher_.StopWatchingFileDescriptor();
    return rv;
  }
  write_callback_ = std::move(callback);
  // Makes the next writable event report the connect's outcome instead of sending data, and makes
  // IsConnected answer false until then.
  waiting_connect_ = true;
  return ERR_IO_PENDING;
}

int SocketPosix::DoConnect() {
  int rv;
  do {
    rv = connect(socket_fd_, peer_address_->addr, peer_address_->addr_len);
  } while (rv < 0 && errno == EINTR);
  return rv == 0 ? OK : MapConnectError(errno);
}

int SocketPosix::ConnectResult() const {
  int os_error = 0;
  socklen_t length = sizeof(os_error);
  // SO_ERROR holds the outcome of an asynchronous connect, 0 for success. Reading it clears it, so
  // a result must be used when it is fetched.
  if (getsockopt(socket_fd_, SOL_SOCKET, SO_ERROR, &os_error, &length) < 0)
    os_error = errno;
  return MapConnectError(os_error);
}

bool SocketPosix::IsConnected() const {
  if (socket_fd_ == -1 || waiting_connect_)
    return false;
  char c;
  ssize_t rv;
  do {
    // Peeking leaves the byte for the next real read. 0 means the peer has closed its side; a
    // byte, or an error saying that nothing has arrived yet, means the connection is up. Open made
    // the socket non-blocking, so this does not wait.
    rv = recv(socket_fd_, &c, 1, MSG_PEEK);
  } while (rv < 0 && errno == EINTR);
  if (rv == 0)
    return false;
  return rv > 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

bool SocketPosix::IsConnectedAndIdle() const {
  if (socket_fd_ == -1 || waiting_connect_)
    return false;
  char c;
  ssize_t rv;
  do {
    rv = recv(socket_fd_, &c, 1, MSG_PEEK);
  } while (rv < 0 && errno == EINTR);
  // Stricter than IsConnected: unread data also answers false, since a connection with bytes
  // waiting is not idle.
  return rv < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

int SocketPosix::Read(IOBuffer* buffer, int length, CompletionOnceCallback callback) {
  // Unretained this: the retry callback lives in read_if_ready_callback_,
  // which Close() and destruction drop.
  const int rv = ReadIfReady(
      buffer, length,
      base::BindOnce([](SocketPosix* socket, int result) { socket->RetryRead(result); }, this));
  // Only a pending read needs the buffer afterwards; RetryRead reads into it once the socket is
  // readable.
  if (rv == ERR_IO_PENDING) {
    read_buf_ = buffer;
    read_buf_len_ = length;
    read_callback_ = std::move(callback);
  }
  return rv;
}

// Tries one read, and if it would block, waits for readability only. The callback then gets OK and
// no data, so its receiver has to read again; the buffer is not kept here.
int SocketPosix::ReadIfReady(IOBuffer* buffer, int length, CompletionOnceCallback callback) {
  CHECK(read_if_ready_callback_.is_null()) << "a read is already pending";
  const int rv = DoRead(buffer, length);
  if (rv != ERR_IO_PENDING)
    return rv;
  if (!base::CurrentIoContext::Get().WatchFileDescriptor(
          socket_fd_, true, base::LibeventMessagePump::WATCH_READ, &read_watcher_, this)) {
    PLOG(ERROR) << "WatchFileDescriptor failed on read";
    return MapSystemError(errno);
  }
  read_if_ready_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

void SocketPosix::RetryRead(int rv) {
  // OK means readable, not end of stream. The data may be gone again by now, in which case the new
  // ReadIfReady has set up another wait and the caller's callback stays pending.
  if (rv == OK) {
    rv = ReadIfReady(
        read_buf_.get(), read_buf_len_,
        base::BindOnce([](SocketPosix* socket, int result) { socket->RetryRead(result); }, this));
    if (rv == ERR_IO_PENDING)
      return;
  }
  read_buf_ = nullptr;
  read_buf_len_ = 0;
  // Run last, with the read state already cleared, because the callback may start another read or
  // destroy the socket.
  std::move(read_callback_).RunWith(rv);
}

int SocketPosix::CancelReadIfReady() {
  read_watcher_.StopWatchingFileDescriptor();
  // Dropped without running, so that a later ReadIfReady passes its check for a pending read.
  read_if_ready_callback_ = nullptr;
  return OK;
}

int SocketPosix::DoRead(IOBuffer* buffer, int length) {
  ssize_t rv;
  do {
    rv = read(socket_fd_, buffer->data(), static_cast<size_t>(length));
  } while (rv < 0 && errno == EINTR);
  // 0 is the end of the stream. The byte count fits an int because length is one.
  return rv >= 0 ? static_cast<int>(rv) : MapSystemError(errno);
}

int SocketPosix::Write(IOBuffer* buffer, int length, CompletionOnceCallback callback) {
  CHECK(write_callback_.is_null()) << "a write is already pending";
  // May send only part of the data: if 400 of 1000 bytes are taken, 400 is returned and the caller
  // sends the rest.
  const int rv = DoWrite(buffer, length);
  if (rv != ERR_IO_PENDING)
    return rv;
  return WaitForWrite(buffer, length, std::move(callback));
}

int SocketPosix::DoWrite(IOBuffer* buffer, int length) {
  ssize_t rv;
  do {
    // MSG_NOSIGNAL turns a send on a closed connection into EPIPE, reported as
    // ERR_CONNECTION_RESET, instead of a SIGPIPE that would by default end the process.
    rv = send(socket_fd_, buffer->data(), static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (rv < 0 && errno == EINTR);
  return rv >= 0 ? static_cast<int>(rv) : MapSystemError(errno);
}

int SocketPosix::WaitForWrite(IOBuffer* buffer, int length, CompletionOnceCallback callback) {
  if (!base::CurrentIoContext::Get().WatchFileDescriptor(
          socket_fd_, true, base::LibeventMessagePump::WATCH_WRITE, &write_watcher_, this)) {
    PLOG(ERROR) << "WatchFileDescriptor failed on write";
    return MapSystemError(errno);
  }
  write_buf_ = buffer;
  write_buf_len_ = length;
  write_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

int SocketPosix::GetLocalAddress(SockaddrStorage* address) const {
  // getsockname takes the room and returns the used length here, so a length left from an earlier,
  // shorter address must be reset first.
  address->addr_len = sizeof(address->addr_storage);
  if (getsockname(socket_fd_, address->addr, &address->addr_len) < 0)
    return MapSystemError(errno);
  return OK;
}

int SocketPosix::GetPeerAddress(SockaddrStorage* address) const {
  // Answers from the stored address without asking the system. Connect stores it before trying, so
  // OK does not prove that the connection was made.
  if (!peer_address_)
    return ERR_SOCKET_NOT_CONNECTED;
  *address = *peer_address_;
  return OK;
}

void SocketPosix::Close() {
  // The watches end before the descriptor is closed, since the system may give the same number to
  // the next file opened.
  read_watcher_.StopWatchingFileDescriptor();
  write_watcher_.StopWatchingFileDescriptor();
  if (socket_fd_ != -1) {
    // close() is not retried on EINTR: the descriptor is gone either way.
    if (close(socket_fd_) < 0 && errno != EINTR)
      PLOG(ERROR) << "close() failed";
    socket_fd_ = -1;
  }
  read_buf_ = nullptr;
  read_buf_len_ = 0;
  read_callback_ = nullptr;
  read_if_ready_callback_ = nullptr;
  write_buf_ = nullptr;
  write_buf_len_ = 0;
  write_callback_ = nullptr;
  waiting_connect_ = false;
  peer_address_.reset();
}

void SocketPosix::OnFileCanReadWithoutBlocking(int /*fd*/) {
  // The watch is persistent and would keep firing while data waits. It is stopped before the
  // callback, which may start a new watch or destroy the socket.
  read_watcher_.StopWatchingFileDescriptor();
  std::move(read_if_ready_callback_).RunWith(OK);
}

void SocketPosix::OnFileCanWriteWithoutBlocking(int /*fd*/) {
  if (waiting_connect_) {
    const int rv = ConnectResult();
    // Still connecting: the persistent watch stays and this runs again at the next event.
    if (rv == ERR_IO_PENDING)
      return;
    write_watcher_.StopWatchingFileDescriptor();
    // Cleared before the callback runs, so that the callback sees the connect as finished and may
    // begin writing.
    waiting_connect_ = false;
    std::move(write_callback_).RunWith(rv);
    return;
  }
  const int rv = DoWrite(write_buf_.get(), write_buf_len_);
  // The socket was not writable after all; buffer, callback and watch stay for the next event.
  if (rv == ERR_IO_PENDING)
    return;
  write_watcher_.StopWatchingFileDescriptor();
  write_buf_ = nullptr;
  write_buf_len_ = 0;
  // As with an immediate write, the result may be fewer bytes than asked for. No member is touched
  // afterwards, as the callback may destroy the socket.
  std::move(write_callback_).RunWith(rv);
}

}  // namespace net
