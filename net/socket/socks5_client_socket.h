// SOCKS5ClientSocket: the client side of a SOCKS version 5 handshake
// (no authentication or username/password) over a connected stream socket,
// then a pass-through of reads and writes.
#ifndef NET_SOCKET_SOCKS5_CLIENT_SOCKET_H_
#define NET_SOCKET_SOCKS5_CLIENT_SOCKET_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "net/base/completion_once_callback.h"
#include "net/base/host_port_pair.h"
#include "net/base/io_buffer.h"
#include "net/base/ip_endpoint.h"
#include "net/socket/stream_socket.h"

namespace net {

// Connect() asks the proxy at the other end of |transport| for
// |destination|: an all-zero IP literal ("0.0.0.0", "::") makes it a UDP
// ASSOCIATE request whose relay endpoint GetRelayEndPoint() then gives (the
// port is the local port the datagrams will come from); any other host
// makes it a CONNECT request, after which Read and Write carry the stream.
//
// Threads: StreamSocket's rules; everything runs on the transport's thread.
// Ownership: owns the transport, which must already be connected.
// Errors: any protocol violation (wrong version, unsupported method, refused
// credentials, a reply code other than success, an unknown address type, the
// proxy closing the connection, a destination host over 255 bytes, a UDP
// ASSOCIATE reply without a usable relay) gives ERR_SOCKS_CONNECTION_FAILED;
// transport errors come back unchanged.
//
// Departure from the documented behaviour: the relay of a UDP ASSOCIATE
// reply was taken from IPv4 and IPv6 replies only, and left empty (with
// success) otherwise; an all-zero relay address was kept. Here a named
// relay or port 0 fails with ERR_SOCKS_CONNECTION_FAILED, and an all-zero
// address means the proxy's own address. Why: the channel sent its
// datagrams to an empty or all-zero endpoint.
class SOCKS5ClientSocket : public StreamSocket {
 public:
  // Handshake states, in the order they run.
  enum State : int32_t {
    kStateGreetingWrite = 0,
    kStateGreetingWriteComplete = 1,
    kStateGreetingRead = 2,
    kStateGreetingReadComplete = 3,
    kStateAuthWrite = 4,
    kStateAuthWriteComplete = 5,
    kStateAuthRead = 6,
    kStateAuthReadComplete = 7,
    kStateHandshakeWrite = 8,
    kStateHandshakeWriteComplete = 9,
    kStateHandshakeRead = 10,
    kStateHandshakeReadComplete = 11,
    kStateNone = 12,
  };

  SOCKS5ClientSocket(std::unique_ptr<StreamSocket> transport, const HostPortPair& destination);
  ~SOCKS5ClientSocket() override;
  SOCKS5ClientSocket(const SOCKS5ClientSocket&) = delete;
  SOCKS5ClientSocket& operator=(const SOCKS5ClientSocket&) = delete;

  // Credentials for the username/password method, sent only when the proxy
  // chooses it. False, storing nothing, when either is longer than 255
  // bytes. Neither is ever logged.
  bool SetCredentials(const std::string& username, const std::string& password);

  // The relay a UDP ASSOCIATE handshake announced; empty otherwise. An
  // all-zero relay address stands for the proxy's own address, which it is
  // replaced with. Valid from the handshake's end until destruction.
  IPEndPoint GetRelayEndPoint() const { return relay_endpoint_; }

  // StreamSocket:
  // OK at once when the handshake has completed.
  int Connect(CompletionOnceCallback callback) override;
  void Disconnect() override;
  bool IsConnected() const override;
  bool IsConnectedAndIdle() const override;
  int Read(IOBuffer* buffer, int length, CompletionOnceCallback callback) override;
  // ERR_READ_IF_READY_NOT_IMPLEMENTED.
  int ReadIfReady(IOBuffer* buffer, int length, CompletionOnceCallback callback) override;
  int CancelReadIfReady() override;
  int Write(IOBuffer* buffer, int length, CompletionOnceCallback callback) override;
  int SetReceiveBufferSize(int32_t size) override;
  int SetSendBufferSize(int32_t size) override;
  void SetBeforeConnectCallback(const BeforeConnectCallback& callback) override;
  int ConfirmHandshake() override { return 0; }
  int GetPeerAddress(IPEndPoint* address) const override;
  int GetLocalAddress(IPEndPoint* address) const override;
  bool WasEverUsed() const override { return was_ever_used_; }
  bool WasAlpnNegotiated() const override;
  void GetConnectionAttempts(ConnectionAttempts* out) const override;
  void ClearConnectionAttempts() override {}
  void AddConnectionAttempts(const ConnectionAttempts& attempts) override;
  int64_t GetTotalReceivedBytes() const override;
  void ApplySocketTag(int tag) override;

 private:
  static constexpr size_t kMaxFieldLength = 255;
  // The fixed part of a reply: version, code, reserved, address type and the
  // first address byte (the name length for a name).
  static constexpr size_t kReplyHeaderSize = 5;

  int DoLoop(int result);
  void OnIOComplete(int result);
  void OnReadWriteComplete(CompletionOnceCallback callback, int result);

  // Writes what is left of |buffer_|, or reads what is left of a reply of
  // |expected| bytes.
  int WriteRest();
  int ReadRest(size_t expected);
  // Appends a finished read to |buffer_|; ERR_SOCKS_CONNECTION_FAILED when
  // the proxy closed the connection, a negative result unchanged.
  int AppendRead(int result);
  // After a write of the message in |buffer_|: writes the rest (|write_state|)
  // or, once all is sent, goes on to read the reply (|read_state|).
  int OnMessageWritten(int result, State write_state, State read_state);

  int DoGreetingWrite();
  int DoGreetingWriteComplete(int result);
  int DoGreetingRead();
  int DoGreetingReadComplete(int result);
  int DoAuthWrite();
  int DoAuthWriteComplete(int result);
  int DoAuthRead();
  int DoAuthReadComplete(int result);
  int DoHandshakeWrite();
  int DoHandshakeWriteComplete(int result);
  int DoHandshakeRead();
  int DoHandshakeReadComplete(int result);
  // Checks the complete reply of a UDP ASSOCIATE request and stores its
  // relay endpoint.
  int TakeRelayEndPoint();

  static std::string BuildAuthRequest(const std::string& username, const std::string& password);
  std::string BuildHandshakeRequest() const;
  // The destination as an IP literal, or empty for a host name.
  IPAddress DestinationLiteral() const;

  std::unique_ptr<StreamSocket> transport_;
  State next_state_ = kStateNone;
  CompletionOnceCallback user_callback_;
  // Keeps the bytes of the current transport call alive.
  base::scoped_refptr<IOBuffer> handshake_buffer_;
  // The message being written, or the reply bytes read so far.
  std::string buffer_;
  bool completed_handshake_ = false;
  size_t bytes_sent_ = 0;
  size_t bytes_received_ = 0;
  // Length of the whole reply once its address type is known.
  size_t read_header_size_ = kReplyHeaderSize;
  bool was_ever_used_ = false;
  HostPortPair destination_;
  std::string username_;
  std::string password_;
  IPEndPoint relay_endpoint_;
  // Transport completions; invalidated on disconnect and destruction.
  base::WeakPtrFactory<SOCKS5ClientSocket> weak_factory_{this};
};

}  // namespace net

#endif  // NET_SOCKET_SOCKS5_CLIENT_SOCKET_H_
