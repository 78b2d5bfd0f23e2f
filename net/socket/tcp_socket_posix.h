// TCPSocketPosix: a TCP socket over SocketPosix, with endpoint conversion
// and the TCP options.
#ifndef NET_SOCKET_TCP_SOCKET_POSIX_H_
#define NET_SOCKET_TCP_SOCKET_POSIX_H_

#include <memory>

#include "net/base/completion_once_callback.h"
#include "net/base/io_buffer.h"
#include "net/base/ip_endpoint.h"
#include "net/socket/socket_posix.h"

namespace net {

// Turns on keep-alive with |delay_seconds| of idle time and probe interval,
// or turns it off. Failures are logged and answer false.
bool SetTCPKeepAlive(int fd, bool enable, int delay_seconds);

// Same thread and callback rules as SocketPosix. Endpoints that cannot be
// converted give ERR_ADDRESS_INVALID; operations without a socket give
// ERR_SOCKET_NOT_CONNECTED.
class TCPSocketPosix {
 public:
  TCPSocketPosix();
  ~TCPSocketPosix();
  TCPSocketPosix(const TCPSocketPosix&) = delete;
  TCPSocketPosix& operator=(const TCPSocketPosix&) = delete;

  int Open(AddressFamily family);
  int Bind(const IPEndPoint& address);
  int Connect(const IPEndPoint& address, CompletionOnceCallback callback);
  bool IsConnected() const;
  bool IsConnectedAndIdle() const;

  int Read(IOBuffer* buffer, int length, CompletionOnceCallback callback);
  int ReadIfReady(IOBuffer* buffer, int length, CompletionOnceCallback callback);
  int CancelReadIfReady();
  int Write(IOBuffer* buffer, int length, CompletionOnceCallback callback);

  int GetLocalAddress(IPEndPoint* address) const;
  int GetPeerAddress(IPEndPoint* address) const;

  // TCP_NODELAY and a 45 s keep-alive; failures are ignored.
  void SetDefaultOptionsForClient();
  int SetReceiveBufferSize(int32_t size);
  int SetSendBufferSize(int32_t size);
  bool SetKeepAlive(bool enable, int delay_seconds);
  bool SetNoDelay(bool no_delay);

  // While several connects of one address list run, only the last result
  // is logged.
  void StartLoggingMultipleConnectAttempts();
  void EndLoggingMultipleConnectAttempts(int net_error);

  bool IsValid() const;
  void Close();

 private:
  void DidCompleteConnect(CompletionOnceCallback callback, int rv);
  void HandleConnectCompleted(int rv);
  void LogConnectEnd(int net_error);

  std::unique_ptr<SocketPosix> socket_;
  bool logging_multiple_connect_attempts_ = false;
};

}  // namespace net

#endif  // NET_SOCKET_TCP_SOCKET_POSIX_H_
