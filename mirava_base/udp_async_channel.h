// UdpAsyncChannel: one non-blocking UDP socket for a single owner, sent to
// directly or through a SOCKS5 proxy's UDP relay; and Socks5ProxySettings,
// the process-wide proxy record that new channels copy.
//
// Departures from the documented behaviour:
// - Relayed datagrams from others. Described: with the proxy every datagram of
//   4 bytes or more is unwrapped and delivered. Here one that does not come
//   from the relay is dropped with a warning. Why: any host that reaches the
//   bound port could forge a reply from any NTP server.
// - Fragments and address types. Described: the header is 22 bytes for address
//   type 4 and 10 otherwise, the source taken from it. Here a fragment number
//   other than 0 or an address type other than 1 or 4 drops the datagram
//   with a warning. Why: one piece of a fragmented datagram was delivered as
//   a whole one, and type 3 read 4 name bytes as an IPv4 source.
// - Queued packets after a reset. Described: ResetSocket clears write blocked
//   and remembers the time; a send completion stops at a send that yields
//   false, the ring keeping the rest. Here a reset, and a hard failure at
//   completion, drop the queued packets with a warning. Why: the queued
//   datagrams of a replaced socket stayed behind a cleared flag: later sends
//   overtook them, and they went out stale after some later completion.
// - The relay ends with the socket. Described: a reset keeps the SOCKS5 and TCP
//   sockets until a new handshake replaces them. Here a reset also ends the
//   relay: the handshake flag cleared, both sockets destroyed, the relay
//   endpoint forgotten. Why: an association bound to the old socket's port
//   stayed and was reconnected.
// - A failed socket set-up. Described: a failed Listen or GetLocalAddress logs
//   and answers false, keeping the socket; Send has no such step. Here the new
//   socket is destroyed, and Send without a socket first tries a reset and
//   answers false when there is still none. Why: the half set-up socket sent
//   from a port nobody received on, and replies were lost until a hard error
//   reset it.
// - The end of the control connection. Described: a read result of 0 logs and
//   resets only below -1; relaying goes on. Here it clears the handshake flag
//   and reports OnStateChanged(1) when no reset happened. Why: the association
//   ends with its TCP connection: every later send went to a relay that no
//   longer served it, lost without a word.
// - Null data. Described: without the proxy the packet is the data for the
//   destination. Here null or empty data is refused with "data is nullptr or
//   data_size is 0". Why: SendTo dereferenced null.
#ifndef MIRAVA_BASE_UDP_ASYNC_CHANNEL_H_
#define MIRAVA_BASE_UDP_ASYNC_CHANNEL_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/memory/byte_buffer.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "base/time/tick_clock.h"
#include "mirava_base/core/interval_limiter.h"
#include "net/base/address_list.h"
#include "net/base/completion_once_callback.h"
#include "net/base/io_buffer.h"
#include "net/base/ip_endpoint.h"
#include "net/socket/udp_server_socket.h"

namespace net {
class SOCKS5ClientSocket;
class TCPClientSocket;
}  // namespace net

namespace mirava {

// The SOCKS5 proxy that channels relay their datagrams through. Empty (no
// host, port 0) until Set is called, which means no proxy.
//
// Threads: Get and Set may be called on any thread; the record sits behind a
// lock and readers get a copy. Created on first use, lives for the process.
// The password is never logged.
struct Socks5ProxySettings {
  // Host name or IP literal; empty means no proxy.
  std::string host;
  // 0 means no proxy.
  uint16_t port = 0;
  // For the username/password method; at most 255 bytes each, or the
  // channel's proxy set-up fails.
  std::string user;
  std::string password;
  // The reliable report channel hands the proxy to its HTTP client.
  bool apply_to_http = true;
  // Channels created while this is set copy the record.
  bool apply_to_udp = true;

  static Socks5ProxySettings Get();
  // Replaces the record; channels created from now on use it, existing
  // channels keep their copy.
  static void Set(const Socks5ProxySettings& settings);
};

// Sends and receives datagrams on one socket without blocking. Init binds
// the socket and keeps one receive outstanding; a send that would block
// queues the sends behind it (without limit) until it completes; a send
// that fails with a transient error is retried once at once; hard errors
// recreate the socket, at most once every 4 seconds.
//
// With a proxy in Socks5ProxySettings (copied at construction), every
// (re)created socket first opens a TCP control connection to the proxy and
// asks it for a UDP association; datagrams then travel wrapped in the SOCKS5
// UDP header through the relay it announced, and only datagrams from that
// relay are delivered. The association ends with its control connection.
//
// Threads: one thread, whose scheduler runs the libevent pump, creates,
// calls and destroys the channel; every delegate call arrives there.
// Ownership: owns its sockets; the delegate is not owned, may be null, must
// outlive the channel and must not destroy it from inside a delegate call.
// Errors: logged; the caller sees them only as Init's result and through
// OnStateChanged.
class UdpAsyncChannel {
 public:
  // Codes of OnStateChanged.
  enum StateCode : int32_t {
    // The TCP connection to the proxy failed.
    kProxyConnectFailed = 0,
    // The SOCKS5 set-up or handshake failed, or the association ended.
    kSocks5Failed = 1,
    // A socket was (re)created while a host is set.
    kSocketCreated = 2,
  };

  class Delegate {
   public:
    // One received datagram (unwrapped when relayed), its source and the
    // monotonic time of receipt in microseconds.
    virtual void OnReceived(const base::ByteBuffer& data,
                            const net::IPEndPoint& from,
                            int64_t receive_time_us) = 0;
    virtual void OnStateChanged(int32_t code) = 0;
    virtual ~Delegate() = default;
  };

  // What the channel needs of its datagram socket: net::UDPServerSocket's
  // calls, with its result and callback rules. Replaceable for tests.
  class DatagramSocket {
   public:
    virtual ~DatagramSocket() = default;
    virtual int Listen(const net::IPEndPoint& address) = 0;
    virtual int GetLocalAddress(net::IPEndPoint* address) const = 0;
    virtual int RecvFrom(net::IOBuffer* buffer,
                         int length,
                         net::IPEndPoint* address,
                         net::CompletionOnceCallback callback) = 0;
    virtual int SendTo(net::IOBuffer* buffer,
                       int length,
                       const net::IPEndPoint& address,
                       net::CompletionOnceCallback callback) = 0;
    virtual int SetReceiveBufferSize(int32_t size) = 0;
    virtual int SetSendBufferSize(int32_t size) = 0;
  };
  using DatagramSocketFactory = base::RepeatableCallback<std::unique_ptr<DatagramSocket>()>;

  explicit UdpAsyncChannel(Delegate* delegate);
  // For tests: sockets from |socket_factory| and time from |clock| (not
  // owned, outlives the channel).
  UdpAsyncChannel(Delegate* delegate,
                  DatagramSocketFactory socket_factory,
                  const base::TickClock* clock);
  // Destroys the UDP socket, then the SOCKS5 and TCP sockets; queued
  // datagrams are dropped.
  ~UdpAsyncChannel();
  UdpAsyncChannel(const UdpAsyncChannel&) = delete;
  UdpAsyncChannel& operator=(const UdpAsyncChannel&) = delete;

  // Binds |local_endpoint| (port 0 picks one), starts receiving and, with a
  // proxy, starts the relay set-up (resolving a proxy host name here, which
  // blocks). |host| names the peer for state reports only. False when the
  // socket could not be bound; Send then tries again, at most every 4 s.
  bool Init(const net::IPEndPoint& local_endpoint, const std::string& host);

  // Sends |data| (all of its bytes) to |destination|, or queues it behind a
  // pending send. Without a relay ready, with an empty payload through the
  // relay, without a socket or after a send error the datagram is dropped;
  // so is a queued one that later fails.
  void Send(base::scoped_refptr<net::IOBufferWithSize> data, const net::IPEndPoint& destination);

 private:
  struct Packet {
    base::scoped_refptr<net::IOBufferWithSize> buffer;
    net::IPEndPoint destination;
  };
  enum class SendOutcome {
    kSent,
    kPending,
    // Dropped; later sends may go on.
    kDropped,
    // A hard error on a socket that may not be recreated yet.
    kFailed,
  };

  bool ResetSocket();
  bool MaybeResetSocket(int result, bool restart_receiving);
  void DropPendingPackets();

  void StartReceiving();
  void OnReceiveComplete(int result);
  // False when receiving stops (or goes on elsewhere).
  bool HandleReceiveResult(int result);
  void Deliver(int size);

  SendOutcome SendPacket(const Packet& packet);
  SendOutcome HandleSendResult(int result);
  void OnSendComplete(int result);

  void StartSocks5Setup();
  void OnTcpConnected(int result);
  void OnSocks5Handshake(int result);
  void OnTcpRead(int result);
  void NotifyStateChanged(StateCode code);

  int64_t NowUs() const;

  Delegate* const delegate_;
  const DatagramSocketFactory socket_factory_;
  const base::TickClock* const clock_;
  IntervalLimiter send_failure_log_limiter_;
  // The any-address of the bound socket's family with the bound port: the
  // client side of the UDP association.
  net::AddressList socks5_local_address_list_;
  bool enable_socks5_ = false;
  bool socks5_handshake_success = false;
  Socks5ProxySettings proxy_settings_;
  net::IPEndPoint relay_endpoint_;
  std::unique_ptr<DatagramSocket> udp_socket_;
  std::unique_ptr<net::SOCKS5ClientSocket> socks5_socket_;
  // Handed over to |socks5_socket_| when the handshake starts.
  std::unique_ptr<net::TCPClientSocket> tcp_socket_;
  const base::scoped_refptr<net::IOBuffer> read_buffer_;
  net::IPEndPoint recv_from_endpoint_;
  // A receive is outstanding on |udp_socket_|.
  bool read_pending_ = false;
  // A send is outstanding; |pending_packets_| is empty whenever this is
  // false.
  bool write_blocked_ = false;
  std::deque<Packet> pending_packets_;
  // Monotonic microseconds of the last socket creation.
  int64_t last_reset_time_us_ = 0;
  net::IPEndPoint local_endpoint_;
  base::scoped_refptr<net::IOBuffer> tcp_read_buffer_;
  std::string host_;
  // Socket completions; socket callbacks may outlive a replaced socket.
  base::WeakPtrFactory<UdpAsyncChannel> weak_factory_{this};
};

// The datagram socket channels use unless a test gives its own:
// net::UDPServerSocket. Tests derive from it to watch a real socket.
class UdpServerDatagramSocket : public UdpAsyncChannel::DatagramSocket {
 public:
  int Listen(const net::IPEndPoint& address) override;
  int GetLocalAddress(net::IPEndPoint* address) const override;
  int RecvFrom(net::IOBuffer* buffer,
               int length,
               net::IPEndPoint* address,
               net::CompletionOnceCallback callback) override;
  int SendTo(net::IOBuffer* buffer,
             int length,
             const net::IPEndPoint& address,
             net::CompletionOnceCallback callback) override;
  int SetReceiveBufferSize(int32_t size) override;
  int SetSendBufferSize(int32_t size) override;

 private:
  net::UDPServerSocket socket_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_UDP_ASYNC_CHANNEL_H_
