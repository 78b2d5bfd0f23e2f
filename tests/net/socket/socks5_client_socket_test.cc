/*
 * Tests the SOCKS5 client socket first against a scripted transport and then through real proxies
 * on loopback. The scripted part queues proxy replies in a FakeTransport, lets RunConnect drive
 * the handshake to its end, and compares every byte sent; its tables run under three delivery
 * modes. The socket owns the transport while the test keeps a raw pointer to it, which is valid
 * only as long as the socket lives. In the proxy part, ConnectThrough opens the TCP connection
 * before the handshake starts over it, and stream or datagram payloads are then echoed through the
 * proxy.
 */
#include "net/socket/socks5_client_socket.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"
#include "net/base/net_errors.h"
#include "net/socket/tcp_client_socket.h"
#include "net/socket/udp_server_socket.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/io_test_loop.h"
#include "tests/support/socks5_test_servers.h"

namespace net {
namespace {

// Version 5, then three offered methods: 00 for none, 01 for GSSAPI and 02 for username and
// password. The same offer is expected with and without credentials.
constexpr char kGreeting[] = "05 03 00 01 02";

// "05 00 1f" -> the three bytes.
std::string Hex(const std::string& text) {
  // Walks pairs of hex digits and skips spaces. For "05 00" it converts at index 0, skips the
  // space at 2 and converts again at 3.
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == ' ')
      continue;
    bytes.push_back(static_cast<char>(strtol(text.substr(i, 2).c_str(), nullptr, 16)));
    // Together with the loop's own step this moves past both digits.
    ++i;
  }
  return bytes;
}

// A bad literal fails the test without ending it, since a function that returns a value cannot use
// the ASSERT macros.
IPEndPoint Endpoint(const char* literal, uint16_t port) {
  IPAddress address;
  EXPECT_TRUE(address.ParseLiteral(literal)) << literal;
  return IPEndPoint(address, port);
}

// A scripted proxy connection. Reads take the scripted reply chunks in
// order (cut to the length asked); writes record what the socket sent. In
// async mode every operation completes through CompleteOne.
class FakeTransport : public StreamSocket {
 public:
  // Each byte of |bytes| as its own chunk when |byte_by_byte|.
  void Reply(const std::string& bytes, bool byte_by_byte) {
    if (!byte_by_byte) {
      chunks_.push_back({bytes, 0});
      return;
    }
    for (char byte : bytes)
      chunks_.push_back({std::string(1, byte), 0});
  }
  // A read that answers |result| (0: the proxy closed; or a net error).
  void ReplyResult(int result) { chunks_.push_back({std::string(), result}); }

  // Completes the pending write, or the pending read when a reply is
  // scripted; false when neither can.
  bool CompleteOne() {
    // A write goes before a read, and one call completes at most one operation.
    if (write_callback_) {
      // The callback is moved out before it runs, because it may start another operation that
      // stores a new callback in the same member.
      std::move(write_callback_).RunWith(pending_write_result_);
      return true;
    }
    if (read_callback_ && !chunks_.empty()) {
      const int rv = TakeChunk(read_buffer_.get(), read_length_);
      // The buffer reference is released before the callback, which may call Read again and set
      // these members for the next operation.
      read_buffer_ = nullptr;
      std::move(read_callback_).RunWith(rv);
      return true;
    }
    return false;
  }

  // Checked anew by each Read and Write, so a test may switch it between operations.
  bool async = false;
  // Writes take at most this many bytes.
  size_t max_write = 1 << 20;
  // Filled when Write is called, not when the write completes, and cut to what was accepted.
  std::string written;
  IPEndPoint peer = Endpoint("127.0.0.1", 1080);
  bool disconnected = false;

  // StreamSocket:
  int Read(IOBuffer* buffer, int length, CompletionOnceCallback callback) override {
    // An empty script leaves the read pending even outside async mode, so a socket that wants more
    // bytes than scripted is noticed as stuck and not as closed.
    if (async || chunks_.empty()) {
      read_buffer_ = buffer;
      read_length_ = length;
      read_callback_ = std::move(callback);
      return ERR_IO_PENDING;
    }
    return TakeChunk(buffer, length);
  }
  // Differs on purpose from the code the SOCKS5 socket returns for this call, so a forwarded call
  // would show up in the test.
  int ReadIfReady(IOBuffer*, int, CompletionOnceCallback) override { return ERR_UNEXPECTED; }
  int CancelReadIfReady() override { return ERR_UNEXPECTED; }
  int Write(IOBuffer* buffer, int length, CompletionOnceCallback callback) override {
    // With a limit of 1 the five-byte greeting takes five writes, and the caller has to continue
    // from the right offset each time.
    const int n = std::min(length, static_cast<int>(max_write));
    written.append(buffer->data(), static_cast<size_t>(n));
    if (!async)
      return n;
    // The bytes are recorded already; only the count is held back until CompleteOne reports it.
    pending_write_result_ = n;
    write_callback_ = std::move(callback);
    return ERR_IO_PENDING;
  }
  int SetReceiveBufferSize(int32_t) override { return OK; }
  int SetSendBufferSize(int32_t) override { return OK; }
  void SetBeforeConnectCallback(const BeforeConnectCallback&) override {}
  int Connect(CompletionOnceCallback) override { return OK; }
  // Drops pending callbacks without running them, so a later CompleteOne cannot call back into the
  // caller.
  void Disconnect() override {
    disconnected = true;
    read_callback_ = nullptr;
    write_callback_ = nullptr;
  }
  bool IsConnected() const override { return !disconnected; }
  bool IsConnectedAndIdle() const override { return !disconnected; }
  int GetPeerAddress(IPEndPoint* address) const override {
    *address = peer;
    return OK;
  }
  int GetLocalAddress(IPEndPoint* address) const override {
    *address = Endpoint("127.0.0.1", 40000);
    return OK;
  }
  bool WasEverUsed() const override { return false; }
  void GetConnectionAttempts(ConnectionAttempts* out) const override { out->clear(); }
  void ClearConnectionAttempts() override {}
  void AddConnectionAttempts(const ConnectionAttempts&) override {}
  int64_t GetTotalReceivedBytes() const override { return 0; }

 private:
  // Holds either bytes to deliver or, when there are none, a result to return; the result is
  // ignored while bytes remain.
  struct Chunk {
    std::string bytes;
    int result;
  };

  // Needs at least one chunk in the queue, which both callers check first.
  int TakeChunk(IOBuffer* buffer, int length) {
    Chunk& chunk = chunks_.front();
    if (chunk.bytes.empty()) {
      // Copied out because removing the chunk ends the life of what the reference points to.
      const int result = chunk.result;
      chunks_.pop_front();
      return result;
    }
    // A read never spans two chunks. A ten-byte chunk read with length 5 gives five bytes and
    // stays in front with the other five.
    const size_t n = std::min(chunk.bytes.size(), static_cast<size_t>(length));
    memcpy(buffer->data(), chunk.bytes.data(), n);
    chunk.bytes.erase(0, n);
    if (chunk.bytes.empty())
      chunks_.pop_front();
    return static_cast<int>(n);
  }

  std::deque<Chunk> chunks_;
  base::scoped_refptr<IOBuffer> read_buffer_;
  int read_length_ = 0;
  CompletionOnceCallback read_callback_;
  CompletionOnceCallback write_callback_;
  int pending_write_result_ = 0;
};

// How the scripted proxy's bytes arrive.
struct Mode {
  const char* name;
  bool async;
  bool byte_by_byte;
  size_t max_write;
};
// The second mode tests resuming from callbacks after each byte, the third the same partial
// progress within synchronous calls, where short writes are added.
const Mode kModes[] = {
    {"at once", false, false, 1 << 20},
    {"async, one byte at a time", true, true, 1 << 20},
    {"short writes", false, true, 1},
};

// Runs Connect to its end; ERR_IO_PENDING when the script ran dry first.
int RunConnect(SOCKS5ClientSocket* socket, FakeTransport* transport) {
  // ERR_IO_PENDING doubles as the mark for a callback that has not run yet.
  int result = ERR_IO_PENDING;
  const int rv =
      socket->Connect(base::BindOnce([](int* out, int value) { *out = value; }, &result));
  if (rv != ERR_IO_PENDING)
    return rv;
  // The work happens in the condition: each completion may make the socket start its next read or
  // write. When nothing can complete, the loop ends and the pending code goes back to the caller,
  // so a stuck handshake fails instead of hanging.
  while (result == ERR_IO_PENDING && transport->CompleteOne()) {
  }
  return result;
}

struct Handshake {
  const char* name;
  const char* host;
  uint16_t port;
  bool with_credentials;
  const char* greeting_reply;
  const char* auth_request;  // expected, "" when none
  const char* auth_reply;
  const char* request;  // expected
  const char* reply;
  // Empty for CONNECT, where the address in the reply is not treated as a relay.
  const char* relay;  // expected GetRelayEndPoint().ToString()
};

// Each case runs in each mode with a new socket, so how the proxy's bytes are split must change
// neither what is sent nor the result.
TEST(SOCKS5ClientSocketTest, HandshakeBytesAndRelay) {
  const std::string zeros16 = " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  const std::string v6 = " 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01";
  // Ports are sent high byte first: 00 35 is 53 here, and in the next two strings 1f 90 is 8080
  // and 01 bb is 443.
  const std::string udp_v6 = "05 03 00 04" + zeros16 + " 00 35";
  const std::string reply_v6 = "05 00 00 04" + v6 + " 1f 90";
  const std::string connect_v6 = "05 01 00 04" + v6 + " 01 bb";
  // The length byte ff announces a name of 255 bytes, the longest possible. With four bytes before
  // it and two for the port the reply is 262 bytes, and the socket must consume all of it to
  // finish.
  std::string long_name_reply = "05 00 00 03 ff";
  for (int i = 0; i < 255; ++i)
    long_name_reply += " 61";
  long_name_reply += " 00 50";
  // The table keeps bare pointers into the strings built above, so those must not change or go
  // away while it is in use. In the authentication requests each field follows its length byte;
  // without credentials both lengths are 00.
  const Handshake kCases[] = {
      {"udp associate", "0.0.0.0", 0, false, "05 00", "", "", "05 03 00 01 00 00 00 00 00 00",
       "05 00 00 01 0a 00 00 01 1f 90", "10.0.0.1:8080"},
      {"connect by name", "h", 80, false, "05 00", "", "", "05 01 00 03 01 68 00 50",
       "05 00 00 03 01 68 00 50", ""},
      {"connect, long bound name", "h", 80, false, "05 00", "", "", "05 01 00 03 01 68 00 50",
       long_name_reply.c_str(), ""},
      {"username/password", "127.0.0.1", 0x1234, true, "05 02",
       "01 04 75 73 65 72 06 73 65 63 72 65 74", "01 00", "05 01 00 01 7f 00 00 01 12 34",
       "05 00 00 01 7f 00 00 01 00 00", ""},
      {"method 02 without credentials", "127.0.0.1", 80, false, "05 02", "01 00 00", "01 00",
       "05 01 00 01 7f 00 00 01 00 50", "05 00 00 01 00 00 00 00 00 00", ""},
      {"udp associate over IPv6", "::", 53, false, "05 00", "", "", udp_v6.c_str(),
       reply_v6.c_str(), "[2001:db8::1]:8080"},
      {"connect to IPv6", "2001:db8::1", 443, false, "05 00", "", "", connect_v6.c_str(),
       "05 00 00 01 00 00 00 00 00 00", ""},
      // A relay at the all-zero address is the proxy itself.
      {"relay at 0.0.0.0", "0.0.0.0", 5000, false, "05 00", "", "", "05 03 00 01 00 00 00 00 13 88",
       "05 00 00 01 00 00 00 00 30 39", "127.0.0.1:12345"},
  };
  for (const Mode& mode : kModes) {
    for (const Handshake& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      auto owned = std::make_unique<FakeTransport>();
      // Taken before ownership moves into the socket, as it is the only way to reach the script
      // and the record afterwards.
      FakeTransport* transport = owned.get();
      transport->async = mode.async;
      transport->max_write = mode.max_write;
      transport->Reply(Hex(c.greeting_reply), mode.byte_by_byte);
      if (*c.auth_reply)
        transport->Reply(Hex(c.auth_reply), mode.byte_by_byte);
      transport->Reply(Hex(c.reply), mode.byte_by_byte);
      SOCKS5ClientSocket socket(std::move(owned), HostPortPair(c.host, c.port));
      if (c.with_credentials) {
        ASSERT_TRUE(socket.SetCredentials("user", "secret"));
      }
      EXPECT_FALSE(socket.IsConnected());

      ASSERT_EQ(RunConnect(&socket, transport), OK);
      // Comparing the whole record catches repeated, missing or reordered bytes, including a short
      // write resumed at the wrong place.
      EXPECT_EQ(transport->written, Hex(kGreeting) + Hex(c.auth_request) + Hex(c.request));
      EXPECT_EQ(socket.GetRelayEndPoint().ToString(), c.relay);
      EXPECT_TRUE(socket.IsConnected());
      // Handshake traffic does not count as use; only the caller's own reads and writes do.
      EXPECT_FALSE(socket.WasEverUsed());
      // Done once: no second exchange.
      EXPECT_EQ(socket.Connect(CompletionOnceCallback()), OK);
      EXPECT_EQ(transport->written.size(),
                Hex(kGreeting).size() + Hex(c.auth_request).size() + Hex(c.request).size());
    }
  }
}

// One failing handshake; the port is 80 in all of them, so the host alone selects the kind of
// request.
struct Failure {
  const char* name;
  const char* host;
  const char* greeting_reply;  // "" for none
  const char* auth_reply;      // "" for none
  const char* reply;           // "" for none
  // The value 1 is a free marker, since real results here are 0 or negative. With it the script
  // just ends, so the failure has to come from the bytes already given; a socket that kept waiting
  // would yield ERR_IO_PENDING.
  int final_read;              // after the scripted bytes: 0 closes, 1 nothing
  int expected;
};

// A proxy that closes early counts as a failed SOCKS handshake, while an error from the transport
// keeps its own code: a reset after three bytes of the reply comes out as ERR_CONNECTION_RESET.
TEST(SOCKS5ClientSocketTest, ProtocolViolationsFailAndTransportErrorsPassThrough) {
  // One more than a single length byte can express.
  const std::string long_host(256, 'h');
  const Failure kCases[] = {
      {"no acceptable method", "h", "05 ff", "", "", 1, ERR_SOCKS_CONNECTION_FAILED},
      {"GSSAPI chosen", "h", "05 01", "", "", 1, ERR_SOCKS_CONNECTION_FAILED},
      {"wrong greeting version", "h", "04 00", "", "", 1, ERR_SOCKS_CONNECTION_FAILED},
      {"closed during the greeting", "h", "05", "", "", 0, ERR_SOCKS_CONNECTION_FAILED},
      {"credentials refused", "h", "05 02", "01 01", "", 1, ERR_SOCKS_CONNECTION_FAILED},
      {"closed during authentication", "h", "05 02", "", "", 0, ERR_SOCKS_CONNECTION_FAILED},
      {"request refused", "h", "05 00", "", "05 05 00 01 00 00 00 00 00 00", 1,
       ERR_SOCKS_CONNECTION_FAILED},
      {"wrong reply version", "h", "05 00", "", "04 00 00 01 00 00 00 00 00 00", 1,
       ERR_SOCKS_CONNECTION_FAILED},
      {"reserved byte set", "h", "05 00", "", "05 00 01 01 00 00 00 00 00 00", 1,
       ERR_SOCKS_CONNECTION_FAILED},
      {"unknown address type", "h", "05 00", "", "05 00 00 05 00 00 00 00 00 00", 1,
       ERR_SOCKS_CONNECTION_FAILED},
      {"closed inside the reply", "h", "05 00", "", "05 00 00 01 7f 00", 0,
       ERR_SOCKS_CONNECTION_FAILED},
      {"transport error", "h", "05 00", "", "05 00 00", ERR_CONNECTION_RESET, ERR_CONNECTION_RESET},
      // A UDP association needs a numeric relay with a port.
      {"relay given by name", "0.0.0.0", "05 00", "", "05 00 00 03 01 68 00 50", 1,
       ERR_SOCKS_CONNECTION_FAILED},
      {"relay at port 0", "0.0.0.0", "05 00", "", "05 00 00 01 0a 00 00 01 00 00", 1,
       ERR_SOCKS_CONNECTION_FAILED},
      {"host over 255 bytes", long_host.c_str(), "", "", "", 1, ERR_SOCKS_CONNECTION_FAILED},
  };
  for (const Mode& mode : kModes) {
    for (const Failure& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      auto owned = std::make_unique<FakeTransport>();
      FakeTransport* transport = owned.get();
      transport->async = mode.async;
      transport->max_write = mode.max_write;
      // Queued in the order the socket reads them, leaving out the steps that the case never
      // reaches.
      for (const char* bytes : {c.greeting_reply, c.auth_reply, c.reply}) {
        if (*bytes)
          transport->Reply(Hex(bytes), mode.byte_by_byte);
      }
      if (c.final_read != 1)
        transport->ReplyResult(c.final_read);
      SOCKS5ClientSocket socket(std::move(owned), HostPortPair(c.host, 80));
      EXPECT_EQ(RunConnect(&socket, transport), c.expected);
      EXPECT_FALSE(socket.IsConnected());
      // No relay may be visible after a failure, even if the reply had already named one, as in
      // the case with port 0.
      EXPECT_EQ(socket.GetRelayEndPoint().ToString(), "");
      // The name is checked before the greeting, so not a single byte reaches the proxy.
      if (strlen(c.host) > 255) {
        EXPECT_EQ(transport->written, "");
      }
    }
  }
}

TEST(SOCKS5ClientSocketTest, CredentialsOver255BytesAreRefusedWithoutShowingThem) {
  // Created before the calls under test so that it can collect what they log.
  logger_test::HilogLines lines;
  SOCKS5ClientSocket socket(std::make_unique<FakeTransport>(), HostPortPair("h", 80));
  // Exactly 255 bytes is the largest length that still fits, and it must pass without a warning.
  const std::string longest(255, 'u');
  EXPECT_TRUE(socket.SetCredentials(longest, longest));
  EXPECT_TRUE(lines.With("exceeds 255").empty());

  // Three bytes plus 254 make 257, the password size that the first warning must name.
  const std::string secret = "pw-" + std::string(254, 's');
  EXPECT_FALSE(socket.SetCredentials("user", secret));
  EXPECT_FALSE(socket.SetCredentials(std::string(256, 'n'), "pw"));
  const std::vector<std::string> warnings = lines.TextsWith("exceeds 255");
  // One warning for each refused call, the first caused by the password and the second by the
  // username.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "length of username or password exceeds 255, username.size() = 4 "
            "password.size() = 257");
  EXPECT_EQ(warnings[1],
            "length of username or password exceeds 255, username.size() = 256 "
            "password.size() = 2");
  // The warnings give lengths only, so the value itself must not turn up in the log.
  EXPECT_TRUE(lines.With(secret).empty());
}

TEST(SOCKS5ClientSocketTest, ReadsAndWritesPassThroughAfterTheHandshake) {
  auto owned = std::make_unique<FakeTransport>();
  FakeTransport* transport = owned.get();
  transport->Reply(Hex("05 00"), false);
  transport->Reply(Hex("05 00 00 01 7f 00 00 01 00 50"), false);
  SOCKS5ClientSocket socket(std::move(owned), HostPortPair("127.0.0.1", 80));
  ASSERT_EQ(RunConnect(&socket, transport), OK);
  // Removes the handshake bytes, so the later comparison covers the caller's data alone.
  transport->written.clear();

  EXPECT_EQ(socket.ReadIfReady(nullptr, 0, CompletionOnceCallback()),
            ERR_READ_IF_READY_NOT_IMPLEMENTED);
  EXPECT_EQ(socket.CancelReadIfReady(), ERR_READ_IF_READY_NOT_IMPLEMENTED);
  // Starts with one entry so that an empty list afterwards proves the call replaced its contents.
  ConnectionAttempts attempts = {{Endpoint("10.0.0.1", 1), ERR_FAILED}};
  socket.GetConnectionAttempts(&attempts);
  EXPECT_TRUE(attempts.empty());

  // A read that completes later marks the socket used before the caller
  // hears of it.
  auto buffer = base::MakeRefCounted<IOBuffer>(16);
  transport->async = true;
  bool used_when_called = false;
  int result = 0;
  // The callback samples WasEverUsed while it runs; a check made after CompleteOne could not tell
  // which came first.
  ASSERT_EQ(socket.Read(buffer.get(), 16,
                        base::BindOnce(
                            [](SOCKS5ClientSocket* s, bool* used, int* out, int rv) {
                              *used = s->WasEverUsed();
                              *out = rv;
                            },
                            &socket, &used_when_called, &result)),
            ERR_IO_PENDING);
  // A read that is merely waiting has moved no data and does not count as use.
  EXPECT_FALSE(socket.WasEverUsed());
  transport->Reply("pong", false);
  // No write is waiting, so this serves the read with the chunk just queued.
  ASSERT_TRUE(transport->CompleteOne());
  EXPECT_EQ(result, 4);
  EXPECT_TRUE(used_when_called);
  EXPECT_EQ(std::string(buffer->data(), 4), "pong");

  transport->async = false;
  memcpy(buffer->data(), "ping", 4);
  EXPECT_EQ(socket.Write(buffer.get(), 4, CompletionOnceCallback()), 4);
  EXPECT_EQ(transport->written, "ping");

  socket.Disconnect();
  // The transport is still owned by the socket, so the raw pointer can be used after the
  // disconnect.
  EXPECT_TRUE(transport->disconnected);
  EXPECT_FALSE(socket.IsConnected());
}

// Real proxies on 127.0.0.1; the test thread is the sockets' I/O thread.
class SOCKS5ServerTest : public ::testing::Test {
 protected:
  // Hands the starter a completion callback through the test loop and returns the operation's
  // final result, whether it came at once or later.
  int Complete(const std::function<int(CompletionOnceCallback)>& start) {
    return loop_.Complete(start);
  }

  // A SOCKS5 socket for |destination| through the proxy at 127.0.0.1:
  // |proxy_port|, with its handshake result in |result|.
  std::unique_ptr<SOCKS5ClientSocket> ConnectThrough(uint16_t proxy_port,
                                                     const HostPortPair& destination,
                                                     const std::string& password,
                                                     int* result) {
    // The TCP connection must be up before it is wrapped, because the SOCKS5 handshake runs over
    // it from the first byte.
    auto tcp = std::make_unique<TCPClientSocket>(AddressList(Endpoint("127.0.0.1", proxy_port)));
    TCPClientSocket* raw = tcp.get();
    EXPECT_EQ(Complete([raw](CompletionOnceCallback cb) { return raw->Connect(std::move(cb)); }),
              OK);
    auto socket = std::make_unique<SOCKS5ClientSocket>(std::move(tcp), destination);
    // Credentials are set before Connect so that they are there when the proxy asks for them.
    EXPECT_TRUE(socket->SetCredentials(kUser, password));
    SOCKS5ClientSocket* s = socket.get();
    *result = Complete([s](CompletionOnceCallback cb) { return s->Connect(std::move(cb)); });
    return socket;
  }

  // Sends datagrams of several sizes from |udp| through |relay| to the UDP
  // echo peer at |echo| and checks each comes back wrapped with the peer as
  // its source.
  void ExchangeDatagrams(UDPServerSocket* udp, const IPEndPoint& relay, const IPEndPoint& echo) {
    // The UDP header of SOCKS5 takes ten bytes: two reserved, a fragment number of 0, address type
    // 01, the IPv4 address and the port, high byte first. Port 8080, for example, becomes 1f 90.
    // It names the destination on the way out and the source on the way back.
    const std::string header = Hex("00 00 00 01 7f 00 00 01") +
                               std::string(1, static_cast<char>(echo.port() >> 8)) +
                               std::string(1, static_cast<char>(echo.port() & 0xff));
    for (size_t size : {1u, 100u, 1400u}) {
      SCOPED_TRACE(size);
      std::string payload(size, '\0');
      // The letters depend on the position and on the size, so an echo of another size cannot
      // match; for size 1 the payload is "b".
      for (size_t i = 0; i < size; ++i)
        payload[i] = static_cast<char>('a' + (i * 7 + size) % 26);
      const std::string datagram = header + payload;
      auto out = base::MakeRefCounted<IOBuffer>(datagram.size());
      memcpy(out->data(), datagram.data(), datagram.size());
      ASSERT_EQ(Complete([&](CompletionOnceCallback cb) {
                  return udp->SendTo(out.get(), static_cast<int>(datagram.size()), relay,
                                     std::move(cb));
                }),
                static_cast<int>(datagram.size()));
      // Larger than any UDP datagram, so a receive cannot fail for lack of room.
      auto in = base::MakeRefCounted<IOBuffer>(65536);
      IPEndPoint from;
      const int received = Complete([&](CompletionOnceCallback cb) {
        return udp->RecvFrom(in.get(), 65536, &from, std::move(cb));
      });
      ASSERT_GT(received, 0);
      EXPECT_EQ(from, relay);
      // Destination and source are the same peer, so the reply must equal the sent datagram,
      // header included.
      EXPECT_EQ(std::string(in->data(), static_cast<size_t>(received)), datagram);
    }
  }

  // UDP ASSOCIATE through the proxy at 127.0.0.1:|proxy_port| for a local
  // UDP socket, then datagrams both ways through the relay it announced to a
  // Python echo peer. Answers the relay.
  IPEndPoint AssociateAndExchange(uint16_t proxy_port) {
    test_support::PythonPeer echo(test_support::kUdpEchoProgram);
    EXPECT_NE(echo.port(), 0);
    UDPServerSocket udp;
    // Bound before the handshake because the request carries this socket's port, telling the proxy
    // where the datagrams will come from.
    EXPECT_EQ(udp.Listen(Endpoint("127.0.0.1", 0)), OK);
    IPEndPoint local;
    EXPECT_EQ(udp.GetLocalAddress(&local), OK);
    int result = ERR_IO_PENDING;
    // Kept in scope until the exchange is over, since a SOCKS5 association ends when the TCP
    // connection that asked for it closes.
    std::unique_ptr<SOCKS5ClientSocket> socket =
        ConnectThrough(proxy_port, HostPortPair("0.0.0.0", local.port()), kPassword, &result);
    EXPECT_EQ(result, OK);
    // The checks above do not stop a function that returns a value, so it leaves here by hand. The
    // empty endpoint has port 0, which a caller can test for.
    if (result != OK || echo.port() == 0)
      return IPEndPoint();
    const IPEndPoint relay = socket->GetRelayEndPoint();
    EXPECT_EQ(relay.address().ToString(), "127.0.0.1");
    ExchangeDatagrams(&udp, relay, Endpoint("127.0.0.1", echo.port()));
    return relay;
  }

  static constexpr char kUser[] = "mirava-socks";
  static constexpr char kPassword[] = "pw-Danted-7731";

  test_support::IoTestLoop loop_;
};

// Before C++17 a static constexpr array that is passed by address needs this definition outside
// the class; from C++17 on it is redundant but allowed.
constexpr char SOCKS5ServerTest::kUser[];
constexpr char SOCKS5ServerTest::kPassword[];

TEST_F(SOCKS5ServerTest, ConnectCarriesAStreamThroughDanted) {
  logger_test::HilogLines lines;
  test_support::DantedServer danted;
  std::string error;
  ASSERT_TRUE(danted.Start(kUser, kPassword, &error)) << error;
  test_support::PythonPeer echo(test_support::kTcpEchoProgram);
  ASSERT_NE(echo.port(), 0);

  int result = ERR_IO_PENDING;
  std::unique_ptr<SOCKS5ClientSocket> socket =
      ConnectThrough(danted.port(), HostPortPair("127.0.0.1", echo.port()), kPassword, &result);
  ASSERT_EQ(result, OK);
  EXPECT_EQ(socket->GetRelayEndPoint().ToString(), "");
  EXPECT_TRUE(socket->IsConnected());

  // 256 KiB in chunks, each read back before the next goes out.
  constexpr size_t kChunk = 16 * 1024;
  std::string sent;
  std::string echoed;
  auto in = base::MakeRefCounted<IOBuffer>(kChunk);
  for (int round = 0; round < 16; ++round) {
    std::string chunk(kChunk, '\0');
    // The pattern repeats every 251 bytes, which does not divide the chunk size, and its start
    // moves by one each round: round 0 begins with 0, round 1 with 1. Lost, swapped or repeated
    // chunks therefore change the data.
    for (size_t i = 0; i < kChunk; ++i)
      chunk[i] = static_cast<char>((i * 31 + static_cast<size_t>(round)) % 251);
    sent += chunk;
    // A write may be partial, so each pass copies the unsent tail into a new buffer: after 10000
    // of 16384 bytes, the next one holds 6384.
    for (size_t done = 0; done < kChunk;) {
      auto out = base::MakeRefCounted<IOBuffer>(kChunk - done);
      memcpy(out->data(), chunk.data() + done, kChunk - done);
      const int rv = Complete([&](CompletionOnceCallback cb) {
        return socket->Write(out.get(), static_cast<int>(kChunk - done), std::move(cb));
      });
      ASSERT_GT(rv, 0);
      done += static_cast<size_t>(rv);
    }
    // Waits until the echo has caught up with everything sent so far, so at most one chunk is
    // under way at a time.
    while (echoed.size() < sent.size()) {
      const int rv = Complete([&](CompletionOnceCallback cb) {
        return socket->Read(in.get(), static_cast<int>(kChunk), std::move(cb));
      });
      ASSERT_GT(rv, 0);
      echoed.append(in->data(), static_cast<size_t>(rv));
    }
  }
  // Compared as a plain truth value so that a mismatch does not print two strings of 256 KiB.
  EXPECT_TRUE(echoed == sent);
  EXPECT_TRUE(socket->WasEverUsed());
  // Destroyed before the log is searched, so that anything logged while closing is covered too.
  socket.reset();

  for (const char* secret : {kUser, kPassword})
    EXPECT_TRUE(lines.With(secret).empty()) << secret;
}

TEST_F(SOCKS5ServerTest, UdpAssociateCarriesDatagramsThroughDanted) {
  logger_test::HilogLines lines;
  test_support::DantedServer danted;
  std::string error;
  ASSERT_TRUE(danted.Start(kUser, kPassword, &error)) << error;
  // A port other than 0 shows that the handshake worked and the exchange was reached; the
  // datagrams are checked inside the call.
  EXPECT_NE(AssociateAndExchange(danted.port()).port(), 0);

  for (const char* secret : {kUser, kPassword})
    EXPECT_TRUE(lines.With(secret).empty()) << secret;
}

TEST_F(SOCKS5ServerTest, AWrongPasswordFailsTheHandshake) {
  logger_test::HilogLines lines;
  test_support::DantedServer danted;
  std::string error;
  ASSERT_TRUE(danted.Start(kUser, kPassword, &error)) << error;
  const std::string wrong = "pw-Wrong-5512";
  // The first host asks for a UDP association and the second for a CONNECT. Authentication comes
  // before either request, so both must fail alike and port 9 is never contacted.
  for (const char* host : {"0.0.0.0", "127.0.0.1"}) {
    int result = OK;
    std::unique_ptr<SOCKS5ClientSocket> socket =
        ConnectThrough(danted.port(), HostPortPair(host, 9), wrong, &result);
    EXPECT_EQ(result, ERR_SOCKS_CONNECTION_FAILED) << host;
    EXPECT_FALSE(socket->IsConnected());
  }
  // A rejected password must stay out of the log just like an accepted one.
  EXPECT_TRUE(lines.With(wrong).empty());
}

// Some proxies announce the relay as 0.0.0.0, meaning their own address.
TEST_F(SOCKS5ServerTest, ARelayAnnouncedAtTheZeroAddressIsTheProxy) {
  test_support::PythonPeer proxy(test_support::kScriptedSocks5ProxyProgram,
                                 {kUser, kPassword, "0.0.0.0"});
  ASSERT_NE(proxy.port(), 0);
  AssociateAndExchange(proxy.port());
}

}  // namespace
}  // namespace net
