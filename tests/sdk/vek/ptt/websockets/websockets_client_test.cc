#include "sdk/vek/ptt/websockets/websockets_client.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/vek/ptt/websockets/internal/handshake_reply.h"
#include "sdk/vek/ptt/websockets/internal/secret_redaction.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/python_peer.h"
#include "tests/support/test_ca.h"

namespace vek {
namespace {

// A WebSocket server, over TLS with argv[1] certificate and argv[2] key,
// plain without arguments. Paths choose the behaviour: /reject refuses the
// handshake with 401 and a JSON body that follows the headers 50 ms later,
// /forbidden with 403 and no body, /busy with 503 and a text body written
// with the headers in one go (one TLS record); /hang never answers the
// handshake; /close closes before any frame, /bye sends one frame and then
// closes (/bye-drop drops the connection), /silent sends one frame and
// then reads nothing (no pongs), /quiet sends one frame, then nothing but
// pongs for 4.5 s, then "still here"; /late?dir=D waits after the handshake
// until D/go exists before its first frame;
// anything else first reports the request it
// saw, then echoes, except "fragmented" (answered in three fragments) and
// "large" (50000 bytes). A refusal's status must be an HTTPStatus: given a
// plain int, websockets 10.4 drops the connection without any reply.
const char kServerProgram[] = R"PY(
import asyncio, os, ssl, sys, time
from http import HTTPStatus
from websockets.legacy.server import serve, WebSocketServerProtocol

REFUSALS = {
    '/reject': (HTTPStatus.UNAUTHORIZED, [('Content-Type', 'application/json')],
                b'{"code":4002,"message":"signature check failed"}'),
    '/forbidden': (HTTPStatus.FORBIDDEN, [], b''),
    '/busy': (HTTPStatus.SERVICE_UNAVAILABLE, [], b'busy\r\n\tretry\x01 later\n'),
}

class Protocol(WebSocketServerProtocol):
    def write_http_response(self, status, headers, body=None):
        head = ('HTTP/1.1 %d %s\r\n%s' % (status.value, status.phrase, headers)).encode()
        if status == HTTPStatus.UNAUTHORIZED:
            self.transport.write(head)
            time.sleep(0.05)
            self.transport.write(body)
        elif status == HTTPStatus.SERVICE_UNAVAILABLE:
            self.transport.write(head + body)
        else:
            super().write_http_response(status, headers, body)

async def process_request(path, headers):
    if path.startswith('/hang'):
        await asyncio.sleep(60)
    return REFUSALS.get(path.split('?')[0])

async def handler(ws, path):
    if path.startswith('/close'):
        return
    if path.startswith('/bye'):
        await ws.send('hello')
        await asyncio.sleep(0.2)
        if 'drop' in path:
            ws.transport.abort()
        return
    if path.startswith('/quiet'):
        await ws.send('hello')
        await asyncio.sleep(4.5)
        await ws.send('still here')
        await asyncio.sleep(60)
        return
    if path.startswith('/late'):
        folder = path.split('dir=', 1)[1]
        while not os.path.exists(os.path.join(folder, 'go')):
            await asyncio.sleep(0.02)
        await ws.send('hello')
        async for m in ws:
            await ws.send(m)
        return
    if path.startswith('/silent'):
        await ws.send('hello')
        ws.transport.pause_reading()
        await asyncio.sleep(60)
        return
    await ws.send('path=' + path + '|x-token=' + ws.request_headers.get('X-Token', ''))
    async for m in ws:
        if m == 'fragmented':
            await ws.send(['ab', 'cd', 'ef'])
        elif m == 'large':
            await ws.send('L' * 50000)
        else:
            await ws.send(m)

async def main():
    ctx = None
    if len(sys.argv) > 2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    async with serve(handler, '127.0.0.1', 0, ssl=ctx, process_request=process_request,
                     create_protocol=Protocol, ping_interval=None, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";

struct Received {
  int32_t code;
  std::string text;
};

class RecordingSink : public WebsocketsClientCallback {
 public:
  void OnEvent(int32_t code, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({code, text});
    changed_.notify_all();
  }

  // Waits for the |count|-th event (1-based) with |code|; false on timeout.
  bool WaitFor(int32_t code, size_t count = 1, int timeout_ms = 8000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return Count(code) >= count; });
  }

  std::vector<Received> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::vector<std::string> Texts(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const Received& event : events_) {
      if (event.code == code)
        texts.push_back(event.text);
    }
    return texts;
  }

 private:
  size_t Count(int32_t code) const {
    size_t n = 0;
    for (const Received& event : events_)
      n += event.code == code;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> events_;
};

// A started client whose events go to |sink|.
std::shared_ptr<WebsocketsClient> StartedClient(const std::shared_ptr<RecordingSink>& sink) {
  auto client = std::make_shared<WebsocketsClient>();
  client->Init();
  client->SetCallback(sink);
  return client;
}

class WebsocketsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    ASSERT_TRUE(ca_.IssueServerCertificate("IP:127.0.0.1"));
    server_ = std::make_unique<test_support::PythonPeer>(
        kServerProgram, std::vector<std::string>{ca_.server_cert_path(), ca_.server_key_path()});
    ASSERT_NE(server_->port(), 0);
    client_ = std::make_shared<WebsocketsClient>();
    client_->Init();
    client_->SetCallback(sink_);
  }

  void TearDown() override {
    if (client_) {
      client_->Close();
      client_->Uninit();
    }
  }

  WebsocketsClient::Request MakeRequest(const std::string& path) {
    WebsocketsClient::Request request;
    request.host = "127.0.0.1";
    request.port = server_->port();
    request.path = path;
    request.query = "appid=7&signature=c2VjcmV0";
    request.use_ssl = true;
    request.headers = {{"X-Token", "t0k"}};
    request.ca_bundle_path = ca_.ca_path();
    return request;
  }

  test_support::TempFolder folder_;
  test_support::TestCa ca_{folder_.path(), "ws"};
  std::unique_ptr<test_support::PythonPeer> server_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<WebsocketsClient> client_;
};

TEST_F(WebsocketsClientTest, OpensSendsRequestAndExchangesWholeMessages) {
  ASSERT_EQ(client_->Connect(MakeRequest("/asr/v2/7"), WebsocketsClient::Options()), 0);
  ASSERT_TRUE(sink_->WaitFor(WebsocketsClient::kEventOpened));
  ASSERT_TRUE(sink_->WaitFor(WebsocketsClient::kEventMessage));
  EXPECT_EQ(sink_->Texts(WebsocketsClient::kEventMessage)[0],
            "path=/asr/v2/7?appid=7&signature=c2VjcmV0|x-token=t0k");

  const std::string largest(WebsocketsClient::kMaxFrameSize - 1, 'x');
  EXPECT_EQ(client_->Send(largest.data(), largest.size(), WebsocketsClient::kFrameText), 0);
  EXPECT_EQ(
      client_->Send(largest.data(), WebsocketsClient::kMaxFrameSize, WebsocketsClient::kFrameText),
      WebsocketsClient::kSendBadArgument);
  EXPECT_EQ(client_->Send(nullptr, 1, WebsocketsClient::kFrameText),
            WebsocketsClient::kSendBadArgument);
  ASSERT_EQ(client_->Send("fragmented", 10, WebsocketsClient::kFrameText), 0);
  ASSERT_EQ(client_->Send("large", 5, WebsocketsClient::kFrameText), 0);
  ASSERT_TRUE(sink_->WaitFor(WebsocketsClient::kEventMessage, 4));
  const std::vector<std::string> texts = sink_->Texts(WebsocketsClient::kEventMessage);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[1], largest);
  EXPECT_EQ(texts[2], "abcdef");
  EXPECT_EQ(texts[3], std::string(50000, 'L'));

  // Closing raises no event.
  const size_t before = sink_->events().size();
  client_->Close();
  client_->Uninit();
  EXPECT_EQ(sink_->events().size(), before);
}

// A sender far faster than the connection: the queue refuses frames while
// full and says when it has room again, and every frame arrives, in order
// (writing them all at once once overflowed the library's write buffer).
TEST_F(WebsocketsClientTest, FastSenderIsPacedAndLosesNothing) {
  ASSERT_EQ(client_->Connect(MakeRequest("/asr/v2/7"), WebsocketsClient::Options()), 0);
  ASSERT_TRUE(sink_->WaitFor(WebsocketsClient::kEventMessage));  // the greeting
  constexpr size_t kFrames = 500;
  constexpr size_t kFrameBytes = 16000;  // 8 MB in all, echoed back
  size_t refusals = 0;
  for (size_t i = 0; i < kFrames; ++i) {
    const std::string frame(kFrameBytes, static_cast<char>('a' + i % 26));
    int32_t result;
    while ((result = client_->Send(frame.data(), frame.size(), WebsocketsClient::kFrameBinary)) ==
           WebsocketsClient::kSendQueueFull) {
      ++refusals;
      ASSERT_TRUE(sink_->WaitFor(WebsocketsClient::kEventSendReady, refusals, 30000));
    }
    ASSERT_EQ(result, WebsocketsClient::kSendQueued);
  }
  EXPECT_GT(refusals, 0u);
  ASSERT_TRUE(sink_->WaitFor(WebsocketsClient::kEventMessage, 1 + kFrames, 60000));
  const std::vector<std::string> echoes = sink_->Texts(WebsocketsClient::kEventMessage);
  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(echoes[1 + i], std::string(kFrameBytes, static_cast<char>('a' + i % 26)))
        << "frame " << i;
  }
  EXPECT_TRUE(sink_->Texts(WebsocketsClient::kEventConnectFailed).empty());
}

TEST_F(WebsocketsClientTest, FailuresBeforeTheFirstFrameAreReported) {
  enum Server { kTls, kPlain, kUntrustedTls, kMisnamedTls, kNoServer, kUnresolvable };
  struct Case {
    const char* path;
    Server server;
    // The whole text, or its beginning when it ends with "...".
    const char* text;
    int32_t status;
  };
  const char kUnauthorized[] = "HTTP 401: {\"code\":4002,\"message\":\"signature check failed\"}";
  const Case kCases[] = {
      {"/reject", kTls, kUnauthorized, 401},
      {"/reject", kPlain, kUnauthorized, 401},
      {"/forbidden", kTls, "HTTP 403", 403},
      // Line breaks and tabs become one space, other control bytes go.
      {"/busy", kTls, "HTTP 503: busy retry later", 503},
      // libwebsockets gives up on the reply after the connect timeout.
      {"/hang", kTls, "connection timed out", 0},
      {"/close", kTls, "Connection closed before the first frame", 0},
      // Failing to connect: the texts of libwebsockets, and the connect
      // call's own failure for a name that does not resolve.
      {"/asr", kNoServer, "Unable to connect", 0},
      {"/asr", kUnresolvable, "ConnectToServer error", 0},
      {"/asr", kUntrustedTls, "connect SSL err ...", 0},
      {"/asr", kMisnamedTls, "connect SSL err ...", 0},
  };
  test_support::TestCa other_ca(folder_.path(), "other");
  test_support::PythonPeer plain_server(kServerProgram);
  ASSERT_NE(plain_server.port(), 0);
  // A server whose certificate, from a trusted CA, names another host.
  test_support::TestCa misnamed_ca(folder_.path(), "misnamed");
  ASSERT_TRUE(misnamed_ca.IssueServerCertificate("DNS:elsewhere.test"));
  test_support::PythonPeer misnamed_server(
      kServerProgram,
      std::vector<std::string>{misnamed_ca.server_cert_path(), misnamed_ca.server_key_path()});
  ASSERT_NE(misnamed_server.port(), 0);
  for (const Case& test_case : kCases) {
    const char* const kServerNames[] = {"tls",          "plain",     "untrusted tls",
                                        "misnamed tls", "no server", "unresolvable host"};
    SCOPED_TRACE(std::string(test_case.path) + " over " + kServerNames[test_case.server]);
    auto sink = std::make_shared<RecordingSink>();
    auto client = StartedClient(sink);
    WebsocketsClient::Request request = MakeRequest(test_case.path);
    if (test_case.server == kPlain) {
      request.use_ssl = false;
      request.port = plain_server.port();
    } else if (test_case.server == kUntrustedTls) {
      request.ca_bundle_path = other_ca.ca_path();
    } else if (test_case.server == kMisnamedTls) {
      request.port = misnamed_server.port();
      request.ca_bundle_path = misnamed_ca.ca_path();
    } else if (test_case.server == kNoServer) {
      request.port = 1;  // reserved, nothing listens
    } else if (test_case.server == kUnresolvable) {
      request.host = "unresolvable.invalid";  // never resolves (RFC 6761)
    }
    // Only the hanging server waits for the connect timeout: a short one
    // there. The others fail by themselves, and setting up the TLS context
    // counts against the timeout, which takes seconds on a loaded machine.
    WebsocketsClient::Options options;
    if (std::string(test_case.path) == "/hang")
      options.connect_timeout = 2;
    ASSERT_EQ(client->Connect(request, options), 0);
    ASSERT_TRUE(sink->WaitFor(WebsocketsClient::kEventConnectFailed, 1,
                              (options.connect_timeout + options.receive_timeout) * 1000));
    const std::string text = sink->Texts(WebsocketsClient::kEventConnectFailed)[0];
    const std::string expected = test_case.text;
    if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0)
      EXPECT_EQ(text.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3));
    else
      EXPECT_EQ(text, expected);
    EXPECT_EQ(WebsocketsClient::HandshakeStatusOf(text), test_case.status) << text;
    EXPECT_TRUE(sink->Texts(WebsocketsClient::kEventOpened).empty());
    EXPECT_EQ(client->Send("x", 1, WebsocketsClient::kFrameText),
              WebsocketsClient::kSendNotConnected);
    client->Close();
    client->Uninit();
  }
}

// Sets an environment variable for its lifetime, then puts back what was.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* previous = getenv(name)) {
      had_value_ = true;
      previous_ = previous;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironmentVariable() {
    if (had_value_)
      setenv(name_, previous_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  const char* name_;
  bool had_value_ = false;
  std::string previous_;
};

// The request's CA bundle is the only trust; the system's CAs count only
// without one. SSL_CERT_FILE stands in for the system's bundle, naming the
// server's CA (set while no client thread runs).
TEST_F(WebsocketsClientTest, CaBundleReplacesTheSystemsCas) {
  struct Case {
    bool other_bundle;  // the request names a bundle without the server's CA
    bool opens;
  };
  const Case kCases[] = {{true, false}, {false, true}};
  test_support::TestCa other_ca(folder_.path(), "bundle");
  ASSERT_TRUE(other_ca.ok());
  client_->Uninit();
  client_.reset();
  ScopedEnvironmentVariable system_cas("SSL_CERT_FILE", ca_.ca_path());
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.other_bundle ? "another CA's bundle" : "no bundle");
    auto sink = std::make_shared<RecordingSink>();
    auto client = StartedClient(sink);
    WebsocketsClient::Request request = MakeRequest("/asr");
    request.ca_bundle_path = test_case.other_bundle ? other_ca.ca_path() : "";
    WebsocketsClient::Options options;
    EXPECT_EQ(client->Connect(request, options), 0);
    EXPECT_TRUE(sink->WaitFor(
        test_case.opens ? WebsocketsClient::kEventOpened : WebsocketsClient::kEventConnectFailed, 1,
        (options.connect_timeout + options.receive_timeout) * 1000));
    if (!test_case.opens) {
      const std::vector<std::string> failures = sink->Texts(WebsocketsClient::kEventConnectFailed);
      EXPECT_TRUE(!failures.empty() && failures[0].rfind("connect SSL err ", 0) == 0)
          << (failures.empty() ? "no failure" : failures[0]);
      EXPECT_TRUE(sink->Texts(WebsocketsClient::kEventOpened).empty());
    }
    client->Close();
    client->Uninit();
  }
}

TEST_F(WebsocketsClientTest, ServerEndingAnOpenConnectionIsReportedAtOnce) {
  for (const char* path : {"/bye", "/bye-drop"}) {
    SCOPED_TRACE(path);
    auto sink = std::make_shared<RecordingSink>();
    auto client = StartedClient(sink);
    WebsocketsClient::Options options;
    options.receive_timeout = 1;
    ASSERT_EQ(client->Connect(MakeRequest(path), options), 0);
    ASSERT_TRUE(sink->WaitFor(WebsocketsClient::kEventOpened));
    ASSERT_TRUE(sink->WaitFor(WebsocketsClient::kEventConnectFailed));
    EXPECT_EQ(sink->Texts(WebsocketsClient::kEventConnectFailed)[0],
              "Connection closed by the server");
    // The one failure of the connection: its receive timeout, 1 s after the
    // last frame, does not follow.
    EXPECT_FALSE(sink->WaitFor(WebsocketsClient::kEventReceiveTimeout, 1, 2500));
    EXPECT_EQ(client->Send("x", 1, WebsocketsClient::kFrameText),
              WebsocketsClient::kSendNotConnected);
    client->Close();
    client->Uninit();
  }
}

// Clients whose contexts are made while others' TLS handshakes run: every
// handshake still verifies its server (contexts once broke the certificate
// check of handshakes in flight).
TEST_F(WebsocketsClientTest, ConcurrentClientsAllOpen) {
  constexpr int kClients = 12;
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  std::vector<std::shared_ptr<WebsocketsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    sinks.push_back(std::make_shared<RecordingSink>());
    clients.push_back(std::make_shared<WebsocketsClient>());
    clients.back()->Init();
    clients.back()->SetCallback(sinks.back());
  }
  const WebsocketsClient::Options options;
  for (auto& client : clients)
    ASSERT_EQ(client->Connect(MakeRequest("/asr"), options), 0);
  // Twelve TLS contexts are set up at once, which takes long on a loaded
  // machine: each client is given its own connect timeout to open.
  const int open_bound_ms = (options.connect_timeout + options.receive_timeout) * 1000;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(sinks[i]->WaitFor(WebsocketsClient::kEventOpened, 1, open_bound_ms))
        << "client " << i;
    EXPECT_TRUE(sinks[i]->Texts(WebsocketsClient::kEventConnectFailed).empty())
        << sinks[i]->Texts(WebsocketsClient::kEventConnectFailed)[0];
  }
  for (auto& client : clients) {
    client->Close();
    client->Uninit();
  }
}

// The receive timeout counts from the last frame or pong: a server that
// answers pings but sends nothing keeps the connection, one that stops
// reading loses it.
TEST_F(WebsocketsClientTest, ReceiveTimeoutCountsFramesAndPongs) {
  struct Case {
    const char* path;
    bool times_out;
  };
  const Case kCases[] = {{"/silent", true}, {"/quiet", false}};
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.path);
    auto sink = std::make_shared<RecordingSink>();
    auto client = StartedClient(sink);
    WebsocketsClient::Options options;
    options.receive_timeout = 3;
    options.ping_interval = 1;
    ASSERT_EQ(client->Connect(MakeRequest(test_case.path), options), 0);
    ASSERT_TRUE(sink->WaitFor(WebsocketsClient::kEventOpened));
    if (test_case.times_out) {
      ASSERT_TRUE(sink->WaitFor(WebsocketsClient::kEventReceiveTimeout));
      EXPECT_EQ(sink->Texts(WebsocketsClient::kEventReceiveTimeout)[0], "Receive timeout");
    } else {
      // The server's second frame comes after more than the receive timeout
      // without frames: only the pongs kept the connection until then.
      ASSERT_TRUE(sink->WaitFor(WebsocketsClient::kEventMessage, 2, 15000));
      EXPECT_EQ(sink->Texts(WebsocketsClient::kEventMessage)[1], "still here");
      EXPECT_TRUE(sink->Texts(WebsocketsClient::kEventReceiveTimeout).empty());
    }
    client->Close();
    client->Uninit();
  }
}

// Past the handshake the client is not yet connected: that takes the
// server's first frame.
TEST_F(WebsocketsClientTest, SendBeforeTheFirstFrameIsNotConnected) {
  logger_test::HilogLines lines;
  WebsocketsClient::Request request = MakeRequest("/late");
  request.query = "dir=" + folder_.path();
  ASSERT_EQ(client_->Connect(request, WebsocketsClient::Options()), 0);
  // The client's line for a completed handshake.
  for (int i = 0; i < 1500 && lines.With("LwsCallbackFunc connecting").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(lines.With("LwsCallbackFunc connecting").empty()) << "no handshake";
  EXPECT_EQ(client_->Send("x", 1, WebsocketsClient::kFrameText),
            WebsocketsClient::kSendNotConnected);
  EXPECT_TRUE(sink_->Texts(WebsocketsClient::kEventOpened).empty());
  FILE* go = fopen((folder_.path() + "/go").c_str(), "w");
  ASSERT_NE(go, nullptr);
  fclose(go);
  ASSERT_TRUE(sink_->WaitFor(WebsocketsClient::kEventOpened));
  EXPECT_EQ(client_->Send("x", 1, WebsocketsClient::kFrameText), WebsocketsClient::kSendQueued);
  ASSERT_TRUE(sink_->WaitFor(WebsocketsClient::kEventMessage, 2));
  EXPECT_EQ(sink_->Texts(WebsocketsClient::kEventMessage)[1], "x");
}

TEST(WebsocketsClientNoThreadTest, ConnectWithoutInitIsRefused) {
  auto client = std::make_shared<WebsocketsClient>();
  EXPECT_EQ(client->Connect(WebsocketsClient::Request(), WebsocketsClient::Options()),
            WebsocketsClient::kConnectNoThread);
  EXPECT_EQ(client->Send("x", 1, WebsocketsClient::kFrameText),
            WebsocketsClient::kSendNotConnected);
}

TEST(HandshakeReplyTest, ReadsStatusAndTheStartOfTheBody) {
  struct Case {
    const char* name;
    std::string raw;
    bool headers_complete;
    int32_t status;
    bool body_complete;
    std::string body;
  };
  const std::string k401 = "HTTP/1.1 401 Unauthorized\r\n";
  const std::string kLong(5000, 'x');
  const Case kCases[] = {
      {"headers cut", k401 + "Content-Le", false, 0, false, ""},
      {"not http", "SSH-2.0-x\r\n\r\n", false, 0, true, ""},
      {"length", k401 + "content-length: 4\r\n\r\nabcdXYZ", true, 401, true, "abcd"},
      {"length, body cut", k401 + "Content-Length: 10\r\n\r\nabc", true, 401, false, "abc"},
      {"conflicting lengths", k401 + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", true,
       401, false, "abcd"},
      {"until close", k401 + "\r\nxyz", true, 401, false, "xyz"},
      {"chunked", k401 + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       true, 401, true, "abcde"},
      {"chunked, cut in a chunk", k401 + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", true, 401,
       false, "ab"},
      {"chunked, bad size", k401 + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", true, 401, true, ""},
      // Refused whether or not the over-long size line has ended yet.
      {"chunked, size line too long",
       k401 + "Transfer-Encoding: chunked\r\n\r\n1" + std::string(300, ' ') + "\r\nx\r\n0\r\n\r\n",
       true, 401, true, ""},
      // A line of exactly the bound is read, and a prefix that ends after its
      // CR waits for the LF instead of refusing it.
      {"chunked, size line of 256 bytes",
       k401 + "Transfer-Encoding: chunked\r\n\r\n1" + std::string(255, ' ') + "\r\nx\r\n0\r\n\r\n",
       true, 401, true, "x"},
      {"chunked, size line of 256 bytes cut after its CR",
       k401 + "Transfer-Encoding: chunked\r\n\r\n1" + std::string(255, ' ') + "\r", true, 401,
       false, ""},
      {"no body with 101", "HTTP/1.1 101 Switching Protocols\r\n\r\n\x81\x02hi", true, 101, true,
       ""},
      {"body kept to 1 KiB", k401 + "Content-Length: 5000\r\n\r\n" + kLong, true, 401, true,
       kLong.substr(0, kMaxRefusalBodyBytes)},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    const HandshakeReply reply = ReadHandshakeReply(test_case.raw);
    EXPECT_EQ(reply.headers_complete, test_case.headers_complete);
    EXPECT_EQ(reply.status, test_case.status);
    EXPECT_EQ(reply.body_complete, test_case.body_complete);
    EXPECT_EQ(reply.body, test_case.body);
  }
}

TEST(HandshakeReplyTest, RefusalTextsCarryTheirStatus) {
  struct Case {
    int32_t status;
    std::string body;
    std::string text;
  };
  const Case kCases[] = {
      {403, "", "HTTP 403"},
      {403, "\r\n", "HTTP 403"},
      {503, " busy\r\n\tretry\x01\x7f later\n", "HTTP 503: busy retry later"},
      {401, std::string(2000, 'a'), "HTTP 401: " + std::string(kMaxRefusalBodyBytes, 'a')},
      // A UTF-8 sequence cut by the limit is dropped whole.
      {401, std::string(kMaxRefusalBodyBytes - 1, 'a') + "\xc3\xa9",
       "HTTP 401: " + std::string(kMaxRefusalBodyBytes - 1, 'a')},
  };
  for (const Case& test_case : kCases) {
    const std::string text = FormatRefusal(test_case.status, test_case.body);
    EXPECT_EQ(text, test_case.text);
    EXPECT_EQ(WebsocketsClient::HandshakeStatusOf(text), test_case.status);
  }
  // Texts of other failures never read as a refusal.
  for (const char* other : {"", "ConnectToServer error", "HS: ws upgrade response not 101",
                            "Connection closed before the first frame", "HTTP 40", "HTTP 4010",
                            "HTTP 099", "HTTP 401 Unauthorized"}) {
    EXPECT_EQ(WebsocketsClient::HandshakeStatusOf(other), 0) << other;
  }
}

TEST(SecretRedactionTest, HidesSignatureAndSecretValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {"/asr?appid=1&signature=abc%2B&t=2", "/asr?appid=1&signature=***&t=2"},
      {"GET /x?secret=s3 HTTP/1.1", "GET /x?secret=*** HTTP/1.1"},
      {"signature=abc", "signature=***"},
      {"mysignature=abc", "mysignature=abc"},
      {"no secrets here", "no secrets here"},
  };
  for (const Case& test_case : kCases)
    EXPECT_EQ(RedactSecrets(test_case.in), test_case.out);
}

}  // namespace
}  // namespace vek
