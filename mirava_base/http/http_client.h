// HttpClient: the system's HTTP client for request/response calls, file
// uploads and streamed downloads.
//
//   std::unique_ptr<HttpClient> client = CreateHttpClient(HttpClientConfig());
//   HttpRequest request;
//   request.url = "https://example.test/config";
//   request.method = "GET";
//   int64_t id = client->Send(request, base::BindOnce(&Loader::OnConfig, weak_loader));
//
// Ids: a send operation returns -1, and no callback ever runs, when the
// (decorated) request's url or method is empty or the process is ending
// (below). Otherwise it returns the next value of one process-wide counter
// (first 1), shared by all clients, and the transfer starts on the client's
// own threads.
//
// Results: the completion (or the stream's end event) gets
// kHttpRequestSucceeded when the transfer ended without a transport error
// and the final status is 200-208 or 226, else kHttpRequestFailed; the
// response's code is mapped as in http_error_codes.h. Redirects are followed
// (at most 20) and never delivered. Server certificates and host names are
// verified against HttpClientConfig::ca_bundle_path or the system's trust
// store; a failure gives 1010.
//
// Stream events of SendStreaming, in order:
//   1. headers (result 0, pause null): once the header block of a response
//      with status 200-208 or 226 holds at least one header; code and status
//      text mapped, the headers, the remote endpoint, no body.
//   2. data (result 0, pause not null), once per received chunk: code 200,
//      the chunk as body, the remote endpoint. Setting *pause to true stops
//      receiving for this request until Resume(id); chunks already received
//      are held and no event of the request runs until then.
//   3. end (result 1 or 2, pause null): code, status text, the headers still
//      held (a failed 404 keeps its headers), the remote endpoint, no body.
//
// Threads: every operation may be called from any thread. Every callback
// runs on the client's callback thread "HttpClientCurl_CurlHttpThread" while
// the client holds its callback lock, which is not recursive: a callback must
// not call an operation of the same client, but hand such work to another
// queue.
//
// Ownership: the caller owns the client and destroys it on any thread but
// the client's callback thread. Destroying it stops its threads; events of
// transfers that had already ended may still be delivered during the
// destructor, none after it has returned, and transfers still running get no
// end event. A callback is destroyed on the callback thread after its last
// run, by Cancel or CancelAll on the caller's thread, or in the destructor.
//
// Process end: every client winds down with the process
// (base::ProcessWindDown), before TLS is torn down: its transfers stop,
// its connections close and its threads end. Each request not ended by then
// (pending, running or paused, but not cancelled) ends with result 1 and
// code 1999, status text "Aborted: the process is ending.", as its
// completion or stream end event; a paused stream gets that end without the
// chunks held for it, also when its transfer had completed. From then on,
// and for a client created later, send operations return -1.
#ifndef MIRAVA_BASE_HTTP_HTTP_CLIENT_H_
#define MIRAVA_BASE_HTTP_HTTP_CLIENT_H_

#include <stdint.h>

#include <memory>

#include "base/callback.h"
#include "mirava_base/http/http_client_config.h"
#include "mirava_base/http/http_error_codes.h"
#include "mirava_base/http/http_request.h"
#include "mirava_base/http/http_response.h"

namespace mirava {

// Run once per request, with the whole body collected in the response.
using HttpCompletionCallback = base::OneShotCallback<void(HttpRequestResult result,
                                                          const HttpRequest& request,
                                                          std::unique_ptr<HttpResponse> response)>;

// Run once per stream event; |pause| is null where pausing is not offered.
using HttpStreamCallback = base::RepeatableCallback<void(HttpRequestResult result,
                                                         const HttpRequest& request,
                                                         std::unique_ptr<HttpResponse> response,
                                                         bool* pause)>;

// Upload progress, in bytes: sent so far and the total to send.
using HttpProgressCallback = base::RepeatableCallback<
    void(const HttpRequest& request, int64_t uploaded_bytes, int64_t total_bytes)>;

class HttpClient {
 public:
  // Stops the client's threads; see the file comment.
  virtual ~HttpClient() = default;

  // Collects the whole body and runs |completion| once. Returns the id or -1.
  virtual int64_t Send(const HttpRequest& request, HttpCompletionCallback completion) = 0;
  // Delivers the body chunk by chunk as stream events. Returns the id or -1.
  virtual int64_t SendStreaming(const HttpRequest& request, HttpStreamCallback callback) = 0;
  // As Send; |progress| runs during the two upload forms (see HttpRequest).
  virtual int64_t SendWithProgress(const HttpRequest& request,
                                   HttpCompletionCallback completion,
                                   HttpProgressCallback progress) = 0;
  // Forgets the request: once Cancel returns, none of its callbacks runs.
  virtual void Cancel(int64_t id) = 0;
  // Cancels every pending and running request of this client.
  virtual void CancelAll() = 0;
  // Transfers started later use all of |config|; running ones take only
  // max_recv_speed, when it is above 0.
  virtual void UpdateConfig(const HttpClientConfig& config) = 0;
  // Undoes a pause asked for by a stream event; 0 resumes every paused
  // request of this client.
  virtual void Resume(int64_t id) = 0;
};

// A new client with its own engine, threads and proxy list. Never fails.
std::unique_ptr<HttpClient> CreateHttpClient(const HttpClientConfig& config);

}  // namespace mirava

#endif  // MIRAVA_BASE_HTTP_HTTP_CLIENT_H_
