/*
 * Exercises a UDP channel that sends datagrams either directly or through a SOCKS5 relay, and
 * checks what it sends, delivers, reports and logs. Most tests drive it with a fake socket, made
 * by a factory, and a hand-moved clock: the test scripts results, calls Send or completes a
 * pending receive, then reads back the shared record of sends and the delegate's record of
 * deliveries and states. The relay tests pair that fake socket with a real control connection to a
 * scripted proxy, while the direct and danted round trips use real sockets. Shared records, the
 * clock and the proxy setting have to be set up before the channel and outlive it.
 */
#include "mirava_base/udp_async_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/time/default_tick_clock.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/base/net_errors.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/io_test_loop.h"
#include "tests/support/socks5_test_servers.h"

namespace mirava {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The log checks search the captured lines for the user name and the password, so neither may be
// text that the channel logs for another reason.
constexpr char kUser[] = "mirava-channel";
constexpr char kPassword[] = "pw-Channel-9157";

// A literal that does not parse marks the test as failed but does not stop it: the fatal ASSERT
// macros need a function returning void, and this one returns a value.
net::IPEndPoint Endpoint(const char* literal, uint16_t port) {
  net::IPAddress address;
  EXPECT_TRUE(address.ParseLiteral(literal)) << literal;
  return net::IPEndPoint(address, port);
}

// Copies the bytes into a buffer of exactly their size, so the buffer's size is the datagram's
// length. An empty string gives a buffer of size zero, which the relay test uses as a datagram
// that must not go out.
base::scoped_refptr<net::IOBufferWithSize> Buffer(const std::string& bytes) {
  auto buffer = base::MakeRefCounted<net::IOBufferWithSize>(bytes.size());
  memcpy(buffer->data(), bytes.data(), bytes.size());
  return buffer;
}

// Builds strings from byte values, zeros included. A string made from a plain literal would end at
// its first zero, and the relay headers below begin with zeros.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values)
    bytes.push_back(static_cast<char>(value));
  return bytes;
}

// Time stands still until a test calls Advance, so the channel's four-second rule can be checked
// to the microsecond without waiting.
class FakeClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_us);
  }
  void Advance(int64_t us) { now_us += us; }
  // In microseconds. The channel reads it through a pointer to this clock, so a change here takes
  // effect at its next NowTicks call.
  int64_t now_us = 1000000000;
};

struct Received {
  std::string bytes;
  net::IPEndPoint from;
  // Microseconds on the scale of the channel's clock, so with FakeClock it can be compared
  // directly with now_us.
  int64_t time_us;
};

class RecordingDelegate : public UdpAsyncChannel::Delegate {
 public:
  void OnReceived(const base::ByteBuffer& data,
                  const net::IPEndPoint& from,
                  int64_t receive_time_us) override {
    // The bytes are copied into a string, so the record stays as it was whatever later happens to
    // the buffer behind data.
    received.push_back({std::string(reinterpret_cast<const char*>(data.data()), data.size()), from,
                        receive_time_us});
  }
  void OnStateChanged(int32_t code) override { states.push_back(code); }

  std::vector<Received> received;
  std::vector<int32_t> states;
};

class FakeDatagramSocket;

// One SendTo call, whether it succeeded, failed or stayed pending. A datagram that is retried
// therefore appears twice.
struct SentDatagram {
  int socket;  // 1 for the first socket the channel made
  std::string bytes;
  net::IPEndPoint to;
};

// What the fake sockets of one channel share with the test.
struct FakeSockets {
  // Counts constructions, not living sockets, so a rise from 1 to 2 shows that the channel
  // replaced its socket.
  int created = 0;
  // Read at each Listen call, so a test can let the first socket fail and a later one succeed by
  // changing it in between.
  int listen_result = net::OK;
  // Results of the next SendTo calls; the datagram's length when empty.
  std::deque<int> send_results;
  // Datagrams (or, with empty bytes, results) that the next RecvFrom calls
  // answer at once.
  struct Incoming {
    std::string bytes;
    net::IPEndPoint from;
    int result;
  };
  // Taken from the front by RecvFrom. Since Init already starts receiving, entries must be queued
  // before Init to be read there.
  std::deque<Incoming> immediate;
  std::vector<SentDatagram> sent;
  // The newest socket while it lives.
  FakeDatagramSocket* current = nullptr;
};

// A socket under the test's control: sends and receives complete when the
// test says so.
class FakeDatagramSocket : public UdpAsyncChannel::DatagramSocket {
 public:
  // The increment comes before the index is stored, so the first socket is number 1. The shared
  // record is not owned and must outlive the socket.
  explicit FakeDatagramSocket(FakeSockets* shared) : shared_(shared), index_(++shared->created) {
    shared_->current = this;
  }
  ~FakeDatagramSocket() override {
    // A replacement may be constructed before the old socket is destroyed. Without this comparison
    // the old destructor would then clear the pointer to the new socket.
    if (shared_->current == this)
      shared_->current = nullptr;
  }

  // Completes the pending receive with a datagram; false when none pends.
  bool Receive(const std::string& bytes, const net::IPEndPoint& from) {
    if (!read_callback_)
      return false;
    // The channel's buffer and address pointer were kept from the pending RecvFrom call. The bytes
    // must fit the 65536 that RecvFrom expects as the length.
    memcpy(read_buffer_->data(), bytes.data(), bytes.size());
    *read_from_ = from;
    // Released before the callback runs, because the callback may call RecvFrom again and store a
    // new buffer here, or may replace and destroy this socket. For the same reason nothing touches
    // a member after RunWith.
    read_buffer_ = nullptr;
    std::move(read_callback_).RunWith(static_cast<int>(bytes.size()));
    return true;
  }
  // Completes the pending receive with a net error. A hard error can make the channel replace this
  // socket during the call, so tests read the shared current pointer afresh afterwards.
  bool FailReceive(int error) {
    if (!read_callback_)
      return false;
    read_buffer_ = nullptr;
    std::move(read_callback_).RunWith(error);
    return true;
  }
  bool CompleteSend(int result) {
    if (!write_callback_)
      return false;
    // The callback has to be consumed before it runs: the channel sends its next queued datagram
    // from inside it, and SendTo expects write_callback_ to be null and may store a new one.
    std::move(write_callback_).RunWith(result);
    return true;
  }
  bool receive_pending() const { return !read_callback_.is_null(); }

  int Listen(const net::IPEndPoint& address) override {
    // Keeps the requested IP address but makes up a port from the socket's number, so the first
    // socket reports 40001 and the second 40002, even when port 0 was asked for.
    bound_ = net::IPEndPoint(address.address(), static_cast<uint16_t>(40000 + index_));
    return shared_->listen_result;
  }
  int GetLocalAddress(net::IPEndPoint* address) const override {
    *address = bound_;
    return net::OK;
  }
  int RecvFrom(net::IOBuffer* buffer,
               int length,
               net::IPEndPoint* address,
               net::CompletionOnceCallback callback) override {
    // The channel may have one receive outstanding at a time. A second would overwrite the
    // callback and buffer of the first, which could then not be completed.
    EXPECT_TRUE(read_callback_.is_null()) << "a second receive";
    EXPECT_EQ(length, 65536);
    if (!shared_->immediate.empty()) {
      // Copied, not referenced, since pop_front destroys the element while its bytes are still
      // needed below.
      const FakeSockets::Incoming incoming = shared_->immediate.front();
      shared_->immediate.pop_front();
      // Empty bytes mean that the result is returned as it is, with buffer and address untouched.
      // The entry with result 0 thus acts as an empty read.
      if (incoming.bytes.empty())
        return incoming.result;
      memcpy(buffer->data(), incoming.bytes.data(), incoming.bytes.size());
      *address = incoming.from;
      return static_cast<int>(incoming.bytes.size());
    }
    // Holding a reference keeps the buffer alive until the test completes the receive.
    read_buffer_ = buffer;
    read_from_ = address;
    read_callback_ = std::move(callback);
    return net::ERR_IO_PENDING;
  }
  int SendTo(net::IOBuffer* buffer,
             int length,
             const net::IPEndPoint& address,
             net::CompletionOnceCallback callback) override {
    EXPECT_TRUE(write_callback_.is_null()) << "a second send";
    // Recorded before the result is chosen, so calls that fail are counted too.
    shared_->sent.push_back(
        {index_, std::string(buffer->data(), static_cast<size_t>(length)), address});
    // With no scripted result left, the send succeeds at once and returns the full length, as for
    // a datagram accepted whole.
    int result = length;
    if (!shared_->send_results.empty()) {
      result = shared_->send_results.front();
      shared_->send_results.pop_front();
    }
    if (result == net::ERR_IO_PENDING)
      write_callback_ = std::move(callback);
    // For results other than ERR_IO_PENDING the callback is not kept: the return value alone
    // reports the outcome, and CompleteSend then finds nothing to complete.
    return result;
  }
  int SetReceiveBufferSize(int32_t) override { return net::OK; }
  int SetSendBufferSize(int32_t) override { return net::OK; }

 private:
  FakeSockets* const shared_;
  const int index_;
  net::IPEndPoint bound_;
  base::scoped_refptr<net::IOBuffer> read_buffer_;
  net::IPEndPoint* read_from_ = nullptr;
  net::CompletionOnceCallback read_callback_;
  net::CompletionOnceCallback write_callback_;
};

// The factory is repeating because the channel calls it again for each replacement socket. It
// binds a bare pointer, so the shared record has to outlive the channel.
UdpAsyncChannel::DatagramSocketFactory FakeFactory(FakeSockets* shared) {
  return base::BindRepeating(
      [](FakeSockets* s) -> std::unique_ptr<UdpAsyncChannel::DatagramSocket> {
        return std::make_unique<FakeDatagramSocket>(s);
      },
      shared);
}

std::vector<std::string> SentBytes(const FakeSockets& sockets) {
  std::vector<std::string> bytes;
  for (const SentDatagram& datagram : sockets.sent)
    bytes.push_back(datagram.bytes);
  return bytes;
}

// Sets the process-wide proxy for one test and restores the empty record.
class ScopedProxy {
 public:
  // The tests construct this before their channel, so the channel sees the setting from the start.
  explicit ScopedProxy(const Socks5ProxySettings& settings) { Socks5ProxySettings::Set(settings); }
  ~ScopedProxy() { Socks5ProxySettings::Set(Socks5ProxySettings()); }
};

Socks5ProxySettings Proxy(uint16_t port, const std::string& user, const std::string& password) {
  Socks5ProxySettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.user = user;
  settings.password = password;
  return settings;
}

// A TCP port of 127.0.0.1 that takes connections into its backlog and
// never answers.
class SilentListener {
 public:
  SilentListener() {
    // The kernel completes TCP handshakes for a listening socket without an accept call. A client
    // therefore connects successfully and then waits for an answer that does not come.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The address was zero-initialized, so bind asks for port 0 and the kernel picks a free one,
    // which getsockname then reads back. If a step fails, port_ stays 0, which the test asserts
    // against.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentListener() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port of 127.0.0.1 where nobody listens.
uint16_t ClosedTcpPort() {
  SilentListener probe;
  // The port number is copied out before probe's destructor closes the socket, so a later
  // connection to it is refused.
  return probe.port();
}

// The loop is the first member, so it is built before the other members and destroyed after them.
// Channels that are local to a test are gone before the records and clock they point to.
class UdpAsyncChannelTest : public ::testing::Test {
 protected:
  test_support::IoTestLoop loop_;
  FakeClock clock_;
  FakeSockets sockets_;
  RecordingDelegate delegate_;
};

TEST_F(UdpAsyncChannelTest, WithoutAProxyDatagramsGoDirectlyAndComeBackUnchanged) {
  logger_test::HilogLines lines;
  test_support::PythonPeer echo(test_support::kUdpEchoProgram);
  ASSERT_NE(echo.port(), 0);
  UdpAsyncChannel channel(&delegate_);
  ASSERT_TRUE(channel.Init(Endpoint("0.0.0.0", 0), ""));
  EXPECT_THAT(lines.TextsWith("UdpAsyncChannel::Init"),
              ElementsAre("UdpAsyncChannel::Init enable_socks5_=0"));

  // Holds zero bytes and 0xff, so cutting at a zero or a changed high byte would show in the
  // comparison below.
  const std::string payload = Bytes({0x1b, 0, 0, 0, 0xff}) + "ntp-like";
  // This channel was given no fake clock, so its receive time can only be bounded from below by a
  // reading taken before the send.
  const base::MonotonicTime before = base::MonotonicTime::Now();
  channel.Send(Buffer(payload), Endpoint("127.0.0.1", echo.port()));
  ASSERT_TRUE(loop_.RunUntil([&] { return !delegate_.received.empty(); }));
  ASSERT_EQ(delegate_.received.size(), 1u);
  EXPECT_EQ(delegate_.received[0].bytes, payload);
  EXPECT_EQ(delegate_.received[0].from, Endpoint("127.0.0.1", echo.port()));
  EXPECT_GE(delegate_.received[0].time_us, before.ToInternalValue());
  // No host was given, so socket creation is not reported.
  EXPECT_THAT(delegate_.states, IsEmpty());
}

TEST_F(UdpAsyncChannelTest, ASocketThatCannotBindFailsInitAndIsTriedAgainLater) {
  logger_test::HilogLines lines;
  // Makes the first Listen fail, so Init has to return false and leave the channel without a
  // usable socket.
  sockets_.listen_result = net::ERR_ADDRESS_IN_USE;
  UdpAsyncChannel channel(&delegate_, FakeFactory(&sockets_), &clock_);
  EXPECT_FALSE(channel.Init(Endpoint("127.0.0.1", 123), "pool.example"));
  EXPECT_THAT(lines.TextsWith("socket listen failed"),
              ElementsAre("socket listen failed net::ERR_ADDRESS_IN_USE"));
  EXPECT_THAT(delegate_.states, IsEmpty());
  // No half-made socket sends from a port nobody listens on.
  channel.Send(Buffer("x"), Endpoint("127.0.0.1", 123));
  EXPECT_THAT(sockets_.sent, IsEmpty());
  // No time has passed since the failed attempt, so Send may not make another socket yet and "x"
  // is dropped.
  EXPECT_EQ(sockets_.created, 1);

  sockets_.listen_result = net::OK;
  // One microsecond past the four seconds. The next Send makes socket 2 and sends its own datagram
  // "y" on it; the earlier "x" does not reappear.
  clock_.Advance(4000001);
  channel.Send(Buffer("y"), Endpoint("127.0.0.1", 123));
  EXPECT_EQ(sockets_.created, 2);
  EXPECT_THAT(SentBytes(sockets_), ElementsAre("y"));
  EXPECT_TRUE(sockets_.current->receive_pending());
  EXPECT_THAT(delegate_.states, ElementsAre(UdpAsyncChannel::kSocketCreated));
}

TEST_F(UdpAsyncChannelTest, ReceivesLoopOverImmediateDatagramsThenWait) {
  const net::IPEndPoint a = Endpoint("127.0.0.1", 123);
  const net::IPEndPoint b = Endpoint("::1", 124);
  // The middle entry is an empty read with result 0. It must neither reach the delegate nor end
  // the loop, so "second" still arrives and two datagrams are delivered within Init.
  sockets_.immediate = {{"first", a, 0}, {"", a, 0}, {"second", b, 0}};
  UdpAsyncChannel channel(&delegate_, FakeFactory(&sockets_), &clock_);
  ASSERT_TRUE(channel.Init(Endpoint("127.0.0.1", 0), ""));
  ASSERT_EQ(delegate_.received.size(), 2u);
  EXPECT_EQ(delegate_.received[0].bytes, "first");
  EXPECT_EQ(delegate_.received[0].from, a);
  EXPECT_EQ(delegate_.received[1].bytes, "second");
  EXPECT_EQ(delegate_.received[1].from, b);

  clock_.Advance(1234);
  ASSERT_TRUE(sockets_.current->Receive("third", a));
  ASSERT_EQ(delegate_.received.size(), 3u);
  EXPECT_EQ(delegate_.received[2].time_us, clock_.now_us);
  // After each completed receive the channel must ask for the next one, or it would go deaf after
  // one datagram.
  EXPECT_TRUE(sockets_.current->receive_pending());
}

TEST_F(UdpAsyncChannelTest, PendingSendsQueueAndGoOutInOrder) {
  // Used up in call order: "a" pends, "b" returns its length 1, "c" pends. The script is then
  // empty, so "d" and "e" succeed at once.
  sockets_.send_results = {net::ERR_IO_PENDING, 1, net::ERR_IO_PENDING};
  UdpAsyncChannel channel(&delegate_, FakeFactory(&sockets_), &clock_);
  ASSERT_TRUE(channel.Init(Endpoint("127.0.0.1", 0), "pool.example"));
  EXPECT_THAT(delegate_.states, ElementsAre(UdpAsyncChannel::kSocketCreated));

  const net::IPEndPoint peer = Endpoint("127.0.0.1", 123);
  for (const char* text : {"a", "b", "c", "d"})
    channel.Send(Buffer(text), peer);
  EXPECT_THAT(SentBytes(sockets_), ElementsAre("a"));
  // "b" goes out at once, "c" blocks again, "d" waits for it.
  ASSERT_TRUE(sockets_.current->CompleteSend(1));
  EXPECT_THAT(SentBytes(sockets_), ElementsAre("a", "b", "c"));
  ASSERT_TRUE(sockets_.current->CompleteSend(1));
  EXPECT_THAT(SentBytes(sockets_), ElementsAre("a", "b", "c", "d"));
  // The queue is empty and no send is pending, so "e" must go straight out and not wait for a
  // completion.
  channel.Send(Buffer("e"), peer);
  EXPECT_THAT(SentBytes(sockets_), ElementsAre("a", "b", "c", "d", "e"));
  for (const SentDatagram& datagram : sockets_.sent)
    EXPECT_EQ(datagram.to, peer);
}

// Separates two kinds of send error. A transient one, such as ERR_CONNECTION_RESET, is tried once
// more on the same socket; a hard one, such as ERR_MSG_TOO_BIG, is not retried, but replaces the
// socket if that is more than four seconds old.
TEST_F(UdpAsyncChannelTest, ATransientSendErrorIsRetriedOnceAndADropIsReported) {
  struct Case {
    const char* name;
    std::deque<int> results;
    // The pair 4000000 and 4000001 pins the limit: at exactly four seconds the socket is kept, one
    // microsecond later it is replaced.
    int64_t since_creation_us;
    // Counts SendTo calls over all sockets. In the last case it stays 1 although a second socket
    // exists, so the failed datagram is not sent again there.
    size_t expected_calls;
    int expected_sockets;
    const char* expected_log;  // a line that contains this, or ""
  };
  const Case kCases[] = {
      {"retry succeeds", {net::ERR_CONNECTION_RESET, 3}, 0, 2, 1, ""},
      {"retry pends", {net::ERR_ACCESS_DENIED, net::ERR_IO_PENDING}, 0, 2, 1, ""},
      {"retry fails too",
       {net::ERR_ADDRESS_UNREACHABLE, net::ERR_ADDRESS_UNREACHABLE},
       0,
       2,
       1,
       "sendto() has failed twice returning a error net::ERR_ADDRESS_UNREACHABLE. Dropping the "
       "packet."},
      {"hard error soon after creation", {net::ERR_CONNECTION_REFUSED}, 4000000, 1, 1, ""},
      {"hard error later recreates the socket",
       {net::ERR_MSG_TOO_BIG},
       4000001,
       1,
       2,
       "socket error:net::ERR_MSG_TOO_BIG,reset socket now!"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    logger_test::HilogLines lines;
    FakeSockets sockets;
    RecordingDelegate delegate;
    // The clock runs on across the cases, but each channel makes its socket here, so the age is
    // measured from this point.
    UdpAsyncChannel channel(&delegate, FakeFactory(&sockets), &clock_);
    ASSERT_TRUE(channel.Init(Endpoint("127.0.0.1", 0), ""));
    clock_.Advance(c.since_creation_us);
    // Set after Init and before Send, so the first scripted result belongs to "abc".
    sockets.send_results = c.results;
    channel.Send(Buffer("abc"), Endpoint("127.0.0.1", 123));
    EXPECT_EQ(sockets.sent.size(), c.expected_calls);
    EXPECT_EQ(sockets.created, c.expected_sockets);
    // A recreated socket receives again.
    ASSERT_NE(sockets.current, nullptr);
    EXPECT_TRUE(sockets.current->receive_pending());
    // An empty string means that the case makes no claim about the log, not that the log must be
    // empty.
    if (*c.expected_log) {
      EXPECT_EQ(lines.With(c.expected_log).size(), 1u);
    }
  }
}

// The four seconds count from the newest socket. Socket 2 is made at 5 s; the hard error at 7 s
// finds it 2 s old and only stops receiving; the send error at about 11 s finds it 6 s old and
// replaces it.
TEST_F(UdpAsyncChannelTest, HardReceiveErrorsRecreateTheSocketAtMostEveryFourSeconds) {
  logger_test::HilogLines lines;
  UdpAsyncChannel channel(&delegate_, FakeFactory(&sockets_), &clock_);
  ASSERT_TRUE(channel.Init(Endpoint("127.0.0.1", 0), "pool.example"));
  // More than 4 s after creation: recreated, and receiving goes on there.
  clock_.Advance(5000000);
  ASSERT_TRUE(sockets_.current->FailReceive(net::ERR_CONNECTION_REFUSED));
  EXPECT_EQ(sockets_.created, 2);
  EXPECT_TRUE(sockets_.current->receive_pending());
  // A transient error 1 s later: kept, and receiving goes on.
  clock_.Advance(1000000);
  ASSERT_TRUE(sockets_.current->FailReceive(net::ERR_ADDRESS_UNREACHABLE));
  EXPECT_EQ(sockets_.created, 2);
  EXPECT_TRUE(sockets_.current->receive_pending());
  // A hard one: not recreated so soon, and receiving stops.
  clock_.Advance(1000000);
  ASSERT_TRUE(sockets_.current->FailReceive(net::ERR_CONNECTION_REFUSED));
  EXPECT_EQ(sockets_.created, 2);
  EXPECT_FALSE(sockets_.current->receive_pending());
  // The error at 5 s replaced the socket and did not log this line. It appears once, for the error
  // at 7 s that ended receiving.
  EXPECT_THAT(lines.TextsWith("Error when reading from UDP socket"),
              ElementsAre("Error when reading from UDP socket: net::ERR_CONNECTION_REFUSED"));
  EXPECT_THAT(delegate_.states,
              ElementsAre(UdpAsyncChannel::kSocketCreated, UdpAsyncChannel::kSocketCreated));
  // A send error much later recreates it and receiving resumes.
  clock_.Advance(4000001);
  sockets_.send_results = {net::ERR_CONNECTION_REFUSED};
  // Sending still works while receiving is stopped, and its hard error is what brings in the new
  // socket and starts receiving again.
  channel.Send(Buffer("x"), Endpoint("127.0.0.1", 123));
  EXPECT_EQ(sockets_.created, 3);
  EXPECT_TRUE(sockets_.current->receive_pending());
}

// The old socket's completion never comes after a reset, and a socket that
// failed hard takes nothing until it may be recreated: what waited is
// dropped rather than sent late.
TEST_F(UdpAsyncChannelTest, QueuedDatagramsAreDroppedWithTheSocketTheyWaitedFor) {
  logger_test::HilogLines lines;
  const net::IPEndPoint peer = Endpoint("127.0.0.1", 123);
  UdpAsyncChannel channel(&delegate_, FakeFactory(&sockets_), &clock_);
  ASSERT_TRUE(channel.Init(Endpoint("127.0.0.1", 0), ""));
  // "a" pends on socket 1, so "b" and "c" queue behind it.
  sockets_.send_results = {net::ERR_IO_PENDING};
  for (const char* text : {"a", "b", "c"})
    channel.Send(Buffer(text), peer);
  clock_.Advance(5000000);
  ASSERT_TRUE(sockets_.current->FailReceive(net::ERR_CONNECTION_REFUSED));
  ASSERT_EQ(sockets_.created, 2);
  // The reset must also forget that a send was pending. Otherwise "d" would queue behind the
  // completion of "a", which cannot come from the destroyed socket.
  channel.Send(Buffer("d"), peer);
  EXPECT_THAT(SentBytes(sockets_), ElementsAre("a", "d"));
  EXPECT_EQ(sockets_.sent[1].socket, 2);

  // "e" pends with "f" and "g" queued. Completing "e" sends "f", which fails hard on a socket of
  // age zero, so "g" is dropped. A later Send still goes out, as "h" shows.
  sockets_.send_results = {net::ERR_IO_PENDING, net::ERR_CONNECTION_REFUSED};
  for (const char* text : {"e", "f", "g"})
    channel.Send(Buffer(text), peer);
  ASSERT_TRUE(sockets_.current->CompleteSend(1));
  EXPECT_THAT(SentBytes(sockets_), ElementsAre("a", "d", "e", "f"));
  channel.Send(Buffer("h"), peer);
  EXPECT_THAT(SentBytes(sockets_), ElementsAre("a", "d", "e", "f", "h"));
  // The two packets are "b" and "c" from the reset; the single one below is "g".
  EXPECT_EQ(lines.With("dropped 2 queued packets").size(), 1u);
  EXPECT_EQ(lines.With("dropped 1 queued packets").size(), 1u);
}

TEST_F(UdpAsyncChannelTest, ProxySettingsAreProcessWideAndCopiedAtConstruction) {
  const Socks5ProxySettings empty = Socks5ProxySettings::Get();
  EXPECT_EQ(empty.host, "");
  EXPECT_EQ(empty.port, 0);
  EXPECT_TRUE(empty.apply_to_http);
  EXPECT_TRUE(empty.apply_to_udp);

  Socks5ProxySettings not_for_udp = Proxy(1080, kUser, kPassword);
  // The proxy is set but switched off for UDP, so the datagram must carry its real destination and
  // no relay is needed.
  not_for_udp.apply_to_udp = false;
  ScopedProxy proxy(not_for_udp);
  EXPECT_EQ(Socks5ProxySettings::Get().password, kPassword);
  UdpAsyncChannel channel(&delegate_, FakeFactory(&sockets_), &clock_);
  ASSERT_TRUE(channel.Init(Endpoint("127.0.0.1", 0), ""));
  channel.Send(Buffer("direct"), Endpoint("127.0.0.1", 123));
  ASSERT_EQ(sockets_.sent.size(), 1u);
  EXPECT_EQ(sockets_.sent[0].to, Endpoint("127.0.0.1", 123));

  // Readers on other threads see one whole record or the other.
  Socks5ProxySettings first = Proxy(1, "user-one", "password-one");
  Socks5ProxySettings second = Proxy(2, "user-two", "password-two");
  second.host = "proxy.example";
  // Even rounds write the second record and odd rounds the first. They differ in host, port, user
  // and password, so a mixture, such as port 1 with the second user, matches neither and counts as
  // torn.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i)
      Socks5ProxySettings::Set(i % 2 ? first : second);
  });
  int torn = 0;
  for (int i = 0; i < 2000; ++i) {
    const Socks5ProxySettings seen = Socks5ProxySettings::Get();
    const bool is_first = seen.port == 1 && seen.host == first.host && seen.user == first.user &&
                          seen.password == first.password;
    const bool is_second = seen.port == 2 && seen.host == second.host && seen.user == second.user &&
                           seen.password == second.password;
    // The reader may run before the writer's first Set and then still sees the record that
    // ScopedProxy installed.
    const bool is_initial = seen.port == 1080;
    if (!is_first && !is_second && !is_initial)
      ++torn;
  }
  // Joined before the locals it reads by reference go away, and before ScopedProxy restores the
  // empty record, which a late write would otherwise replace.
  writer.join();
  EXPECT_EQ(torn, 0);
}

// Init succeeds in each case, because the proxy is contacted later and its failure arrives through
// OnStateChanged. A datagram must not fall back to going out directly, whether the set-up failed
// or is still waiting.
TEST_F(UdpAsyncChannelTest, ProxySetUpFailuresAreReportedAndSendsDropped) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  test_support::PythonPeer scripted(test_support::kScriptedSocks5ProxyProgram,
                                    {kUser, kPassword, "127.0.0.1"});
  ASSERT_NE(scripted.port(), 0);
  struct Case {
    const char* name;
    Socks5ProxySettings settings;
    // The state the set-up ends in; -1 when it never ends.
    int32_t expected_state;
    const char* expected_log;
  };
  const Case kCases[] = {
      {"nobody listens", Proxy(ClosedTcpPort(), kUser, kPassword),
       UdpAsyncChannel::kProxyConnectFailed,
       "Error from connecting socket, result=net::ERR_CONNECTION_REFUSED, enable_socks5_=1"},
      {"user name of 256 bytes", Proxy(silent.port(), std::string(256, 'u'), kPassword),
       UdpAsyncChannel::kSocks5Failed, "Error from socks5_socket_ or sockes5 config"},
      {"wrong password", Proxy(scripted.port(), kUser, "pw-Wrong-2231"),
       UdpAsyncChannel::kSocks5Failed, "UdpAsyncChannel try to reconncet, enable_socks5=1"},
      {"proxy never answers", Proxy(silent.port(), kUser, kPassword), -1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    logger_test::HilogLines lines;
    ScopedProxy proxy(c.settings);
    RecordingDelegate delegate;
    FakeSockets sockets;
    UdpAsyncChannel channel(&delegate, FakeFactory(&sockets), &clock_);
    ASSERT_TRUE(channel.Init(Endpoint("127.0.0.1", 0), ""));
    if (c.expected_state >= 0) {
      ASSERT_TRUE(loop_.RunUntil([&] { return !delegate.states.empty(); }));
      EXPECT_THAT(delegate.states, ElementsAre(c.expected_state));
      EXPECT_EQ(lines.With(c.expected_log).size(), 1u);
    }
    channel.Send(Buffer("x"), Endpoint("127.0.0.1", 123));
    EXPECT_THAT(sockets.sent, IsEmpty());
    // Neither the user name nor the password may show up in a captured log line, also when the
    // set-up fails.
    for (const std::string& secret : {c.settings.password, c.settings.user})
      EXPECT_TRUE(lines.With(secret).empty());
  }
}

// A relay ready on a channel whose datagram socket the test controls; the
// control connection goes to the scripted proxy.
class RelayedChannelTest : public UdpAsyncChannelTest {
 protected:
  // A fatal failure here makes gtest skip the test body but still run TearDown, which copes with a
  // channel or proxy that was not created.
  void SetUp() override {
    proxy_peer_ = std::make_unique<test_support::PythonPeer>(
        test_support::kScriptedSocks5ProxyProgram,
        std::vector<std::string>{kUser, kPassword, "127.0.0.1"});
    ASSERT_NE(proxy_peer_->port(), 0);
    proxy_ = std::make_unique<ScopedProxy>(Proxy(proxy_peer_->port(), kUser, kPassword));
    channel_ = std::make_unique<UdpAsyncChannel>(&delegate_, FakeFactory(&sockets_), &clock_);
    ASSERT_TRUE(channel_->Init(Endpoint("127.0.0.1", 0), ""));
    // Sends are dropped until the relay is ready; the first that is not
    // shows it.
    ASSERT_TRUE(loop_.RunUntil([&] {
      // Runs each time the loop checks the condition. The first datagram to reach the fake socket
      // ends the wait, so exactly one is recorded however many were dropped before it.
      channel_->Send(Buffer(std::string(100, 'p')), Endpoint("10.1.2.3", 123));
      return !sockets_.sent.empty();
    }));
    ASSERT_EQ(sockets_.sent.size(), 1u);
    relay_ = sockets_.sent[0].to;
  }
  void TearDown() override {
    // The channel goes first, while the proxy setting and the scripted proxy are still in place.
    channel_.reset();
    proxy_.reset();
  }

  std::unique_ptr<test_support::PythonPeer> proxy_peer_;
  std::unique_ptr<ScopedProxy> proxy_;
  std::unique_ptr<UdpAsyncChannel> channel_;
  net::IPEndPoint relay_;
};

TEST_F(RelayedChannelTest, SendsAreWrappedForTheRelay) {
  EXPECT_EQ(relay_.address().ToString(), "127.0.0.1");
  EXPECT_NE(relay_.port(), 0);
  EXPECT_NE(relay_.port(), proxy_peer_->port());
  // Ten bytes come before the payload: two reserved, fragment number 0, address type 1, the four
  // address bytes and the port with its high byte first. Port 123 becomes 0, 123, and the 100-byte
  // payload makes 110 in all.
  EXPECT_EQ(sockets_.sent[0].bytes,
            Bytes({0, 0, 0, 1, 10, 1, 2, 3, 0, 123}) + std::string(100, 'p'));

  channel_->Send(Buffer("v6"), Endpoint("2001:db8::7", 0x1234));
  ASSERT_EQ(sockets_.sent.size(), 2u);
  // Address type 4 carries 16 address bytes, so the header is 4 + 16 + 2 = 22 bytes. Port 0x1234
  // has two different bytes and so shows their order.
  EXPECT_EQ(sockets_.sent[1].bytes, Bytes({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,
                                           0, 0, 0, 0, 0,    0,    0,    0,    7, 0x12, 0x34}) +
                                        "v6");
  EXPECT_EQ(sockets_.sent[1].to, relay_);
  // An empty buffer and a null one are both dropped before the socket, without even a bare header
  // going out.
  channel_->Send(Buffer(""), Endpoint("10.1.2.3", 123));
  channel_->Send(nullptr, Endpoint("10.1.2.3", 123));
  EXPECT_EQ(sockets_.sent.size(), 2u);
}

// Checks the unwrapping of relay datagrams: the delegate gets the payload without its header and,
// as sender, the address named in the header instead of the relay's.
TEST_F(RelayedChannelTest, OnlyWellFormedDatagramsFromTheRelayAreDelivered) {
  logger_test::HilogLines lines;
  // Ten bytes for IPv4, against 22 for the IPv6 header below. A datagram of exactly that length
  // has no payload and is dropped.
  const std::string v4_header = Bytes({0, 0, 0, 1, 192, 0, 2, 9, 0, 123});
  const std::string v6_header =
      Bytes({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 123});
  struct Case {
    const char* name;
    std::string bytes;
    bool from_relay;
    const char* expected_from;  // "" when dropped
  };
  const Case kCases[] = {
      {"IPv4 source", v4_header + "pong", true, "192.0.2.9:123"},
      {"IPv6 source", v6_header + "pong", true, "[2001:db8::9]:123"},
      {"IPv6 header only", v6_header, true, ""},
      {"header only", v4_header, true, ""},
      {"shorter than a header prefix", Bytes({0, 0, 0}), true, ""},
      {"a fragment", Bytes({0, 0, 1, 1, 192, 0, 2, 9, 0, 123}) + "pong", true, ""},
      {"reserved bytes set", Bytes({0xff, 1, 0, 1, 192, 0, 2, 9, 0, 123}) + "pong", true,
       "192.0.2.9:123"},
      {"named source", Bytes({0, 0, 0, 3, 4, 'h', 'o', 's', 't', 0}) + "pong", true, ""},
      {"not from the relay", v4_header + "pong", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    delegate_.received.clear();
    // The stranger shares the relay's IP address and differs in the port alone, so comparing
    // addresses without ports would let it through.
    const net::IPEndPoint from =
        c.from_relay ? relay_ : net::IPEndPoint(relay_.address(), relay_.port() + 1);
    // True only if a receive is pending, so from the second case on this also shows that the
    // datagram before it, delivered or dropped, did not stop receiving.
    ASSERT_TRUE(sockets_.current->Receive(c.bytes, from));
    if (*c.expected_from) {
      ASSERT_EQ(delegate_.received.size(), 1u);
      EXPECT_EQ(delegate_.received[0].bytes, "pong");
      EXPECT_EQ(delegate_.received[0].from.ToString(), c.expected_from);
    } else {
      EXPECT_THAT(delegate_.received, IsEmpty());
    }
  }
  // Just the two header-only cases log this, in table order: 22 bytes for IPv6, then 10 for IPv4.
  // The three-byte datagram, the fragment, the named source and the stranger are dropped without
  // this line.
  EXPECT_THAT(lines.TextsWith("buffer.size is too small"),
              ElementsAre("buffer.size is too small, buffer.size = 22, "
                          "recv_from_address_type = 4",
                          "buffer.size is too small, buffer.size = 10, "
                          "recv_from_address_type = 1"));
}

// A real UDP socket that counts the datagrams handed to it.
class CountingUdpSocket : public UdpServerDatagramSocket {
 public:
  explicit CountingUdpSocket(int* sends) : sends_(sends) {}
  int SendTo(net::IOBuffer* buffer,
             int length,
             const net::IPEndPoint& address,
             net::CompletionOnceCallback callback) override {
    // Counted before the real send, so zero means that the channel has not handed over a datagram
    // at all, not that a send failed.
    ++*sends_;
    return UdpServerDatagramSocket::SendTo(buffer, length, address, std::move(callback));
  }

 private:
  int* const sends_;
};

TEST(UdpAsyncChannelDantedTest, DatagramsRoundTripThroughDantedUntilItStops) {
  test_support::IoTestLoop loop;
  logger_test::HilogLines lines;
  test_support::DantedServer danted;
  std::string error;
  ASSERT_TRUE(danted.Start(kUser, kPassword, &error)) << error;
  test_support::PythonPeer echo(test_support::kUdpEchoProgram);
  ASSERT_NE(echo.port(), 0);
  ScopedProxy proxy(Proxy(danted.port(), kUser, kPassword));

  RecordingDelegate delegate;
  // Declared before the channel, whose sockets increment it through a bare pointer.
  int sends = 0;
  UdpAsyncChannel channel(&delegate,
                          base::BindRepeating(
                              [](int* count) -> std::unique_ptr<UdpAsyncChannel::DatagramSocket> {
                                return std::make_unique<CountingUdpSocket>(count);
                              },
                              &sends),
                          base::DefaultTickClock::GetInstance());
  ASSERT_TRUE(channel.Init(Endpoint("127.0.0.1", 0), ""));
  EXPECT_THAT(lines.TextsWith("UdpAsyncChannel::Init"),
              ElementsAre("UdpAsyncChannel::Init enable_socks5_=1,socks5_host=127.0.0.1,"
                          "socks5_port=" +
                          std::to_string(danted.port())));
  const net::IPEndPoint peer = Endpoint("127.0.0.1", echo.port());
  std::string payload(512, '\0');
  // 13 has no common factor with 256, so the 512 bytes run through all 256 values twice. For
  // example, index 20 gives 260 % 256 = 4.
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 13 % 256);
  // Sends are dropped until the relay is ready.
  ASSERT_TRUE(loop.RunUntil([&] {
    // Stops sending once one datagram has reached the socket, so the count stays 1 and the reply
    // belongs to that datagram.
    if (sends == 0)
      channel.Send(Buffer(payload), peer);
    return !delegate.received.empty();
  }));
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(delegate.received[0].bytes, payload);
  // The relay delivered the reply, yet the sender must be the echo peer, taken from the relay
  // header.
  EXPECT_EQ(delegate.received[0].from, peer);
  EXPECT_THAT(delegate.states, IsEmpty());

  // The association ends with the proxy's control connection: the owner
  // hears of it and sends are no longer taken.
  danted.Stop();
  ASSERT_TRUE(loop.RunUntil([&] { return !delegate.states.empty(); }));
  EXPECT_THAT(delegate.states, ElementsAre(UdpAsyncChannel::kSocks5Failed));
  channel.Send(Buffer(payload), peer);
  // Still 1: after the proxy is gone the datagram is dropped, neither sent to the old relay nor
  // directly to the peer.
  EXPECT_EQ(sends, 1);

  for (const char* secret : {kUser, kPassword})
    EXPECT_TRUE(lines.With(secret).empty()) << secret;
}

}  // namespace
}  // namespace mirava
