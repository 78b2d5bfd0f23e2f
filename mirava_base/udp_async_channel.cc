/*
 * Carries datagrams over one UDP socket, either directly or wrapped for a SOCKS5 relay. Creating
 * the socket also starts the proxy set-up, a chain of callbacks from TCP connection to handshake
 * to relay address; proxied sends are dropped until it completes. Errors of sends, receives and
 * the control connection meet in one rate-limited reset, which replaces the sockets and discards
 * everything tied to the old ones. One receive and one send may be outstanding at a time, and
 * later packets queue behind a blocked send. Only the process-wide proxy settings are locked; the
 * channel's own state is not.
 */
#include "mirava_base/udp_async_channel.h"

#include <string.h>

#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "base/time/default_tick_clock.h"
#include "mirava_base/address_resolver.h"
#include "mirava_base/internal/socks5_udp_header.h"
#include "mirava_base/logger/log_printf.h"
#include "net/base/host_port_pair.h"
#include "net/base/net_errors.h"
#include "net/socket/socks5_client_socket.h"
#include "net/socket/tcp_client_socket.h"
#include "net/socket/udp_server_socket.h"

namespace mirava {
namespace {

// The length field of a UDP header has 16 bits, so a datagram of any legal size fits and none is
// cut.
constexpr int kReadBufferSize = 65536;
constexpr int32_t kReceiveBufferSize = 1048576;
constexpr int32_t kSendBufferSize = 65536;
constexpr int64_t kSendFailureLogIntervalMs = 3000;
// A socket is recreated only when more than this has passed since the last
// creation.
constexpr int64_t kMinResetIntervalUs = 4000000;

// Errors after which the same send may succeed at once and the socket is
// still fine.
bool IsTransientError(int error) {
  switch (error) {
    case net::ERR_CONNECTION_RESET:
    case net::ERR_INTERNET_DISCONNECTED:
    case net::ERR_ADDRESS_INVALID:
    case net::ERR_ADDRESS_UNREACHABLE:
    case net::ERR_ACCESS_DENIED:
    case net::ERR_OUT_OF_MEMORY:
      return true;
    default:
      return false;
  }
}

// The default factory; ResetSocket runs the factory again for each new socket, since a used one is
// never reopened.
std::unique_ptr<UdpAsyncChannel::DatagramSocket> CreateUdpServerSocket() {
  return std::make_unique<UdpServerDatagramSocket>();
}

// The process-wide proxy record and its lock.
struct ProxySettingsRecord {
  base::Lock lock;
  Socks5ProxySettings settings;
};

ProxySettingsRecord& GetProxySettingsRecord() {
  // Never destroyed: channels may read it while the process exits.
  static ProxySettingsRecord* const record = new ProxySettingsRecord();
  return *record;
}

}  // namespace

// Returns a copy made under the lock, so the caller may read it freely while another thread calls
// Set.
Socks5ProxySettings Socks5ProxySettings::Get() {
  ProxySettingsRecord& record = GetProxySettingsRecord();
  base::AutoLock hold(record.lock);
  return record.settings;
}

void Socks5ProxySettings::Set(const Socks5ProxySettings& settings) {
  ProxySettingsRecord& record = GetProxySettingsRecord();
  base::AutoLock hold(record.lock);
  record.settings = settings;
}

UdpAsyncChannel::UdpAsyncChannel(Delegate* delegate)
    : UdpAsyncChannel(delegate,
                      base::BindRepeating(&CreateUdpServerSocket),
                      base::DefaultTickClock::GetInstance()) {}

UdpAsyncChannel::UdpAsyncChannel(Delegate* delegate,
                                 DatagramSocketFactory socket_factory,
                                 const base::TickClock* clock)
    : delegate_(delegate),
      socket_factory_(std::move(socket_factory)),
      clock_(clock),
      send_failure_log_limiter_(kSendFailureLogIntervalMs, clock),
      read_buffer_(base::MakeRefCounted<net::IOBuffer>(kReadBufferSize)) {
  // The settings are read once, at construction. A later Set reaches only channels made after it;
  // this one keeps its copy through every reset.
  const Socks5ProxySettings settings = Socks5ProxySettings::Get();
  if (settings.apply_to_udp)
    proxy_settings_ = settings;
}

// Closing the sockets in the body means they are gone before the members they work with, such as
// the read buffer, are destroyed.
UdpAsyncChannel::~UdpAsyncChannel() {
  udp_socket_.reset();
  socks5_socket_.reset();
  tcp_socket_.reset();
}

// |host| is not a destination: here it only matters whether it is empty, since a non-empty one
// turns on the kSocketCreated reports. The result tells whether the UDP socket is ready. A proxy
// that cannot be reached does not make Init fail, as its set-up continues after the return.
bool UdpAsyncChannel::Init(const net::IPEndPoint& local_endpoint, const std::string& host) {
  local_endpoint_ = local_endpoint;
  host_ = host;
  if (!proxy_settings_.host.empty() && proxy_settings_.port != 0) {
    enable_socks5_ = true;
    LogPrintf(0, __FILE__, __LINE__,
              "UdpAsyncChannel::Init enable_socks5_=%d,socks5_host=%s,socks5_port=%d",
              enable_socks5_, proxy_settings_.host.c_str(), proxy_settings_.port);
    net::IPAddress literal;
    // StartSocks5Setup accepts only a literal address, so a host name is replaced here by the
    // first address it resolves to. Later resets reuse that address without resolving again. If
    // nothing is found, the name stays and no control connection is made.
    if (!literal.ParseLiteral(proxy_settings_.host)) {
      const std::vector<net::IPAddress> addresses = AddressResolver::Resolve(proxy_settings_.host);
      if (addresses.empty())
        LogPrintf(2, __FILE__, __LINE__, "resolve host failed:%s", proxy_settings_.host.c_str());
      else
        proxy_settings_.host = addresses.front().ToString();
    }
  } else {
    LogPrintf(0, __FILE__, __LINE__, "UdpAsyncChannel::Init enable_socks5_=%d", enable_socks5_);
  }
  if (!ResetSocket())
    return false;
  // ResetSocket leaves receiving to its caller, because a reset made from inside the receive loop
  // must not start a second one.
  StartReceiving();
  return true;
}

// Replaces the UDP socket and restarts the proxy set-up. On failure udp_socket_ is null, which the
// send and receive paths test for. The old state is cleared before the new socket is made, so
// nothing of the old association can be applied to the new port.
bool UdpAsyncChannel::ResetSocket() {
  write_blocked_ = false;
  // Noted before the attempt, so a failed creation also counts towards the minimum interval and a
  // port that stays unavailable is not retried on every send.
  last_reset_time_us_ = NowUs();
  // Queued datagrams belong to the old socket (and, relayed, to the old
  // association), and the old socket's completion will never come.
  DropPendingPackets();
  // The association, and a control connection still being made for it,
  // belong to the old socket's port.
  socks5_handshake_success = false;
  socks5_socket_.reset();
  tcp_socket_.reset();
  relay_endpoint_ = net::IPEndPoint();

  udp_socket_.reset();
  // The pending receive went with the old socket; left set, this flag would keep StartReceiving
  // from ever reading the new one.
  read_pending_ = false;
  udp_socket_ = socket_factory_.Run();
  int rv = udp_socket_->Listen(local_endpoint_);
  if (rv != net::OK) {
    LogPrintf(2, __FILE__, __LINE__, "socket listen failed %s", net::NetErrorToString(rv).c_str());
    // Half set up, it would still send from a port nobody receives on.
    udp_socket_.reset();
    return false;
  }
  if (!host_.empty())
    NotifyStateChanged(kSocketCreated);
  // The buffer sizes are wishes: the system may refuse them, and the channel then works with the
  // sizes it has.
  if (udp_socket_->SetReceiveBufferSize(kReceiveBufferSize) != net::OK) {
    LogPrintf(1, __FILE__, __LINE__, "Failed to set socket receive buffer size to %d",
              kReceiveBufferSize);
  }
  if (udp_socket_->SetSendBufferSize(kSendBufferSize) != net::OK) {
    LogPrintf(1, __FILE__, __LINE__, "Failed to set socket send buffer size to %d",
              kSendBufferSize);
  }

  // The port is asked back from the socket because |local_endpoint_| may name port 0, which lets
  // the system choose one. The proxy must learn the real port.
  net::IPEndPoint bound;
  rv = udp_socket_->GetLocalAddress(&bound);
  if (rv != net::OK) {
    LogPrintf(2, __FILE__, __LINE__, "UdpAsyncChannel::Init(): unable to get local address: %d",
              rv);
    udp_socket_.reset();
    return false;
  }
  if (base::GetVlogLevel(__FILE__) > 0)
    LogPrintf(0, __FILE__, __LINE__, "Local address: %s", bound.ToString().c_str());
  // Only the port is passed on, with the all-zero address of the same family: a socket bound to
  // port 40000 over IPv4 gives the IPv4 zero address and port 40000.
  const net::IPAddress any =
      bound.address().IsIPv4() ? net::IPAddress::IPv4AllZeros() : net::IPAddress::IPv6AllZeros();
  socks5_local_address_list_ = net::AddressList(net::IPEndPoint(any, bound.port()));

  // Must follow the lookup above, since OnTcpConnected reads socks5_local_address_list_ and may
  // run before this call returns.
  StartSocks5Setup();
  return true;
}

// True means the channel can go on: |result| was no error (a count, zero or ERR_IO_PENDING), or a
// new socket is in place. False means the last reset is too recent or the new socket could not be
// made. With a reset at 10 s, an error at 13 s or at exactly 14 s answers false, and one just
// after 14 s resets. Callers that need to know whether a reset took place must compare
// last_reset_time_us_, as OnTcpRead does.
bool UdpAsyncChannel::MaybeResetSocket(int result, bool restart_receiving) {
  if (result >= net::ERR_IO_PENDING)
    return true;
  if (NowUs() - last_reset_time_us_ <= kMinResetIntervalUs)
    return false;
  LogPrintf(0, __FILE__, __LINE__, "socket error:%s,reset socket now!",
            net::NetErrorToString(result).c_str());
  // |restart_receiving| is false only from the receive path, whose own loop goes on to read from
  // the new socket.
  const bool reset = ResetSocket();
  if (reset && restart_receiving)
    StartReceiving();
  return reset;
}

void UdpAsyncChannel::DropPendingPackets() {
  if (pending_packets_.empty())
    return;
  LogPrintf(1, __FILE__, __LINE__, "UdpAsyncChannel dropped %zu queued packets",
            pending_packets_.size());
  pending_packets_.clear();
}

// Reads until a receive is left pending, handling immediate results in a loop instead of by
// recursion. Calling it while a receive is pending does nothing, which protects the single read
// buffer and sender address from being shared by two receives.
void UdpAsyncChannel::StartReceiving() {
  // A delegate call may recreate the socket and start a receive on the new
  // one; this loop then ends.
  while (!read_pending_ && udp_socket_) {
    // The callback is bound to a weak pointer, so a completion that arrives after the channel is
    // destroyed is ignored.
    const int rv =
        udp_socket_->RecvFrom(read_buffer_.get(), kReadBufferSize, &recv_from_endpoint_,
                              base::BindMethodToWeakReceiver(&UdpAsyncChannel::OnReceiveComplete,
                                                             weak_factory_.GetWeakPtr()));
    if (rv == net::ERR_IO_PENDING) {
      read_pending_ = true;
      return;
    }
    if (!HandleReceiveResult(rv))
      return;
  }
}

void UdpAsyncChannel::OnReceiveComplete(int result) {
  // Cleared before the result is handled: the delegate may send, and a failing send may reset the
  // socket and start a new receive. Clearing it afterwards would wipe the flag of that new
  // receive.
  read_pending_ = false;
  if (HandleReceiveResult(result))
    StartReceiving();
}

// Tells whether the receive loop may continue.
bool UdpAsyncChannel::HandleReceiveResult(int result) {
  if (result > 0) {
    Deliver(result);
    return true;
  }
  // An empty datagram is valid UDP and no end of stream; it is skipped without reaching the
  // delegate.
  if (result == 0)
    return true;
  // The reset is tried first, for transient errors too. Receiving stops only for a hard error that
  // brought no new socket; it starts again with the next reset made for a send or for the control
  // connection. If a transient error came with a failed reset, the loop ends by itself on the null
  // socket.
  if (!MaybeResetSocket(result, false) && !IsTransientError(result)) {
    LogPrintf(2, __FILE__, __LINE__, "Error when reading from UDP socket: %s",
              net::NetErrorToString(result).c_str());
    return false;
  }
  return true;
}

void UdpAsyncChannel::Deliver(int size) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(read_buffer_->data());
  const size_t length = static_cast<size_t>(size);
  // Taken once before the relay header is decoded, so direct and relayed datagrams are stamped at
  // the same point.
  const int64_t now_us = NowUs();
  if (!enable_socks5_) {
    if (delegate_)
      delegate_->OnReceived(base::ByteBuffer(bytes, length), recv_from_endpoint_, now_us);
    return;
  }
  // Anyone can send to this port; only the relay may speak for a peer.
  if (recv_from_endpoint_ != relay_endpoint_) {
    LogPrintf(1, __FILE__, __LINE__, "UdpAsyncChannel drops a datagram from %s, not the relay",
              recv_from_endpoint_.ToString().c_str());
    return;
  }
  internal::RelayedDatagram datagram;
  switch (internal::ReadRelayedDatagram(bytes, length, &datagram)) {
    case internal::RelayedDatagramStatus::kDelivered:
      break;
    case internal::RelayedDatagramStatus::kNoPrefix:
      return;
    case internal::RelayedDatagramStatus::kTooShort:
      LogPrintf(1, __FILE__, __LINE__,
                "buffer.size is too small, buffer.size = %zu, recv_from_address_type = %d", length,
                bytes[3]);
      return;
    case internal::RelayedDatagramStatus::kUnsupported:
      // Fragments are not reassembled, and a named source cannot be reported.
      LogPrintf(1, __FILE__, __LINE__,
                "UdpAsyncChannel drops a relayed datagram, fragment = %d, address type = %d",
                bytes[2], bytes[3]);
      return;
  }
  if (delegate_) {
    // The delegate sees the peer named in the relay header, not the relay. For an IPv4 source the
    // SOCKS5 header has 10 bytes (2 reserved, 1 fragment, 1 type, 4 address, 2 port), so a
    // 110-byte datagram delivers 100 bytes.
    delegate_->OnReceived(
        base::ByteBuffer(bytes + datagram.payload_offset, length - datagram.payload_offset),
        datagram.source, now_us);
  }
}

// Gives the caller no result: a packet that cannot go out is dropped, mostly with a log line. In
// proxy mode an empty payload is refused, while the direct path refuses only a null buffer.
void UdpAsyncChannel::Send(base::scoped_refptr<net::IOBufferWithSize> data,
                           const net::IPEndPoint& destination) {
  // The error code passed below only serves to get past the test for non-errors in
  // MaybeResetSocket, so the minimum interval applies to these retries as well.
  if (!udp_socket_) {
    // The last creation failed; it is tried again like after a hard error.
    MaybeResetSocket(net::ERR_SOCKET_NOT_CONNECTED, true);
    if (!udp_socket_)
      return;
  }
  Packet packet;
  if (enable_socks5_) {
    if (!socks5_handshake_success) {
      LogPrintf(1, __FILE__, __LINE__, "socks5_handshake_success=%d", socks5_handshake_success);
      return;
    }
    if (!data || data->size() == 0) {
      LogPrintf(1, __FILE__, __LINE__, "data is nullptr or data_size is 0");
      LogPrintf(1, __FILE__, __LINE__, "send_data is null");
      return;
    }
    // Header and payload must leave in one datagram, so both are copied into a new buffer: 100
    // bytes for an IPv4 peer become 110. The peer's address travels in the header, and the packet
    // itself goes to the relay.
    const size_t header_size = internal::Socks5UdpHeaderSize(destination);
    const size_t payload_size = static_cast<size_t>(data->size());
    packet.buffer = base::MakeRefCounted<net::IOBufferWithSize>(header_size + payload_size);
    uint8_t* out = reinterpret_cast<uint8_t*>(packet.buffer->data());
    internal::WriteSocks5UdpHeader(destination, out);
    memcpy(out + header_size, data->data(), payload_size);
    packet.destination = relay_endpoint_;
  } else {
    if (!data) {
      LogPrintf(1, __FILE__, __LINE__, "data is nullptr or data_size is 0");
      return;
    }
    packet.buffer = std::move(data);
    packet.destination = destination;
  }
  // Queuing behind the blocked send keeps the packets in the order of the Send calls;
  // OnSendComplete empties the queue.
  if (write_blocked_) {
    pending_packets_.push_back(std::move(packet));
    return;
  }
  SendPacket(packet);
}

// A transient error gets one immediate second try, and only the second result is judged. |packet|
// must not refer to an element of pending_packets_, because handling the result may reset the
// socket and clear that queue.
UdpAsyncChannel::SendOutcome UdpAsyncChannel::SendPacket(const Packet& packet) {
  auto send = [this, &packet]() {
    return udp_socket_->SendTo(packet.buffer.get(), packet.buffer->size(), packet.destination,
                               base::BindMethodToWeakReceiver(&UdpAsyncChannel::OnSendComplete,
                                                              weak_factory_.GetWeakPtr()));
  };
  int rv = send();
  if (IsTransientError(rv))
    rv = send();
  if (rv == net::ERR_IO_PENDING) {
    // Stays set until OnSendComplete or a reset clears it, and sends everything that comes
    // meanwhile to the queue.
    write_blocked_ = true;
    return SendOutcome::kPending;
  }
  return HandleSendResult(rv);
}

// kDropped loses this packet but lets the next ones be tried; kFailed tells OnSendComplete to give
// up the queue. A packet whose error led to a reset is not sent again on the new socket.
UdpAsyncChannel::SendOutcome UdpAsyncChannel::HandleSendResult(int result) {
  if (result >= 0)
    return SendOutcome::kSent;
  // The order matters: MaybeResetSocket runs for every error, so even a transient one replaces the
  // socket once the interval has passed. The transient test counts only when no new socket came of
  // it.
  if (MaybeResetSocket(result, true) || IsTransientError(result)) {
    if (base::GetVlogLevel(__FILE__) >= 0 && send_failure_log_limiter_.Check()) {
      LogPrintfPlain(0, __FILE__, __LINE__,
                     "sendto() has failed twice returning a error %s. Dropping the packet.",
                     net::NetErrorToString(result).c_str());
    }
    return SendOutcome::kDropped;
  }
  LogPrintf(2, __FILE__, __LINE__, "Error when sending data in UDP socket: %d", result);
  return SendOutcome::kFailed;
}

void UdpAsyncChannel::OnSendComplete(int result) {
  // Cleared first, so that a send left pending further down can set it again and end the loop.
  write_blocked_ = false;
  SendOutcome outcome = HandleSendResult(result);
  // Sends until the queue is empty, a send is left pending or one fails hard. With three packets
  // waiting, if the first goes out at once and the second is left pending, the third waits for the
  // next completion. A reset on the way empties the queue, which ends the loop too.
  while (outcome != SendOutcome::kFailed && !pending_packets_.empty() && !write_blocked_) {
    // Moved out before sending, because a reset inside SendPacket clears the queue and would
    // destroy the packet in use.
    const Packet packet = std::move(pending_packets_.front());
    pending_packets_.pop_front();
    outcome = SendPacket(packet);
  }
  // The socket is unusable until it may be recreated; what waits would go
  // out late or never.
  if (outcome == SendOutcome::kFailed)
    DropPendingPackets();
}

void UdpAsyncChannel::StartSocks5Setup() {
  socks5_handshake_success = false;
  if (!enable_socks5_)
    return;
  net::IPAddress proxy_address;
  // Fails for a name that Init could not resolve; tcp_socket_, cleared by ResetSocket, then stays
  // null and the set-up ends below.
  if (proxy_address.ParseLiteral(proxy_settings_.host)) {
    tcp_socket_ = std::make_unique<net::TCPClientSocket>(
        net::AddressList(net::IPEndPoint(proxy_address, proxy_settings_.port)));
    if (!host_.empty())
      NotifyStateChanged(kSocketCreated);
  }
  if (!tcp_socket_) {
    LogPrintf(1, __FILE__, __LINE__, "Error from tcp_socket_ is null, enable_socks5_=%d",
              enable_socks5_);
    return;
  }
  const int rv = tcp_socket_->Connect(
      base::BindMethodToWeakReceiver(&UdpAsyncChannel::OnTcpConnected, weak_factory_.GetWeakPtr()));
  // A call that finishes at once returns its result and does not run the callback, so the next
  // step is called directly. The handshake and the control read follow the same pattern.
  if (rv != net::ERR_IO_PENDING)
    OnTcpConnected(rv);
}

void UdpAsyncChannel::OnTcpConnected(int result) {
  if (result != net::OK) {
    LogPrintf(1, __FILE__, __LINE__, "Error from connecting socket, result=%s, enable_socks5_=%d",
              net::NetErrorToString(result).c_str(), enable_socks5_);
    NotifyStateChanged(kProxyConnectFailed);
    return;
  }
  if (socks5_local_address_list_.empty()) {
    LogPrintf(1, __FILE__, __LINE__, "socks5_local_address_list_ is null for socks5");
    NotifyStateChanged(kSocks5Failed);
    return;
  }
  // This is the channel's own UDP endpoint, not a target host: it tells the proxy which port the
  // datagrams will come from.
  const net::IPEndPoint& local = socks5_local_address_list_.front();
  // The SOCKS5 socket takes over the TCP connection, so tcp_socket_ is null from here until the
  // next set-up.
  socks5_socket_ = std::make_unique<net::SOCKS5ClientSocket>(
      std::move(tcp_socket_), net::HostPortPair(local.address().ToString(), local.port()));
  if (!socks5_socket_->SetCredentials(proxy_settings_.user, proxy_settings_.password)) {
    LogPrintf(1, __FILE__, __LINE__, "Error from socks5_socket_ or sockes5 config");
    NotifyStateChanged(kSocks5Failed);
    return;
  }
  const int rv = socks5_socket_->Connect(base::BindMethodToWeakReceiver(
      &UdpAsyncChannel::OnSocks5Handshake, weak_factory_.GetWeakPtr()));
  if (rv != net::ERR_IO_PENDING)
    OnSocks5Handshake(rv);
}

void UdpAsyncChannel::OnSocks5Handshake(int result) {
  if (result != net::OK) {
    LogPrintf(1, __FILE__, __LINE__, "UdpAsyncChannel try to reconncet, enable_socks5=%d",
              enable_socks5_);
    NotifyStateChanged(kSocks5Failed);
    return;
  }
  // From now on this address is both the destination of every proxied send and the only sender
  // Deliver accepts.
  relay_endpoint_ = socks5_socket_->GetRelayEndPoint();
  tcp_read_buffer_ = base::MakeRefCounted<net::IOBuffer>(1);
  // Nothing may arrive on the control connection; the read only tells when
  // it ends.
  const int rv = socks5_socket_->Read(
      tcp_read_buffer_.get(), 1,
      base::BindMethodToWeakReceiver(&UdpAsyncChannel::OnTcpRead, weak_factory_.GetWeakPtr()));
  // Set before an immediate read result is handled, since OnTcpRead clears it; the other order
  // would leave the flag set on a control connection that has already ended.
  socks5_handshake_success = true;
  LogPrintf(0, __FILE__, __LINE__, "UdpAsyncChannel OnSocks5Handshake ok, enable_socks5_=%d",
            enable_socks5_);
  if (rv != net::ERR_IO_PENDING)
    OnTcpRead(rv);
}

void UdpAsyncChannel::OnTcpRead(int result) {
  if (result < 0) {
    LogPrintf(2, __FILE__, __LINE__, "Error when reading from TCP socket: %s",
              net::NetErrorToString(result).c_str());
  } else if (result == 0) {
    LogPrintf(2, __FILE__, __LINE__, "Server has shutdown TCP socket or you are behind a proxy.");
  } else {
    LogPrintf(2, __FILE__, __LINE__,
              "Socks5 socket should not receive msg from tcp after handshake.");
  }
  // The relay serves an association only while its control connection
  // lasts; until a new one is set up, sends are dropped, not lost unseen.
  socks5_handshake_success = false;
  // A reset moves the reset time (by more than 4 s) and starts a new
  // set-up, which reports for itself.
  const int64_t reset_before = last_reset_time_us_;
  // Only a negative result can cause a reset. A closed connection (0) or an unexpected byte (1)
  // passes as no error, so the time stays unchanged and kSocks5Failed is reported below.
  MaybeResetSocket(result, true);
  if (last_reset_time_us_ == reset_before)
    NotifyStateChanged(kSocks5Failed);
}

void UdpAsyncChannel::NotifyStateChanged(StateCode code) {
  if (delegate_)
    delegate_->OnStateChanged(code);
}

// Tick time in microseconds. It does not follow changes of the wall clock, so the reset interval
// holds; the receive times given to the delegate are on this same scale and are no dates.
int64_t UdpAsyncChannel::NowUs() const {
  return clock_->NowTicks().ToInternalValue();
}

// This and the methods below forward to the real socket. The channel uses only the DatagramSocket
// interface, so the factory given to its second constructor can supply another implementation.
int UdpServerDatagramSocket::Listen(const net::IPEndPoint& address) {
  return socket_.Listen(address);
}

int UdpServerDatagramSocket::GetLocalAddress(net::IPEndPoint* address) const {
  return socket_.GetLocalAddress(address);
}

int UdpServerDatagramSocket::RecvFrom(net::IOBuffer* buffer,
                                      int length,
                                      net::IPEndPoint* address,
                                      net::CompletionOnceCallback callback) {
  // The callback can run only once and cannot be copied, so it has to be moved on.
  return socket_.RecvFrom(buffer, length, address, std::move(callback));
}

int UdpServerDatagramSocket::SendTo(net::IOBuffer* buffer,
                                    int length,
                                    const net::IPEndPoint& address,
                                    net::CompletionOnceCallback callback) {
  return socket_.SendTo(buffer, length, address, std::move(callback));
}

int UdpServerDatagramSocket::SetReceiveBufferSize(int32_t size) {
  return socket_.SetReceiveBufferSize(size);
}

int UdpServerDatagramSocket::SetSendBufferSize(int32_t size) {
  return socket_.SetSendBufferSize(size);
}

}  // namespace mirava
