// WebsocketsClient: one WebSocket connection at a time over libwebsockets,
// served by a dedicated thread ("websockets_client", thread mark 707).
//
//   auto client = std::make_shared<vek::WebsocketsClient>();
//   client->Init();
//   client->SetCallback(sink);          // weak; events arrive on the client's thread
//   client->Connect(request, options);  // 0: the connect work is posted
//   ... client->Send(data, size, WebsocketsClient::kFrameBinary) ...
//   client->Close();
//   client->Uninit();                   // joins the thread
//
// Threads: Init, Uninit, Connect, Send, Close and SetCallback are called from
// the owner's thread (never from inside OnEvent for Uninit, which joins the
// client's thread). The client's thread runs the connect work, the service
// loop, every libwebsockets callback and every OnEvent call. kEventOpened
// and kEventMessage are raised under the client's state mutex: the sink
// must not call Send or Close from within those two events.
//
// Ownership: the client must be owned by a std::shared_ptr (work posted to
// its thread holds it weakly). The sink is held weakly and owned by the user.
//
// Errors: failures of a connection come back as events (see Event); Send and
// Connect answer with the codes of SendResult / kConnect*.
//
// Sending: frames are written only as fast as the connection takes them,
// from a queue of at most kMaxQueuedBytes. Send refuses a frame with
// kSendQueueFull while the queue is full, and once such a refusal has
// happened kEventSendReady follows when the queue has drained to half: the
// caller keeps what was refused and sends it then. Nothing queued is
// dropped by the client; what a closed connection never took is handed
// back by TakeUnsentFrames. TLS connections
// verify the server's certificate chain and host name against the CA bundle
// of the request (the system's trusted CAs when it is empty).
//
// A handshake the server refuses with an HTTP status raises
// kEventConnectFailed with the text "HTTP <status>", followed by
// ": <body>" when the reply has a body: its first 1 KiB, line breaks and
// tabs turned into one space, other control bytes dropped, e.g.
// "HTTP 401: {\"code\":4002,\"message\":\"signature check failed\"}".
// Every other failure before the first frame (no connection, TLS failure,
// closed before the first frame) keeps a text of its own: the error text of
// libwebsockets, "ConnectToServer error", or for a connection that closed
// before its first frame "connection timed out" (the connect timeout had
// passed) or "Connection closed before the first frame". HandshakeStatusOf tells the two kinds
// apart. An open connection that the server closes or drops raises kEventConnectFailed with
// "Connection closed by the server" at once (a silent one still ends with kEventReceiveTimeout).
//
// Departures from the documented behaviour:
// - A refused handshake. Described: event 1 with the server's JSON error
//   body when the reply has one, else the text of libwebsockets. Here the
//   text starts with the HTTP status, then the cleaned body (above). Why:
//   the status is what tells a refusal (401, 403) from a failure worth
//   retrying, and a body without a '}' left only a generic text.
// - A closed connection. Described: no event; the receive timeout notices
//   it after the receive timeout. Here kEventConnectFailed comes at once. Why: the
//   recognizer spent those seconds sending into a closed connection before
//   it reconnected.
// - Sending. Described: Send queues without a bound, every flush writes the
//   whole queue, and a failed write drops the rest of that batch. Here the
//   queue is bounded (kMaxQueuedBytes, kSendQueueFull and kEventSendReady),
//   frames are written only while the socket takes them, and a frame a
//   write did not take stays queued for TakeUnsentFrames. Why: audio pushed
//   faster than the network grew memory without limit, and a failed write
//   lost audio that a reconnect could have sent.
// - Received messages. Described: each receive callback is one message
//   event, so a message larger than the 20480-byte receive buffer (or sent
//   in fragments) arrives as several events. Here its parts are joined and
//   kEventMessage carries the whole message. Why: a result split in two is
//   two halves of JSON that neither parse.
// - Verifying the server. Described: ssl_connection 17, TLS without any
//   check of the server's certificate. Here the chain and host name are
//   checked (Request::ca_bundle_path, else the system's CAs). Why: an
//   unchecked peer could read the signed query and the user's audio.
// - The context. Described: one context per connection made with the
//   global SSL initialisation. Here only the process's first context runs
//   that initialisation and each connection gets an explicit vhost. Why: a
//   second global initialisation re-allocates the TLS library's ex-data
//   index and broke the handshakes of other clients in flight.
// - The process's end. Described: nothing. Here Init registers a
//   network-stage wind-down step that closes the connection and ends the
//   thread ("[vek]%s the process is ending"), and Uninit removes it. Why:
//   the thread uses TLS state that the TLS library frees at exit.
// - libwebsockets' log lines. Described: the line as it comes. Here
//   signatures and other secrets in it are masked and its trailing line
//   break is dropped. Why: libwebsockets logs the request path with the
//   signed query.
#ifndef SDK_VEK_PTT_WEBSOCKETS_WEBSOCKETS_CLIENT_H_
#define SDK_VEK_PTT_WEBSOCKETS_WEBSOCKETS_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct lws;
struct lws_context;

namespace base {
class Thread;
}

namespace vek {

// Receives the events of a WebsocketsClient, on the client's thread.
class WebsocketsClientCallback {
 public:
  virtual ~WebsocketsClientCallback() = default;
  // |code| is a WebsocketsClient::Event value.
  virtual void OnEvent(int32_t code, const std::string& text) = 0;
};

class WebsocketsClient : public std::enable_shared_from_this<WebsocketsClient> {
 public:
  struct Request {
    std::string host;
    int32_t port = 0;
    std::string path;
    std::string query;
    bool use_ssl = false;
    std::map<std::string, std::string> headers;
    // PEM file of the CAs trusted for TLS; empty: the system's trusted CAs.
    std::string ca_bundle_path;
  };

  // All values in seconds; 0 or less disables pings.
  struct Options {
    int32_t connect_timeout = 30;
    int32_t receive_timeout = 5;
    int32_t ping_interval = 2;
  };

  enum Event : int32_t {
    kEventOpened = 0,          // the first frame after connecting arrived; text ""
    kEventConnectFailed = 1,   // connect, TLS or handshake failure (refusals: see above), or
                               // closed before the first frame
    kEventMessage = 2,         // one whole message; text is its bytes
    kEventContextFailed = 4,   // "ConnectToServer error"
    kEventReceiveTimeout = 6,  // "Receive timeout"
    kEventSendReady = 7,       // the queue took a refused frame's room again; text ""
  };

  enum SendResult : int32_t {
    kSendQueued = 0,
    kSendNotConnected = 3,
    kSendBadArgument = 4,
    kSendQueueFull = 5,  // the frame was not taken; wait for kEventSendReady
    kSendNoConnection = 6,
  };

  // The HTTP status (100-599) of a refused handshake, read from the text of
  // a kEventConnectFailed event; 0 when the text reports any other failure.
  // Any thread.
  static int32_t HandshakeStatusOf(const std::string& text);

  static constexpr int32_t kConnectPosted = 0;
  static constexpr int32_t kConnectNoThread = 4;

  // Frame types of Send.
  static constexpr int32_t kFrameText = 0;
  static constexpr int32_t kFrameBinary = 1;
  // Send takes frames of fewer bytes than this.
  static constexpr size_t kMaxFrameSize = 20480;
  // Bytes of queued frames at which Send refuses more: about 8 s of 16 kHz
  // mono audio, so that a connection is never short of frames to write
  // while the caller refills the queue.
  static constexpr size_t kMaxQueuedBytes = 256 * 1024;

  WebsocketsClient();
  virtual ~WebsocketsClient();
  WebsocketsClient(const WebsocketsClient&) = delete;
  WebsocketsClient& operator=(const WebsocketsClient&) = delete;

  virtual void Init();
  virtual void SetCallback(std::weak_ptr<WebsocketsClientCallback> callback);
  virtual int32_t Connect(const Request& request, const Options& options);
  virtual int32_t Send(const char* data, size_t length, int32_t type);
  virtual void Close();
  virtual void Uninit();
  // After Uninit: the frames of |type| that Send queued and the connection
  // never took, in order (a caller that reconnects sends them again); the
  // queue is empty afterwards.
  std::vector<std::vector<char>> TakeUnsentFrames(int32_t type);

 private:
  friend class WebsocketsClientAccess;

  struct Frame {
    std::vector<char> bytes;
    int32_t type = kFrameText;
  };

  static int LwsCallbackFunc(lws* wsi, int reason, void* user, void* in, size_t len);
  static void LwsLogCallback(int level, const char* line);

  void DoConnect(const Request& request, const Options& options);
  int32_t ConnectToServer(const Request& request);
  bool CreateContext(const Request& request);
  bool ConnectWsi(const Request& request);
  void WebSocketServiceLoopHandler();
  void OnReceive(lws* wsi, const char* in, size_t len);
  void OnTimer(lws* wsi);
  void OnConnectionError(lws* wsi, const char* in, size_t len);
  void OnClosed(int reason);
  void OnServiceWoken();
  void BeginHandshakeReply(lws* wsi);
  void EndHandshakeReply();
  bool ServiceHandshakeReply();
  bool CapturePlainReply(int fd);
  bool CaptureTlsRecord(lws* wsi);
  void ReadRestOfRefusal(lws* wsi);
  std::string RefusalText(lws* wsi);
  bool ConnectTimedOut() const;
  void StartPingTimer(lws* wsi);
  void FlushSendQueue(lws* wsi);
  void AppendHandshakeHeaders(lws* wsi, void* in, size_t len);
  void NotifyEvent(int32_t code, const std::string& text);

  Options options_;

  // Guards is_connected_, wsi_, context_ and the context's teardown.
  std::mutex state_mutex_;
  bool is_connected_ = false;
  lws* wsi_ = nullptr;
  lws_context* context_ = nullptr;

  std::mutex callback_mutex_;
  std::weak_ptr<WebsocketsClientCallback> callback_;

  std::shared_ptr<base::Thread> thread_;
  // The ProcessWindDown step that stops |thread_| at process end; 0 when
  // none is registered.
  int64_t wind_down_id_ = 0;

  // Monotonic milliseconds of the last received frame or pong; 0 before the
  // first. Written and read on the client's thread only, atomic for readers
  // that may come later.
  std::atomic<int64_t> last_receive_ms_{0};
  std::atomic<bool> stop_requested_{false};

  // Client's thread only: a connection that got past the handshake but has
  // not yet seen a frame (for the "closed before the first frame" error),
  // whether the current connection already reported a failure, and the
  // fragments of the message being received.
  bool established_ = false;
  bool failure_reported_ = false;
  std::string partial_message_;
  // Client's thread only: since when (monotonic ms) the current connection
  // attempt runs, to tell a connect timeout from other ends.
  int64_t connect_started_ms_ = 0;

  // Client's thread only: the reply to the opening handshake. libwebsockets
  // keeps only the parsed headers of a refused handshake, so while the reply
  // is awaited the service loop looks at the incoming bytes (without taking
  // them) before letting libwebsockets read them. |reply_wsi_| is the
  // connection whose reply is awaited (null otherwise); |reply_bytes_| the
  // raw reply as far as seen; |reply_frozen_| is set once libwebsockets may
  // have read bytes that were not seen, after which |reply_bytes_| must not
  // be continued; |refused_status_| is the reply's status when it is not 101.
  lws* reply_wsi_ = nullptr;
  std::string reply_bytes_;
  bool reply_frozen_ = false;
  int32_t refused_status_ = 0;

  std::map<std::string, std::string> handshake_headers_;

  std::mutex send_mutex_;
  std::deque<Frame> send_queue_;  // guarded by |send_mutex_|
  // Bytes in |send_queue_|, and whether Send refused a frame since the
  // queue last drained to half; guarded by |send_mutex_|.
  size_t queued_bytes_ = 0;
  bool send_refused_ = false;
};

}  // namespace vek

#endif  // SDK_VEK_PTT_WEBSOCKETS_WEBSOCKETS_CLIENT_H_
