// SocketPosix: one non-blocking stream socket descriptor under the net error
// convention, and the descriptor helpers the TCP and UDP sockets share.
#ifndef NET_SOCKET_SOCKET_POSIX_H_
#define NET_SOCKET_SOCKET_POSIX_H_

#include <memory>

#include "base/memory/scoped_refptr.h"
#include "base/message_loop/fd_watcher.h"
#include "net/base/completion_once_callback.h"
#include "net/base/io_buffer.h"
#include "net/base/sockaddr_storage.h"

namespace net {

// Each answers OK or the mapped errno.
int CreatePlatformSocket(int family, int type, int protocol, int* fd);
int SetTCPNoDelay(int fd, bool no_delay);
int SetSocketReceiveBufferSize(int fd, int size);
int SetSocketSendBufferSize(int fd, int size);

// Used on one thread only, whose scheduler runs the libevent pump. An
// operation answers at once (OK, a byte count, 0 at end of stream, or an
// error) or ERR_IO_PENDING and later runs its callback exactly once on this
// thread, unless Close() or destruction comes first (then never). At most one
// read and one write (or connect) may be pending; a second is a programming
// error that stops the process. A pending Read keeps its buffer alive.
class SocketPosix : public base::FdWatcherDelegate {
 public:
  SocketPosix();
  ~SocketPosix() override;
  SocketPosix(const SocketPosix&) = delete;
  SocketPosix& operator=(const SocketPosix&) = delete;

  // Opens a non-blocking stream socket of |address_family| (AF_INET, ...).
  int Open(int address_family);
  int Bind(const SockaddrStorage& address);
  int Connect(const SockaddrStorage& address, CompletionOnceCallback callback);
  bool IsConnected() const;
  // Connected and no unread data waiting.
  bool IsConnectedAndIdle() const;

  int Read(IOBuffer* buffer, int length, CompletionOnceCallback callback);
  // As Read, but a pending call completes with OK once data can be read
  // without blocking, and the caller then reads again; it keeps no buffer.
  int ReadIfReady(IOBuffer* buffer, int length, CompletionOnceCallback callback);
  int CancelReadIfReady();
  int Write(IOBuffer* buffer, int length, CompletionOnceCallback callback);

  int GetLocalAddress(SockaddrStorage* address) const;
  // ERR_SOCKET_NOT_CONNECTED before Connect.
  int GetPeerAddress(SockaddrStorage* address) const;

  // Stops watching, closes the descriptor and drops pending operations
  // without running their callbacks.
  void Close();

  int socket_fd() const { return socket_fd_; }

  // base::FdWatcherDelegate:
  void OnFileCanReadWithoutBlocking(int fd) override;
  void OnFileCanWriteWithoutBlocking(int fd) override;

 private:
  int DoConnect();
  int DoRead(IOBuffer* buffer, int length);
  int DoWrite(IOBuffer* buffer, int length);
  int WaitForWrite(IOBuffer* buffer, int length, CompletionOnceCallback callback);
  void RetryRead(int rv);
  // The pending connect's result from SO_ERROR.
  int ConnectResult() const;

  int socket_fd_ = -1;

  base::FdWatcher read_watcher_;
  base::scoped_refptr<IOBuffer> read_buf_;
  int read_buf_len_ = 0;
  CompletionOnceCallback read_callback_;
  CompletionOnceCallback read_if_ready_callback_;

  // Also watches a connect in progress.
  base::FdWatcher write_watcher_;
  base::scoped_refptr<IOBuffer> write_buf_;
  int write_buf_len_ = 0;
  // Also the connect callback.
  CompletionOnceCallback write_callback_;
  bool waiting_connect_ = false;

  std::unique_ptr<SockaddrStorage> peer_address_;
};

}  // namespace net

#endif  // NET_SOCKET_SOCKET_POSIX_H_
