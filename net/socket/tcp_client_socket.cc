/*
 * Connects a TCP stream by walking an address list, then passes reads and writes to the owned
 * TCPSocketPosix while counting received bytes and noting use. Connect drives a small state
 * machine: DoConnect opens, binds and connects for the current address, DoConnectComplete records
 * a failure and moves on, and DoConnectLoop alternates them until one pends or the outcome is
 * settled. A pending connect re-enters the loop through OnConnectComplete. Completions are bound
 * to weak pointers, which DoDisconnect invalidates, so a late result from a closed socket does not
 * touch this object's state.
 */
#include "net/socket/tcp_client_socket.h"

#include <utility>

#include "base/bind.h"
#include "net/base/net_errors.h"

namespace net {

TCPClientSocket::TCPClientSocket(const AddressList& addresses)
    : socket_(std::make_unique<TCPSocketPosix>()), addresses_(addresses) {}

TCPClientSocket::~TCPClientSocket() {
  Disconnect();
}

// Optional, and must come before Connect. The address is remembered only once the socket has
// accepted it, so a failed Bind can be repeated; DoConnect uses the copy to bind the sockets it
// opens later.
int TCPClientSocket::Bind(const IPEndPoint& address) {
  if (current_address_index_ >= 0 || bind_address_)
    return ERR_UNEXPECTED;
  if (!socket_->IsValid()) {
    const int rv = OpenSocket(address.GetFamily());
    if (rv != OK)
      return rv;
  }
  const int rv = socket_->Bind(address);
  if (rv != OK)
    return rv;
  bind_address_ = std::make_unique<IPEndPoint>(address);
  return OK;
}

int TCPClientSocket::Connect(CompletionOnceCallback callback) {
  // After all addresses have failed, the index still points at the last one but the socket is
  // closed, so a new Connect gets past this test and starts again from index 0.
  if (socket_->IsValid() && current_address_index_ >= 0)
    return OK;
  if (addresses_.empty())
    return ERR_ADDRESS_INVALID;
  socket_->StartLoggingMultipleConnectAttempts();
  next_connect_state_ = CONNECT_STATE_CONNECT;
  current_address_index_ = 0;
  const int rv = DoConnectLoop(OK);
  // The callback is kept only for a pending connect. A result known at once is the return value,
  // and the callback is not run for it.
  if (rv == ERR_IO_PENDING)
    connect_callback_ = std::move(callback);
  else
    socket_->EndLoggingMultipleConnectAttempts(rv);
  return rv;
}

// Example with two addresses, the first refusing at once: DoConnect fails at index 0,
// DoConnectComplete records the error, moves to index 1 and returns OK, DoConnect succeeds, and
// DoConnectComplete returns OK without a next state. The loop ends with OK and one recorded
// attempt.
int TCPClientSocket::DoConnectLoop(int result) {
  int rv = result;
  do {
    const ConnectState state = next_connect_state_;
    // Cleared before the step runs, so a step that names no successor ends the loop.
    next_connect_state_ = CONNECT_STATE_NONE;
    switch (state) {
      case CONNECT_STATE_CONNECT:
        rv = DoConnect();
        break;
      case CONNECT_STATE_CONNECT_COMPLETE:
        rv = DoConnectComplete(rv);
        break;
      default:
        rv = ERR_UNEXPECTED;
        break;
    }
  } while (rv != ERR_IO_PENDING && next_connect_state_ != CONNECT_STATE_NONE);
  return rv;
}

int TCPClientSocket::DoConnect() {
  const IPEndPoint& endpoint = addresses_[static_cast<size_t>(current_address_index_)];
  // The old history stays readable after a Disconnect and is dropped here, when the next connect
  // begins.
  if (previously_disconnected_) {
    was_ever_used_ = false;
    connection_attempts_.clear();
    previously_disconnected_ = false;
  }
  // Set before anything can fail, so an error from opening, binding or the before-connect callback
  // also passes through DoConnectComplete, which records it and tries the next address.
  next_connect_state_ = CONNECT_STATE_CONNECT_COMPLETE;
  // An earlier Bind leaves an open, bound socket, which the first address uses as it is. Later
  // addresses get a fresh socket, bound again from bind_address_.
  if (!socket_->IsValid()) {
    int rv = OpenSocket(endpoint.GetFamily());
    if (rv != OK)
      return rv;
    if (bind_address_) {
      rv = socket_->Bind(*bind_address_);
      if (rv != OK) {
        socket_->Close();
        return rv;
      }
    }
  }
  if (before_connect_callback_) {
    const int rv = before_connect_callback_.Run();
    if (rv != OK)
      return rv;
  }
  return ConnectInternal(endpoint);
}

int TCPClientSocket::ConnectInternal(const IPEndPoint& endpoint) {
  return socket_->Connect(endpoint,
                          base::BindMethodToWeakReceiver(&TCPClientSocket::OnConnectComplete,
                                                         weak_ptr_factory_.GetWeakPtr()));
}

int TCPClientSocket::DoConnectComplete(int result) {
  if (result == OK)
    return OK;
  connection_attempts_.push_back(
      ConnectionAttempt{addresses_[static_cast<size_t>(current_address_index_)], result});
  // The socket must go before the next address: DoConnect opens one only when none is valid, and
  // the next endpoint may need another family.
  DoDisconnect();
  // Still the same connect: the next address must not wipe the attempts
  // recorded so far (only a Disconnect() starts a fresh history).
  previously_disconnected_ = false;
  if (static_cast<size_t>(current_address_index_) + 1 < addresses_.size()) {
    next_connect_state_ = CONNECT_STATE_CONNECT;
    ++current_address_index_;
    return OK;
  }
  return result;
}

int TCPClientSocket::OpenSocket(AddressFamily family) {
  const int rv = socket_->Open(family);
  if (rv == OK)
    socket_->SetDefaultOptionsForClient();
  return rv;
}

void TCPClientSocket::OnConnectComplete(int result) {
  const int rv = DoConnectLoop(result);
  if (rv == ERR_IO_PENDING)
    return;
  // Logging ends before the callback runs, and no member is touched after it, since the callback
  // may start new work on this object or delete it.
  socket_->EndLoggingMultipleConnectAttempts(rv);
  std::move(connect_callback_).RunWith(rv);
}

void TCPClientSocket::DoDisconnect() {
  total_received_bytes_ = 0;
  // Computed before Close, after which IsValid is false.
  previously_disconnected_ = socket_->IsValid() && current_address_index_ >= 0;
  socket_->Close();
  weak_ptr_factory_.InvalidateWeakPtrs();
}

// Goes further than DoDisconnect, which also runs between two addresses: the index and local
// address are reset, so Bind is accepted again, and the callback of a pending connect is dropped
// without being run.
void TCPClientSocket::Disconnect() {
  DoDisconnect();
  current_address_index_ = -1;
  bind_address_.reset();
  connect_callback_ = nullptr;
}

int TCPClientSocket::ReadCommon(IOBuffer* buffer,
                                int length,
                                CompletionOnceCallback callback,
                                bool if_ready) {
  auto complete = base::BindMethodToWeakReceiver(
      &TCPClientSocket::DidCompleteRead, weak_ptr_factory_.GetWeakPtr(), std::move(callback));
  const int rv = if_ready ? socket_->ReadIfReady(buffer, length, std::move(complete))
                          : socket_->Read(buffer, length, std::move(complete));
  // Counts bytes returned at once; DidCompleteRead counts those that arrive later. Zero and error
  // codes leave both fields alone.
  if (rv > 0) {
    total_received_bytes_ += rv;
    was_ever_used_ = true;
  }
  return rv;
}

int TCPClientSocket::Read(IOBuffer* buffer, int length, CompletionOnceCallback callback) {
  return ReadCommon(buffer, length, std::move(callback), false);
}

int TCPClientSocket::ReadIfReady(IOBuffer* buffer, int length, CompletionOnceCallback callback) {
  return ReadCommon(buffer, length, std::move(callback), true);
}

void TCPClientSocket::DidCompleteRead(CompletionOnceCallback callback, int result) {
  if (result > 0) {
    total_received_bytes_ += result;
    was_ever_used_ = true;
  }
  std::move(callback).RunWith(result);
}

int TCPClientSocket::CancelReadIfReady() {
  return socket_->CancelReadIfReady();
}

int TCPClientSocket::Write(IOBuffer* buffer, int length, CompletionOnceCallback callback) {
  const int rv = socket_->Write(
      buffer, length,
      base::BindMethodToWeakReceiver(&TCPClientSocket::DidCompleteWrite,
                                     weak_ptr_factory_.GetWeakPtr(), std::move(callback)));
  if (rv > 0)
    was_ever_used_ = true;
  return rv;
}

void TCPClientSocket::DidCompleteWrite(CompletionOnceCallback callback, int result) {
  if (result > 0)
    was_ever_used_ = true;
  std::move(callback).RunWith(result);
}

// Needs an open socket. The size is not remembered, so a socket opened for a later address does
// not get it.
int TCPClientSocket::SetReceiveBufferSize(int32_t size) {
  return socket_->SetReceiveBufferSize(size);
}

int TCPClientSocket::SetSendBufferSize(int32_t size) {
  return socket_->SetSendBufferSize(size);
}

// Runs once per address tried, after the socket is open and bound but before it connects; a result
// other than OK counts as that address's failure.
void TCPClientSocket::SetBeforeConnectCallback(const BeforeConnectCallback& callback) {
  before_connect_callback_ = callback;
}

bool TCPClientSocket::IsConnected() const {
  return socket_->IsConnected();
}

bool TCPClientSocket::IsConnectedAndIdle() const {
  return socket_->IsConnectedAndIdle();
}

int TCPClientSocket::GetPeerAddress(IPEndPoint* address) const {
  return socket_->GetPeerAddress(address);
}

int TCPClientSocket::GetLocalAddress(IPEndPoint* address) const {
  if (socket_->IsValid())
    return socket_->GetLocalAddress(address);
  // Between opened sockets the requested local address is the answer.
  if (bind_address_) {
    *address = *bind_address_;
    return OK;
  }
  return ERR_SOCKET_NOT_CONNECTED;
}

void TCPClientSocket::GetConnectionAttempts(ConnectionAttempts* out) const {
  *out = connection_attempts_;
}

void TCPClientSocket::AddConnectionAttempts(const ConnectionAttempts& attempts) {
  // Added attempts go in front, as the earlier ones: adding A, B to a history of C gives A, B, C.
  connection_attempts_.insert(connection_attempts_.begin(), attempts.begin(), attempts.end());
}

bool TCPClientSocket::SetNoDelay(bool no_delay) {
  return socket_->SetNoDelay(no_delay);
}

bool TCPClientSocket::SetKeepAlive(bool enable, int delay_seconds) {
  return socket_->SetKeepAlive(enable, delay_seconds);
}

}  // namespace net
