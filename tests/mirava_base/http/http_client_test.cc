/*
 * Drives the HTTP client end to end against a local HTTPS server and checks the callbacks each
 * request produces. A test builds a client from a config, sends requests, and matches the returned
 * ids to events held by a Recorder. Callbacks arrive on other threads, so the Recorder stores them
 * under a mutex, and the test thread waits for an end or polls a condition before it reads them.
 * The server, the two test CAs and the folder for marker files are shared by the whole suite,
 * while clients and recorders belong to one test. Callbacks hold a raw pointer to their recorder,
 * so the recorder is declared before the client and outlives it.
 */
#include "mirava_base/http/http_client.h"

#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/process/process_wind_down.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/base_config.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/http/desktop/http_client_impl.h"
#include "tests/mirava_base/http/http_test_server.h"
#include "tests/support/socks5_test_servers.h"
#include "tests/support/test_ca.h"

namespace mirava {
namespace {

using http_test::HttpsTestServer;
using http_test::WaitUntil;
using test_support::TempFolder;
using test_support::TestCa;

// The length is passed explicitly, so zero bytes in a body are kept instead of ending the string.
std::string Text(const base::ByteBuffer& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes two lower-case digits per byte, high half first, so "one" becomes 6f6e65. Binary content
// can then be compared inside the line-based text that the server answers.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type keeps c >> 4 within 0 to 15. With a signed char, a byte such as 0xff would
  // give a negative index into kDigits.
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// Byte i is i % 251, as the server's /bytes route sends them.
std::string PatternBytes(size_t size) {
  // The period 251 shares no factor with power-of-two block sizes, so a block of such a size that
  // is lost, repeated or swapped breaks the pattern. At offset 16384, for example, the value is 69
  // and not 0.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Returns the path so that a caller can write the file and assign its name in one expression.
std::string WriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a client opens it. Binary mode keeps line ends as given.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A loopback port that nobody listens on.
uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which makes bind() pick a free one; getsockname() then reads back which port
  // that was.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // listen() was not called on this socket, so a connection to the port is refused at once instead
  // of waiting in a backlog.
  close(fd);
  // The kernel reports the port in network byte order.
  return ntohs(address.sin_port);
}

// An HTTP proxy that answers every CONNECT by tunnelling to 127.0.0.1 at
// the port in argv[1], whatever the target, and leaves a file
// "connect_HOST_PORT" of the target in the folder argv[2]. Other methods
// get 405.
constexpr char kTunnellingProxyProgram[] = R"PY(
import os, socket, sys, threading

port, markers = int(sys.argv[1]), sys.argv[2]

def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass

def serve(client):
    head = b''
    while b'\r\n\r\n' not in head:
        data = client.recv(4096)
        if not data:
            client.close()
            return
        head += data
    request, rest = head.split(b'\r\n\r\n', 1)
    method, target = request.split(b'\r\n')[0].decode().split()[:2]
    if method != 'CONNECT':
        client.sendall(b'HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n')
        client.close()
        return
    open(os.path.join(markers, 'connect_' + target.replace(':', '_')), 'w').close()
    upstream = socket.create_connection(('127.0.0.1', port))
    client.sendall(b'HTTP/1.1 200 Connection established\r\n\r\n')
    if rest:
        upstream.sendall(rest)
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
    pump(client, upstream)

listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
)PY";

// The platform's proxy configuration as a test sets it: the same proxies for
// every URL, and the URLs it was asked for (on the proxy query thread).
class ProxyPlatform {
 public:
  explicit ProxyPlatform(std::vector<HttpProxyChoice> proxies) : proxies_(std::move(proxies)) {}
  // The returned function captures this object, so the platform has to outlive the client that was
  // given the lookup.
  HttpProxyLookup Lookup() {
    return [this](const std::string& url) {
      // Queries come from the client's thread while the test thread may call asked(), so both take
      // the lock.
      std::lock_guard<std::mutex> hold(lock_);
      asked_.push_back(url);
      return proxies_;
    };
  }
  // Answers a copy made under the lock, which the test can compare without holding it.
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> hold(lock_);
    return asked_;
  }

 private:
  // Constant after construction; only asked_ changes.
  const std::vector<HttpProxyChoice> proxies_;
  std::mutex lock_;
  std::vector<std::string> asked_;
};

// Every callback run of a client, in order, from any thread.
class Recorder {
 public:
  // A kStream event is a stream's headers, one piece of its data, or its end. The result and
  // had_pause tell these apart: headers are pending without a pause pointer, data is pending with
  // one, and the end is no longer pending.
  enum class Kind { kCompletion, kStream, kProgress };
  // One callback run with its arguments. Fields that the kind of callback does not supply hold
  // fillers: a null response, zero counts or kHttpRequestPending.
  struct Event {
    Kind kind;
    HttpRequestResult result;
    int64_t id;
    // Owned by the event, so a response can be examined after its callback has returned. Null for
    // progress events.
    std::unique_ptr<HttpResponse> response;
    // True when the callback was handed a pause pointer, which marks a data event and is what
    // Add() counts.
    bool had_pause;
    int64_t uploaded;
    int64_t total;
    // The thread that ran the callback, so that a test can check it was not its own.
    std::thread::id thread;
  };

  HttpCompletionCallback Completion() {
    return base::BindOnce(
        [](Recorder* recorder, HttpRequestResult result, const HttpRequest& request,
           std::unique_ptr<HttpResponse> response) {
          // Records the id found in the request passed to the callback, so WaitForEnd() finds the
          // event only if that id equals the one Send() returned.
          recorder->Add({Kind::kCompletion, result, request.id, std::move(response), false, 0, 0,
                         std::this_thread::get_id()});
        },
        this);
  }

  // Data events whose per-request count is in |pause_at| ask to pause.
  HttpStreamCallback Stream(std::set<int> pause_at = {}) {
    // The bound set stays with the callback for all its runs, and the counts are kept per request
    // id, so one recorder can serve several streams with different pause points.
    return base::BindRepeating(
        [](Recorder* recorder, std::set<int> pause_at, HttpRequestResult result,
           const HttpRequest& request, std::unique_ptr<HttpResponse> response, bool* pause) {
          // Only data events carry a pause pointer; for the headers and the end it is null and
          // must not be written through.
          const bool is_data = pause != nullptr;
          // Add() counts this event too, so the first data event answers 1 and a set of {1, 5}
          // pauses at the first and the fifth.
          const int data_count =
              recorder->Add({Kind::kStream, result, request.id, std::move(response), is_data, 0, 0,
                             std::this_thread::get_id()});
          if (is_data && pause_at.count(data_count))
            *pause = true;
        },
        this, std::move(pause_at));
  }

  // Progress events share the queue with the others, which lets a test check their order relative
  // to the completion.
  HttpProgressCallback Progress() {
    return base::BindRepeating(
        [](Recorder* recorder, const HttpRequest& request, int64_t uploaded, int64_t total) {
          // The result is only a filler here, since a progress callback supplies none.
          recorder->Add({Kind::kProgress, kHttpRequestPending, request.id, nullptr, false, uploaded,
                         total, std::this_thread::get_id()});
        },
        this);
  }

  // The completion or stream end of |id| (null, with a test failure, when
  // none came in time).
  const Event* WaitForEnd(int64_t id, int timeout_ms = 20000) {
    const Event* end = nullptr;
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate runs under the lock before the first wait and after each wake-up. An end that
    // was recorded before this call is therefore found without waiting, and a timeout leaves the
    // pointer null.
    changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
      end = FindEndLocked(id);
      return end != nullptr;
    });
    // Reports the failure but still returns, so callers check for null themselves before they read
    // the event.
    EXPECT_NE(end, nullptr) << "no end for request " << id;
    return end;
  }

  // Events of |id| (all ids for 0), in order. The pointers stay valid.
  std::vector<const Event*> Events(int64_t id) {
    // The list is a snapshot: events recorded after this call are not in it. Tests wait for the
    // end first when they need the full sequence.
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<const Event*> found;
    for (const Event& event : events_) {
      if (id == 0 || event.id == id)
        found.push_back(&event);
    }
    return found;
  }

  int DataCount(int64_t id) {
    std::lock_guard<std::mutex> hold(mutex_);
    // An id without data events gets a fresh entry of 0, so this can be polled before the first
    // one arrives.
    return data_counts_[id];
  }

  // Looks once and does not wait, unlike WaitForEnd(), so it can show that a paused stream has not
  // ended yet.
  bool HasEnd(int64_t id) {
    std::lock_guard<std::mutex> hold(mutex_);
    return FindEndLocked(id) != nullptr;
  }

 private:
  // Answers the request's data-event count including this one.
  int Add(Event event) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Read before the event is moved into the queue, as it is needed for the count afterwards.
    const int64_t id = event.id;
    // Headers, ends, completions and progress leave the count as it is.
    if (event.had_pause)
      ++data_counts_[id];
    events_.push_back(std::move(event));
    // Wakes waiters after any event, as the waiter's own predicate decides whether it is the end
    // it wants.
    changed_.notify_all();
    return data_counts_[id];
  }

  // The caller must hold mutex_. Progress events and pending stream events are passed over, so
  // what remains is a completion or the final event of a stream.
  const Event* FindEndLocked(int64_t id) const {
    for (const Event& event : events_) {
      if (event.id == id && event.kind != Kind::kProgress && event.result != kHttpRequestPending)
        return &event;
    }
    return nullptr;
  }

  // Guards events_ and data_counts_.
  std::mutex mutex_;
  std::condition_variable changed_;
  // Events are only appended, and push_back() on a deque does not move existing elements. This is
  // why event pointers can be used after the lock is released; a vector would break them when it
  // grows.
  std::deque<Event> events_;
  std::map<int64_t, int> data_counts_;
};

// Holds what is costly to build, the CAs and the server, once for the suite. Clients are left to
// the tests, since their configs differ.
class HttpClientTest : public ::testing::Test {
 protected:
  // The order matters: the CAs put their files into the folder, and the server needs the
  // certificate that the trusted CA issues.
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    trusted_ca_ = new TestCa(folder_->path(), "trusted");
    // Issues no certificate. It serves as a valid CA that did not sign the server's one.
    other_ca_ = new TestCa(folder_->path(), "other");
    // A failed ASSERT leaves this function early with server_ still null, and SetUp() turns that
    // into a failure of each test.
    ASSERT_TRUE(trusted_ca_->ok() && other_ca_->ok());
    // Only the IP address is named, so a URL that reaches the same server as "localhost" must fail
    // verification.
    ASSERT_TRUE(trusted_ca_->IssueServerCertificate("IP:127.0.0.1"));
    server_ = new HttpsTestServer(trusted_ca_->server_cert_path(), trusted_ca_->server_key_path(),
                                  folder_->path());
  }
  // Deletes in reverse order of creation, so the folder goes after those that use it. Pointers
  // still null from an early failure are harmless to delete.
  static void TearDownTestSuite() {
    delete server_;
    delete other_ca_;
    delete trusted_ca_;
    delete folder_;
  }

  // A failed ASSERT here makes gtest skip the test body, so tests can use server_ without checking
  // it.
  void SetUp() override { ASSERT_TRUE(server_ && server_->ok()); }

  // Without this bundle path the client rejects the server's certificate, so tests that expect an
  // answer start from this config.
  static HttpClientConfig TrustingConfig() {
    HttpClientConfig config;
    config.ca_bundle_path = trusted_ca_->ca_path();
    return config;
  }

  static HttpRequest Request(const std::string& url, const std::string& method = "GET") {
    HttpRequest request;
    request.url = url;
    request.method = method;
    return request;
  }

  // Marker files show what happened outside the client: that a /delay request with this tag
  // reached the server, or that the proxy program got a CONNECT. The folder is shared by the
  // suite, so each test needs tags of its own; otherwise it would see an earlier test's file.
  static bool MarkerExists(const std::string& tag) {
    return access((folder_->path() + "/" + tag).c_str(), F_OK) == 0;
  }

  static TempFolder* folder_;
  static TestCa* trusted_ca_;
  static TestCa* other_ca_;
  static HttpsTestServer* server_;
};

// Null until SetUpTestSuite() fills them, which is how SetUp() recognises a setup that stopped
// early.
TempFolder* HttpClientTest::folder_ = nullptr;
TestCa* HttpClientTest::trusted_ca_ = nullptr;
TestCa* HttpClientTest::other_ca_ = nullptr;
HttpsTestServer* HttpClientTest::server_ = nullptr;

// All requests are sent before the first wait, so transfers on one client can overlap and answers
// may come in any order. The checks go by id and not by arrival.
TEST_F(HttpClientTest, CompletedTransfersMapTheStatusAndCarryTheAnswer) {
  struct Case {
    const char* path;
    const char* method;
    HttpRequestResult result;
    int32_t code;
    const char* status_text;
    const char* body;
  };
  // The result and the code are mapped separately: 201 and 500 both give 1999 with "Undefined
  // Error.", yet the first succeeds and the second fails.
  const Case kCases[] = {
      {"/status/200", "GET", kHttpRequestSucceeded, 200, "200 OK.", "status 200"},
      // Success follows the status, even where the code is the catch-all.
      {"/status/201", "POST", kHttpRequestSucceeded, 1999, "Undefined Error.", "status 201"},
      {"/status/204", "GET", kHttpRequestSucceeded, 204, "204 No Content.", ""},
      {"/status/404", "GET", kHttpRequestFailed, 404, "404 Not Found.", "status 404"},
      {"/status/500", "GET", kHttpRequestFailed, 1999, "Undefined Error.", "status 500"},
      {"/status/503", "DELETE", kHttpRequestFailed, 503, "503 Service Unavailable.", "status 503"},
      // HEAD ends with the headers instead of waiting for a body.
      {"/status/200", "HEAD", kHttpRequestSucceeded, 200, "200 OK.", ""},
  };
  Recorder recorder;
  std::unique_ptr<HttpClient> client = CreateHttpClient(TrustingConfig());
  std::vector<int64_t> ids;
  for (const Case& c : kCases)
    ids.push_back(client->Send(Request(server_->Url(c.path), c.method), recorder.Completion()));

  for (size_t i = 0; i < ids.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ASSERT_GT(ids[i], 0);
    const Recorder::Event* end = recorder.WaitForEnd(ids[i]);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->kind, Recorder::Kind::kCompletion);
    // Completions must come from a thread of the client, not from inside the test's own call.
    EXPECT_NE(end->thread, std::this_thread::get_id());
    EXPECT_EQ(end->result, c.result);
    EXPECT_EQ(end->response->code, c.code);
    EXPECT_EQ(end->response->status_text, c.status_text);
    EXPECT_EQ(Text(end->response->body), c.body);
    EXPECT_EQ(end->response->headers["X-Test"], "yes");
    // The endpoint is the peer actually connected to, here the server itself as no proxy is set.
    EXPECT_EQ(end->response->remote_endpoint.ToString(),
              "127.0.0.1:" + std::to_string(server_->port()));
    // The completion is the only event, so a request is reported once.
    EXPECT_EQ(recorder.Events(ids[i]).size(), 1u);
  }
}

TEST_F(HttpClientTest, RedirectChainDeliversOnlyTheFinalResponse) {
  HttpClientConfig config = TrustingConfig();
  // The transfer library's trace goes to the log on the way.
  config.verbose = 1;
  // Header names are case-insensitive: "location" is a target too.
  for (const char* path : {"/redirect/3", "/redirect-lower/3"}) {
    SCOPED_TRACE(path);
    // A new recorder and client for each path keep the two chains apart.
    Recorder recorder;
    std::unique_ptr<HttpClient> client = CreateHttpClient(config);
    const int64_t id = client->Send(Request(server_->Url(path)), recorder.Completion());
    const Recorder::Event* end = recorder.WaitForEnd(id);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->result, kHttpRequestSucceeded);
    EXPECT_EQ(end->response->code, 200);
    EXPECT_EQ(Text(end->response->body), "landed");
    EXPECT_EQ(end->response->headers["X-Final"], "yes");
    // Headers collected from the hops must be dropped when the next response begins. Otherwise
    // X-Hop or a Location in either spelling would remain in the final map.
    EXPECT_EQ(end->response->headers.count("X-Hop"), 0u);
    EXPECT_EQ(end->response->headers.count("Location"), 0u);
    EXPECT_EQ(end->response->headers.count("location"), 0u);
    // The whole chain counts as one request, with one id and one completion.
    EXPECT_EQ(recorder.Events(id).size(), 1u);
  }
}

TEST_F(HttpClientTest, IdsComeFromOneCounterAndIncompleteRequestsGetNone) {
  Recorder recorder;
  std::unique_ptr<HttpClient> first = CreateHttpClient(TrustingConfig());
  std::unique_ptr<HttpClient> second = CreateHttpClient(TrustingConfig());
  // An empty method or an empty URL makes a request incomplete. The three send functions are each
  // tried with one of these.
  EXPECT_EQ(first->Send(Request(server_->Url("/status/200"), ""), recorder.Completion()), -1);
  EXPECT_EQ(first->SendStreaming(Request("", "GET"), recorder.Stream()), -1);
  EXPECT_EQ(first->SendWithProgress(Request(""), recorder.Completion(), recorder.Progress()), -1);

  const int64_t a = first->Send(Request(server_->Url("/status/200")), recorder.Completion());
  // Sent through the other client directly after the first send, so consecutive ids show that the
  // counter is shared by clients and not kept in each.
  const int64_t b = second->Send(Request(server_->Url("/status/200")), recorder.Completion());
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  ASSERT_NE(recorder.WaitForEnd(a), nullptr);
  ASSERT_NE(recorder.WaitForEnd(b), nullptr);
  // The callbacks of the refused requests never ran.
  EXPECT_EQ(recorder.Events(0).size(), 2u);
}

// Callbacks that can never run are let go (with what they hold) at once:
// those of a refused send, and those of requests cancelled all together.
TEST_F(HttpClientTest, CallbacksThatCanNeverRunAreReleased) {
  // The reference count tells how many callbacks are still alive: the test holds one reference and
  // each bound callback holds another.
  const auto token = std::make_shared<int>(0);
  // Captures the token by reference, so the factory itself adds nothing to the count; only the
  // callbacks it makes do.
  auto completion = [&token] {
    return base::BindOnce([](std::shared_ptr<int>, HttpRequestResult, const HttpRequest&,
                             std::unique_ptr<HttpResponse>) {},
                          token);
  };
  auto progress = [&token] {
    return base::BindRepeating([](std::shared_ptr<int>, const HttpRequest&, int64_t, int64_t) {},
                               token);
  };
  std::unique_ptr<HttpClient> client = CreateHttpClient(TrustingConfig());
  EXPECT_EQ(client->Send(Request(server_->Url("/status/200"), ""), completion()), -1);
  EXPECT_EQ(client->SendWithProgress(Request(""), completion(), progress()), -1);
  // Both refused sends have dropped the three callbacks they were given.
  EXPECT_EQ(token.use_count(), 1);

  // The server never answers /stall within the default stall time.
  const int64_t id =
      client->SendWithProgress(Request(server_->Url("/stall")), completion(), progress());
  ASSERT_GT(id, 0);
  // The test's own reference, the completion callback and the progress callback make 3.
  EXPECT_EQ(token.use_count(), 3);
  client->CancelAll();
  // Checked without waiting, so the callbacks must be released by the time CancelAll() returns.
  EXPECT_EQ(token.use_count(), 1);
}

// No HTTP answer exists in these cases, so the code comes from the transport error instead of a
// status. The URLs fail at different stages: name lookup, connection, and choice of protocol.
TEST_F(HttpClientTest, TransportErrorsMapToSdkCodesWithoutRetry) {
  struct Case {
    std::string url;
    int32_t code;
  };
  const Case kCases[] = {
      {"https://nothing.invalid/", kHttpErrorResolve},
      {"https://127.0.0.1:" + std::to_string(ClosedPort()) + "/", kHttpErrorConnect},
      // Only HTTP is spoken.
      {"ftp://127.0.0.1:" + std::to_string(server_->port()) + "/", kHttpErrorUnsupportedProtocol},
      {"file:///etc/hostname", kHttpErrorUnsupportedProtocol},
  };
  Recorder recorder;
  std::unique_ptr<HttpClient> client = CreateHttpClient(TrustingConfig());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    // The send is accepted even for a protocol the client does not speak; the error arrives
    // through the completion like the others.
    const int64_t id = client->Send(Request(c.url), recorder.Completion());
    const Recorder::Event* end = recorder.WaitForEnd(id);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->result, kHttpRequestFailed);
    EXPECT_EQ(end->response->code, c.code);
    // A text is supplied even though no server sent one, while headers, body and endpoint stay
    // empty.
    EXPECT_FALSE(end->response->status_text.empty());
    EXPECT_TRUE(end->response->headers.empty());
    EXPECT_TRUE(end->response->body.empty());
    EXPECT_EQ(end->response->remote_endpoint.ToString(), "");
    EXPECT_EQ(recorder.Events(id).size(), 1u);
  }
}

TEST_F(HttpClientTest, StalledTransferEndsWithTheTimeoutCode) {
  HttpClientConfig config = TrustingConfig();
  // One second instead of the default keeps the test short; it has to end well within the 20
  // seconds that WaitForEnd() allows.
  config.stall_timeout_ms = 1000;
  Recorder recorder;
  std::unique_ptr<HttpClient> client = CreateHttpClient(config);
  const int64_t id = client->Send(Request(server_->Url("/stall")), recorder.Completion());
  const Recorder::Event* end = recorder.WaitForEnd(id);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->result, kHttpRequestFailed);
  // A stall shares its code with a failed connection, so the code alone does not tell the two
  // apart.
  EXPECT_EQ(end->response->code, kHttpErrorConnect);
}

TEST_F(HttpClientTest, ServerCertificatesAndNamesAreVerified) {
  struct Case {
    std::string ca_bundle;
    std::string url;
    int32_t code;
  };
  const std::string port = std::to_string(server_->port());
  // Only the first row should pass. The others change either the trust root or the host name, so
  // each shows one check on its own.
  const Case kCases[] = {
      {trusted_ca_->ca_path(), server_->Url("/status/200"), 200},
      {other_ca_->ca_path(), server_->Url("/status/200"), kHttpErrorTls},
      // The system's trust store does not know the test CA.
      {"", server_->Url("/status/200"), kHttpErrorTls},
      // The certificate names 127.0.0.1 only.
      {trusted_ca_->ca_path(), "https://localhost:" + port + "/status/200", kHttpErrorTls},
  };
  Recorder recorder;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ca_bundle + " " + c.url);
    HttpClientConfig config;
    config.ca_bundle_path = c.ca_bundle;
    // Trust settings come from the config, so each case needs a client of its own.
    std::unique_ptr<HttpClient> client = CreateHttpClient(config);
    const Recorder::Event* end =
        recorder.WaitForEnd(client->Send(Request(c.url), recorder.Completion()));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->response->code, c.code);
  }

  // Transfers started after UpdateConfig use the new trust settings.
  HttpClientConfig config;
  config.ca_bundle_path = other_ca_->ca_path();
  std::unique_ptr<HttpClient> client = CreateHttpClient(config);
  // Waiting for the refusal first makes sure this transfer ran under the old settings before they
  // are replaced.
  const Recorder::Event* refused = recorder.WaitForEnd(
      client->Send(Request(server_->Url("/status/200")), recorder.Completion()));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->response->code, kHttpErrorTls);
  // The same client and URL are used again, so only the new config can explain the different
  // outcome.
  client->UpdateConfig(TrustingConfig());
  const Recorder::Event* accepted = recorder.WaitForEnd(
      client->Send(Request(server_->Url("/status/200")), recorder.Completion()));
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->response->code, 200);
}

TEST_F(HttpClientTest, StreamDeliversHeadersChunksAndEnd) {
  constexpr size_t kSize = 300000;
  Recorder recorder;
  std::unique_ptr<HttpClient> client = CreateHttpClient(TrustingConfig());
  const int64_t id = client->SendStreaming(Request(server_->Url("/bytes/" + std::to_string(kSize))),
                                           recorder.Stream());
  ASSERT_NE(recorder.WaitForEnd(id), nullptr);

  std::vector<const Recorder::Event*> events = recorder.Events(id);
  // At least the headers, one piece of data and the end. How many pieces the body is split into is
  // left open.
  ASSERT_GE(events.size(), 3u);
  const Recorder::Event* headers = events.front();
  EXPECT_EQ(headers->result, kHttpRequestPending);
  EXPECT_FALSE(headers->had_pause);
  EXPECT_EQ(headers->response->code, 200);
  EXPECT_EQ(headers->response->status_text, "200 OK.");
  EXPECT_EQ(headers->response->headers.at("X-Size"), std::to_string(kSize));
  EXPECT_TRUE(headers->response->body.empty());

  std::string body;
  // Runs from the second event to the last but one, which are the data events; with 5 events these
  // are indices 1 to 3.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]->result, kHttpRequestPending);
    EXPECT_TRUE(events[i]->had_pause);
    EXPECT_EQ(events[i]->response->code, 200);
    EXPECT_EQ(events[i]->response->remote_endpoint.ToString(),
              "127.0.0.1:" + std::to_string(server_->port()));
    // The pieces are joined in order of arrival, so the comparison below also catches pieces that
    // are swapped, lost or repeated.
    body += Text(events[i]->response->body);
  }
  // Compares inside EXPECT_TRUE so that a failure prints the size instead of 300000 raw bytes.
  EXPECT_TRUE(body == PatternBytes(kSize)) << "received " << body.size() << " bytes";

  const Recorder::Event* end = events.back();
  EXPECT_EQ(end->result, kHttpRequestSucceeded);
  EXPECT_FALSE(end->had_pause);
  EXPECT_EQ(end->response->code, 200);
  // The end carries no data of its own; the body has been delivered in full by then.
  EXPECT_TRUE(end->response->body.empty());
}

// For an error status the caller learns the code and the headers from the final event, not from a
// headers event beforehand.
TEST_F(HttpClientTest, StreamedErrorEndsWithItsHeadersAndNoHeadersEvent) {
  Recorder recorder;
  std::unique_ptr<HttpClient> client = CreateHttpClient(TrustingConfig());
  const int64_t id = client->SendStreaming(Request(server_->Url("/status/404")), recorder.Stream());
  const Recorder::Event* end = recorder.WaitForEnd(id);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->result, kHttpRequestFailed);
  EXPECT_EQ(end->response->code, 404);
  EXPECT_EQ(end->response->status_text, "404 Not Found.");
  EXPECT_EQ(end->response->headers["X-Test"], "yes");
  EXPECT_TRUE(end->response->body.empty());
  // A pending event without a pause pointer would be a headers event. Data events are not ruled
  // out by this check.
  for (const Recorder::Event* event : recorder.Events(id))
    EXPECT_FALSE(event->result == kHttpRequestPending && !event->had_pause) << "headers event";
}

TEST_F(HttpClientTest, PausedStreamGetsNoDataUntilResumed) {
  // One mebibyte, large enough that the first stream has data left after its fifth piece.
  constexpr size_t kSize = 1 << 20;
  const std::string url = server_->Url("/bytes/" + std::to_string(kSize));
  Recorder recorder;
  std::unique_ptr<HttpClient> client = CreateHttpClient(TrustingConfig());
  // The first stream pauses at its 1st and again at its 5th data event.
  const int64_t first = client->SendStreaming(Request(url), recorder.Stream({1, 5}));
  const int64_t second = client->SendStreaming(Request(url), recorder.Stream({1}));
  // Pausing holds the counts at 1, so the poll can see both streams there at the same time.
  ASSERT_TRUE(
      WaitUntil([&] { return recorder.DataCount(first) == 1 && recorder.DataCount(second) == 1; }));
  // Whatever libcurl had already received stays held while paused.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The wait above gives a client that ignored the pause time to deliver more, which would raise
  // the counts.
  EXPECT_EQ(recorder.DataCount(first), 1);
  EXPECT_EQ(recorder.DataCount(second), 1);

  client->Resume(first);
  // After one Resume() the stream runs on until its callback asks for a pause again at the fifth
  // data event.
  ASSERT_TRUE(WaitUntil([&] { return recorder.DataCount(first) >= 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(recorder.DataCount(first), 5);
  EXPECT_FALSE(recorder.HasEnd(first));
  // Resuming one stream must leave the other one paused.
  EXPECT_EQ(recorder.DataCount(second), 1);

  // Id 0 resumes all paused streams, as both now run to their end.
  client->Resume(0);
  for (int64_t id : {first, second}) {
    const Recorder::Event* end = recorder.WaitForEnd(id);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->result, kHttpRequestSucceeded);
    std::string body;
    for (const Recorder::Event* event : recorder.Events(id)) {
      if (event->had_pause)
        body += Text(event->response->body);
    }
    // The joined data matches in full, so pausing neither dropped nor repeated the bytes that were
    // held back.
    EXPECT_TRUE(body == PatternBytes(kSize)) << "received " << body.size() << " bytes";
  }
}

TEST_F(HttpClientTest, MultipartUploadSendsTheFieldsThenTheFile) {
  TempFolder files;
  // The content contains a line that looks like a multipart boundary, which must be carried as
  // plain data.
  std::string content = "line one\r\n--not-a-boundary\r\n";
  // The length 5 is needed because a string built from the literal alone would stop at its leading
  // zero byte. With the 28 bytes above and the pattern, the file has 3033 bytes.
  content += std::string("\0\xff\x80\r\n", 5) + PatternBytes(3000);
  HttpRequest request = Request(server_->Url("/form"), "POST");
  request.upload_file_path = WriteFile(files.path() + "/upload.bin", content);
  request.multipart_fields = {{"alpha", "one"}, {"beta", "two words"}};

  Recorder recorder;
  std::unique_ptr<HttpClient> client = CreateHttpClient(TrustingConfig());
  const int64_t id = client->SendWithProgress(request, recorder.Completion(), recorder.Progress());
  const Recorder::Event* end = recorder.WaitForEnd(id);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->response->code, 200);
  // The server answers one line per part with name, file name and content in hex, so a plain field
  // has an empty middle, as in alpha||6f6e65. The order of the lines shows that the file is sent
  // last.
  EXPECT_EQ(Text(end->response->body), "alpha||" + Hex("one") + "\nbeta||" + Hex("two words") +
                                           "\nfile|upload.bin|" + Hex(content));

  std::vector<const Recorder::Event*> events = recorder.Events(id);
  ASSERT_GE(events.size(), 2u);
  // The event directly before the completion, so the final progress report has to arrive before
  // the request ends.
  const Recorder::Event* last_progress = events[events.size() - 2];
  ASSERT_EQ(last_progress->kind, Recorder::Kind::kProgress);
  // The total counts the whole multipart body, with its boundaries, part headers and fields, and
  // so exceeds the 3033 bytes of the file.
  EXPECT_GT(last_progress->total, static_cast<int64_t>(content.size()));
  EXPECT_EQ(last_progress->uploaded, last_progress->total);
}

TEST_F(HttpClientTest, FileUploadSendsTheFileUnlessABodyIsGiven) {
  TempFolder files;
  const std::string content = PatternBytes(5000);
  const std::string path = WriteFile(files.path() + "/plain.bin", content);
  Recorder recorder;
  std::unique_ptr<HttpClient> client = CreateHttpClient(TrustingConfig());

  HttpRequest upload = Request(server_->Url("/echo"), "PUT");
  upload.upload_file_path = path;
  const int64_t upload_id =
      client->SendWithProgress(upload, recorder.Completion(), recorder.Progress());
  const Recorder::Event* end = recorder.WaitForEnd(upload_id);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->response->code, 200);
  const std::string echo = Text(end->response->body);
  // The file becomes the request body as it is, with its length announced and the method kept as
  // PUT.
  EXPECT_NE(echo.find("method PUT\nlength 5000\nbody " + Hex(content) + "\n"), std::string::npos);
  std::vector<const Recorder::Event*> events = recorder.Events(upload_id);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]->uploaded, 5000);
  // Without multipart framing the total equals the file size exactly.
  EXPECT_EQ(events[events.size() - 2]->total, 5000);

  // A body wins over the file.
  HttpRequest with_body = Request(server_->Url("/echo"), "POST");
  // Both a file and a body are set here. The echoed length of 5 instead of 5000 shows which one
  // was sent.
  with_body.upload_file_path = path;
  with_body.body = base::ByteBuffer(std::string("hello"));
  with_body.headers = {{"X-One", "1"}};
  end = recorder.WaitForEnd(client->Send(with_body, recorder.Completion()));
  ASSERT_NE(end, nullptr);
  const std::string body_echo = Text(end->response->body);
  EXPECT_NE(body_echo.find("method POST\nlength 5\nbody " + Hex("hello") + "\n"),
            std::string::npos);
  // The caller's own headers are sent along with the body.
  EXPECT_NE(body_echo.find("\nheader X-One: 1"), std::string::npos);
}

TEST_F(HttpClientTest, UploadOfAMissingFileFailsWithTheReadCode) {
  TempFolder files;
  const std::string missing = files.path() + "/missing.bin";
  HttpRequest plain = Request(server_->Url("/echo"), "PUT");
  plain.upload_file_path = missing;
  HttpRequest multipart = Request(server_->Url("/form"), "POST");
  multipart.upload_file_path = missing;
  multipart.multipart_fields = {{"alpha", "one"}};

  Recorder recorder;
  std::unique_ptr<HttpClient> client = CreateHttpClient(TrustingConfig());
  // The plain and the multipart upload are built differently, so both are checked to report the
  // same code.
  for (const HttpRequest& request : {plain, multipart}) {
    SCOPED_TRACE(request.url);
    const Recorder::Event* end = recorder.WaitForEnd(client->Send(request, recorder.Completion()));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->result, kHttpRequestFailed);
    // The missing file is not noticed as a refused send: the request gets its end through the
    // callback, with a code of its own.
    EXPECT_EQ(end->response->code, kHttpErrorRead);
  }
}

TEST_F(HttpClientTest, CancelledRequestsRunNoCallback) {
  Recorder recorder;
  std::unique_ptr<HttpClient> client = CreateHttpClient(TrustingConfig());
  const int64_t running =
      client->Send(Request(server_->Url("/delay/1000/cancel-running")), recorder.Completion());
  // The marker shows that the request has reached the server, so the next step cancels a transfer
  // that is really under way.
  ASSERT_TRUE(WaitUntil([] { return MarkerExists("cancel-running"); }));
  // Cancel() must also work from a thread other than the one that sent the request. The join makes
  // sure it has returned before the test goes on.
  std::thread([&] { client->Cancel(running); }).join();

  // Cancelled before the engine started it.
  const int64_t pending =
      client->Send(Request(server_->Url("/delay/1000/cancel-pending")), recorder.Completion());
  client->Cancel(pending);

  // Sent later and answered later than the cancelled ones would have been.
  const int64_t later =
      client->Send(Request(server_->Url("/delay/1500/cancel-later")), recorder.Completion());
  ASSERT_NE(recorder.WaitForEnd(later), nullptr);
  // By now the cancelled requests would have been answered, as their delay was 1000 ms against
  // 1500, so empty lists mean silence and not merely an early look.
  EXPECT_TRUE(recorder.Events(running).empty());
  EXPECT_TRUE(recorder.Events(pending).empty());
}

TEST_F(HttpClientTest, DestroyingTheClientEndsRunningTransfersSilently) {
  Recorder recorder;
  std::unique_ptr<HttpClient> client = CreateHttpClient(TrustingConfig());
  const int64_t id =
      client->Send(Request(server_->Url("/delay/60000/destroy-running")), recorder.Completion());
  // Makes sure that the transfer is running when the client is destroyed, not still waiting to
  // start.
  ASSERT_TRUE(WaitUntil([] { return MarkerExists("destroy-running"); }));
  const auto start = std::chrono::steady_clock::now();
  client.reset();
  // The server would hold its answer for 60 seconds, so finishing within 5 shows that destruction
  // cuts the transfer off instead of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(recorder.Events(id).empty());
}

// The process's wind-down ends what is still running, streamed or paused
// with the abort code, runs nothing for a cancelled request,
// and from then on every client refuses. In a process of its own, since the
// wind-down happens once per process.
TEST_F(HttpClientTest, ProcessWindDownEndsUnfinishedRequestsAndRefusesNewOnes) {
  // In this style gtest runs the test binary again for the child, which sets up its own server and
  // threads. A plain fork would copy the process without its other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A hang ends the child instead of the test run.
        alarm(60);
        Recorder recorder;
        std::unique_ptr<HttpClient> client = CreateHttpClient(TrustingConfig());
        const int64_t running =
            client->Send(Request(server_->Url("/delay/60000/wind-down")), recorder.Completion());
        const int64_t stalled =
            client->SendStreaming(Request(server_->Url("/stall")), recorder.Stream());
        const int64_t paused = client->SendStreaming(
            Request(server_->Url("/bytes/" + std::to_string(1 << 20))), recorder.Stream({1}));
        const int64_t cancelled =
            client->Send(Request(server_->Url("/delay/60000/cancelled")), recorder.Completion());
        client->Cancel(cancelled);
        if (!WaitUntil([&] {
              // The wind-down is to meet three different states, so all must be reached first: one
              // request waiting at the server, one stream that has had a single event, and one
              // stream paused at its first data.
              return MarkerExists("wind-down") && recorder.Events(stalled).size() == 1 &&
                     recorder.DataCount(paused) == 1;
            })) {
          // A status other than 0 fails the test if the requests do not get into these states in
          // time.
          exit(2);
        }

        base::ProcessWindDown::Run();
        for (int64_t id : {running, stalled, paused}) {
          // Read without waiting, so the ends must be recorded by the time the wind-down returns.
          const std::vector<const Recorder::Event*> events = recorder.Events(id);
          // What the child finds is printed, because gtest matches its stderr against the pattern
          // below, whereas a failed EXPECT in the child would not reach the parent. An event that
          // is not the expected end prints other values and does not match.
          const Recorder::Event* end = events.empty() ? nullptr : events.back();
          if (end == nullptr || !end->response)
            fputs("no end|", stderr);
          else
            fprintf(stderr, "%d %d %s|", end->result, end->response->code,
                    end->response->status_text.c_str());
        }
        fprintf(stderr, "cancelled %zu|", recorder.Events(cancelled).size());
        fprintf(stderr, "sends %lld %lld",
                static_cast<long long>(
                    client->Send(Request(server_->Url("/status/200")), recorder.Completion())),
                static_cast<long long>(
                    CreateHttpClient(TrustingConfig())
                        ->Send(Request(server_->Url("/status/200")), recorder.Completion())));
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      "(1 1999 Aborted: the process is ending\\.\\|){3}cancelled 0\\|sends -1 -1");
}

TEST_F(HttpClientTest, ConfiguredSocks5ProxyCarriesEveryTransfer) {
  test_support::DantedServer danted;
  std::string error;
  ASSERT_TRUE(danted.Start("mirava", "secret-1", &error)) << error;
  struct Case {
    const char* password;
    HttpRequestResult result;
  };
  // Only the password differs. The server could be reached directly too, so the failure in the
  // second case shows that the client does not go around a configured proxy that refuses it.
  const Case kCases[] = {{"secret-1", kHttpRequestSucceeded}, {"wrong", kHttpRequestFailed}};
  Recorder recorder;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.password);
    HttpClientConfig config = TrustingConfig();
    config.socks5_host = "127.0.0.1";
    config.socks5_port = danted.port();
    config.socks5_user = "mirava";
    config.socks5_password = c.password;
    std::unique_ptr<HttpClient> client = CreateHttpClient(config);
    const int64_t id = client->Send(Request(server_->Url("/status/200")), recorder.Completion());
    const Recorder::Event* end = recorder.WaitForEnd(id);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->result, c.result);
    if (c.result == kHttpRequestSucceeded) {
      // The connection was made to the proxy.
      EXPECT_EQ(end->response->remote_endpoint.ToString(),
                "127.0.0.1:" + std::to_string(danted.port()));
    }
    EXPECT_EQ(recorder.Events(id).size(), 1u);
  }
}

// A failed transfer (other than an unresolved host) asks the platform for
// proxies and goes out again, same id, through the next way that has not
// failed, until one succeeds or none is left; the caller sees only the last
// attempt. Transfers through the configured SOCKS5 proxy are never retried.
// Here the target's port is closed, so the direct attempt and the first
// proxy (the same closed port) fail to connect, and the second proxy reaches
// the server through its tunnel.
TEST_F(HttpClientTest, FailedTransfersRetryThroughThePlatformsProxies) {
  // The program gets the port of the real server and the folder for its markers, and prints the
  // port it listens on.
  test_support::PythonPeer tunnel(kTunnellingProxyProgram,
                                  {std::to_string(server_->port()), folder_->path()});
  ASSERT_NE(tunnel.port(), 0);
  const uint16_t closed = ClosedPort();
  const std::string target = "127.0.0.1:" + std::to_string(closed);
  const HttpProxyChoice dead{"http", "127.0.0.1", closed};
  const HttpProxyChoice tunnelling{"http", "127.0.0.1", tunnel.port()};
  struct Case {
    const char* name;
    std::vector<HttpProxyChoice> proxies;
    bool streamed;
    bool through_socks5;  // the configured SOCKS5 proxy at the closed port
    const char* path;
    HttpRequestResult result;
    int32_t code;
    size_t platform_asked;  // once per failed attempt
  };
  // The platform is asked after each failure. With {dead, tunnelling} the direct attempt fails
  // (1), the dead proxy fails (2) and the tunnel succeeds, which makes 2. With {dead} the second
  // query finds no way left, also 2. The configured SOCKS5 proxy fails once and is not retried, so
  // 1.
  const Case kCases[] = {
      {"the second proxy",
       {dead, tunnelling},
       false,
       false,
       "/status/200",
       kHttpRequestSucceeded,
       200,
       2},
      {"a stream, the second proxy",
       {dead, tunnelling},
       true,
       false,
       "/bytes/64",
       kHttpRequestSucceeded,
       200,
       2},
      {"every way fails",
       {dead},
       false,
       false,
       "/status/201",
       kHttpRequestFailed,
       kHttpErrorConnect,
       2},
      {"configured SOCKS5 proxy",
       {tunnelling},
       false,
       true,
       "/status/202",
       kHttpRequestFailed,
       kHttpErrorConnect,
       1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string url = "https://" + target + c.path;
    // Declared outside the inner block so that it outlives the client, whose lookup points to it.
    ProxyPlatform platform(c.proxies);
    Recorder recorder;
    HttpClientConfig config = TrustingConfig();
    if (c.through_socks5) {
      config.socks5_host = "127.0.0.1";
      config.socks5_port = closed;
    }
    {
      // The implementation is built directly because it accepts a proxy lookup, which replaces the
      // machine's own proxy settings. Here the test itself has to call Start() and Stop().
      HttpClientImpl client(config, platform.Lookup());
      client.Start();
      const int64_t id = c.streamed ? client.SendStreaming(Request(url), recorder.Stream())
                                    : client.Send(Request(url), recorder.Completion());
      ASSERT_GT(id, 0);
      const Recorder::Event* end = recorder.WaitForEnd(id);
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(end->result, c.result);
      EXPECT_EQ(end->response->code, c.code);
      const std::vector<const Recorder::Event*> events = recorder.Events(id);
      if (c.result == kHttpRequestSucceeded) {
        // Connected to the proxy; its tunnel was asked for the target.
        EXPECT_EQ(end->response->remote_endpoint.ToString(),
                  "127.0.0.1:" + std::to_string(tunnel.port()));
        EXPECT_TRUE(MarkerExists("connect_127.0.0.1_" + std::to_string(closed)));
        if (c.streamed) {
          ASSERT_GE(events.size(), 3u);  // headers, data, end
          std::string body;
          // Skips the headers and the end. Anything left over from the failed attempts would show
          // up in the joined body.
          for (size_t i = 1; i + 1 < events.size(); ++i)
            body += Text(events[i]->response->body);
          EXPECT_TRUE(body == PatternBytes(64));
        } else {
          EXPECT_EQ(Text(end->response->body), "status 200");
        }
      }
      if (!c.streamed) {
        // The failed attempts before the last one must not reach the caller, so there is one
        // completion however many ways were tried.
        EXPECT_EQ(events.size(), 1u);
      }
      client.Stop();
    }
    // Compared after the client is gone, so no query can still be running. The expected list
    // repeats the request's own URL, since the platform is asked for the target and not for a
    // proxy.
    EXPECT_EQ(platform.asked(), std::vector<std::string>(c.platform_asked, url));
  }
}

TEST_F(HttpClientTest, GlobalUserAgentReplacesTheCallersOne) {
  const char* key = BaseConfig::GetInstance()->KeyName(BaseConfig::kHttpClientGlobalUserAgent);
  // The config center is shared by the whole process, so this value affects all clients until it
  // is removed.
  ConfigCenter::GetInstance()->Set(key, std::string("mirava-agent/2"), 2, std::nullopt);
  HttpRequest request = Request(server_->Url("/echo"));
  request.headers = {{"User-Agent", "caller/1"}};
  Recorder recorder;
  std::unique_ptr<HttpClient> client = CreateHttpClient(TrustingConfig());
  const Recorder::Event* end = recorder.WaitForEnd(client->Send(request, recorder.Completion()));
  // Removed before the first ASSERT, which could leave the test early and let the value leak into
  // later tests.
  ConfigCenter::GetInstance()->Remove(key, 2);
  ASSERT_NE(end, nullptr);
  const std::string echo = Text(end->response->body);
  EXPECT_NE(echo.find("\nheader User-Agent: mirava-agent/2"), std::string::npos) << echo;
  // The caller's value must be gone, not sent as a second header next to the global one.
  EXPECT_EQ(echo.find("caller/1"), std::string::npos) << echo;
}

}  // namespace
}  // namespace mirava
