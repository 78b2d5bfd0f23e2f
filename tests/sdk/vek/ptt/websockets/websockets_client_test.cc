#include "sdk/vek/ptt/websockets/websockets_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/vek/ptt/websockets/internal/secret_redaction.h"
#include "tests/support/python_peer.h"
#include "tests/support/test_ca.h"

namespace vek {
namespace {

// A TLS WebSocket server: argv[1] certificate, argv[2] key. Paths choose the
// behaviour: /reject answers the handshake with 401 and a JSON body, /close
// closes before any frame, /silent sends one frame and then reads nothing
// (no pongs); anything else first reports the request it saw, then echoes,
// except "fragmented" (answered in three fragments) and "large" (50000
// bytes).
const char kServerProgram[] = R"PY(
import asyncio, ssl, sys
from websockets.legacy.server import serve

async def process_request(path, headers):
    if path.startswith('/reject'):
        return (401, [('Content-Type', 'application/json')], b'{"code":4002}')
    return None

async def handler(ws, path):
    if path.startswith('/close'):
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
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    async with serve(handler, '127.0.0.1', 0, ssl=ctx, process_request=process_request,
                     ping_interval=None, max_size=None) as server:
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

TEST_F(WebsocketsClientTest, FailuresBeforeTheFirstFrameAreReported) {
  struct Case {
    const char* path;
    bool trusted_ca;
    const char* expected_text_part;
  };
  const Case kCases[] = {
      {"/reject", true, ""},
      {"/close", true, ""},
      // An untrusted server certificate fails the TLS handshake.
      {"/asr", false, ""},
  };
  test_support::TestCa other_ca(folder_.path(), "other");
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.path);
    auto sink = std::make_shared<RecordingSink>();
    auto client = std::make_shared<WebsocketsClient>();
    client->Init();
    client->SetCallback(sink);
    WebsocketsClient::Request request = MakeRequest(test_case.path);
    if (!test_case.trusted_ca)
      request.ca_bundle_path = other_ca.ca_path();
    ASSERT_EQ(client->Connect(request, WebsocketsClient::Options()), 0);
    ASSERT_TRUE(sink->WaitFor(WebsocketsClient::kEventConnectFailed));
    EXPECT_NE(
        sink->Texts(WebsocketsClient::kEventConnectFailed)[0].find(test_case.expected_text_part),
        std::string::npos)
        << sink->Texts(WebsocketsClient::kEventConnectFailed)[0];
    EXPECT_TRUE(sink->Texts(WebsocketsClient::kEventOpened).empty());
    EXPECT_EQ(client->Send("x", 1, WebsocketsClient::kFrameText),
              WebsocketsClient::kSendNotConnected);
    client->Close();
    client->Uninit();
  }
}

TEST_F(WebsocketsClientTest, SilentServerTimesOut) {
  WebsocketsClient::Options options;
  options.receive_timeout = 1;
  options.ping_interval = 1;
  ASSERT_EQ(client_->Connect(MakeRequest("/silent"), options), 0);
  ASSERT_TRUE(sink_->WaitFor(WebsocketsClient::kEventOpened));
  ASSERT_TRUE(sink_->WaitFor(WebsocketsClient::kEventReceiveTimeout));
  EXPECT_EQ(sink_->Texts(WebsocketsClient::kEventReceiveTimeout)[0], "Receive timeout");
}

TEST(WebsocketsClientNoThreadTest, ConnectWithoutInitIsRefused) {
  auto client = std::make_shared<WebsocketsClient>();
  EXPECT_EQ(client->Connect(WebsocketsClient::Request(), WebsocketsClient::Options()),
            WebsocketsClient::kConnectNoThread);
  EXPECT_EQ(client->Send("x", 1, WebsocketsClient::kFrameText),
            WebsocketsClient::kSendNotConnected);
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
