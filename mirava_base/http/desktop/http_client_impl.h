// HttpClientImpl: the client side of an HttpClientCurl engine: the callback
// maps, the callback lock, the per-URL proxy retries and the holding of
// stream events while a stream is paused. CreateHttpClient returns an
// HttpClient that owns one and forwards to it.
//
// Threads: the operations (Send ... Resume) may be called from any thread.
// Every caller callback runs on the engine's callback thread with
// |callback_lock_| held (not recursive: a callback must not call into the
// same client). The engine lock is never taken while |callback_lock_| is
// held. Lock order: |callback_lock_| before the proxy list's lock.
//
// Pausing: when a data callback sets its pause flag, the stream's later
// events (chunks libcurl had already received, and the end) are held in
// order and delivered by Resume before the transfer receives again, so no
// data event runs between the pause and Resume.
//
// Departures from the documented behaviour:
// - Resume. Described: the engine's resume, without the callback lock, and
//   chunks posted before the pause took effect were still delivered. Here
//   they are held and Resume delivers them first, on the callback thread.
//   Why: the described order broke its own rule that a pause stops further
//   data events until Resume.
// - CancelAll. Described: forgets the completion and stream callbacks.
//   Here the progress callbacks too. Why: an upload's progress callback
//   still ran for events posted before the cancel, and its entry, with
//   whatever it holds, stayed for the client's life.
// - A refused send (-1). Described: its callbacks are stored under -1.
//   Here none is stored. Why: no event ever comes for -1, so every refused
//   send's callbacks stayed for the client's life.
// - SendWithProgress. Described: the progress callback is stored under a
//   second hold of the callback lock. Here both callbacks are stored under
//   one. Why: a progress event delivered between the two holds found no
//   callback and was lost.
#ifndef MIRAVA_BASE_HTTP_DESKTOP_HTTP_CLIENT_IMPL_H_
#define MIRAVA_BASE_HTTP_DESKTOP_HTTP_CLIENT_IMPL_H_

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/synchronization/lock.h"
#include "mirava_base/http/desktop/http_client_curl.h"
#include "mirava_base/http/desktop/http_proxy_list.h"
#include "mirava_base/http/http_client.h"

namespace mirava {

class HttpClientImpl : public HttpClientCurl, public HttpClientCurl::Delegate {
 public:
  // |proxy_lookup| tells the proxies the platform configures for a URL (see
  // HttpProxyList); empty is this platform's, which knows none.
  // CreateHttpClient passes none; tests hand in their own.
  explicit HttpClientImpl(const HttpClientConfig& config,
                          HttpProxyLookup proxy_lookup = HttpProxyLookup());
  // Stop must have run (the owning HttpClient does it first).
  ~HttpClientImpl() override;

  int64_t Send(const HttpRequest& request, HttpCompletionCallback completion);
  int64_t SendStreaming(const HttpRequest& request, HttpStreamCallback callback);
  int64_t SendWithProgress(const HttpRequest& request,
                           HttpCompletionCallback completion,
                           HttpProgressCallback progress);
  void Cancel(int64_t id);
  void CancelAll();
  void UpdateConfig(const HttpClientConfig& config);
  void Resume(int64_t id);

 private:
  // A stream event kept while its stream is paused.
  struct HeldStreamEvent {
    enum class Kind { kHeaders, kData, kEnd };
    Kind kind;
    HttpRequestResult result;
    HttpRequestRecord request;
    std::unique_ptr<HttpResponse> response;
  };
  struct PausedStream {
    // The caller asked to pause and has not resumed yet.
    bool paused = false;
    std::deque<HeldStreamEvent> held;
  };

  // HttpClientCurl::Delegate, on the callback thread.
  void OnComplete(int32_t curl_code,
                  HttpRequestResult result,
                  const HttpRequestRecord& request,
                  std::unique_ptr<HttpResponse> response) override;
  void OnStreamComplete(int32_t curl_code,
                        HttpRequestResult result,
                        const HttpRequestRecord& request,
                        std::unique_ptr<HttpResponse> response) override;
  void OnStreamHeaders(HttpRequestResult result,
                       const HttpRequestRecord& request,
                       std::unique_ptr<HttpResponse> response) override;
  void OnStreamData(HttpRequestResult result,
                    const HttpRequestRecord& request,
                    std::unique_ptr<HttpResponse> response) override;
  void OnProgress(const HttpRequestRecord& request, int64_t total, int64_t done) override;
  void OnWindDown(std::vector<HttpRequestRecord> unfinished) override;

  // Decorates |request|, picks its way and queues it. -1 when it cannot be
  // sent.
  HttpRequestRecord MakeRecord(const HttpRequest& request, bool buffered);
  HttpProxyList* proxy_list();
  // Whether the failed |request| went out again through another way.
  bool RetryThroughProxyLocked(int32_t curl_code, const HttpRequestRecord& request);
  // Holds |event| when its stream is paused or still has held events.
  bool HoldIfPausedLocked(HeldStreamEvent* event);
  // Runs one stream event; answers whether the callback asked to pause.
  bool RunStreamEventLocked(HeldStreamEvent event);
  // Resume's work on the callback thread: delivers the held events of |id|
  // (every paused stream for 0) and lets the engine receive again for those
  // that stay resumed.
  void ResumeOnCallbackThreadWithHeld(int64_t id);

  const HttpProxyLookup proxy_lookup_;
  std::once_flag proxy_list_once_;
  std::unique_ptr<HttpProxyList> proxy_list_;

  base::Lock callback_lock_;
  // Guarded by |callback_lock_|, by request id:
  std::map<int64_t, HttpCompletionCallback> completion_callbacks_;
  std::map<int64_t, HttpStreamCallback> stream_callbacks_;
  std::map<int64_t, HttpProgressCallback> progress_callbacks_;
  std::map<int64_t, PausedStream> paused_streams_;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_HTTP_DESKTOP_HTTP_CLIENT_IMPL_H_
