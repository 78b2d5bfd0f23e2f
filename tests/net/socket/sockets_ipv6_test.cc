// The TCP and UDP sockets over IPv6 loopback, across address families, and
// the UDP multicast settings. The far ends are plain POSIX sockets that the
// test drives itself (blocking), so only the sockets under test run through
// the libevent pump.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "base/bind.h"
#include "gtest/gtest.h"
#include "net/base/net_errors.h"
#include "net/base/sockaddr_storage.h"
#include "net/socket/tcp_client_socket.h"
#include "net/socket/tcp_socket_posix.h"
#include "net/socket/udp_server_socket.h"
#include "net/socket/udp_socket_posix.h"
#include "tests/support/io_test_loop.h"
#include "tests/support/socket_descriptors.h"

namespace net {
namespace {

IPEndPoint Endpoint(const char* literal, uint16_t port) {
  IPAddress address;
  EXPECT_TRUE(address.ParseLiteral(literal)) << literal;
  return IPEndPoint(address, port);
}

IPEndPoint LocalOf(int fd) {
  SockaddrStorage storage;
  IPEndPoint endpoint;
  EXPECT_EQ(getsockname(fd, storage.addr, &storage.addr_len), 0);
  EXPECT_TRUE(endpoint.FromSockAddr(storage.addr, storage.addr_len));
  return endpoint;
}

// Waits until |fd| has something to read. The bound only turns a hang into
// a failure; on loopback the data is there long before it.
bool WaitReadable(int fd) {
  pollfd readable = {fd, POLLIN, 0};
  return poll(&readable, 1, 5000) == 1;
}

// A blocking POSIX socket the test uses as the far end; closed on
// destruction.
class PeerSocket {
 public:
  PeerSocket(const IPEndPoint& bind_to, int type) {
    fd_ = socket(bind_to.GetSockAddrFamily(), type, 0);
    EXPECT_GE(fd_, 0);
    SockaddrStorage storage;
    EXPECT_TRUE(bind_to.ToSockAddr(storage.addr, &storage.addr_len));
    EXPECT_EQ(bind(fd_, storage.addr, storage.addr_len), 0) << bind_to.ToString();
    local_ = LocalOf(fd_);
  }
  explicit PeerSocket(int accepted) : fd_(accepted) {}
  ~PeerSocket() {
    if (fd_ >= 0)
      close(fd_);
  }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  int fd() const { return fd_; }
  const IPEndPoint& local() const { return local_; }

  void Close() {
    close(fd_);
    fd_ = -1;
  }

  void Listen() { EXPECT_EQ(listen(fd_, 4), 0); }
  // The next connection of a listening socket; -1 when none comes.
  int Accept() { return WaitReadable(fd_) ? accept(fd_, nullptr, nullptr) : -1; }

  void SendTo(const std::string& bytes, const IPEndPoint& to) {
    SockaddrStorage storage;
    ASSERT_TRUE(to.ToSockAddr(storage.addr, &storage.addr_len));
    EXPECT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, storage.addr, storage.addr_len),
              static_cast<ssize_t>(bytes.size()));
  }
  // One datagram, or the next bytes of a stream.
  std::string Receive(IPEndPoint* from = nullptr) {
    if (!WaitReadable(fd_))
      return "(nothing arrived)";
    char data[256];
    SockaddrStorage storage;
    const ssize_t n = recvfrom(fd_, data, sizeof(data), 0, storage.addr, &storage.addr_len);
    if (n < 0)
      return "(receive failed)";
    if (from) {
      EXPECT_TRUE(from->FromSockAddr(storage.addr, storage.addr_len));
    }
    return std::string(data, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  IPEndPoint local_;
};

using test_support::FindDescriptor;

// The descriptor the next socket() of this thread gets: the lowest free one.
int NextDescriptor() {
  const int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0) << level << "/" << name;
  return value;
}

std::string Received(const IOBuffer& buffer, int length) {
  return length > 0 ? std::string(buffer.data(), static_cast<size_t>(length)) : std::string();
}

bool HasIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0)
    return false;
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

// Groups derived from the process id, so that test runs in parallel (the
// ASan and TSan builds) never share one.
IPAddress Ipv4Group() {
  const unsigned pid = static_cast<unsigned>(getpid());
  const uint8_t bytes[] = {239, 255, static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid)};
  return IPAddress(bytes, sizeof(bytes));
}

IPAddress Ipv6LinkLocalGroup() {
  const unsigned pid = static_cast<unsigned>(getpid());
  uint8_t bytes[16] = {0xff, 0x02};
  bytes[12] = 0x6d;
  bytes[13] = static_cast<uint8_t>(pid >> 16);
  bytes[14] = static_cast<uint8_t>(pid >> 8);
  bytes[15] = static_cast<uint8_t>(pid);
  return IPAddress(bytes, sizeof(bytes));
}

// Whether the kernel lists |group| as joined on the loopback interface.
bool JoinedOnLoopback(const IPAddress& group) {
  char hex[33] = {};
  for (size_t i = 0; i < group.size(); ++i)
    snprintf(hex + 2 * i, 3, "%02x", group.bytes()[i]);
  std::ifstream table("/proc/net/igmp6");
  EXPECT_TRUE(table.is_open());
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string index, name, address;
    fields >> index >> name >> address;
    if (name == "lo" && address == hex)
      return true;
  }
  return false;
}

// The test thread runs the libevent pump, so the sockets complete on it.
class SocketsLoopTest : public ::testing::Test {
 protected:
  int Connect(TCPClientSocket* socket) {
    return loop_.Complete(
        [&](CompletionOnceCallback done) { return socket->Connect(std::move(done)); });
  }

  // Reads from |socket| until |length| bytes or the end of the stream.
  std::string ReadBytes(TCPClientSocket* socket, size_t length) {
    auto buffer = base::MakeRefCounted<IOBuffer>(64);
    std::string bytes;
    while (bytes.size() < length) {
      const int rv = loop_.Complete([&](CompletionOnceCallback done) {
        return socket->Read(buffer.get(), 64, std::move(done));
      });
      if (rv <= 0)
        break;
      bytes += Received(*buffer, rv);
    }
    return bytes;
  }

  test_support::IoTestLoop loop_;
};

class SocketsIpv6Test : public SocketsLoopTest {
 protected:
  void SetUp() override {
    if (!HasIpv6Loopback())
      GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  }
};

TEST_F(SocketsIpv6Test, TcpConnectsExchangesAndReportsEndpointsOverIpv6) {
  PeerSocket listener(Endpoint("::1", 0), SOCK_STREAM);
  listener.Listen();
  TCPClientSocket socket(AddressList(listener.local()));
  IPEndPoint local;
  IPEndPoint peer;
  EXPECT_EQ(socket.GetLocalAddress(&local), ERR_SOCKET_NOT_CONNECTED);
  EXPECT_EQ(socket.GetPeerAddress(&peer), ERR_SOCKET_NOT_CONNECTED);

  ASSERT_EQ(Connect(&socket), OK);
  PeerSocket accepted(listener.Accept());
  ASSERT_GE(accepted.fd(), 0);

  ASSERT_EQ(socket.GetPeerAddress(&peer), OK);
  EXPECT_EQ(peer, listener.local());
  ASSERT_EQ(socket.GetLocalAddress(&local), OK);
  EXPECT_EQ(local.GetFamily(), ADDRESS_FAMILY_IPV6);
  EXPECT_EQ(local.address(), Endpoint("::1", 0).address());
  EXPECT_NE(local.port(), 0);
  // The far end sees the same pair.
  SockaddrStorage storage;
  ASSERT_EQ(getpeername(accepted.fd(), storage.addr, &storage.addr_len), 0);
  IPEndPoint seen_by_peer;
  ASSERT_TRUE(seen_by_peer.FromSockAddr(storage.addr, storage.addr_len));
  EXPECT_EQ(seen_by_peer, local);

  // The client options apply to IPv6 descriptors as well.
  const int fd = FindDescriptor(local);
  ASSERT_NE(fd, -1);
  EXPECT_NE(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 45);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 45);

  auto hello = base::MakeRefCounted<IOBuffer>(5);
  memcpy(hello->data(), "hello", 5);
  EXPECT_EQ(loop_.Complete([&](CompletionOnceCallback done) {
    return socket.Write(hello.get(), 5, std::move(done));
  }),
            5);
  EXPECT_EQ(accepted.Receive(), "hello");

  ASSERT_EQ(send(accepted.fd(), "world!", 6, 0), 6);
  ASSERT_TRUE(WaitReadable(fd));
  EXPECT_TRUE(socket.IsConnected());
  EXPECT_FALSE(socket.IsConnectedAndIdle());
  EXPECT_EQ(ReadBytes(&socket, 6), "world!");
  EXPECT_TRUE(socket.IsConnectedAndIdle());
  EXPECT_EQ(socket.GetTotalReceivedBytes(), 6);

  // The far end closes: a read ends the stream with 0.
  accepted.Close();
  auto buffer = base::MakeRefCounted<IOBuffer>(8);
  EXPECT_EQ(loop_.Complete([&](CompletionOnceCallback done) {
    return socket.Read(buffer.get(), 8, std::move(done));
  }),
            0);
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_EQ(socket.GetPeerAddress(&peer), ERR_SOCKET_NOT_CONNECTED);
}

// Each failed endpoint closes its descriptor, and the next endpoint opens
// one of its own family.
TEST_F(SocketsIpv6Test, TcpFallsBackAcrossFamilies) {
  struct Case {
    const char* refusing;
    const char* listening;
  };
  const Case kCases[] = {{"::1", "127.0.0.1"}, {"127.0.0.1", "::1"}};
  for (const Case& test : kCases) {
    SCOPED_TRACE(std::string(test.refusing) + " then " + test.listening);
    // Bound but not listening: connects are refused, and the port stays
    // ours while the test runs.
    PeerSocket refusing(Endpoint(test.refusing, 0), SOCK_STREAM);
    PeerSocket listener(Endpoint(test.listening, 0), SOCK_STREAM);
    listener.Listen();
    AddressList addresses(refusing.local());
    addresses.push_back(listener.local());
    TCPClientSocket socket(addresses);

    ASSERT_EQ(Connect(&socket), OK);
    ConnectionAttempts attempts;
    socket.GetConnectionAttempts(&attempts);
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].endpoint, refusing.local());
    EXPECT_EQ(attempts[0].result, ERR_CONNECTION_REFUSED);
    IPEndPoint peer;
    IPEndPoint local;
    ASSERT_EQ(socket.GetPeerAddress(&peer), OK);
    EXPECT_EQ(peer, listener.local());
    ASSERT_EQ(socket.GetLocalAddress(&local), OK);
    EXPECT_EQ(local.address(), listener.local().address());
    PeerSocket accepted(listener.Accept());
    EXPECT_GE(accepted.fd(), 0);
  }
}

// A bind address goes with every descriptor the connect opens. Against an
// endpoint of the other family the connect fails (recorded as an attempt
// with the system's error), and an endpoint of the bind family still works.
TEST_F(SocketsIpv6Test, TcpBindAddressOfTheOtherFamily) {
  struct Case {
    const char* bind_to;
    const char* other;
    int mismatch_result;
  };
  // An IPv4 descriptor rejects an IPv6 peer with EAFNOSUPPORT; an IPv6
  // descriptor rejects an IPv4 socket address as too short (EINVAL).
  const Case kCases[] = {{"127.0.0.1", "::1", ERR_ADDRESS_UNREACHABLE},
                         {"::1", "127.0.0.1", ERR_INVALID_ARGUMENT}};
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.bind_to);
    PeerSocket other(Endpoint(test.other, 0), SOCK_STREAM);
    other.Listen();
    PeerSocket same(Endpoint(test.bind_to, 0), SOCK_STREAM);
    same.Listen();
    AddressList addresses(other.local());
    addresses.push_back(same.local());
    TCPClientSocket socket(addresses);

    ASSERT_EQ(socket.Bind(Endpoint(test.bind_to, 0)), OK);
    EXPECT_EQ(socket.Bind(Endpoint(test.bind_to, 0)), ERR_UNEXPECTED);
    IPEndPoint bound;
    ASSERT_EQ(socket.GetLocalAddress(&bound), OK);
    EXPECT_EQ(bound.address(), Endpoint(test.bind_to, 0).address());
    EXPECT_NE(bound.port(), 0);

    ASSERT_EQ(Connect(&socket), OK);
    ConnectionAttempts attempts;
    socket.GetConnectionAttempts(&attempts);
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].endpoint, other.local());
    EXPECT_EQ(attempts[0].result, test.mismatch_result);
    IPEndPoint local;
    ASSERT_EQ(socket.GetLocalAddress(&local), OK);
    EXPECT_EQ(local.address(), Endpoint(test.bind_to, 0).address());

    socket.Disconnect();
    EXPECT_EQ(socket.GetLocalAddress(&local), ERR_SOCKET_NOT_CONNECTED);
  }
}

TEST_F(SocketsIpv6Test, TcpSocketErrorsOnIpv6) {
  TCPSocketPosix socket;
  IPEndPoint local;
  EXPECT_EQ(socket.GetLocalAddress(&local), ERR_SOCKET_NOT_CONNECTED);
  ASSERT_EQ(socket.Open(ADDRESS_FAMILY_IPV6), OK);
  EXPECT_EQ(socket.Bind(IPEndPoint()), ERR_ADDRESS_INVALID);
  EXPECT_EQ(socket.Connect(IPEndPoint(), CompletionOnceCallback()), ERR_ADDRESS_INVALID);
  ASSERT_EQ(socket.Bind(Endpoint("::1", 0)), OK);
  ASSERT_EQ(socket.GetLocalAddress(&local), OK);
  EXPECT_EQ(local.address(), Endpoint("::1", 0).address());
  IPEndPoint peer;
  EXPECT_EQ(socket.GetPeerAddress(&peer), ERR_SOCKET_NOT_CONNECTED);

  PeerSocket refusing(Endpoint("::1", 0), SOCK_STREAM);
  EXPECT_EQ(loop_.Complete([&](CompletionOnceCallback done) {
    return socket.Connect(refusing.local(), std::move(done));
  }),
            ERR_CONNECTION_REFUSED);
  EXPECT_FALSE(socket.IsConnected());
}

TEST_F(SocketsIpv6Test, UdpExchangesOverIpv6) {
  UDPServerSocket socket;
  ASSERT_EQ(socket.Listen(Endpoint("::1", 0)), OK);
  IPEndPoint local;
  ASSERT_EQ(socket.GetLocalAddress(&local), OK);
  EXPECT_EQ(local.address(), Endpoint("::1", 0).address());
  EXPECT_NE(local.port(), 0);
  // Bound but never connected: there is no peer.
  IPEndPoint peer;
  EXPECT_EQ(socket.GetPeerAddress(&peer), ERR_SOCKET_NOT_CONNECTED);

  PeerSocket far_end(Endpoint("::1", 0), SOCK_DGRAM);
  auto buffer = base::MakeRefCounted<IOBuffer>(16);
  IPEndPoint from;
  int received = ERR_IO_PENDING;
  ASSERT_EQ(socket.RecvFrom(buffer.get(), 16, &from,
                            base::BindOnce([](int* out, int rv) { *out = rv; }, &received)),
            ERR_IO_PENDING);
  far_end.SendTo("ping", local);
  ASSERT_TRUE(loop_.RunUntil([&] { return received != ERR_IO_PENDING; }));
  EXPECT_EQ(received, 4);
  EXPECT_EQ(Received(*buffer, received), "ping");
  EXPECT_EQ(from, far_end.local());

  socket.SetConfirmFlag(true);
  auto pong = base::MakeRefCounted<IOBuffer>(4);
  memcpy(pong->data(), "pong", 4);
  EXPECT_EQ(socket.SendTo(pong.get(), 4, from, CompletionOnceCallback()), 4);
  IPEndPoint sender;
  EXPECT_EQ(far_end.Receive(&sender), "pong");
  EXPECT_EQ(sender, local);
}

TEST_F(SocketsIpv6Test, UdpSendToAnotherFamilyFails) {
  struct Case {
    const char* listen_on;
    IPEndPoint destination;
    int result;
  };
  // An IPv4 descriptor cannot address IPv6 (EAFNOSUPPORT); one bound to
  // ::1 has no route to IPv4 (ENETUNREACH); an empty endpoint does not
  // convert.
  const Case kCases[] = {
      {"127.0.0.1", Endpoint("::1", 9), ERR_ADDRESS_UNREACHABLE},
      {"::1", Endpoint("127.0.0.1", 9), ERR_ADDRESS_UNREACHABLE},
      {"::1", IPEndPoint(), ERR_ADDRESS_INVALID},
      {"127.0.0.1", IPEndPoint(), ERR_ADDRESS_INVALID},
  };
  auto data = base::MakeRefCounted<IOBuffer>(1);
  data->data()[0] = 'x';
  for (const Case& test : kCases) {
    SCOPED_TRACE(std::string(test.listen_on) + " -> " + test.destination.ToString());
    UDPServerSocket socket;
    ASSERT_EQ(socket.Listen(Endpoint(test.listen_on, 0)), OK);
    EXPECT_EQ(socket.SendTo(data.get(), 1, test.destination, CompletionOnceCallback()),
              test.result);
    // The socket still works for its own family.
    PeerSocket far_end(Endpoint(test.listen_on, 0), SOCK_DGRAM);
    EXPECT_EQ(socket.SendTo(data.get(), 1, far_end.local(), CompletionOnceCallback()), 1);
    EXPECT_EQ(far_end.Receive(), "x");
  }
}

// An IPv6 socket always turns on path MTU discovery for IPv6, and for IPv4
// as well unless it is IPv6-only.
TEST_F(SocketsIpv6Test, UdpDontFragmentFollowsV6Only) {
  struct Case {
    AddressFamily family;
    bool v6_only;
  };
  const Case kCases[] = {
      {ADDRESS_FAMILY_IPV6, false}, {ADDRESS_FAMILY_IPV6, true}, {ADDRESS_FAMILY_IPV4, false}};
  for (const Case& test : kCases) {
    SCOPED_TRACE(testing::Message() << "family " << test.family << " v6 only " << test.v6_only);
    UDPSocketPosix socket;
    const int fd = NextDescriptor();
    ASSERT_EQ(socket.Open(test.family), OK);
    ASSERT_EQ(IntOption(fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    ASSERT_EQ(IntOption(fd, SOL_SOCKET, SO_DOMAIN), ConvertAddressFamily(test.family));
    if (test.v6_only) {
      const int on = 1;
      ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)), 0);
    }
    const int ipv4_before = IntOption(fd, IPPROTO_IP, IP_MTU_DISCOVER);
    ASSERT_NE(ipv4_before, IP_PMTUDISC_DO);

    EXPECT_EQ(socket.SetDontFragment(), OK);
    if (test.family == ADDRESS_FAMILY_IPV6) {
      EXPECT_EQ(IntOption(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER), IP_PMTUDISC_DO);
    }
    EXPECT_EQ(IntOption(fd, IPPROTO_IP, IP_MTU_DISCOVER),
              test.v6_only ? ipv4_before : IP_PMTUDISC_DO);
  }
}

// A dual-stack socket on the IPv6 any-address hears IPv4 senders under
// their mapped address and can answer them there.
TEST_F(SocketsIpv6Test, UdpDualStackAnswersIpv4Sender) {
  UDPServerSocket socket;
  ASSERT_EQ(socket.Listen(Endpoint("::", 0)), OK);
  IPEndPoint local;
  ASSERT_EQ(socket.GetLocalAddress(&local), OK);
  PeerSocket far_end(Endpoint("127.0.0.1", 0), SOCK_DGRAM);
  far_end.SendTo("v4", Endpoint("127.0.0.1", local.port()));

  auto buffer = base::MakeRefCounted<IOBuffer>(16);
  IPEndPoint from;
  const int rv = loop_.Complete([&](CompletionOnceCallback done) {
    return socket.RecvFrom(buffer.get(), 16, &from, std::move(done));
  });
  EXPECT_EQ(Received(*buffer, rv), "v4");
  EXPECT_EQ(from, Endpoint("::ffff:127.0.0.1", far_end.local().port()));
  EXPECT_EQ(socket.SendTo(buffer.get(), rv, from, CompletionOnceCallback()), rv);
  EXPECT_EQ(far_end.Receive(), "v4");
}

// A failed Listen leaves the socket closed, so the caller may try another
// endpoint; port sharing lets two sockets listen on one port.
TEST_F(SocketsIpv6Test, UdpListenOptionsAndAddressInUse) {
  UDPServerSocket first;
  first.AllowPortSharing();
  first.AllowBroadcast();
  ASSERT_EQ(first.Listen(Endpoint("::1", 0)), OK);
  IPEndPoint taken;
  ASSERT_EQ(first.GetLocalAddress(&taken), OK);
  const int fd = FindDescriptor(taken);
  ASSERT_NE(fd, -1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_REUSEPORT), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_BROADCAST), 1);

  UDPServerSocket sharing;
  sharing.AllowPortSharing();
  EXPECT_EQ(sharing.Listen(taken), OK);

  UDPServerSocket plain;
  const int next_fd = NextDescriptor();
  EXPECT_EQ(plain.Listen(taken), ERR_ADDRESS_IN_USE);
  IPEndPoint local;
  EXPECT_EQ(plain.GetLocalAddress(&local), ERR_SOCKET_NOT_CONNECTED);
  // Nothing of the failed attempt stays open.
  EXPECT_EQ(NextDescriptor(), next_fd);
  ASSERT_EQ(plain.Listen(Endpoint("::1", 0)), OK);
  ASSERT_EQ(plain.GetLocalAddress(&local), OK);
  EXPECT_NE(local.port(), taken.port());
}

// Multicast settings wait for Listen, then reach the descriptor.
TEST_F(SocketsIpv6Test, UdpMulticastSettingsApplyAtListen) {
  const unsigned loopback = if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  struct Case {
    const char* any;
    int level;
    int loop_option;
    int ttl_option;
    int tclass_option;
  };
  const Case kCases[] = {
      {"0.0.0.0", IPPROTO_IP, IP_MULTICAST_LOOP, IP_MULTICAST_TTL, IP_TOS},
      {"::", IPPROTO_IPV6, IPV6_MULTICAST_LOOP, IPV6_MULTICAST_HOPS, IPV6_TCLASS},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.any);
    UDPServerSocket socket;
    EXPECT_EQ(socket.SetMulticastTtl(256), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(socket.SetMulticastTtl(7), OK);
    EXPECT_EQ(socket.SetMulticastLoopback(false), OK);
    EXPECT_EQ(socket.SetMulticastInterface(loopback), OK);
    ASSERT_EQ(socket.Listen(Endpoint(test.any, 0)), OK);
    EXPECT_EQ(socket.SetMulticastTtl(2), ERR_SOCKET_IS_CONNECTED);
    EXPECT_EQ(socket.SetMulticastLoopback(true), ERR_SOCKET_IS_CONNECTED);
    EXPECT_EQ(socket.SetMulticastInterface(0), ERR_SOCKET_IS_CONNECTED);

    IPEndPoint local;
    ASSERT_EQ(socket.GetLocalAddress(&local), OK);
    const int fd = FindDescriptor(local);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(IntOption(fd, test.level, test.loop_option), 0);
    EXPECT_EQ(IntOption(fd, test.level, test.ttl_option), 7);
    // The IPv4 option reads back an address, not the index; delivery in
    // UdpMulticastDeliveredOverIpv4Loopback shows it instead.
    if (test.level == IPPROTO_IPV6) {
      EXPECT_EQ(IntOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(loopback));
    }

    EXPECT_EQ(socket.SetDscp(10), OK);
    EXPECT_EQ(IntOption(fd, test.level, test.tclass_option), 10 << 2);
    EXPECT_EQ(socket.SetDscp(-1), OK);
    EXPECT_EQ(IntOption(fd, test.level, test.tclass_option), 10 << 2);
  }
}

// This machine's loopback interface carries no IPv6 multicast (no route for
// it), so the IPv6 group is checked through the kernel's membership table
// rather than by delivery.
TEST_F(SocketsIpv6Test, UdpJoinsAndLeavesIpv6GroupOnLoopback) {
  const unsigned loopback = if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  const IPAddress group = Ipv6LinkLocalGroup();
  UDPServerSocket socket;
  EXPECT_EQ(socket.JoinMulticastGroup(group), ERR_SOCKET_NOT_CONNECTED);
  EXPECT_EQ(socket.LeaveMulticastGroup(group), ERR_SOCKET_NOT_CONNECTED);
  ASSERT_EQ(socket.SetMulticastInterface(loopback), OK);
  ASSERT_EQ(socket.Listen(Endpoint("::", 0)), OK);

  EXPECT_EQ(socket.JoinMulticastGroup(Ipv4Group()), ERR_ADDRESS_INVALID);
  EXPECT_EQ(socket.JoinMulticastGroup(IPAddress()), ERR_ADDRESS_INVALID);
  // Not a multicast address (EINVAL).
  EXPECT_EQ(socket.JoinMulticastGroup(Endpoint("::1", 0).address()), ERR_INVALID_ARGUMENT);

  ASSERT_FALSE(JoinedOnLoopback(group));
  ASSERT_EQ(socket.JoinMulticastGroup(group), OK);
  EXPECT_TRUE(JoinedOnLoopback(group));
  EXPECT_EQ(socket.JoinMulticastGroup(group), ERR_ADDRESS_IN_USE);
  EXPECT_EQ(socket.LeaveMulticastGroup(group), OK);
  EXPECT_FALSE(JoinedOnLoopback(group));
  // No membership left (EADDRNOTAVAIL).
  EXPECT_EQ(socket.LeaveMulticastGroup(group), ERR_ADDRESS_INVALID);
}

// IPv4 multicast with an explicit interface needs no route, so loopback
// carries it on any Linux machine.
TEST_F(SocketsLoopTest, UdpMulticastDeliveredOverIpv4Loopback) {
  const unsigned loopback = if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  const IPAddress group = Ipv4Group();

  UDPServerSocket receiver;
  ASSERT_EQ(receiver.SetMulticastInterface(loopback), OK);
  ASSERT_EQ(receiver.Listen(Endpoint("0.0.0.0", 0)), OK);
  IPEndPoint receiver_address;
  ASSERT_EQ(receiver.GetLocalAddress(&receiver_address), OK);
  EXPECT_EQ(receiver.JoinMulticastGroup(Ipv6LinkLocalGroup()), ERR_ADDRESS_INVALID);
  ASSERT_EQ(receiver.JoinMulticastGroup(group), OK);
  EXPECT_EQ(receiver.JoinMulticastGroup(group), ERR_ADDRESS_IN_USE);

  UDPServerSocket sender;
  ASSERT_EQ(sender.SetMulticastInterface(loopback), OK);
  ASSERT_EQ(sender.SetMulticastTtl(3), OK);
  ASSERT_EQ(sender.Listen(Endpoint("127.0.0.1", 0)), OK);
  IPEndPoint sender_address;
  ASSERT_EQ(sender.GetLocalAddress(&sender_address), OK);
  const int sender_fd = FindDescriptor(sender_address);
  ASSERT_NE(sender_fd, -1);
  EXPECT_EQ(IntOption(sender_fd, IPPROTO_IP, IP_MULTICAST_TTL), 3);
  EXPECT_EQ(IntOption(sender_fd, IPPROTO_IP, IP_MULTICAST_LOOP), 1);

  auto buffer = base::MakeRefCounted<IOBuffer>(16);
  IPEndPoint from;
  int received = ERR_IO_PENDING;
  ASSERT_EQ(receiver.RecvFrom(buffer.get(), 16, &from,
                              base::BindOnce([](int* out, int rv) { *out = rv; }, &received)),
            ERR_IO_PENDING);
  auto data = base::MakeRefCounted<IOBuffer>(5);
  memcpy(data->data(), "multi", 5);
  EXPECT_EQ(sender.SendTo(data.get(), 5, IPEndPoint(group, receiver_address.port()),
                          CompletionOnceCallback()),
            5);
  ASSERT_TRUE(loop_.RunUntil([&] { return received != ERR_IO_PENDING; }));
  EXPECT_EQ(Received(*buffer, received), "multi");
  EXPECT_EQ(from, sender_address);

  EXPECT_EQ(receiver.LeaveMulticastGroup(group), OK);
  EXPECT_EQ(receiver.LeaveMulticastGroup(group), ERR_ADDRESS_INVALID);
}

}  // namespace
}  // namespace net
