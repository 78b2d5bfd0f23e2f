// TCPClientSocket: connects to the first reachable endpoint of an address
// list, then reads and writes.
#ifndef NET_SOCKET_TCP_CLIENT_SOCKET_H_
#define NET_SOCKET_TCP_CLIENT_SOCKET_H_

#include <stdint.h>

#include <memory>

#include "base/memory/weak_ptr.h"
#include "net/base/address_list.h"
#include "net/socket/stream_socket.h"
#include "net/socket/tcp_socket_posix.h"

namespace net {

// Thread and callback rules of StreamSocket. Connect tries the endpoints in
// order; each failure is recorded as a ConnectionAttempt and the next one is
// tried; the last failure is the result. Bind while connecting, connected or
// already bound gives ERR_UNEXPECTED.
//
// Departures from the documented behaviour:
// - Attempts across addresses. Described: the disconnect after a failed
//   address marks the socket previously disconnected, so the next address's
//   connect clears the attempts. Here they are kept until Disconnect. Why:
//   every attempt but the last was lost, against "one attempt per failed
//   address".
// - An empty address list. Described: the first address is taken
//   regardless. Here Connect answers ERR_ADDRESS_INVALID (-108). Why: the
//   first address of an empty list is read out of bounds.
class TCPClientSocket : public StreamSocket {
 public:
  explicit TCPClientSocket(const AddressList& addresses);
  ~TCPClientSocket() override;
  TCPClientSocket(const TCPClientSocket&) = delete;
  TCPClientSocket& operator=(const TCPClientSocket&) = delete;

  // Binds the local side before connecting.
  int Bind(const IPEndPoint& address);

  // StreamSocket:
  int Read(IOBuffer* buffer, int length, CompletionOnceCallback callback) override;
  int ReadIfReady(IOBuffer* buffer, int length, CompletionOnceCallback callback) override;
  int CancelReadIfReady() override;
  int Write(IOBuffer* buffer, int length, CompletionOnceCallback callback) override;
  int SetReceiveBufferSize(int32_t size) override;
  int SetSendBufferSize(int32_t size) override;
  void SetBeforeConnectCallback(const BeforeConnectCallback& callback) override;
  int Connect(CompletionOnceCallback callback) override;
  void Disconnect() override;
  bool IsConnected() const override;
  bool IsConnectedAndIdle() const override;
  int GetPeerAddress(IPEndPoint* address) const override;
  int GetLocalAddress(IPEndPoint* address) const override;
  bool WasEverUsed() const override { return was_ever_used_; }
  void GetConnectionAttempts(ConnectionAttempts* out) const override;
  void ClearConnectionAttempts() override { connection_attempts_.clear(); }
  void AddConnectionAttempts(const ConnectionAttempts& attempts) override;
  int64_t GetTotalReceivedBytes() const override { return total_received_bytes_; }

  bool SetNoDelay(bool no_delay);
  bool SetKeepAlive(bool enable, int delay_seconds);

  // One connect of the loop: the socket's Connect to |endpoint|.
  virtual int ConnectInternal(const IPEndPoint& endpoint);

 private:
  enum ConnectState {
    CONNECT_STATE_CONNECT = 0,
    CONNECT_STATE_CONNECT_COMPLETE = 1,
    CONNECT_STATE_NONE = 2,
  };

  int DoConnectLoop(int result);
  int DoConnect();
  int DoConnectComplete(int result);
  int OpenSocket(AddressFamily family);
  void OnConnectComplete(int result);
  void DoDisconnect();
  void DidCompleteRead(CompletionOnceCallback callback, int result);
  void DidCompleteWrite(CompletionOnceCallback callback, int result);
  int ReadCommon(IOBuffer* buffer, int length, CompletionOnceCallback callback, bool if_ready);

  std::unique_ptr<TCPSocketPosix> socket_;
  std::unique_ptr<IPEndPoint> bind_address_;
  AddressList addresses_;
  // -1 when neither connecting nor connected.
  int current_address_index_ = -1;
  CompletionOnceCallback connect_callback_;
  ConnectState next_connect_state_ = CONNECT_STATE_NONE;
  bool previously_disconnected_ = false;
  ConnectionAttempts connection_attempts_;
  int64_t total_received_bytes_ = 0;
  BeforeConnectCallback before_connect_callback_;
  bool was_ever_used_ = false;
  // Read and write completions; invalidated on disconnect.
  base::WeakPtrFactory<TCPClientSocket> weak_ptr_factory_{this};
};

}  // namespace net

#endif  // NET_SOCKET_TCP_CLIENT_SOCKET_H_
