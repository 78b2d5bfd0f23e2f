/*
 * Runs a proxy handshake as a state machine over a transport, then forwards reads and writes to
 * that transport. Connect() enters DoLoop(), which steps through a greeting, an optional
 * credentials exchange and the request itself; when a transport call is pending, OnIOComplete()
 * re-enters the loop with its result. Each exchange pairs a write with a read, and all of them
 * share buffer_: it holds the outgoing message until the last byte is sent, then collects the
 * reply. An empty buffer_ tells a write state to build its message, so it has to be cleared
 * between exchanges. Transport completions are bound through weak pointers, so Disconnect() cuts
 * them all off.
 */
#include "net/socket/socks5_client_socket.h"

#include <string.h>

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "net/base/net_errors.h"

namespace net {
namespace {

constexpr uint8_t kSocksVersion = 0x05;
// The credentials exchange carries its own version byte, distinct from the 0x05 that starts the
// greeting and the request.
constexpr uint8_t kAuthVersion = 0x01;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUsernamePassword = 0x02;
constexpr uint8_t kCommandConnect = 0x01;
constexpr uint8_t kCommandUdpAssociate = 0x03;
constexpr uint8_t kAddressTypeIPv4 = 0x01;
constexpr uint8_t kAddressTypeDomainName = 0x03;
constexpr uint8_t kAddressTypeIPv6 = 0x04;
constexpr uint8_t kReplySucceeded = 0x00;

// Version 5 with three methods: none, GSSAPI, username/password.
constexpr char kGreeting[] = {0x05, 0x03, 0x00, 0x01, 0x02};
// Greeting and authentication replies: two bytes each.
constexpr size_t kShortReplySize = 2;

// Goes through uint8_t because plain char may be signed: a name length of 200 would otherwise read
// as -56 and corrupt the size arithmetic.
uint8_t ByteAt(const std::string& bytes, size_t index) {
  return static_cast<uint8_t>(bytes[index]);
}

}  // namespace

SOCKS5ClientSocket::SOCKS5ClientSocket(std::unique_ptr<StreamSocket> transport,
                                       const HostPortPair& destination)
    : transport_(std::move(transport)), destination_(destination) {}

// In a destructor the virtual call resolves to this class's own Disconnect(), which still finds
// every member alive.
SOCKS5ClientSocket::~SOCKS5ClientSocket() {
  Disconnect();
}

// Each length travels in a single byte, so a 300-byte name would be announced as 44 and the proxy
// would misread what follows. On refusal the earlier credentials stay in place. The log line gives
// sizes only.
bool SOCKS5ClientSocket::SetCredentials(const std::string& username, const std::string& password) {
  if (username.size() > kMaxFieldLength || password.size() > kMaxFieldLength) {
    LOG(WARNING) << base::StringFormat(
        "length of username or password exceeds 255, username.size() = %zu password.size() = %zu",
        username.size(), password.size());
    return false;
  }
  username_ = username;
  password_ = password;
  return true;
}

// Starts from the greeting, so the transport must be connected with nothing exchanged on it yet.
// If every transport call answers at once, the whole handshake finishes inside this call and the
// callback is not kept.
int SOCKS5ClientSocket::Connect(CompletionOnceCallback callback) {
  if (completed_handshake_)
    return OK;
  next_state_ = kStateGreetingWrite;
  buffer_.clear();
  const int rv = DoLoop(OK);
  // Storing the callback after the loop is in time, because a pending transport call completes
  // later on this same thread, never from inside the call.
  if (rv == ERR_IO_PENDING)
    user_callback_ = std::move(callback);
  return rv;
}

void SOCKS5ClientSocket::Disconnect() {
  completed_handshake_ = false;
  if (transport_)
    transport_->Disconnect();
  next_state_ = kStateNone;
  user_callback_ = nullptr;
  // Drops handshake completions as well as the wrappers around callers' Read and Write callbacks,
  // so none of them runs after a disconnect.
  weak_factory_.InvalidateWeakPtrs();
}

bool SOCKS5ClientSocket::IsConnected() const {
  return completed_handshake_ && transport_->IsConnected();
}

bool SOCKS5ClientSocket::IsConnectedAndIdle() const {
  return completed_handshake_ && transport_->IsConnectedAndIdle();
}

// The caller's callback travels inside the wrapper rather than in a member, so a pending read and
// a pending write don't disturb each other. A result given at once is noted here, a later one in
// OnReadWriteComplete().
int SOCKS5ClientSocket::Read(IOBuffer* buffer, int length, CompletionOnceCallback callback) {
  const int rv = transport_->Read(
      buffer, length,
      base::BindMethodToWeakReceiver(&SOCKS5ClientSocket::OnReadWriteComplete,
                                     weak_factory_.GetWeakPtr(), std::move(callback)));
  if (rv > 0)
    was_ever_used_ = true;
  return rv;
}

int SOCKS5ClientSocket::ReadIfReady(IOBuffer* /*buffer*/,
                                    int /*length*/,
                                    CompletionOnceCallback /*callback*/) {
  return ERR_READ_IF_READY_NOT_IMPLEMENTED;
}

int SOCKS5ClientSocket::CancelReadIfReady() {
  return ERR_READ_IF_READY_NOT_IMPLEMENTED;
}

int SOCKS5ClientSocket::Write(IOBuffer* buffer, int length, CompletionOnceCallback callback) {
  const int rv = transport_->Write(
      buffer, length,
      base::BindMethodToWeakReceiver(&SOCKS5ClientSocket::OnReadWriteComplete,
                                     weak_factory_.GetWeakPtr(), std::move(callback)));
  if (rv > 0)
    was_ever_used_ = true;
  return rv;
}

// The flag is set before the callback runs, since the callback may destroy this socket.
void SOCKS5ClientSocket::OnReadWriteComplete(CompletionOnceCallback callback, int result) {
  if (result > 0)
    was_ever_used_ = true;
  std::move(callback).RunWith(result);
}

int SOCKS5ClientSocket::SetReceiveBufferSize(int32_t size) {
  return transport_->SetReceiveBufferSize(size);
}

int SOCKS5ClientSocket::SetSendBufferSize(int32_t size) {
  return transport_->SetSendBufferSize(size);
}

// Ignored: Connect() here opens no connection of its own, it only talks over one that is already
// open.
void SOCKS5ClientSocket::SetBeforeConnectCallback(const BeforeConnectCallback& /*callback*/) {}

// This is the far end of the transport, that is the proxy, not the destination.
int SOCKS5ClientSocket::GetPeerAddress(IPEndPoint* address) const {
  return transport_->GetPeerAddress(address);
}

int SOCKS5ClientSocket::GetLocalAddress(IPEndPoint* address) const {
  return transport_->GetLocalAddress(address);
}

bool SOCKS5ClientSocket::WasAlpnNegotiated() const {
  return transport_ && transport_->WasAlpnNegotiated();
}

// No attempts are recorded at this layer, so the caller's list comes back empty.
void SOCKS5ClientSocket::GetConnectionAttempts(ConnectionAttempts* out) const {
  out->clear();
}

void SOCKS5ClientSocket::AddConnectionAttempts(const ConnectionAttempts& /*attempts*/) {}

int64_t SOCKS5ClientSocket::GetTotalReceivedBytes() const {
  return transport_->GetTotalReceivedBytes();
}

void SOCKS5ClientSocket::ApplySocketTag(int tag) {
  transport_->ApplySocketTag(tag);
}

// Feeds each step's result to the next. A write of 5 bytes that finishes at once returns 5, which
// the matching Complete state then receives as its argument. ERR_IO_PENDING is negative and so
// leaves the loop, with next_state_ already naming the state that will take the late result.
int SOCKS5ClientSocket::DoLoop(int result) {
  int rv = result;
  do {
    const State state = next_state_;
    // Cleared before the step runs, so a step that sets no successor ends the loop, whether it
    // succeeded or failed.
    next_state_ = kStateNone;
    switch (state) {
      case kStateGreetingWrite:
        rv = DoGreetingWrite();
        break;
      case kStateGreetingWriteComplete:
        rv = DoGreetingWriteComplete(rv);
        break;
      case kStateGreetingRead:
        rv = DoGreetingRead();
        break;
      case kStateGreetingReadComplete:
        rv = DoGreetingReadComplete(rv);
        break;
      case kStateAuthWrite:
        rv = DoAuthWrite();
        break;
      case kStateAuthWriteComplete:
        rv = DoAuthWriteComplete(rv);
        break;
      case kStateAuthRead:
        rv = DoAuthRead();
        break;
      case kStateAuthReadComplete:
        rv = DoAuthReadComplete(rv);
        break;
      case kStateHandshakeWrite:
        rv = DoHandshakeWrite();
        break;
      case kStateHandshakeWriteComplete:
        rv = DoHandshakeWriteComplete(rv);
        break;
      case kStateHandshakeRead:
        rv = DoHandshakeRead();
        break;
      case kStateHandshakeReadComplete:
        rv = DoHandshakeReadComplete(rv);
        break;
      default:
        rv = ERR_UNEXPECTED;
        break;
    }
  } while (rv >= 0 && next_state_ != kStateNone);
  return rv;
}

// The state that started the transport call has already set next_state_ to its Complete state,
// which is where this result goes.
void SOCKS5ClientSocket::OnIOComplete(int result) {
  const int rv = DoLoop(result);
  if (rv == ERR_IO_PENDING)
    return;
  // Last: the caller may destroy this socket.
  std::move(user_callback_).RunWith(rv);
}

// Copies the unsent tail into a fresh buffer: with 2 of the greeting's 5 bytes sent, the next call
// offers the last 3.
int SOCKS5ClientSocket::WriteRest() {
  const size_t rest = buffer_.size() - bytes_sent_;
  handshake_buffer_ = base::MakeRefCounted<IOBuffer>(rest);
  memcpy(handshake_buffer_->data(), buffer_.data() + bytes_sent_, rest);
  return transport_->Write(handshake_buffer_.get(), static_cast<int>(rest),
                           base::BindMethodToWeakReceiver(&SOCKS5ClientSocket::OnIOComplete,
                                                          weak_factory_.GetWeakPtr()));
}

// Asks for no more than the reply still lacks. Reading further would swallow the first bytes of
// the tunnelled stream, which belong to the caller's Read().
int SOCKS5ClientSocket::ReadRest(size_t expected) {
  const size_t rest = expected - bytes_received_;
  handshake_buffer_ = base::MakeRefCounted<IOBuffer>(rest);
  return transport_->Read(handshake_buffer_.get(), static_cast<int>(rest),
                          base::BindMethodToWeakReceiver(&SOCKS5ClientSocket::OnIOComplete,
                                                         weak_factory_.GetWeakPtr()));
}

// Zero means end of stream, which in the middle of a handshake is a failure, not an empty read.
int SOCKS5ClientSocket::AppendRead(int result) {
  if (result < 0)
    return result;
  if (result == 0)
    return ERR_SOCKS_CONNECTION_FAILED;
  buffer_.append(handshake_buffer_->data(), static_cast<size_t>(result));
  bytes_received_ += static_cast<size_t>(result);
  return OK;
}

int SOCKS5ClientSocket::OnMessageWritten(int result, State write_state, State read_state) {
  if (result < 0)
    return result;
  bytes_sent_ += static_cast<size_t>(result);
  // After a short write the same write state runs again; buffer_ is not empty, so the message is
  // continued, not rebuilt.
  if (bytes_sent_ < buffer_.size()) {
    next_state_ = write_state;
    return OK;
  }
  // The same string now collects the reply, so the sent message must go before the first byte is
  // appended.
  buffer_.clear();
  bytes_received_ = 0;
  next_state_ = read_state;
  return OK;
}

int SOCKS5ClientSocket::DoGreetingWrite() {
  // Checked before anything is sent, because the request later puts the host length into one byte.
  if (destination_.host().size() > kMaxFieldLength)
    return ERR_SOCKS_CONNECTION_FAILED;
  if (buffer_.empty()) {
    buffer_.assign(kGreeting, sizeof(kGreeting));
    bytes_sent_ = 0;
  }
  next_state_ = kStateGreetingWriteComplete;
  return WriteRest();
}

int SOCKS5ClientSocket::DoGreetingWriteComplete(int result) {
  return OnMessageWritten(result, kStateGreetingWrite, kStateGreetingRead);
}

int SOCKS5ClientSocket::DoGreetingRead() {
  next_state_ = kStateGreetingReadComplete;
  return ReadRest(kShortReplySize);
}

// A reply may arrive split: after one byte the read state runs again and asks for the one still
// missing. The second byte is the method the proxy chose, and it decides whether the credentials
// exchange is run or skipped.
int SOCKS5ClientSocket::DoGreetingReadComplete(int result) {
  const int rv = AppendRead(result);
  if (rv != OK)
    return rv;
  if (bytes_received_ < kShortReplySize) {
    next_state_ = kStateGreetingRead;
    return OK;
  }
  if (ByteAt(buffer_, 0) != kSocksVersion)
    return ERR_SOCKS_CONNECTION_FAILED;
  const uint8_t method = ByteAt(buffer_, 1);
  if (method == kMethodNone)
    next_state_ = kStateHandshakeWrite;
  else if (method == kMethodUsernamePassword)
    next_state_ = kStateAuthWrite;
  else
    return ERR_SOCKS_CONNECTION_FAILED;
  // Leaves the next write state an empty buffer_, so that it builds its own message instead of
  // sending the reply back.
  buffer_.clear();
  return OK;
}

int SOCKS5ClientSocket::DoAuthWrite() {
  if (buffer_.empty()) {
    buffer_ = BuildAuthRequest(username_, password_);
    bytes_sent_ = 0;
  }
  next_state_ = kStateAuthWriteComplete;
  return WriteRest();
}

int SOCKS5ClientSocket::DoAuthWriteComplete(int result) {
  return OnMessageWritten(result, kStateAuthWrite, kStateAuthRead);
}

int SOCKS5ClientSocket::DoAuthRead() {
  next_state_ = kStateAuthReadComplete;
  return ReadRest(kShortReplySize);
}

int SOCKS5ClientSocket::DoAuthReadComplete(int result) {
  const int rv = AppendRead(result);
  if (rv != OK)
    return rv;
  if (bytes_received_ < kShortReplySize) {
    next_state_ = kStateAuthRead;
    return OK;
  }
  // The second byte is the status, and zero means the credentials were accepted.
  if (ByteAt(buffer_, 1) != 0x00)
    return ERR_SOCKS_CONNECTION_FAILED;
  buffer_.clear();
  next_state_ = kStateHandshakeWrite;
  return OK;
}

int SOCKS5ClientSocket::DoHandshakeWrite() {
  if (buffer_.empty()) {
    buffer_ = BuildHandshakeRequest();
    bytes_sent_ = 0;
  }
  next_state_ = kStateHandshakeWriteComplete;
  return WriteRest();
}

int SOCKS5ClientSocket::DoHandshakeWriteComplete(int result) {
  return OnMessageWritten(result, kStateHandshakeWrite, kStateHandshakeRead);
}

// Runs several times for one reply. Only the first pass, with buffer_ empty, resets the expected
// size; later passes keep the size worked out from the header.
int SOCKS5ClientSocket::DoHandshakeRead() {
  if (buffer_.empty()) {
    bytes_received_ = 0;
    read_header_size_ = kReplyHeaderSize;
  }
  next_state_ = kStateHandshakeReadComplete;
  return ReadRest(read_header_size_);
}

int SOCKS5ClientSocket::DoHandshakeReadComplete(int result) {
  const int rv = AppendRead(result);
  if (rv != OK)
    return rv;
  // The length of the reply shows once its address type and first address
  // byte are in.
  if (bytes_received_ == kReplyHeaderSize) {
    // This check happens once per reply. The first reads are capped at 5 bytes, so the count can't
    // jump past the header, and each address type then adds at least 2 more bytes.
    if (ByteAt(buffer_, 0) != kSocksVersion || ByteAt(buffer_, 1) != kReplySucceeded ||
        ByteAt(buffer_, 2) != 0x00) {
      return ERR_SOCKS_CONNECTION_FAILED;
    }
    switch (ByteAt(buffer_, 3)) {
      case kAddressTypeIPv4:
        // The header already holds the first address byte, hence the minus one; the 2 is the port.
        // IPv4 gives 5 + 3 + 2 = 10 bytes in all, IPv6 gives 5 + 15 + 2 = 22.
        read_header_size_ += IPAddress::kIPv4AddressSize - 1 + 2;
        break;
      case kAddressTypeIPv6:
        read_header_size_ += IPAddress::kIPv6AddressSize - 1 + 2;
        break;
      case kAddressTypeDomainName:
        // Here the fifth byte is the name length, not part of the name, so nothing is subtracted:
        // an 11-byte name gives 5 + 11 + 2 = 18.
        read_header_size_ += ByteAt(buffer_, 4) + 2u;
        break;
      default:
        return ERR_SOCKS_CONNECTION_FAILED;
    }
    next_state_ = kStateHandshakeRead;
    return OK;
  }
  if (bytes_received_ < read_header_size_) {
    next_state_ = kStateHandshakeRead;
    return OK;
  }
  // Only an all-zero destination asked for a relay. For a CONNECT request the address in the reply
  // is read to its end, to clear it from the stream, but not used.
  if (DestinationLiteral().IsZero()) {
    const int relay_rv = TakeRelayEndPoint();
    if (relay_rv != OK)
      return relay_rv;
  }
  completed_handshake_ = true;
  buffer_.clear();
  next_state_ = kStateNone;
  return OK;
}

// Relies on the reply being complete, since it indexes up to the last port byte. It runs before
// completed_handshake_ is set, so a failure here fails the whole handshake.
int SOCKS5ClientSocket::TakeRelayEndPoint() {
  // Datagrams can only go to a numeric relay with a port; a named one or
  // port 0 leaves the association unusable.
  const uint8_t type = ByteAt(buffer_, 3);
  size_t address_size = 0;
  if (type == kAddressTypeIPv4)
    address_size = IPAddress::kIPv4AddressSize;
  else if (type == kAddressTypeIPv6)
    address_size = IPAddress::kIPv6AddressSize;
  else
    return ERR_SOCKS_CONNECTION_FAILED;
  // The address follows four fixed bytes, so the port sits at offset 8 for IPv4 and 20 for IPv6.
  // It is in network byte order: 0x1F 0x90 is 8080.
  const size_t port_offset = 4 + address_size;
  const uint16_t port =
      static_cast<uint16_t>(ByteAt(buffer_, port_offset) << 8 | ByteAt(buffer_, port_offset + 1));
  if (port == 0)
    return ERR_SOCKS_CONNECTION_FAILED;
  IPAddress address(reinterpret_cast<const uint8_t*>(buffer_.data()) + 4, address_size);
  // An all-zero relay address means "where you reached me".
  if (address.IsZero()) {
    IPEndPoint proxy;
    if (transport_->GetPeerAddress(&proxy) != OK)
      return ERR_SOCKS_CONNECTION_FAILED;
    address = proxy.address();
  }
  relay_endpoint_ = IPEndPoint(address, port);
  return OK;
}

// For "user" and "pass" this gives 0x01, 4, the name, 4, the password: 11 bytes. SetCredentials()
// keeps both lengths within one byte.
std::string SOCKS5ClientSocket::BuildAuthRequest(const std::string& username,
                                                 const std::string& password) {
  std::string request;
  request.reserve(3 + username.size() + password.size());
  request.push_back(static_cast<char>(kAuthVersion));
  request.push_back(static_cast<char>(username.size()));
  request.append(username);
  request.push_back(static_cast<char>(password.size()));
  request.append(password);
  return request;
}

// The parse result can be ignored because a host name leaves the address empty. The request and
// the end of the handshake both call this on the same destination, so they agree on which command
// was sent.
IPAddress SOCKS5ClientSocket::DestinationLiteral() const {
  IPAddress address;
  address.ParseLiteral(destination_.host());
  return address;
}

// For example.com and port 443 the bytes are 05 01 00 03 0B, the 11 name bytes, then 01 BB: 18 in
// all. The name goes out unresolved, leaving the lookup to the proxy. An IP literal has a fixed
// size and so carries no length byte.
std::string SOCKS5ClientSocket::BuildHandshakeRequest() const {
  std::string request;
  request.push_back(static_cast<char>(kSocksVersion));
  const IPAddress literal = DestinationLiteral();
  if (literal.IsValid()) {
    request.push_back(static_cast<char>(literal.IsZero() ? kCommandUdpAssociate : kCommandConnect));
    request.push_back(0x00);
    request.push_back(static_cast<char>(literal.IsIPv4() ? kAddressTypeIPv4 : kAddressTypeIPv6));
    request.append(reinterpret_cast<const char*>(literal.bytes()), literal.size());
  } else {
    // The greeting state refused hosts over 255 bytes.
    request.push_back(static_cast<char>(kCommandConnect));
    request.push_back(0x00);
    request.push_back(static_cast<char>(kAddressTypeDomainName));
    request.push_back(static_cast<char>(destination_.host().size()));
    request.append(destination_.host());
  }
  request.push_back(static_cast<char>(destination_.port() >> 8));
  request.push_back(static_cast<char>(destination_.port() & 0xff));
  return request;
}

}  // namespace net
