/*
 * Runs one HTTP request with libcurl on a worker thread of its own and passes a server-sent event
 * answer to a weakly held listener while it arrives. Start launches Run, which calls DoRequest;
 * libcurl then calls the header, body and progress handlers on that same thread, and these feed
 * the event parser or, for other content types, a bounded body buffer. The outcome goes out last,
 * as OnSseFinish. Stop and the process wind-down set a flag shared with the worker, which makes
 * the body and progress handlers end the transfer.
 */
#include "sdk/sonaric/tts/online/sse_client.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/process/process_wind_down.h"
#include "base/strings/string_util.h"
#include "base/time/time.h"
#include "mirava_base/logger/log_printf.h"
#include "sdk/sonaric/tts/online/internal/sse_header_line.h"

namespace sonaric {

namespace {

constexpr int kInfo = 0;
constexpr int kWarning = 1;
constexpr int kError = 2;

constexpr long kMaxRedirects = 10;
constexpr char kAllowedProtocols[] = "http,https";
// Only the first URL may be plain http. A redirect to http fails in libcurl as an unsupported
// protocol, which CodeForCurlResult reports as kSseInvalidRequest.
constexpr char kRedirectProtocols[] = "https";

CURL* Easy(void* easy) {
  return static_cast<CURL*>(easy);
}

// CURLE_OK only means that the exchange completed, since libcurl is not told to fail on HTTP
// errors: a 404 arrives here as CURLE_OK and becomes kSseHttpStatus.
int32_t CodeForCurlResult(CURLcode result, int64_t status, bool stopped) {
  if (result == CURLE_OK)
    return status >= 200 && status <= 299 ? kSseOk : kSseHttpStatus;
  // A stop shows up as one of two errors: OnProgress returning 1 gives CURLE_ABORTED_BY_CALLBACK,
  // HandleBody returning 0 gives CURLE_WRITE_ERROR. Other results keep their own meaning, so a
  // stop that comes after the last byte can still end as kSseOk.
  if (stopped && (result == CURLE_ABORTED_BY_CALLBACK || result == CURLE_WRITE_ERROR))
    return kSseStopped;
  switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return kSseInvalidRequest;
    case CURLE_FAILED_INIT:
      return kSseInitFailed;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return kSseConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return kSseTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return kSseTlsError;
    case CURLE_HTTP_RETURNED_ERROR:
      return kSseHttpError;
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return kSseNetworkError;
    default:
      return kSseOther;
  }
}

// scheme://host:port of |url| (the port spelled out), "" when it does not
// parse.
std::string OriginOf(const char* base, const std::string& url) {
  CURLU* handle = curl_url();
  std::string origin;
  // With |base| set first, the second curl_url_set resolves a relative |url| against it: "/v2"
  // takes the scheme, host and port of |base|.
  if (base && curl_url_set(handle, CURLUPART_URL, base, 0) != CURLUE_OK) {
    curl_url_cleanup(handle);
    return origin;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = base::ToLowerASCII(std::string(scheme) + "://" + host + ":" + port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(handle);
  return origin;
}

}  // namespace

SseClient::SseClient() : base::PlainThread("sse_client") {
  // libcurl counts these calls; from 7.84 on they are safe on any thread.
  curl_global_init(CURL_GLOBAL_ALL);
}

SseClient::~SseClient() {
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                         "[sonaric-tts][sseclient]SseClient::~SseClient");
  Stop();
}

// The worker reads |listener_| without a lock, so this must not be called once Start has launched
// it.
void SseClient::SetListener(std::weak_ptr<SseClientListener> listener) {
  listener_ = std::move(listener);
}

bool SseClient::Start(const SseRequest& request) {
  // |thread_started_| stays set after the transfer ends, so a client serves one successful Start;
  // after a failed thread launch both flags are false and Start may be tried again.
  if (running_ || thread_started_) {
    mirava::LogPrintfPlain(kWarning, __FILE__, __LINE__,
                           "[sonaric-tts][sseclient]SseClient::Start ignored: already running");
    return false;
  }
  // The transfer uses TLS: it ends before the process tears TLS down.
  wind_down_id_ = base::ProcessWindDown::Add(base::ProcessWindDown::Stage::kNetwork,
                                             base::BindOnce(&SseClient::WindDown, shared_));
  if (wind_down_id_ == 0) {
    mirava::LogPrintfPlain(
        kWarning, __FILE__, __LINE__,
        "[sonaric-tts][sseclient]SseClient::Start refused: the process is ending");
    return false;
  }
  shared_->stop_requested = false;
  request_ = request;
  // Set before the launch because Run clears it at its end: a short transfer could finish before
  // StartAndWait returns, and setting it afterwards would leave it true for good.
  running_ = true;
  if (!StartAndWait()) {
    running_ = false;
    base::ProcessWindDown::Remove(std::exchange(wind_down_id_, 0));
    return false;
  }
  thread_started_ = true;
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                         "[sonaric-tts][sseclient]SseClient::Start posted to worker thread, url=%s",
                         request_.url.c_str());
  return true;
}

void SseClient::Stop() {
  base::ProcessWindDown::Remove(std::exchange(wind_down_id_, 0));
  // The flag must be set before Join, which otherwise waits for the transfer's natural end. On a
  // quiet stream libcurl calls OnProgress only about once a second, so Join can take about that
  // long. Stop must not be called from a listener callback: that runs on the worker, which would
  // then wait for itself.
  shared_->stop_requested = true;
  if (thread_started_ && !has_been_joined())
    Join();
}

// static
void SseClient::WindDown(const std::shared_ptr<Shared>& shared) {
  // Works on the shared state alone, so it does not depend on the client still existing.
  shared->stop_requested = true;
  if (!shared->finished.TimedWait(base::TimeDelta::FromMilliseconds(kWindDownTimeoutMs))) {
    mirava::LogPrintfPlain(kWarning, __FILE__, __LINE__,
                           "[sonaric-tts][sseclient]SseClient::WindDown transfer still running "
                           "after %lld ms",
                           static_cast<long long>(kWindDownTimeoutMs));
  }
}

void SseClient::Run() {
  SseResponse response;
  const int32_t code = DoRequest(request_, &response);
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                         "[sonaric-tts][sseclient]SseClient::Run finished, error_code=%d, "
                         "http_status=%ld",
                         code, static_cast<long>(response.http_status));
  running_ = false;
  if (std::shared_ptr<SseClientListener> listener = listener_.lock())
    listener->OnSseFinish(code, response);
  // Signalled last, so that WindDown's wait also covers the listener's OnSseFinish.
  shared_->finished.Signal();
}

int32_t SseClient::DoRequest(const SseRequest& request, SseResponse* response) {
  if (request.url.empty()) {
    mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                           "[sonaric-tts][sseclient]SseClient::DoRequest failed: empty url");
    return kSseInvalidRequest;
  }
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                         "[sonaric-tts][sseclient]SseClient::DoRequest start, url=%s method=%s",
                         request.url.c_str(), request.method.c_str());
  parser_.Reset();
  content_type_.clear();
  body_.clear();
  response_headers_.clear();
  // Treated as an event stream until a Content-Type header says otherwise; if no such header
  // arrives, the body goes to the parser.
  is_event_stream_ = true;
  header_status_ = 0;
  redirect_location_.clear();
  redirect_refused_ = false;

  CURL* easy = curl_easy_init();
  if (!easy) {
    mirava::LogPrintfPlain(
        kError, __FILE__, __LINE__,
        "[sonaric-tts][sseclient]SseClient::DoRequest failed: curl_easy_init returned null");
    return kSseInitFailed;
  }
  easy_ = easy;

  curl_slist* headers = nullptr;
  bool has_accept = false;
  for (const auto& header : request.headers) {
    headers = curl_slist_append(headers, (header.first + ": " + header.second).c_str());
    has_accept = has_accept || base::EqualsCaseInsensitiveASCII(header.first, "Accept");
  }
  if (!has_accept)
    headers = curl_slist_append(headers, "Accept: text/event-stream");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so |request| must stay unchanged until curl_easy_perform
    // returns. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &SseClient::OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &SseClient::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  // Progress calls are off by default; without this OnProgress would never run and a stop could
  // not end a transfer that receives nothing.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &SseClient::OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kRedirectProtocols);
  if (request.connect_timeout_ms > 0)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout_ms));
  // Limits the whole transfer, not the gaps between events, so it also ends a stream that is still
  // delivering. With 0 or less there is no such limit.
  if (request.timeout_ms > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  if (!request.ca_bundle_path.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_bundle_path.c_str());
    // Clears the built-in CA directory, which would otherwise be consulted beside the given
    // bundle.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);

  const CURLcode result = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Read once, so the code chosen and the log branch below agree even if Stop is called in
  // between.
  const bool stopped = shared_->stop_requested;
  int32_t code = CodeForCurlResult(result, status, stopped);
  // A refused redirect and a failed parser both end the transfer by returning 0 from a callback,
  // which libcurl reports as CURLE_WRITE_ERROR and the mapping above turns into kSseNetworkError.
  // These branches put the real cause back: a refused 307 becomes kSseHttpStatus with status 307.
  // A stop takes precedence over both.
  if (redirect_refused_ && !stopped) {
    code = kSseHttpStatus;
    status = static_cast<long>(header_status_);
  } else if (parser_.failed() && !stopped) {
    code = kSseStreamTooLarge;
  }

  response->http_status = status;
  response->headers = response_headers_;
  if (!is_event_stream_)
    response->body = body_;

  if (code == kSseStreamTooLarge) {
    mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                           "[sonaric-tts][sseclient]SseClient::DoRequest failed: event stream "
                           "exceeds its bounds (line %zu bytes, event %zu bytes), http_status=%ld",
                           parser_.max_line_bytes(), parser_.max_event_bytes(), status);
  } else if (result != CURLE_OK && stopped) {
    mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                           "[sonaric-tts][sseclient]SseClient::DoRequest aborted by Stop(), "
                           "http_status=%ld",
                           status);
  } else if (result != CURLE_OK && !redirect_refused_) {
    mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                           "[sonaric-tts][sseclient]SseClient::DoRequest failed: %s (curl_code=%d, "
                           "error_code=%d, http_status=%ld)",
                           curl_easy_strerror(result), static_cast<int>(result), code, status);
  } else if (code != kSseOk) {
    mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                           "[sonaric-tts][sseclient]SseClient::DoRequest http error, "
                           "http_status=%ld error_code=%d content_type=%s",
                           status, code, content_type_.c_str());
  } else if (is_event_stream_) {
    // Only a transfer that ended with kSseOk finishes the parser. This may still deliver an event,
    // and it does so before Run calls OnSseFinish.
    parser_.Finish([this](const SseEvent& event) { DeliverEvent(event); });
    mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                           "[sonaric-tts][sseclient]SseClient::DoRequest finished, http_status=%ld",
                           status);
  } else {
    mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                           "[sonaric-tts][sseclient]SseClient::DoRequest non-event-stream "
                           "response, http_status=%ld content_type=%s body_size=%zu",
                           status, content_type_.c_str(), body_.size());
  }

  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  easy_ = nullptr;
  return code;
}

// static
size_t SseClient::OnHeader(char* buffer, size_t size, size_t count, void* user_data) {
  // Returning 0 for a non-empty piece makes libcurl abort the transfer with CURLE_WRITE_ERROR;
  // HandleHeader and HandleBody both use this to end it.
  return static_cast<SseClient*>(user_data)->HandleHeader(buffer, size * count);
}

// static
size_t SseClient::OnWrite(char* buffer, size_t size, size_t count, void* user_data) {
  return static_cast<SseClient*>(user_data)->HandleBody(buffer, size * count);
}

// static
int SseClient::OnProgress(void* user_data, int64_t, int64_t, int64_t, int64_t) {
  return static_cast<SseClient*>(user_data)->shared_->stop_requested ? 1 : 0;
}

size_t SseClient::HandleHeader(const char* line, size_t length) {
  const SseHeaderLine parsed = ParseSseHeaderLine(line, length);
  switch (parsed.kind) {
    case SseHeaderLine::kEnd:
      // The end of one response's headers: a redirect is followed after this.
      if (RefusesRedirect()) {
        redirect_refused_ = true;
        mirava::LogPrintfPlain(kError, __FILE__, __LINE__,
                               "[sonaric-tts][sseclient]SseClient redirect to another origin "
                               "refused, http_status=%ld location=%s",
                               static_cast<long>(header_status_), redirect_location_.c_str());
        return 0;
      }
      return length;
    case SseHeaderLine::kStatus:
      // A status line starts a new response.
      header_status_ = parsed.status;
      // Forgets the Location of the previous answer, so that RefusesRedirect does not pair it with
      // this status.
      redirect_location_.clear();
      return length;
    case SseHeaderLine::kField:
      break;
  }
  response_headers_[parsed.name] = parsed.value;
  if (base::EqualsCaseInsensitiveASCII(parsed.name, "Location"))
    redirect_location_ = parsed.value;
  if (base::EqualsCaseInsensitiveASCII(parsed.name, "Content-Type")) {
    content_type_ = SseMediaType(parsed.value);
    is_event_stream_ = content_type_ == "text/event-stream";
  }
  return length;
}

// Judges each hop of a redirect chain. The same host with port 8443 instead of 443 is another
// origin and is refused, since the repeated request would carry its body there.
bool SseClient::RefusesRedirect() const {
  // 301 to 303 turn a POST into a GET without its body; 307 and 308 repeat
  // the request as it was.
  if ((header_status_ != 307 && header_status_ != 308) || redirect_location_.empty())
    return false;
  char* current = nullptr;
  curl_easy_getinfo(Easy(easy_), CURLINFO_EFFECTIVE_URL, &current);
  const std::string from = OriginOf(nullptr, current ? current : request_.url);
  const std::string to = OriginOf(current ? current : request_.url.c_str(), redirect_location_);
  // An unparsable Location gives "", which differs from |from| and is refused; the test for an
  // empty |from| covers the case where both are empty and would compare equal.
  return from.empty() || to != from;
}

size_t SseClient::HandleBody(const char* bytes, size_t length) {
  if (shared_->stop_requested)
    return 0;
  if (!is_event_stream_) {
    // Bytes past kMaxBodyBytes are dropped, but the full length is still returned so that the
    // transfer goes on to its own result.
    if (body_.size() < kMaxBodyBytes)
      body_.append(bytes, std::min(length, kMaxBodyBytes - body_.size()));
    return length;
  }
  if (std::shared_ptr<SseClientListener> listener = listener_.lock())
    listener->OnSseRawData(bytes, length);
  // Events go out while the bytes arrive, whatever the HTTP status; DoRequest judges the status
  // only at the end. A false answer ends the transfer, and unless a stop was requested DoRequest
  // then reports kSseStreamTooLarge.
  if (!parser_.Parse(bytes, length, [this](const SseEvent& event) { DeliverEvent(event); }))
    return 0;
  return length;
}

void SseClient::DeliverEvent(const SseEvent& event) {
  mirava::LogPrintfPlain(kInfo, __FILE__, __LINE__,
                         "[sonaric-tts][sseclient]SseClient recv event: event=%s data_size=%zu",
                         event.name.c_str(), event.data.size());
  // Runs on the worker inside Parse or Finish, so a slow listener holds up the transfer. Once the
  // listener is gone, events are dropped while the transfer carries on.
  if (std::shared_ptr<SseClientListener> listener = listener_.lock())
    listener->OnSseEvent(event);
}

}  // namespace sonaric
