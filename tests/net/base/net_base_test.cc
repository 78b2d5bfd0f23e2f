/*
 * Checks the value types that sockets are built on: addresses parsed from text, endpoints
 * converted to and from socket addresses, system errors mapped to net errors, and the size limits
 * of I/O buffers. The larger tests walk a table of cases and stream the input into the failure
 * message, so a failing row can be told from its neighbours. Endpoint() builds the endpoints from
 * literals, so the endpoint tests depend on the parsing that the first test covers. No descriptor
 * is opened and no state passes between tests, so they can run in any order.
 */
#include <errno.h>
#include <netinet/in.h>

#include <string>

#include "gtest/gtest.h"
#include "net/base/io_buffer.h"
#include "net/base/ip_address.h"
#include "net/base/ip_endpoint.h"
#include "net/base/net_errors.h"
#include "net/base/sockaddr_storage.h"

namespace net {
namespace {

TEST(IPAddressTest, ParsesLiteralsByTheUrlHostRules) {
  struct Case {
    const char* text;
    size_t size;        // 0: refused
    const char* shown;  // the text form
  };
  // In "0x7f.1" the first part is hex 127 and the last part fills the three bytes left, giving
  // 127.0.0.1. Of two equally long zero runs the first is shortened, hence 2001:db8::1:0:0:1. A
  // dotted tail prints as hex groups: 192.0 is c000 and 2.1 is 0201, shown as 201.
  const Case kCases[] = {
      {"1.2.3.4", 4, "1.2.3.4"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"0x7f.1", 4, "127.0.0.1"},
      {"::1", 16, "::1"},
      {"2001:DB8:0:0:1:0:0:1", 16, "2001:db8::1:0:0:1"},
      {"::ffff:192.0.2.1", 16, "::ffff:c000:201"},
      {"", 0, ""},
      {"256.1.1.1", 0, ""},
      {"1.2.3.4:80", 0, ""},
      {"[::1]", 0, ""},
      {"fe80::1%eth0", 0, ""},
      {"example.com", 0, ""},
      {"1:2:3:4:5:6:7:8:9", 0, ""},
  };
  for (const Case& c : kCases) {
    IPAddress address;
    EXPECT_EQ(address.ParseLiteral(c.text), c.size != 0) << c.text;
    // A refused literal must leave the address empty, not partly filled.
    EXPECT_EQ(address.size(), c.size) << c.text;
    EXPECT_EQ(address.ToString(), c.shown) << c.text;
  }
  // Leading zeros have no bound, however long the text.
  IPAddress address;
  // The zeros belong to the first part and make it octal, where 1 is still 1.
  EXPECT_TRUE(address.ParseLiteral(std::string(300, '0') + "1.2.3.4"));
  EXPECT_EQ(address.ToString(), "1.2.3.4");
}

TEST(IPAddressTest, ZerosAndEquality) {
  EXPECT_TRUE(IPAddress::IPv4AllZeros().IsZero());
  EXPECT_EQ(IPAddress::IPv6AllZeros().ToString(), "::");
  // An empty address has no bytes and does not count as zero.
  EXPECT_FALSE(IPAddress().IsZero());
  // Both are all zero bytes, but 4 and 16 bytes long, so length takes part in equality.
  EXPECT_NE(IPAddress::IPv4AllZeros(), IPAddress::IPv6AllZeros());
  // One byte more than an IPv6 address; Assign must end the process, not cut the input.
  const uint8_t too_long[17] = {};
  IPAddress address;
  EXPECT_DEATH(address.Assign(too_long, sizeof(too_long)), "");
}

IPEndPoint Endpoint(const char* literal, uint16_t port) {
  IPAddress address;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(address.ParseLiteral(literal)) << literal;
  return IPEndPoint(address, port);
}

TEST(IPEndPointTest, TextForms) {
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(Endpoint("::1", 443).ToString(), "[::1]:443");
  EXPECT_EQ(Endpoint("10.0.0.1", 123).ToString(), "10.0.0.1:123");
  EXPECT_EQ(Endpoint("10.0.0.1", 123).ToStringWithoutPort(), "10.0.0.1");
  EXPECT_EQ(IPEndPoint().ToString(), "");
  EXPECT_EQ(IPEndPoint().GetFamily(), ADDRESS_FAMILY_UNSPECIFIED);
  EXPECT_EQ(Endpoint("::1", 1).GetSockAddrFamily(), AF_INET6);
}

TEST(IPEndPointTest, SockAddrRoundTripsAndNeedsRoom) {
  struct Case {
    const char* literal;
    socklen_t room;
    socklen_t used;  // 0: refused
  };
  // An IPv6 socket address takes 28 bytes and an IPv4 one 16. The last row offers 128 and must get
  // 16 back.
  const Case kCases[] = {
      {"::1", 16, 0},        {"::1", 28, 28},        {"192.0.2.7", 15, 0},
      {"192.0.2.7", 16, 16}, {"192.0.2.7", 128, 16},
  };
  for (const Case& c : kCases) {
    const IPEndPoint endpoint = Endpoint(c.literal, 8080);
    SockaddrStorage storage;
    storage.addr_len = c.room;
    // The length goes in as the room available and comes out as the bytes used.
    ASSERT_EQ(endpoint.ToSockAddr(storage.addr, &storage.addr_len), c.used != 0) << c.literal;
    if (!c.used)
      continue;
    EXPECT_EQ(storage.addr_len, c.used);
    const SockaddrStorage copy = storage;
    IPEndPoint back;
    // One byte short, 27 or 15, must be refused.
    EXPECT_FALSE(back.FromSockAddr(copy.addr, copy.addr_len - 1));
    ASSERT_TRUE(back.FromSockAddr(copy.addr, copy.addr_len));
    EXPECT_EQ(back, endpoint);
  }
  SockaddrStorage unix_address;
  unix_address.addr->sa_family = AF_UNIX;
  IPEndPoint endpoint;
  EXPECT_FALSE(endpoint.FromSockAddr(unix_address.addr, unix_address.addr_len));
  EXPECT_FALSE(IPEndPoint().ToSockAddr(unix_address.addr, &unix_address.addr_len));
}

TEST(NetErrorsTest, Names) {
  EXPECT_EQ(ErrorToShortString(0), "OK");
  EXPECT_EQ(ErrorToShortString(-28), "ERR_<unknown>");
  EXPECT_EQ(ErrorToShortString(-1), "ERR_IO_PENDING");
  EXPECT_EQ(ErrorToShortString(-807), "ERR_DNS_HTTP_FAILED");
  EXPECT_EQ(ErrorToShortString(-808), "ERR_<unknown>");
  EXPECT_EQ(ErrorToShortString(1), "ERR_<unknown>");
  EXPECT_EQ(NetErrorToString(-102), "net::ERR_CONNECTION_REFUSED");
}

TEST(NetErrorsTest, SystemErrorTable) {
  struct Case {
    int os_error;
    int net_error;
  };
  // Several system errors share one net error, so the mapping cannot be reversed. EAGAIN becomes
  // ERR_IO_PENDING, which means "wait" and not failure; ESRCH gets the general ERR_FAILED.
  const Case kCases[] = {
      {0, OK},
      {EPERM, ERR_ACCESS_DENIED},
      {EACCES, ERR_ACCESS_DENIED},
      {EISDIR, ERR_ACCESS_DENIED},
      {ETXTBSY, ERR_ACCESS_DENIED},
      {EROFS, ERR_ACCESS_DENIED},
      {ENOENT, ERR_FILE_NOT_FOUND},
      {ENOTDIR, ERR_FILE_NOT_FOUND},
      {E2BIG, ERR_INVALID_ARGUMENT},
      {EFAULT, ERR_INVALID_ARGUMENT},
      {ENODEV, ERR_INVALID_ARGUMENT},
      {EINVAL, ERR_INVALID_ARGUMENT},
      {EBADF, ERR_INVALID_HANDLE},
      {EAGAIN, ERR_IO_PENDING},
      {ENOMEM, ERR_OUT_OF_MEMORY},
      {EBUSY, ERR_INSUFFICIENT_RESOURCES},
      {ENFILE, ERR_INSUFFICIENT_RESOURCES},
      {EMFILE, ERR_INSUFFICIENT_RESOURCES},
      {EDEADLK, ERR_INSUFFICIENT_RESOURCES},
      {ENOLCK, ERR_INSUFFICIENT_RESOURCES},
      {EUSERS, ERR_INSUFFICIENT_RESOURCES},
      {EEXIST, ERR_FILE_EXISTS},
      {EFBIG, ERR_FILE_TOO_BIG},
      {ENOSPC, ERR_FILE_NO_SPACE},
      {EDQUOT, ERR_FILE_NO_SPACE},
      {EPIPE, ERR_CONNECTION_RESET},
      {ENETRESET, ERR_CONNECTION_RESET},
      {ECONNRESET, ERR_CONNECTION_RESET},
      {ENAMETOOLONG, ERR_FILE_PATH_TOO_LONG},
      {ENOSYS, ERR_NOT_IMPLEMENTED},
      {ENOPROTOOPT, ERR_NOT_IMPLEMENTED},
      {EOPNOTSUPP, ERR_NOT_IMPLEMENTED},
      {EMSGSIZE, ERR_MSG_TOO_BIG},
      {EAFNOSUPPORT, ERR_ADDRESS_UNREACHABLE},
      {ENETUNREACH, ERR_ADDRESS_UNREACHABLE},
      {EHOSTDOWN, ERR_ADDRESS_UNREACHABLE},
      {EHOSTUNREACH, ERR_ADDRESS_UNREACHABLE},
      {EADDRINUSE, ERR_ADDRESS_IN_USE},
      {EADDRNOTAVAIL, ERR_ADDRESS_INVALID},
      {ENETDOWN, ERR_INTERNET_DISCONNECTED},
      {ECONNABORTED, ERR_CONNECTION_ABORTED},
      {ENOBUFS, ERR_NO_BUFFER_SPACE},
      {EISCONN, ERR_SOCKET_IS_CONNECTED},
      {ENOTCONN, ERR_SOCKET_NOT_CONNECTED},
      {ETIMEDOUT, ERR_TIMED_OUT},
      {ECONNREFUSED, ERR_CONNECTION_REFUSED},
      {ECANCELED, ERR_ABORTED},
      {ESRCH, ERR_FAILED},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(MapSystemError(c.os_error), c.net_error) << c.os_error;
}

TEST(NetErrorsTest, ConnectErrors) {
  struct Case {
    int os_error;
    int net_error;
  };
  // EACCES, ETIMEDOUT and ESRCH give other results here than in MapSystemError, while ECONNREFUSED
  // and EADDRINUSE give the same. EINPROGRESS is how a non-blocking connect reports that it has
  // started.
  const Case kCases[] = {
      {EACCES, ERR_NETWORK_ACCESS_DENIED}, {ETIMEDOUT, ERR_CONNECTION_TIMED_OUT},
      {EINPROGRESS, ERR_IO_PENDING},       {ECONNREFUSED, ERR_CONNECTION_REFUSED},
      {ESRCH, ERR_CONNECTION_FAILED},      {EADDRINUSE, ERR_ADDRESS_IN_USE},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(MapConnectError(c.os_error), c.net_error) << c.os_error;
}

TEST(IOBufferTest, SizeLimits) {
  EXPECT_EQ(base::MakeRefCounted<IOBufferWithSize>(0)->size(), 0);
  EXPECT_EQ(base::MakeRefCounted<IOBufferWithSize>(size_t{7})->size(), 7);
  EXPECT_DEATH(base::MakeRefCounted<IOBuffer>(-1), "");
  // 2147483648 is one more than a 32-bit int can hold.
  EXPECT_DEATH(base::MakeRefCounted<IOBuffer>(size_t{1} << 31), "");
}

}  // namespace
}  // namespace net
