// HttpClientCurl: the transfer engine behind one HTTP client. It drives the
// client's transfers with one libcurl multi handle on its own loop thread
// "HttpClientCurl" and hands every event to its delegate on its callback
// thread "HttpClientCurl_CurlHttpThread" (purpose 710).
//
// Threads:
// - The request operations (AddRequest ... ApplyConfig) may be called from
//   any thread. Each posts a task to the callback thread, which changes the
//   tables under the engine lock and wakes the loop.
// - The loop thread holds the engine lock except while it waits on its
//   condition variable (10 ms while it has work, else 1 s); libcurl's
//   write, header, read and progress functions therefore run on it with the
//   lock held. The callback thread's table changes (pause, resume and speed
//   changes included) run under the lock while the loop waits, and all but
//   a pause signal it. Events cross to the callback thread only as posted
//   tasks.
// - Delegate operations run on the callback thread without the engine lock;
//   after each one the callback thread takes the lock and signals the loop.
// - The *OnCallbackThread operations are for the delegate's own use on the
//   callback thread.
// Lock order: the engine lock is never held while a delegate operation runs,
// so the client's callback lock and the engine lock are never held together.
//
// Lifecycle: Start starts both threads; until then, and after WindDown or
// Stop, AddRequest takes nothing. Stop (also run by the destructor) ends the
// loop (running transfers get no event), then stops the callback thread
// after the tasks already queued on it ran. WindDown, the process's
// wind-down, does the same but also closes the client's connections and
// hands the requests still pending or running to OnWindDown. Call Stop and
// WindDown on a thread other than the callback thread, before the delegate
// goes away; either may run while the other does (the second one returns
// once the first has finished).
//
// Departures from the documented behaviour:
// - Certificates. Described: CURLOPT_SSL_VERIFYPEER and
//   CURLOPT_SSL_VERIFYHOST 0, so no server certificate or host name is
//   checked. Here peers and host names are verified, for servers and HTTPS
//   proxies, against the configured CA bundle or else the system's trust
//   store (internal/http_curl_transfer.h), and only http and https are
//   allowed, also on redirects; a failed verification (libcurl's 60) ends
//   with 1010. Why: unverified TLS lets anyone on the path read and change
//   the requests, credentials included.
// - Redirect responses. Described: a status of 300 to 308 stores the
//   "Location" header as the redirect location, counts a redirect and
//   clears the received headers. Here that happens when the response names
//   a target, its header name matched without regard to case; a 3xx
//   without one (libcurl does not follow it, so it is the final response)
//   and a 304 keep their headers. Why: the final response would reach the
//   caller without its headers, and a target spelled "location" (as HTTP/2
//   spells every header) would leave the redirect's headers in the next
//   response.
// - The progress function's answer. Described: CURL_PROGRESSFUNC_CONTINUE.
//   Here 0, which also lets the transfer go on. Why: for a transfer
//   function that value also runs libcurl's own progress meter, which
//   prints to the process's standard error.
// - HEAD. Described: the method as a custom request. Here HEAD also sets
//   CURLOPT_NOBODY. Why: libcurl otherwise waits for a body that never
//   comes and the request ends by the stall limit.
// - A proxy's CONNECT answer. Described: nothing. Here
//   CURLOPT_SUPPRESS_CONNECT_HEADERS is set. Why: an HTTPS proxy's
//   "200 Connection established" ran through the header function and
//   reached the caller as the response's headers.
// - The direct choice. Described: no proxy option for a "Direct" or empty
//   choice. Here CURLOPT_PROXY is "". Why: libcurl would otherwise take a
//   proxy from the process's http_proxy, https_proxy and ALL_PROXY.
// - A missing or unreadable upload file. Described: the read function
//   answers 0 bytes. Here it aborts the transfer, which ends with 1001.
//   Why: the server received an empty upload and could answer 200, a
//   failure reported as success.
// - Header lines. Described: the patterns "(HTTP/.*) (\d+) (.*)\r\n"
//   and "(.*): (.*)\r\n". Here a line is split at its first ':' and the
//   blanks after it, and a line ending in "\n" alone counts too. Why: the
//   greedy pattern split "A: b: c" at the last ": " and dropped
//   "Name:value".
// - A paused transfer's end. Described: the pause guard resumes the easy
//   handle when the transfer goes. Here the handle is freed as it is. Why:
//   the resume could run the write function on a transfer that is going
//   away, after the multi handle had let it go.
// - The process's end. Described: nothing; a destroyed engine gives its
//   running transfers no end event. Here every client winds down with the
//   process (http_client.h): unfinished requests end with result 1 and code
//   1999, and sends answer -1 afterwards. Why: transfers on the engine's
//   threads met TLS state that the library had freed at exit.
#ifndef MIRAVA_BASE_HTTP_DESKTOP_HTTP_CLIENT_CURL_H_
#define MIRAVA_BASE_HTTP_DESKTOP_HTTP_CLIENT_CURL_H_

#include <curl/curl.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include "base/callback.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/threading/thread.h"
#include "mirava_base/http/desktop/http_request_record.h"
#include "mirava_base/http/http_client_config.h"
#include "mirava_base/http/http_response.h"

namespace mirava {

class HttpCurlTransfer;

class HttpClientCurl {
 public:
  // Receives the events of the engine's transfers on the callback thread.
  // |curl_code| is libcurl's result code of the transfer (0 success).
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // A buffered request (Send, SendWithProgress) ended.
    virtual void OnComplete(int32_t curl_code,
                            HttpRequestResult result,
                            const HttpRequestRecord& request,
                            std::unique_ptr<HttpResponse> response) = 0;
    // A streamed request ended; the response has no body.
    virtual void OnStreamComplete(int32_t curl_code,
                                  HttpRequestResult result,
                                  const HttpRequestRecord& request,
                                  std::unique_ptr<HttpResponse> response) = 0;
    // The header block of a successful streamed response.
    virtual void OnStreamHeaders(HttpRequestResult result,
                                 const HttpRequestRecord& request,
                                 std::unique_ptr<HttpResponse> response) = 0;
    // One received chunk of a streamed response.
    virtual void OnStreamData(HttpRequestResult result,
                              const HttpRequestRecord& request,
                              std::unique_ptr<HttpResponse> response) = 0;
    // Upload progress, in bytes.
    virtual void OnProgress(const HttpRequestRecord& request, int64_t total, int64_t done) = 0;
    // The last event of WindDown: |unfinished| are the requests that were
    // pending or running (not cancelled) when the transfers stopped. Every
    // request still owed its end gets it now.
    virtual void OnWindDown(std::vector<HttpRequestRecord> unfinished) = 0;
  };

  // |delegate| must outlive Stop; it may be set later (before the first
  // request) with set_delegate.
  HttpClientCurl(const HttpClientConfig& config, Delegate* delegate);
  virtual ~HttpClientCurl();

  HttpClientCurl(const HttpClientCurl&) = delete;
  HttpClientCurl& operator=(const HttpClientCurl&) = delete;

  // Starts the threads. Once, before the first request.
  void Start();

  // Queues |record| under the next process-wide request id and returns it;
  // -1 (nothing queued) when its url or method is empty, or the engine does
  // not take requests (see Lifecycle).
  int64_t AddRequest(HttpRequestRecord record);
  // Queues |record| again under its own id (a retry through another way);
  // false (nothing queued) when the engine does not take requests.
  bool RetryRequest(HttpRequestRecord record);
  // A pending request is dropped; a running one is marked cancelled (it
  // then ends without any event).
  void CancelRequest(int64_t id);
  void CancelAllRequests();
  // Stop and restart receiving for |id|, or for every request when 0. A
  // second pause of the same transfer does nothing.
  void PauseRequest(int64_t id);
  void ResumeRequest(int64_t id);
  // New settings for transfers started later; running transfers take only a
  // max_recv_speed above 0.
  void ApplyConfig(const HttpClientConfig& config);

  // Ends the loop and the callback thread; see the file comment. Idempotent.
  void Stop();
  // Stop for the process's wind-down; see the file comment.
  void WindDown();

 protected:
  void set_delegate(Delegate* delegate) { delegate_ = delegate; }

  // Posts |task| to the callback thread.
  void PostToCallbackThread(base::OneShotClosure task);
  // The table changes of PauseRequest and ResumeRequest, for a caller
  // already on the callback thread (no task is posted).
  void PauseOnCallbackThread(int64_t id);
  void ResumeOnCallbackThread(int64_t id);

 private:
  friend class HttpCurlTransfer;
  class LoopThread;

  // Stop, and with |abort| WindDown.
  void StopEngine(bool abort);

  // Table changes, on the callback thread.
  void DoAddRequest(HttpRequestRecord record);
  void DoCancelRequest(int64_t id);
  void DoCancelAllRequests();
  void DoApplyConfig(HttpClientConfig config);

  // The run function of the loop thread.
  void RunLoop();
  // Loop steps; loop thread, |lock_| held.
  void RemoveCancelledLocked();
  void StartPendingLocked();
  // One curl_multi_perform and the ends it brought; returns the number of
  // running transfers it reported.
  int PerformLocked();
  void ProcessDoneTransfersLocked();
  void FinishTransferLocked(HttpCurlTransfer* transfer, CURLcode curl_code);
  void RemoveTransferLocked(HttpCurlTransfer* transfer);

  // From the transfers' libcurl functions (loop thread, |lock_| held): post
  // the event to the callback thread.
  void PostStreamHeaders(const HttpRequestRecord& record, std::unique_ptr<HttpResponse> response);
  void PostStreamData(const HttpRequestRecord& record, std::unique_ptr<HttpResponse> response);
  void PostProgress(const HttpRequestRecord& record, int64_t total, int64_t done);

  // Callback-thread ends of the posted events.
  void DeliverComplete(bool buffered,
                       int32_t curl_code,
                       HttpRequestResult result,
                       HttpRequestRecord record,
                       std::unique_ptr<HttpResponse> response);
  void DeliverStreamHeaders(HttpRequestRecord record, std::unique_ptr<HttpResponse> response);
  void DeliverStreamData(HttpRequestRecord record, std::unique_ptr<HttpResponse> response);
  void DeliverProgress(HttpRequestRecord record, int64_t total, int64_t done);
  // After the loop ended for WindDown: OnWindDown with the requests that
  // were running or pending then.
  void DeliverWindDown();
  // Ends the loop's wait after a delivered event.
  void WakeLoop();

  Delegate* delegate_;
  std::shared_ptr<base::Thread> callback_thread_;
  std::unique_ptr<LoopThread> loop_thread_;

  // Held through a whole Stop or WindDown. Lock order: |stop_lock_| before
  // every other lock of the engine.
  base::Lock stop_lock_;
  // Guarded by |stop_lock_|.
  bool stopped_ = false;

  // Guarded by |post_lock_|, which is held while a request is posted to the
  // callback thread: true between Start and Stop or WindDown.
  base::Lock post_lock_;
  bool taking_requests_ = false;

  base::Lock lock_;
  // The loop waits on it; signalled by every table change and delivered
  // event.
  base::ConditionVariable wake_;
  // Guarded by |lock_|:
  bool stop_requested_ = false;
  HttpClientConfig config_;
  CURLM* multi_ = nullptr;
  // Requests not started yet, by id.
  std::map<int64_t, HttpRequestRecord> pending_;
  // Started transfers in start order; each one's easy handle is in |multi_|.
  std::vector<std::shared_ptr<HttpCurlTransfer>> running_;
  // The requests that were running (not cancelled) or pending when the loop
  // ended; the pending ones queued after that are in |pending_|.
  std::vector<HttpRequestRecord> unfinished_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_HTTP_DESKTOP_HTTP_CLIENT_CURL_H_
