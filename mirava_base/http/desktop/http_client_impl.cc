#include "mirava_base/http/desktop/http_client_impl.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/process/process_wind_down.h"
#include "mirava_base/http/http_request_decorator.h"

namespace mirava {

namespace {

constexpr char kWindDownStatusText[] = "Aborted: the process is ending.";

// The HttpClient that CreateHttpClient hands out: it owns the client
// implementation and stops it before letting it go, so that no event reaches
// a half-destroyed implementation.
class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient(std::shared_ptr<HttpClientImpl> impl, int64_t wind_down_id)
      : impl_(std::move(impl)), wind_down_id_(wind_down_id) {}
  ~CurlHttpClient() override {
    base::ProcessWindDown::Remove(wind_down_id_);
    // Waits for a wind-down of the implementation that is running.
    impl_->Stop();
  }

  int64_t Send(const HttpRequest& request, HttpCompletionCallback completion) override {
    return impl_->Send(request, std::move(completion));
  }
  int64_t SendStreaming(const HttpRequest& request, HttpStreamCallback callback) override {
    return impl_->SendStreaming(request, std::move(callback));
  }
  int64_t SendWithProgress(const HttpRequest& request,
                           HttpCompletionCallback completion,
                           HttpProgressCallback progress) override {
    return impl_->SendWithProgress(request, std::move(completion), std::move(progress));
  }
  void Cancel(int64_t id) override { impl_->Cancel(id); }
  void CancelAll() override { impl_->CancelAll(); }
  void UpdateConfig(const HttpClientConfig& config) override { impl_->UpdateConfig(config); }
  void Resume(int64_t id) override { impl_->Resume(id); }

 private:
  const std::shared_ptr<HttpClientImpl> impl_;
  // The implementation's ProcessWindDown step; 0 when it was refused.
  const int64_t wind_down_id_;
};

void WindDownClient(const std::weak_ptr<HttpClientImpl>& weak_impl) {
  if (std::shared_ptr<HttpClientImpl> impl = weak_impl.lock())
    impl->WindDown();
}

}  // namespace

std::unique_ptr<HttpClient> CreateHttpClient(const HttpClientConfig& config) {
  auto impl = std::make_shared<HttpClientImpl>(config);
  // The transfers use TLS: they end, with their callers told, before the
  // process tears TLS down. Every user of the client, present and future,
  // has this without doing anything.
  const int64_t wind_down_id = base::ProcessWindDown::Add(
      base::ProcessWindDown::Stage::kNetwork,
      base::BindOnce(&WindDownClient, std::weak_ptr<HttpClientImpl>(impl)));
  // Refused, the process is ending: the client starts no thread and takes
  // no request.
  if (wind_down_id != 0)
    impl->Start();
  return std::make_unique<CurlHttpClient>(std::move(impl), wind_down_id);
}

HttpClientImpl::HttpClientImpl(const HttpClientConfig& config, HttpProxyLookup proxy_lookup)
    : HttpClientCurl(config, this), proxy_lookup_(std::move(proxy_lookup)) {}

HttpClientImpl::~HttpClientImpl() {
  // Before the maps and the proxy list go: no delivery may still run.
  Stop();
}

HttpProxyList* HttpClientImpl::proxy_list() {
  std::call_once(proxy_list_once_,
                 [this] { proxy_list_ = std::make_unique<HttpProxyList>(proxy_lookup_); });
  return proxy_list_.get();
}

HttpRequestRecord HttpClientImpl::MakeRecord(const HttpRequest& request, bool buffered) {
  const std::optional<HttpRequest> decorated = DecorateRequest(request);
  HttpRequestRecord record;
  static_cast<HttpRequest&>(record) = decorated ? *decorated : request;
  record.buffered = buffered;
  record.proxy = proxy_list()->GetProxy(record.url);
  return record;
}

int64_t HttpClientImpl::Send(const HttpRequest& request, HttpCompletionCallback completion) {
  HttpRequestRecord record = MakeRecord(request, /*buffered=*/true);
  base::AutoLock hold(callback_lock_);
  // Under the callback lock, so that the callback is stored before any event
  // of the request can look for it.
  const int64_t id = AddRequest(std::move(record));
  if (id > 0)
    completion_callbacks_[id] = std::move(completion);
  return id;
}

int64_t HttpClientImpl::SendStreaming(const HttpRequest& request, HttpStreamCallback callback) {
  HttpRequestRecord record = MakeRecord(request, /*buffered=*/false);
  base::AutoLock hold(callback_lock_);
  const int64_t id = AddRequest(std::move(record));
  if (id > 0)
    stream_callbacks_[id] = std::move(callback);
  return id;
}

int64_t HttpClientImpl::SendWithProgress(const HttpRequest& request,
                                         HttpCompletionCallback completion,
                                         HttpProgressCallback progress) {
  HttpRequestRecord record = MakeRecord(request, /*buffered=*/true);
  base::AutoLock hold(callback_lock_);
  const int64_t id = AddRequest(std::move(record));
  if (id > 0) {
    completion_callbacks_[id] = std::move(completion);
    progress_callbacks_[id] = std::move(progress);
  }
  return id;
}

void HttpClientImpl::Cancel(int64_t id) {
  CancelRequest(id);
  base::AutoLock hold(callback_lock_);
  completion_callbacks_.erase(id);
  stream_callbacks_.erase(id);
  progress_callbacks_.erase(id);
  paused_streams_.erase(id);
}

void HttpClientImpl::CancelAll() {
  CancelAllRequests();
  base::AutoLock hold(callback_lock_);
  completion_callbacks_.clear();
  stream_callbacks_.clear();
  progress_callbacks_.clear();
  paused_streams_.clear();
}

void HttpClientImpl::UpdateConfig(const HttpClientConfig& config) {
  base::AutoLock hold(callback_lock_);
  ApplyConfig(config);
}

void HttpClientImpl::Resume(int64_t id) {
  // Through the callback thread: the held events go out before the transfer
  // receives again.
  PostToCallbackThread(base::BindOnce(&HttpClientImpl::ResumeOnCallbackThreadWithHeld, this, id));
}

bool HttpClientImpl::RetryThroughProxyLocked(int32_t curl_code, const HttpRequestRecord& request) {
  if (request.uses_configured_socks5 || !proxy_list()->ShouldRetry(request.url, curl_code))
    return false;
  HttpRequestRecord retry = request;
  retry.proxy = proxy_list()->GetProxy(request.url);
  // Not taken once the client stops: the failure is delivered instead.
  return RetryRequest(std::move(retry));
}

void HttpClientImpl::OnComplete(int32_t curl_code,
                                HttpRequestResult result,
                                const HttpRequestRecord& request,
                                std::unique_ptr<HttpResponse> response) {
  // May wait for the platform's proxy answer: outside the callback lock.
  proxy_list()->OnResult(request.url, request.proxy, curl_code);
  base::AutoLock hold(callback_lock_);
  auto it = completion_callbacks_.find(request.id);
  if (it == completion_callbacks_.end())
    return;
  if (RetryThroughProxyLocked(curl_code, request))
    return;
  HttpCompletionCallback completion = std::move(it->second);
  completion_callbacks_.erase(it);
  progress_callbacks_.erase(request.id);
  completion.RunWith(result, request, std::move(response));
}

void HttpClientImpl::OnStreamComplete(int32_t curl_code,
                                      HttpRequestResult result,
                                      const HttpRequestRecord& request,
                                      std::unique_ptr<HttpResponse> response) {
  proxy_list()->OnResult(request.url, request.proxy, curl_code);
  base::AutoLock hold(callback_lock_);
  if (stream_callbacks_.find(request.id) == stream_callbacks_.end())
    return;
  if (RetryThroughProxyLocked(curl_code, request))
    return;
  HeldStreamEvent event{HeldStreamEvent::Kind::kEnd, result, request, std::move(response)};
  if (!HoldIfPausedLocked(&event))
    RunStreamEventLocked(std::move(event));
}

void HttpClientImpl::OnStreamHeaders(HttpRequestResult result,
                                     const HttpRequestRecord& request,
                                     std::unique_ptr<HttpResponse> response) {
  base::AutoLock hold(callback_lock_);
  if (stream_callbacks_.find(request.id) == stream_callbacks_.end())
    return;
  HeldStreamEvent event{HeldStreamEvent::Kind::kHeaders, result, request, std::move(response)};
  if (!HoldIfPausedLocked(&event))
    RunStreamEventLocked(std::move(event));
}

void HttpClientImpl::OnStreamData(HttpRequestResult result,
                                  const HttpRequestRecord& request,
                                  std::unique_ptr<HttpResponse> response) {
  const int64_t id = request.id;
  bool pause = false;
  {
    base::AutoLock hold(callback_lock_);
    if (stream_callbacks_.find(id) == stream_callbacks_.end())
      return;
    HeldStreamEvent event{HeldStreamEvent::Kind::kData, result, request, std::move(response)};
    if (HoldIfPausedLocked(&event))
      return;
    pause = RunStreamEventLocked(std::move(event));
    if (pause)
      paused_streams_[id].paused = true;
  }
  // On the callback thread itself, so that a Resume posted meanwhile cannot
  // run before the pause.
  if (pause)
    PauseOnCallbackThread(id);
}

void HttpClientImpl::OnWindDown(std::vector<HttpRequestRecord> unfinished) {
  base::AutoLock hold(callback_lock_);
  // A stream that completed while paused has its end held behind chunks
  // that no Resume will deliver any more: it did not complete for its caller.
  for (const auto& entry : paused_streams_) {
    if (!entry.second.held.empty())
      unfinished.push_back(entry.second.held.front().request);
  }
  paused_streams_.clear();
  for (const HttpRequestRecord& request : unfinished) {
    const int64_t id = request.id;
    progress_callbacks_.erase(id);
    auto response = std::make_unique<HttpResponse>();
    response->code = kHttpErrorUnknown;
    response->status_text = kWindDownStatusText;
    auto completion = completion_callbacks_.find(id);
    if (completion != completion_callbacks_.end()) {
      HttpCompletionCallback callback = std::move(completion->second);
      completion_callbacks_.erase(completion);
      callback.RunWith(kHttpRequestFailed, request, std::move(response));
    } else if (stream_callbacks_.count(id) != 0) {
      RunStreamEventLocked(
          {HeldStreamEvent::Kind::kEnd, kHttpRequestFailed, request, std::move(response)});
    }
  }
}

void HttpClientImpl::OnProgress(const HttpRequestRecord& request, int64_t total, int64_t done) {
  base::AutoLock hold(callback_lock_);
  auto it = progress_callbacks_.find(request.id);
  if (it == progress_callbacks_.end())
    return;
  const HttpProgressCallback progress = it->second;
  progress.Run(request, done, total);
}

bool HttpClientImpl::HoldIfPausedLocked(HeldStreamEvent* event) {
  auto it = paused_streams_.find(event->request.id);
  if (it == paused_streams_.end())
    return false;
  it->second.held.push_back(std::move(*event));
  return true;
}

bool HttpClientImpl::RunStreamEventLocked(HeldStreamEvent event) {
  auto it = stream_callbacks_.find(event.request.id);
  if (it == stream_callbacks_.end())
    return false;
  if (event.kind == HeldStreamEvent::Kind::kEnd) {
    const HttpStreamCallback callback = std::move(it->second);
    stream_callbacks_.erase(it);
    callback.Run(event.result, event.request, std::move(event.response), nullptr);
    return false;
  }
  const HttpStreamCallback callback = it->second;
  if (event.kind == HeldStreamEvent::Kind::kHeaders) {
    callback.Run(event.result, event.request, std::move(event.response), nullptr);
    return false;
  }
  bool pause = false;
  callback.Run(event.result, event.request, std::move(event.response), &pause);
  return pause;
}

void HttpClientImpl::ResumeOnCallbackThreadWithHeld(int64_t id) {
  std::vector<int64_t> resumed;
  bool still_paused = false;
  {
    base::AutoLock hold(callback_lock_);
    std::vector<int64_t> ids;
    for (const auto& entry : paused_streams_) {
      if (id == 0 || entry.first == id)
        ids.push_back(entry.first);
    }
    for (int64_t stream_id : ids) {
      auto it = paused_streams_.find(stream_id);
      PausedStream& stream = it->second;
      stream.paused = false;
      while (!stream.paused && !stream.held.empty()) {
        HeldStreamEvent event = std::move(stream.held.front());
        stream.held.pop_front();
        // A callback may pause again: the rest stays held.
        if (RunStreamEventLocked(std::move(event)))
          stream.paused = true;
      }
      if (stream.paused) {
        still_paused = true;
      } else {
        paused_streams_.erase(it);
        resumed.push_back(stream_id);
      }
    }
  }
  // A stream paused again keeps its transfer paused.
  if (!still_paused) {
    ResumeOnCallbackThread(id);
    return;
  }
  for (int64_t stream_id : resumed)
    ResumeOnCallbackThread(stream_id);
}

}  // namespace mirava
