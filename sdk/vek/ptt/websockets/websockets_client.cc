#include "sdk/vek/ptt/websockets/websockets_client.h"

#include <errno.h>
#include <libwebsockets.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <stddef.h>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/process/process_wind_down.h"
#include "base/task/common/task_annotator.h"
#include "base/threading/thread.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/logger/log_printf.h"
#include "sdk/vek/ptt/websockets/internal/handshake_reply.h"
#include "sdk/vek/ptt/websockets/internal/secret_redaction.h"

namespace vek {

namespace {

constexpr int kServicePeriodMs = 200;
constexpr int kLwsLogLevel = LLL_ERR | LLL_WARN | LLL_NOTICE;  // 7

// How long a refused handshake waits for the rest of its body, in ms: the
// body normally follows the headers at once.
constexpr int64_t kRefusalBodyWaitMs = 500;
// Pause between two looks at a plain connection's pending bytes, in ms.
constexpr int kPlainPeekPauseMs = 10;
// Bytes looked at on a plain connection: the longest header block read,
// the kept body and room for chunk framing.
constexpr size_t kPlainPeekBytes = 32768;
// A TLS record carries at most this many bytes of plaintext.
constexpr size_t kTlsRecordBytes = 16384;
// The captured reply never grows beyond this many bytes.
constexpr size_t kMaxReplyBytes = 65536;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// libwebsockets finds a TLS connection's owner, when it checks the server's
// certificate, under a process-wide ex-data index that a context created
// with the global SSL init option allocates anew: such a context made while
// another client's TLS handshake runs makes that handshake fail ("can't get
// wsi from ssl privdata"), and contexts made so while others live leak
// their TLS state when destroyed. So only the first context of the process
// does the global init; every context makes its vhost itself, and the
// vhost's own init option sets up its client TLS.
std::mutex g_ssl_init_mutex;
bool g_ssl_initialized = false;  // guarded by |g_ssl_init_mutex|

// Wakes the service loop every service period even when nothing happens on
// the network: lws_service sleeps until its next scheduled event, so without
// it Close and the receive timeout would wait for network activity.
struct ServiceWaker {
  lws_sorted_usec_list_t sul;  // first member: the callback casts back
  lws_context* context = nullptr;
};

void OnServiceWake(lws_sorted_usec_list_t* sul) {
  ServiceWaker* waker = reinterpret_cast<ServiceWaker*>(sul);
  lws_sul_schedule(waker->context, 0, &waker->sul, OnServiceWake, kServicePeriodMs * LWS_US_PER_MS);
}

int ProtocolCallback(lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

const lws_protocols kProtocols[] = {
    {"WS", ProtocolCallback, WebsocketsClient::kMaxFrameSize, WebsocketsClient::kMaxFrameSize, 0,
     nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

// Reaches the private static through a free function of the right type.
class WebsocketsClientAccess {
 public:
  static int Callback(lws* wsi, int reason, void* user, void* in, size_t len);
};

namespace {
int ProtocolCallback(lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  return WebsocketsClientAccess::Callback(wsi, static_cast<int>(reason), user, in, len);
}
}  // namespace

WebsocketsClient::WebsocketsClient() = default;

WebsocketsClient::~WebsocketsClient() {
  // The owner drops the client off its thread (see the class comment), so
  // joining here is safe.
  Uninit();
}

void WebsocketsClient::Init() {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[vek]%s Init websockets_client", "Init");
  if (thread_)
    return;
  stop_requested_ = false;
  thread_ = mirava::CreateNamedThread(mirava::kThreadBizIdWebsocketClient, "websockets_client");
  if (!thread_ || !thread_->Start()) {
    mirava::LogPrintfPlain(2, __FILE__, __LINE__, "[vek]%s thread start failed", "Init");
    thread_.reset();
    return;
  }
  // The thread uses TLS: it ends before the process tears TLS down. The
  // step holds the thread itself, which outlives a concurrent Uninit.
  wind_down_id_ =
      base::ProcessWindDown::Add(base::ProcessWindDown::Stage::kNetwork,
                                 base::BindOnce(
                                     [](const std::weak_ptr<WebsocketsClient>& weak,
                                        const std::shared_ptr<base::Thread>& thread) {
                                       if (std::shared_ptr<WebsocketsClient> self = weak.lock())
                                         self->Close();
                                       thread->Stop();
                                     },
                                     weak_from_this(), thread_));
  if (wind_down_id_ == 0) {
    mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[vek]%s the process is ending", "Init");
    thread_->Stop();
    thread_.reset();
  }
}

void WebsocketsClient::Uninit() {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[vek]%s Uninit websockets_client", "Uninit");
  base::ProcessWindDown::Remove(std::exchange(wind_down_id_, 0));
  stop_requested_ = true;
  {
    // Wakes a service loop that sleeps in lws_service.
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (context_)
      lws_cancel_service(context_);
  }
  if (thread_) {
    thread_->Stop();
    thread_.reset();
  }
}

int32_t WebsocketsClient::HandshakeStatusOf(const std::string& text) {
  // "HTTP 401" or "HTTP 401: ..." as built by RefusalText.
  if (text.compare(0, 5, "HTTP ") != 0 || text.size() < 8)
    return 0;
  int32_t status = 0;
  for (size_t i = 5; i < 8; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return 0;
    status = status * 10 + (text[i] - '0');
  }
  if (text.size() > 8 && text.compare(8, 2, ": ") != 0)
    return 0;
  return status >= 100 && status <= 599 ? status : 0;
}

void WebsocketsClient::SetCallback(std::weak_ptr<WebsocketsClientCallback> callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  callback_ = std::move(callback);
}

int32_t WebsocketsClient::Connect(const Request& request, const Options& options) {
  stop_requested_ = false;
  // No runner once the process's wind-down has stopped the thread.
  const auto runner = thread_ ? thread_->task_runner() : nullptr;
  if (!runner)
    return kConnectNoThread;
  runner->PostTask(FROM_HERE, base::BindOnce(
                                  [](const std::weak_ptr<WebsocketsClient>& weak,
                                     const Request& request, const Options& options) {
                                    if (std::shared_ptr<WebsocketsClient> self = weak.lock())
                                      self->DoConnect(request, options);
                                  },
                                  weak_from_this(), request, options));
  return kConnectPosted;
}

int32_t WebsocketsClient::Send(const char* data, size_t length, int32_t type) {
  if (data == nullptr || length >= kMaxFrameSize) {
    mirava::LogPrintfPlain(2, __FILE__, __LINE__, "[vek]%s Send parm error", "Send");
    return kSendBadArgument;
  }
  std::lock_guard<std::mutex> state_lock(state_mutex_);
  if (!is_connected_)
    return kSendNotConnected;
  if (!wsi_ || !context_) {
    mirava::LogPrintfPlain(2, __FILE__, __LINE__, "[vek]%s Send wsi null", "Send");
    return kSendNoConnection;
  }
  {
    std::lock_guard<std::mutex> send_lock(send_mutex_);
    if (queued_bytes_ >= kMaxQueuedBytes) {
      send_refused_ = true;
      return kSendQueueFull;
    }
    send_queue_.push_back(Frame{std::vector<char>(data, data + length), type});
    queued_bytes_ += length;
  }
  // lws_callback_on_writable may only be called on the service thread; the
  // service thread asks for it when woken (OnServiceWoken). The context is
  // destroyed only under the state mutex, which is held here.
  lws_cancel_service(context_);
  return kSendQueued;
}

void WebsocketsClient::Close() {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[vek]%s start WebsocketsClient Close", "Close");
  stop_requested_ = true;
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (context_)
    lws_cancel_service(context_);
}

void WebsocketsClient::DoConnect(const Request& request, const Options& options) {
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[vek]%s DoConnect start", "DoConnect");
  // This task is the connection: it services it on the client's own thread
  // until it ends, so its length is no slow task.
  base::TaskAnnotator::MarkCurrentTaskLongRunning();
  last_receive_ms_ = 0;
  options_ = options;
  established_ = false;
  failure_reported_ = false;
  partial_message_.clear();
  connect_started_ms_ = NowMs();
  reply_wsi_ = nullptr;
  reply_bytes_.clear();
  reply_frozen_ = false;
  refused_status_ = 0;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    send_queue_.clear();
    queued_bytes_ = 0;
    send_refused_ = false;
  }
  const int32_t result = ConnectToServer(request);
  if (result != 0) {
    // libwebsockets may have reported the failure from inside the connect
    // call already: one failure, one event.
    if (!failure_reported_)
      NotifyEvent(result, "ConnectToServer error");
    return;
  }
  ServiceWaker waker;
  memset(&waker.sul, 0, sizeof(waker.sul));
  waker.context = context_;
  OnServiceWake(&waker.sul);
  WebSocketServiceLoopHandler();
  lws_sul_cancel(&waker.sul);
  lws_context* context;
  {
    // Other threads reach the context only under the state mutex, so once it
    // is taken out here it can be destroyed without the lock (destruction
    // runs the close callbacks, which take the lock).
    std::lock_guard<std::mutex> lock(state_mutex_);
    is_connected_ = false;
    context = context_;
    context_ = nullptr;
    wsi_ = nullptr;
  }
  lws_context_destroy(context);
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[vek]%s websocket end ", "DoConnect");
}

int32_t WebsocketsClient::ConnectToServer(const Request& request) {
  handshake_headers_ = request.headers;
  lws_set_log_level(kLwsLogLevel, &WebsocketsClient::LwsLogCallback);
  if (!CreateContext(request))
    return kEventContextFailed;
  if (!ConnectWsi(request)) {
    lws_context* context;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      context = context_;
      context_ = nullptr;
      wsi_ = nullptr;
    }
    lws_context_destroy(context);
    return kEventConnectFailed;
  }
  return 0;
}

bool WebsocketsClient::CreateContext(const Request& request) {
  lws_context_creation_info info;
  memset(&info, 0, sizeof(info));
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = kProtocols;
  info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
  info.gid = -1;
  info.uid = -1;
  const int32_t timeout = options_.connect_timeout > 0 ? options_.connect_timeout : 0;
  info.timeout_secs = static_cast<unsigned int>(timeout);
  info.connect_timeout_secs = static_cast<unsigned int>(timeout);
  // Reaches the client from callbacks that carry no connection data (the
  // wake-up of lws_cancel_service).
  info.user = this;
  if (!request.ca_bundle_path.empty())
    info.client_ssl_ca_filepath = request.ca_bundle_path.c_str();
  lws_context* context;
  {
    std::lock_guard<std::mutex> lock(g_ssl_init_mutex);
    if (!g_ssl_initialized)
      info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    context = lws_create_context(&info);
    if (context)
      g_ssl_initialized = true;
  }
  if (!context)
    return false;
  info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
  // A bundle is the whole of the trust: libwebsockets would otherwise load
  // the system's CAs beside it, so that a certificate from any of them
  // passed too (and every connection attempt would parse the system's whole
  // bundle first).
  if (!request.ca_bundle_path.empty())
    info.options |= LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
  if (!lws_create_vhost(context, &info)) {
    lws_context_destroy(context);
    return false;
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  context_ = context;
  return true;
}

bool WebsocketsClient::ConnectWsi(const Request& request) {
  const std::string path = request.path + "?" + request.query;
  lws_client_connect_info info;
  memset(&info, 0, sizeof(info));
  info.context = context_;
  info.address = request.host.c_str();
  info.port = request.port;
  // The server's certificate chain and host name are always verified.
  info.ssl_connection = request.use_ssl ? LCCSCF_USE_SSL : 0;
  info.path = path.c_str();
  info.host = request.host.c_str();
  info.userdata = this;
  lws* wsi = lws_client_connect_via_info(&info);
  std::lock_guard<std::mutex> lock(state_mutex_);
  wsi_ = wsi;
  return wsi != nullptr;
}

void WebsocketsClient::WebSocketServiceLoopHandler() {
  while (!stop_requested_) {
    if (reply_wsi_ && ServiceHandshakeReply())
      continue;
    if (lws_service(context_, kServicePeriodMs) < 0) {
      lws* wsi;
      {
        std::lock_guard<std::mutex> lock(state_mutex_);
        wsi = wsi_;
      }
      if (!wsi || lws_get_socket_fd(wsi) < 0) {
        mirava::LogPrintfPlain(2, __FILE__, __LINE__, "[vek]%s lws_service end",
                               "WebSocketServiceLoopHandler");
        return;
      }
    }
    const int64_t last = last_receive_ms_;
    // A connection whose end was reported has reported its one failure.
    if (last == 0 || failure_reported_)
      continue;
    if (NowMs() - last >= static_cast<int64_t>(options_.receive_timeout) * 1000) {
      NotifyEvent(kEventReceiveTimeout, "Receive timeout");
      return;
    }
  }
}

int WebsocketsClientAccess::Callback(lws* wsi, int reason, void* user, void* in, size_t len) {
  return WebsocketsClient::LwsCallbackFunc(wsi, reason, user, in, len);
}

int WebsocketsClient::LwsCallbackFunc(lws* wsi, int reason, void* user, void* in, size_t len) {
  if (reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED) {
    // Sent on a pseudo connection without user data.
    lws_context* context = lws_get_context(wsi);
    if (context) {
      if (auto* client = static_cast<WebsocketsClient*>(lws_context_user(context)))
        client->OnServiceWoken();
    }
    return 0;
  }
  if (reason == LWS_CALLBACK_WSI_DESTROY) {
    // The last word on any connection, whatever ended it.
    lws_context* context = lws_get_context(wsi);
    auto* client = context ? static_cast<WebsocketsClient*>(lws_context_user(context)) : nullptr;
    if (client && client->reply_wsi_ == wsi)
      client->EndHandshakeReply();
    return 0;
  }
  if (!user)
    return 0;
  auto* client = static_cast<WebsocketsClient*>(user);
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      mirava::LogPrintfPlain(2, __FILE__, __LINE__, "[vek]%s LwsCallbackFunc connection error",
                             "LwsCallbackFunc");
      client->OnConnectionError(wsi, static_cast<const char*>(in), len);
      break;
    case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP: {
      // The reply's headers are parsed; libwebsockets checks for 101 next.
      const unsigned int status = lws_http_client_http_response(wsi);
      client->refused_status_ = status != 101 ? static_cast<int32_t>(status) : 0;
      client->EndHandshakeReply();
      break;
    }
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[vek]%s LwsCallbackFunc connecting",
                             "LwsCallbackFunc");
      client->EndHandshakeReply();
      client->established_ = true;
      client->StartPingTimer(wsi);
      break;
    case LWS_CALLBACK_CLOSED:
    case LWS_CALLBACK_CLIENT_CLOSED:
    // How libwebsockets ends a connection whose handshake reply never came.
    case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
      client->OnClosed(reason);
      break;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      client->OnReceive(wsi, static_cast<const char*>(in), len);
      break;
    case LWS_CALLBACK_CLIENT_RECEIVE_PONG:
      client->last_receive_ms_ = NowMs();
      break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      client->FlushSendQueue(wsi);
      break;
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
      // The request goes out right after this callback.
      client->BeginHandshakeReply(wsi);
      client->AppendHandshakeHeaders(wsi, in, len);
      break;
    case LWS_CALLBACK_TIMER:
      client->OnTimer(wsi);
      break;
    default:
      break;
  }
  return 0;
}

void WebsocketsClient::OnServiceWoken() {
  bool pending;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    pending = !send_queue_.empty();
  }
  if (!pending)
    return;
  lws* wsi;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    wsi = wsi_;
  }
  if (wsi)
    lws_callback_on_writable(wsi);
}

void WebsocketsClient::BeginHandshakeReply(lws* wsi) {
  // Also reached again for the request that follows a redirect.
  reply_wsi_ = wsi;
  reply_bytes_.clear();
  reply_frozen_ = false;
  refused_status_ = 0;
}

void WebsocketsClient::EndHandshakeReply() {
  reply_wsi_ = nullptr;
}

bool WebsocketsClient::ServiceHandshakeReply() {
  lws* wsi = reply_wsi_;
  const int fd = lws_get_socket_fd(wsi);
  if (fd < 0)
    return false;
  SSL* ssl = static_cast<SSL*>(lws_get_ssl(wsi));
  lws_pollfd ready;
  ready.fd = fd;
  ready.events = POLLIN;
  if (ssl && SSL_pending(ssl) > 0) {
    // The rest of a record seen before, held by the TLS layer where poll()
    // does not see it; libwebsockets reads it from there.
    ready.revents = POLLIN;
  } else {
    pollfd socket = {fd, POLLIN, 0};
    if (poll(&socket, 1, kServicePeriodMs) <= 0) {
      // Nothing for a whole period: lws_service runs the timers (the
      // connect timeout among them) and may read bytes that arrive
      // meanwhile unseen, so what was seen can no longer be continued.
      if (!reply_bytes_.empty())
        reply_frozen_ = true;
      // Makes that lws_service return without waiting.
      lws_cancel_service(context_);
      return false;
    }
    if (!reply_frozen_) {
      const bool hung_up = (socket.revents & (POLLHUP | POLLERR)) != 0;
      const bool readable = ssl ? CaptureTlsRecord(wsi) : CapturePlainReply(fd);
      // Nothing libwebsockets could read (only records of the TLS session
      // itself, or a partial record): it is not woken, or it might read a
      // record that arrives meanwhile unseen.
      if (!readable && !hung_up)
        return true;
    }
    ready.revents = socket.revents;
  }
  // Right after the look, with nothing in between on this thread: on TLS
  // libwebsockets reads at most the record that was seen.
  lws_service_fd(context_, &ready);
  return true;
}

bool WebsocketsClient::CapturePlainReply(int fd) {
  // libwebsockets reads everything that has arrived at once, so a refusal
  // is awaited here (bounded) until its body is whole: nothing it needs is
  // then read unseen.
  const int64_t deadline = NowMs() + kRefusalBodyWaitMs;
  std::string seen;
  ssize_t n;
  for (;;) {
    // Asked before the look, so that a peer done sending has nothing
    // outside it.
    pollfd socket = {fd, POLLRDHUP, 0};
    const bool peer_done = poll(&socket, 1, 0) > 0 && socket.revents != 0;
    seen.resize(kPlainPeekBytes);
    n = recv(fd, &seen[0], seen.size(), MSG_PEEK | MSG_DONTWAIT);
    seen.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n <= 0 || peer_done || ReadHandshakeReply(seen).body_complete || NowMs() >= deadline ||
        stop_requested_) {
      break;
    }
    poll(nullptr, 0, kPlainPeekPauseMs);
  }
  if (n < 0)
    return errno != EAGAIN && errno != EWOULDBLOCK;  // errors are libwebsockets' to meet
  reply_bytes_ = seen;
  if (!ReadHandshakeReply(seen).headers_complete)
    reply_frozen_ = true;
  return true;
}

bool WebsocketsClient::CaptureTlsRecord(lws* wsi) {
  SSL* ssl = static_cast<SSL*>(lws_get_ssl(wsi));
  if (!SSL_is_init_finished(ssl))
    return true;
  if (reply_bytes_.size() > kMaxReplyBytes) {
    reply_frozen_ = true;
    return true;
  }
  // SSL_peek decrypts the next record and keeps it for the read that
  // follows; it yields one record at most.
  std::string record(kTlsRecordBytes, '\0');
  ERR_clear_error();
  const int n = SSL_peek(ssl, &record[0], static_cast<int>(record.size()));
  const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
  // libwebsockets expects an empty error queue before its own read, which
  // meets the same condition (end, failure) again.
  ERR_clear_error();
  if (n > 0)
    reply_bytes_.append(record, 0, static_cast<size_t>(n));
  return error != SSL_ERROR_WANT_READ;
}

void WebsocketsClient::ReadRestOfRefusal(lws* wsi) {
  HandshakeReply reply = ReadHandshakeReply(reply_bytes_);
  SSL* ssl = wsi ? static_cast<SSL*>(lws_get_ssl(wsi)) : nullptr;
  const int fd = wsi ? lws_get_socket_fd(wsi) : -1;
  // A plain connection's refusal was awaited whole before libwebsockets
  // read it; on TLS the body may be in records libwebsockets never read.
  if (!ssl || fd < 0 || reply_frozen_ || !reply.headers_complete || reply.body_complete)
    return;
  // What libwebsockets left of the last record seen is already captured.
  size_t seen_before = static_cast<size_t>(std::max(SSL_pending(ssl), 0));
  const int64_t deadline = NowMs() + kRefusalBodyWaitMs;
  char buffer[4096];
  while (!reply.body_complete && !stop_requested_ && reply_bytes_.size() <= kMaxReplyBytes) {
    ERR_clear_error();
    const int n = SSL_read(ssl, buffer, sizeof(buffer));
    if (n > 0) {
      const size_t skip = std::min(seen_before, static_cast<size_t>(n));
      seen_before -= skip;
      reply_bytes_.append(buffer + skip, static_cast<size_t>(n) - skip);
      reply = ReadHandshakeReply(reply_bytes_);
      continue;
    }
    const int error = SSL_get_error(ssl, n);
    ERR_clear_error();
    const int64_t left = deadline - NowMs();
    if (error != SSL_ERROR_WANT_READ || left <= 0)
      break;
    pollfd socket = {fd, POLLIN, 0};
    poll(&socket, 1, static_cast<int>(left));
  }
}

bool WebsocketsClient::ConnectTimedOut() const {
  return options_.connect_timeout > 0 &&
         NowMs() - connect_started_ms_ >= static_cast<int64_t>(options_.connect_timeout) * 1000;
}

std::string WebsocketsClient::RefusalText(lws* wsi) {
  int32_t status = refused_status_;
  if (status == 0 && wsi)
    status = static_cast<int32_t>(lws_http_client_http_response(wsi));
  if (status < 100 || status > 599 || status == 101)
    return std::string();
  ReadRestOfRefusal(wsi);
  const HandshakeReply reply = ReadHandshakeReply(reply_bytes_);
  // The body counts only when the bytes seen are this very reply.
  const bool same_reply = reply.headers_complete && reply.status == status;
  mirava::LogPrintfPlain(1, __FILE__, __LINE__, "[vek]%s handshake refused, HTTP %d",
                         "LwsCallbackFunc", status);
  return FormatRefusal(status, same_reply ? reply.body : std::string());
}

void WebsocketsClient::OnConnectionError(lws* wsi, const char* in, size_t len) {
  EndHandshakeReply();
  // A refusal is told by its status; other failures by the error text of
  // libwebsockets, which never starts with "HTTP ".
  std::string text = RefusalText(wsi);
  if (text.empty() && in && len > 0)
    text.assign(in, strnlen(in, len));
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    wsi_ = nullptr;
    is_connected_ = false;
  }
  failure_reported_ = true;
  NotifyEvent(kEventConnectFailed, text);
}

void WebsocketsClient::OnClosed(int reason) {
  EndHandshakeReply();
  bool was_connected;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    wsi_ = nullptr;
    was_connected = is_connected_;
    is_connected_ = false;
  }
  mirava::LogPrintfPlain(0, __FILE__, __LINE__, "[vek]%s LwsCallbackFunc  closed %d",
                         "LwsCallbackFunc", reason);
  // A connection that ends before its first frame would otherwise never
  // report anything: the receive timeout only counts from a first frame.
  if (!was_connected && !failure_reported_ && !stop_requested_) {
    failure_reported_ = true;
    // libwebsockets ends an attempt that outlives the connect timeout so.
    NotifyEvent(kEventConnectFailed, ConnectTimedOut()
                                         ? "connection timed out"
                                         : "Connection closed before the first frame");
    return;
  }
  // The server ended an open connection. Reported at once: until the
  // receive timeout noticed it, frames sent meanwhile would be lost.
  if (was_connected && !failure_reported_ && !stop_requested_) {
    failure_reported_ = true;
    NotifyEvent(kEventConnectFailed, "Connection closed by the server");
  }
}

void WebsocketsClient::OnReceive(lws* wsi, const char* in, size_t len) {
  last_receive_ms_ = NowMs();
  if (in && len > 0)
    partial_message_.append(in, len);
  // Both events are raised under the state mutex: a Send or Close from the
  // owner's thread waits until the sink has had the event, and the sink must
  // call neither from within them (the mutex is not recursive).
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!is_connected_) {
    is_connected_ = true;
    NotifyEvent(kEventOpened, "");
  }
  // A message arrives in several callbacks when it is larger than the
  // receive buffer or sent in fragments; deliver it whole.
  if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0)
    return;
  std::string message;
  message.swap(partial_message_);
  NotifyEvent(kEventMessage, message);
}

void WebsocketsClient::OnTimer(lws* wsi) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!is_connected_)
    return;
  unsigned char ping[LWS_PRE + 4];
  memcpy(ping + LWS_PRE, "ping", 4);
  lws_write(wsi, ping + LWS_PRE, 4, LWS_WRITE_PING);
  StartPingTimer(wsi);
}

void WebsocketsClient::StartPingTimer(lws* wsi) {
  if (options_.ping_interval > 0)
    lws_set_timer_usecs(wsi, static_cast<lws_usec_t>(options_.ping_interval) * LWS_USEC_PER_SEC);
}

void WebsocketsClient::FlushSendQueue(lws* wsi) {
  // Frames are written while the socket takes them: libwebsockets keeps
  // what a write could not hand to the socket and writes it before the next
  // writable callback, but it holds only a limited number of such pieces (a
  // write beyond them fails), so nothing more is written until it is done.
  std::vector<unsigned char> buffer;
  bool more = false;
  bool ready = false;
  for (;;) {
    const bool choked = lws_send_pipe_choked(wsi) != 0;
    Frame frame;
    {
      std::lock_guard<std::mutex> lock(send_mutex_);
      if (choked || send_queue_.empty()) {
        more = !send_queue_.empty();
        ready = send_refused_ && queued_bytes_ <= kMaxQueuedBytes / 2;
        if (ready)
          send_refused_ = false;
        break;
      }
      frame = std::move(send_queue_.front());
      send_queue_.pop_front();
      queued_bytes_ -= frame.bytes.size();
    }
    buffer.resize(LWS_PRE + frame.bytes.size());
    if (!frame.bytes.empty())
      memcpy(buffer.data() + LWS_PRE, frame.bytes.data(), frame.bytes.size());
    const int ret = lws_write(wsi, buffer.data() + LWS_PRE, frame.bytes.size(),
                              frame.type == kFrameBinary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT);
    if (ret < 0) {
      mirava::LogPrintfPlain(2, __FILE__, __LINE__,
                             "[vek]%s FlushSendQueue lws_write error, ret=%d", "FlushSendQueue",
                             ret);
      // Not taken: back in front, for TakeUnsentFrames.
      std::lock_guard<std::mutex> lock(send_mutex_);
      queued_bytes_ += frame.bytes.size();
      send_queue_.push_front(std::move(frame));
      return;
    }
  }
  if (more)
    lws_callback_on_writable(wsi);
  if (ready)
    NotifyEvent(kEventSendReady, "");
}

std::vector<std::vector<char>> WebsocketsClient::TakeUnsentFrames(int32_t type) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  std::vector<std::vector<char>> unsent;
  for (Frame& frame : send_queue_) {
    if (frame.type == type)
      unsent.push_back(std::move(frame.bytes));
  }
  send_queue_.clear();
  queued_bytes_ = 0;
  send_refused_ = false;
  return unsent;
}

void WebsocketsClient::AppendHandshakeHeaders(lws* wsi, void* in, size_t len) {
  if (handshake_headers_.empty() || !in)
    return;
  unsigned char** position = static_cast<unsigned char**>(in);
  unsigned char* end = *position + len;
  for (const auto& [name, value] : handshake_headers_) {
    const std::string header_name = name + ":";
    if (lws_add_http_header_by_name(wsi,
                                    reinterpret_cast<const unsigned char*>(header_name.c_str()),
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), position, end)) {
      mirava::LogPrintfPlain(2, __FILE__, __LINE__, "[vek]%s Failed to add header: %s",
                             "LwsCallbackFunc", name.c_str());
    }
  }
  handshake_headers_.clear();
}

void WebsocketsClient::NotifyEvent(int32_t code, const std::string& text) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  if (std::shared_ptr<WebsocketsClientCallback> callback = callback_.lock())
    callback->OnEvent(code, text);
}

void WebsocketsClient::LwsLogCallback(int level, const char* line) {
  std::string text = RedactSecrets(line ? line : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  base::LogSeverity severity = base::LOGGING_VERBOSE;
  if (level & LLL_ERR)
    severity = base::LOGGING_ERROR;
  else if (level & LLL_WARN)
    severity = base::LOGGING_WARNING;
  else if (level & (LLL_NOTICE | LLL_INFO))
    severity = base::LOGGING_INFO;
  base::LogMessage(__FILE__, __LINE__, "LwsLogCallback", severity).stream() << "[lws] " << text;
}

}  // namespace vek
