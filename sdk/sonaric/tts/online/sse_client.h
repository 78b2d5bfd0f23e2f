// SseClient: one HTTP request on a worker thread of its own ("sse_client");
// an answer of type "text/event-stream" is parsed into events as its bytes
// arrive. One client performs one transfer.
//
//   auto client = std::make_unique<SseClient>();
//   client->SetListener(listener);  // weak
//   client->Start(request);         // false: already started
//   ...
//   client->Stop();                 // joins; OnSseFinish has run on return
//
// Threads: Start, Stop and destruction come from the owner's thread. The
// transfer, the parser and every listener call run on the worker thread;
// the listener is locked (weak to strong) before each call, so a gone
// listener is skipped. Stop joins the worker, so the owner must not hold
// anything the listener operations wait for.
//
// TLS: peers and host names are verified unless the request switches that
// off, against SseRequest::ca_bundle_path or else the system's trust store.
// Requests go to http or https URLs; redirects are followed to https only,
// and a redirect that keeps the body (307, 308) to another origin is
// refused, so a body is never posted to a server the caller did not name.
//
// Secrets: the request body and headers are never logged; the URL is.
//
// Process end: the transfer uses TLS, so the process's wind-down
// (base::ProcessWindDown) stops it as Stop does and waits for the worker's
// OnSseFinish to return; a client started once the wind-down has begun does
// not start.
//
// Errors: every transfer ends with exactly one OnSseFinish (unless the
// listener is gone) carrying an SseErrorCode and what response data
// arrived.
//
// Departures from the documented behaviour:
// - Stream bounds. Described: the line and the event being gathered grow
//   without limit, and codes run from 0 to 10. Here a line or an event past
//   1 MiB ends the transfer with kSseStreamTooLarge (11). Why: a peer that
//   never ends a line grew the process's memory without bound.
// - Redirects limited. Described: CURLOPT_FOLLOWLOCATION only. Here at most
//   10 redirects, http and https requests, redirects to https only, and a
//   307 or 308 to another origin refused with code 7 (the header callback
//   reads the status lines and Location for it). Why: the POST body carries
//   the user signature and must not be repeated to a server the caller did
//   not name.
// - A CA bundle. Described: SseRequest has no such field. Here
//   ca_bundle_path names the PEM file peers must chain to. Why: verification
//   is on (the online pipeline's departure), and a server with a private
//   certificate, as the tests' local one, could not be reached otherwise.
// - Process end. Described: nothing. Here the wind-down stops a running
//   transfer as Stop does and waits up to 5 s for its finish, and a Start
//   after it has begun does nothing. Why: the exit tears down the TLS
//   library under a running transfer.
#ifndef SDK_SONARIC_TTS_ONLINE_SSE_CLIENT_H_
#define SDK_SONARIC_TTS_ONLINE_SSE_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "base/synchronization/sync_event.h"
#include "base/threading/plain_thread.h"
#include "sdk/sonaric/tts/online/internal/sse_event_parser.h"

namespace sonaric {

// Transport results of one transfer.
enum SseErrorCode : int32_t {
  kSseOk = 0,               // status 200 to 299
  kSseInvalidRequest = 1,   // empty or unusable URL, unsupported scheme
  kSseInitFailed = 2,       // no transfer handle
  kSseConnectFailed = 3,    // name resolution or connection
  kSseTimeout = 4,          // a time-out of the request
  kSseTlsError = 5,         // handshake, certificate or CA file
  kSseHttpError = 6,        // an HTTP error the transfer library reported
  kSseHttpStatus = 7,       // a status outside 200 to 299 (also a refused redirect)
  kSseStopped = 8,          // Stop ended the transfer
  kSseNetworkError = 9,     // send, receive, empty or cut reply
  kSseOther = 10,           // any other transfer failure
  kSseStreamTooLarge = 11,  // an event-stream line or event beyond its bound
};

struct SseRequest {
  std::string url;
  // "GET", "POST" or any other method (sent as is).
  std::string method = "GET";
  std::string body;
  std::map<std::string, std::string> headers;
  int64_t connect_timeout_ms = 10000;
  // 0: no overall limit.
  int64_t timeout_ms = 0;
  bool verify_tls = true;
  // PEM file of the CAs the server's certificate must chain to; empty: the
  // system's trust store.
  std::string ca_bundle_path;
};

struct SseResponse {
  // 0 when no status arrived.
  int64_t http_status = 0;
  // A later header of the same name replaces an earlier one; headers of
  // redirect responses land here too.
  std::map<std::string, std::string> headers;
  // Only when the answer was not an event stream; at most kMaxBodyBytes.
  std::string body;
};

// Called on the client's worker thread.
class SseClientListener {
 public:
  virtual ~SseClientListener() = default;
  virtual void OnSseEvent(const SseEvent& event) = 0;
  // Every block of an event stream's body before parsing.
  virtual void OnSseRawData(const char* bytes, size_t length) = 0;
  virtual void OnSseFinish(int32_t code, const SseResponse& response) = 0;
};

class SseClient : public base::PlainThread {
 public:
  static constexpr size_t kMaxBodyBytes = 1048576;

  SseClient();
  ~SseClient() override;

  void SetListener(std::weak_ptr<SseClientListener> listener);
  // Copies |request| and starts the worker; false (nothing started) when
  // the client was started before, the process is ending or no thread
  // could be made.
  bool Start(const SseRequest& request);
  // Ends the transfer and joins the worker. The transfer library looks at
  // the stop at least once a second while it waits for data
  // (kAbortCheckIntervalMs), and at once when data arrives.
  void Stop();

  static constexpr int64_t kAbortCheckIntervalMs = 1000;
  // How long the process's wind-down waits for a stopped transfer to end:
  // five abort checks, for a loaded machine; the process then ends anyway.
  static constexpr int64_t kWindDownTimeoutMs = 5 * kAbortCheckIntervalMs;

 protected:
  void Run() override;

 private:
  static size_t OnHeader(char* buffer, size_t size, size_t count, void* user_data);
  static size_t OnWrite(char* buffer, size_t size, size_t count, void* user_data);
  static int OnProgress(void* user_data, int64_t, int64_t, int64_t, int64_t);

  int32_t DoRequest(const SseRequest& request, SseResponse* response);
  size_t HandleHeader(const char* line, size_t length);
  size_t HandleBody(const char* bytes, size_t length);
  // True when the redirect of the response just ended must not be followed.
  bool RefusesRedirect() const;
  void DeliverEvent(const SseEvent& event);

  // What the worker shares with the process's wind-down, which may outlive
  // the client.
  struct Shared {
    std::atomic<bool> stop_requested{false};
    // Signalled when Run is done, its listener calls included.
    base::SyncEvent finished;
  };

  static void WindDown(const std::shared_ptr<Shared>& shared);

  std::weak_ptr<SseClientListener> listener_;
  SseRequest request_;
  std::atomic<bool> running_{false};
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool thread_started_ = false;
  // The ProcessWindDown step of the started transfer; 0 once Stop ran.
  int64_t wind_down_id_ = 0;

  // Worker-thread state of the transfer.
  void* easy_ = nullptr;
  SseEventParser parser_;
  std::string content_type_;
  bool is_event_stream_ = true;
  std::string body_;
  std::map<std::string, std::string> response_headers_;
  int64_t header_status_ = 0;
  std::string redirect_location_;
  bool redirect_refused_ = false;
};

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_ONLINE_SSE_CLIENT_H_
