// StreamSocket: the connected byte-stream interface that the TCP client
// socket and sockets layered on it implement.
#ifndef NET_SOCKET_STREAM_SOCKET_H_
#define NET_SOCKET_STREAM_SOCKET_H_

#include <stdint.h>

#include <vector>

#include "net/base/completion_once_callback.h"
#include "net/base/io_buffer.h"
#include "net/base/ip_endpoint.h"

namespace net {

// One endpoint tried by a connect, with its failure.
struct ConnectionAttempt {
  IPEndPoint endpoint;
  int result = 0;
};
using ConnectionAttempts = std::vector<ConnectionAttempt>;

// Used on one thread, whose scheduler runs the libevent pump. Operations
// answer at once or ERR_IO_PENDING followed by exactly one callback on that
// thread; destroying or disconnecting the socket drops pending callbacks.
class StreamSocket {
 public:
  using BeforeConnectCallback = CompletionRepeatingResultCallback;

  virtual ~StreamSocket() = default;

  virtual int Read(IOBuffer* buffer, int length, CompletionOnceCallback callback) = 0;
  virtual int ReadIfReady(IOBuffer* buffer, int length, CompletionOnceCallback callback) = 0;
  virtual int CancelReadIfReady() = 0;
  virtual int Write(IOBuffer* buffer, int length, CompletionOnceCallback callback) = 0;
  virtual int SetReceiveBufferSize(int32_t size) = 0;
  virtual int SetSendBufferSize(int32_t size) = 0;
  // Runs before each connect attempt; a non-OK answer ends the connect.
  virtual void SetBeforeConnectCallback(const BeforeConnectCallback& callback) = 0;
  virtual int Connect(CompletionOnceCallback callback) = 0;
  virtual int ConfirmHandshake() { return 0; }
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  virtual bool IsConnectedAndIdle() const = 0;
  virtual int GetPeerAddress(IPEndPoint* address) const = 0;
  virtual int GetLocalAddress(IPEndPoint* address) const = 0;
  virtual bool WasEverUsed() const = 0;
  virtual bool WasAlpnNegotiated() const { return false; }
  virtual void GetConnectionAttempts(ConnectionAttempts* out) const = 0;
  virtual void ClearConnectionAttempts() = 0;
  virtual void AddConnectionAttempts(const ConnectionAttempts& attempts) = 0;
  virtual int64_t GetTotalReceivedBytes() const = 0;
  virtual void DumpMemoryStats() const {}
  virtual void ApplySocketTag(int /*tag*/) {}
};

}  // namespace net

#endif  // NET_SOCKET_STREAM_SOCKET_H_
