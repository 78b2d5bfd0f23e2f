/*
 * Moves HTTP requests through libcurl with two threads. A request is posted to the callback
 * thread, which puts it in |pending_|; the loop thread turns it into a transfer in |running_|,
 * drives it through the multi handle, and posts its result back to the callback thread, where the
 * delegate is called. |lock_| guards both tables and the multi handle, and the loop gives it up
 * only while waiting on |wake_|, so table changes happen between two rounds of libcurl work.
 * Shutting down goes in order: refuse new requests, join the loop, then drain the callback thread.
 */
#include "mirava_base/http/desktop/http_client_curl.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/plain_thread.h"
#include "base/time/time.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/http/desktop/curl_global.h"
#include "mirava_base/http/desktop/internal/http_curl_transfer.h"
#include "mirava_base/http/http_error_codes.h"
#include "mirava_base/logger/log_printf.h"

namespace mirava {

namespace {

constexpr char kLoopThreadName[] = "HttpClientCurl";
constexpr char kCallbackThreadName[] = "HttpClientCurl_CurlHttpThread";
// The loop's condition wait while it has work, and while it has none; any
// table change or delivered event ends the wait at once.
constexpr int64_t kBusyWaitMs = 10;
// Also bounds the delay when a signal comes before the loop has reached its first wait and so
// wakes nobody.
constexpr int64_t kIdleWaitMs = 1000;
// Perform and message handling that take longer are logged.
constexpr int64_t kSlowStepMs = 100;

// Request ids are unique across all clients of the process.
std::atomic<int64_t> g_next_request_id{1};

}  // namespace

class HttpClientCurl::LoopThread : public base::PlainThread {
 public:
  explicit LoopThread(HttpClientCurl* engine)
      : base::PlainThread(kLoopThreadName), engine_(engine) {}

 protected:
  void Run() override { engine_->RunLoop(); }

 private:
  HttpClientCurl* const engine_;
};

// libcurl's global set-up has to come before the first handle is made. Both threads are only
// created here; Start runs them.
HttpClientCurl::HttpClientCurl(const HttpClientConfig& config, Delegate* delegate)
    : delegate_(delegate), wake_(&lock_), config_(config) {
  InitCurlOnce();
  multi_ = curl_multi_init();
  callback_thread_ = CreateNamedThread(kThreadBizIdHttp, kCallbackThreadName);
  loop_thread_ = std::make_unique<LoopThread>(this);
}

// Stop joins the loop, so nothing else uses the tables or the multi handle below. It returns at
// once if Stop or WindDown already ran.
HttpClientCurl::~HttpClientCurl() {
  Stop();
  // The loop removed and freed every transfer on its way out.
  pending_.clear();
  running_.clear();
  // Null after WindDown, which has already cleaned up the handle.
  if (multi_)
    curl_multi_cleanup(multi_);
}

void HttpClientCurl::Start() {
  // Held to the end, so a concurrent Stop sees either no thread started or both, with
  // |taking_requests_| already set. A stopped engine does not start again.
  base::AutoLock stop_hold(stop_lock_);
  if (stopped_)
    return;
  callback_thread_->Start();
  loop_thread_->StartAndWait();
  base::AutoLock hold(post_lock_);
  taking_requests_ = true;
}

void HttpClientCurl::Stop() {
  StopEngine(/*abort=*/false);
}

void HttpClientCurl::WindDown() {
  StopEngine(/*abort=*/true);
}

// A second caller blocks on |stop_lock_| until the first is done, then finds |stopped_| set and
// returns.
void HttpClientCurl::StopEngine(bool abort) {
  base::AutoLock stop_hold(stop_lock_);
  if (stopped_)
    return;
  stopped_ = true;
  {
    // AddRequest and RetryRequest test the flag and post under this same lock. Once it is released
    // here, every accepted request has its task in the queue and no further one can follow.
    base::AutoLock hold(post_lock_);
    taking_requests_ = false;
  }
  {
    base::AutoLock hold(lock_);
    stop_requested_ = true;
    wake_.Signal();
  }
  // Joined with |lock_| released, because the loop must take it again to leave its wait and see
  // |stop_requested_|.
  loop_thread_->Join();
  if (abort) {
    {
      // The client's connections close now, while TLS is still there;
      // nothing uses the multi handle any more.
      base::AutoLock hold(lock_);
      if (multi_)
        curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    // Behind the requests posted before |taking_requests_| went false.
    PostToCallbackThread(base::BindOnce(&HttpClientCurl::DeliverWindDown, this));
  }
  // Events already queued (transfers that finished before the stop) are
  // still delivered first.
  callback_thread_->Stop();
}

int64_t HttpClientCurl::AddRequest(HttpRequestRecord record) {
  if (record.url.empty() || record.method.empty())
    return -1;
  // Taking the id and posting under one lock makes the tasks of this engine's requests queue in
  // ascending id order. A refused request uses up no id.
  base::AutoLock hold(post_lock_);
  if (!taking_requests_)
    return -1;
  record.id = g_next_request_id.fetch_add(1);
  // Copied out because |record| is moved into the task. The request's events may run on the
  // callback thread before the caller has received this id.
  const int64_t id = record.id;
  PostToCallbackThread(base::BindOnce(&HttpClientCurl::DoAddRequest, this, std::move(record)));
  return id;
}

bool HttpClientCurl::RetryRequest(HttpRequestRecord record) {
  base::AutoLock hold(post_lock_);
  if (!taking_requests_)
    return false;
  PostToCallbackThread(base::BindOnce(&HttpClientCurl::DoAddRequest, this, std::move(record)));
  return true;
}

// Goes through the same queue as AddRequest, so a cancel made after AddRequest returned runs after
// the request has entered |pending_|.
void HttpClientCurl::CancelRequest(int64_t id) {
  PostToCallbackThread(base::BindOnce(&HttpClientCurl::DoCancelRequest, this, id));
}

void HttpClientCurl::CancelAllRequests() {
  PostToCallbackThread(base::BindOnce(&HttpClientCurl::DoCancelAllRequests, this));
}

void HttpClientCurl::PauseRequest(int64_t id) {
  PostToCallbackThread(base::BindOnce(&HttpClientCurl::PauseOnCallbackThread, this, id));
}

void HttpClientCurl::ResumeRequest(int64_t id) {
  PostToCallbackThread(base::BindOnce(&HttpClientCurl::ResumeOnCallbackThread, this, id));
}

void HttpClientCurl::ApplyConfig(const HttpClientConfig& config) {
  PostToCallbackThread(base::BindOnce(&HttpClientCurl::DoApplyConfig, this, config));
}

// The tasks posted here bind a plain |this|. That holds because Stop lets the queued ones finish
// before the engine is destroyed.
void HttpClientCurl::PostToCallbackThread(base::OneShotClosure task) {
  base::scoped_refptr<base::SequencedTaskRunner> runner = callback_thread_->task_runner();
  // After Stop the thread takes no more work; the task is dropped unrun.
  if (runner)
    runner->PostTask(FROM_HERE, std::move(task));
}

void HttpClientCurl::DoAddRequest(HttpRequestRecord record) {
  base::AutoLock hold(lock_);
  const int64_t id = record.id;
  // An entry still pending under the same id is replaced. |id| is read beforehand because the
  // record is moved.
  pending_[id] = std::move(record);
  wake_.Signal();
}

void HttpClientCurl::DoCancelRequest(int64_t id) {
  base::AutoLock hold(lock_);
  // A request still pending has no libcurl handle, so erasing it is enough. A running one is only
  // marked; the loop takes its handle out of |multi_| in its next round.
  if (pending_.erase(id) == 0) {
    for (const std::shared_ptr<HttpCurlTransfer>& transfer : running_) {
      if (transfer->id() == id)
        transfer->Cancel();
    }
  }
  wake_.Signal();
}

void HttpClientCurl::DoCancelAllRequests() {
  base::AutoLock hold(lock_);
  pending_.clear();
  for (const std::shared_ptr<HttpCurlTransfer>& transfer : running_)
    transfer->Cancel();
  wake_.Signal();
}

// Ids are handed out from 1, so 0 is free to mean every request. A pending request only keeps the
// flag, which StartPendingLocked applies once its transfer exists.
void HttpClientCurl::PauseOnCallbackThread(int64_t id) {
  base::AutoLock hold(lock_);
  for (auto& entry : pending_) {
    if (id == 0 || entry.first == id)
      entry.second.paused = true;
  }
  for (const std::shared_ptr<HttpCurlTransfer>& transfer : running_) {
    if (id == 0 || transfer->id() == id)
      transfer->Pause();
  }
  // The loop need not wake: nothing new is to be done.
}

void HttpClientCurl::ResumeOnCallbackThread(int64_t id) {
  base::AutoLock hold(lock_);
  for (auto& entry : pending_) {
    if (id == 0 || entry.first == id)
      entry.second.paused = false;
  }
  for (const std::shared_ptr<HttpCurlTransfer>& transfer : running_) {
    if (id == 0 || transfer->id() == id)
      transfer->Resume();
  }
  // Wakes the loop so that the next curl_multi_perform carries the resumed transfers on without
  // waiting out the timeout.
  wake_.Signal();
}

// StartPendingLocked reads |config_| when it creates a transfer, so requests already pending also
// start with the new settings.
void HttpClientCurl::DoApplyConfig(HttpClientConfig config) {
  base::AutoLock hold(lock_);
  if (config.max_recv_speed > 0) {
    for (const std::shared_ptr<HttpCurlTransfer>& transfer : running_)
      transfer->SetMaxRecvSpeed(config.max_recv_speed);
  }
  config_ = std::move(config);
  wake_.Signal();
}

void HttpClientCurl::RunLoop() {
  base::AutoLock hold(lock_);
  // What the last curl_multi_perform reported.
  int curl_running = 0;
  // Each round waits first, which is when other threads get |lock_|, and then does its libcurl
  // work with the lock held.
  for (;;) {
    // Every table change and every delivered event signals this wait.
    const bool busy = !pending_.empty() || curl_running > 0;
    wake_.TimedWait(base::TimeDelta::FromMilliseconds(busy ? kBusyWaitMs : kIdleWaitMs));
    // Saves the requests in start order, then the pending ones in id order. Every easy handle
    // leaves |multi_| before |running_| is cleared, since clearing can destroy the transfers that
    // own them.
    if (stop_requested_) {
      for (const std::shared_ptr<HttpCurlTransfer>& transfer : running_) {
        if (!transfer->cancelled())
          unfinished_.push_back(transfer->record());
        transfer->Cancel();
        curl_multi_remove_handle(multi_, transfer->easy());
      }
      for (auto& entry : pending_)
        unfinished_.push_back(std::move(entry.second));
      running_.clear();
      pending_.clear();
      return;
    }
    if (pending_.empty() && running_.empty())
      continue;
    // Cancelled transfers go first, so libcurl does no more work for them in this round.
    RemoveCancelledLocked();
    StartPendingLocked();

    // With a timeout of 0 this polls and returns at once. The pause between rounds comes from
    // |wake_|, which releases |lock_|; blocking here would keep the callback thread out.
    const CURLMcode code = curl_multi_wait(multi_, nullptr, 0, 0, nullptr);
    if (code != CURLM_OK) {
      LogPrintf(0, __FILE__, __LINE__, "curl mcode: %d  %s", static_cast<int>(code),
                curl_multi_strerror(code));
      continue;
    }
    curl_running = PerformLocked();
  }
}

// After a failed perform the finished transfers are still collected, as libcurl may have queued
// their messages earlier. The returned count sets the length of the loop's next wait.
int HttpClientCurl::PerformLocked() {
  const int64_t perform_start_ms = base::MonotonicTime::NowInMilliseconds();
  int running = 0;
  const CURLMcode code = curl_multi_perform(multi_, &running);
  if (code != CURLM_OK) {
    LogPrintf(1, __FILE__, __LINE__, "curl mcode: %d  %s", static_cast<int>(code),
              curl_multi_strerror(code));
  }
  const int64_t perform_ms = base::MonotonicTime::NowInMilliseconds() - perform_start_ms;
  if (perform_ms > kSlowStepMs) {
    LogPrintf(0, __FILE__, __LINE__, "curl perform cost time: %ld ms",
              static_cast<long>(perform_ms));
  }

  const int64_t info_start_ms = base::MonotonicTime::NowInMilliseconds();
  ProcessDoneTransfersLocked();
  const int64_t info_ms = base::MonotonicTime::NowInMilliseconds() - info_start_ms;
  if (info_ms > kSlowStepMs) {
    LogPrintf(0, __FILE__, __LINE__, "curl process multi info cost time: %ld ms",
              static_cast<long>(info_ms));
  }
  return running;
}

// The stable partition keeps the others in start order: A, B (cancelled), C becomes A, C, B, then
// B's handle is removed and B erased. No event is posted for it.
void HttpClientCurl::RemoveCancelledLocked() {
  auto cancelled = std::stable_partition(
      running_.begin(), running_.end(),
      [](const std::shared_ptr<HttpCurlTransfer>& transfer) { return !transfer->cancelled(); });
  for (auto it = cancelled; it != running_.end(); ++it)
    curl_multi_remove_handle(multi_, (*it)->easy());
  running_.erase(cancelled, running_.end());
}

void HttpClientCurl::StartPendingLocked() {
  // The table is ordered by id, so requests start in id order.
  for (auto& entry : pending_) {
    auto transfer = std::make_shared<HttpCurlTransfer>(this, config_);
    running_.push_back(transfer);
    // Read before the move on the next line hands the record to the transfer.
    const bool paused = entry.second.paused;
    transfer->ApplyRequest(std::move(entry.second));
    curl_multi_add_handle(multi_, transfer->easy());
    if (paused)
      transfer->Pause();
  }
  pending_.clear();
}

// Reads messages until libcurl has none left. Each finished transfer posts its result first, then
// leaves |multi_|, then |running_|.
void HttpClientCurl::ProcessDoneTransfersLocked() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE)
      continue;
    // The message dies with the handle's removal: copy what is needed.
    CURL* const easy = message->easy_handle;
    const CURLcode result = message->data.result;
    auto it = std::find_if(running_.begin(), running_.end(),
                           [easy](const std::shared_ptr<HttpCurlTransfer>& transfer) {
                             return transfer->easy() == easy;
                           });
    if (it == running_.end()) {
      LogPrintf(1, __FILE__, __LINE__, "the completed handle not found");
      continue;
    }
    // A copy of the pointer, not a reference into the vector, so the transfer stays alive while it
    // is being erased.
    const std::shared_ptr<HttpCurlTransfer> transfer = *it;
    FinishTransferLocked(transfer.get(), result);
    curl_multi_remove_handle(multi_, easy);
    running_.erase(std::find(running_.begin(), running_.end(), transfer));
  }
}

// Posts the one end event of a transfer, or none if it was cancelled; the caller removes the
// handle either way.
void HttpClientCurl::FinishTransferLocked(HttpCurlTransfer* transfer, CURLcode curl_code) {
  if (transfer->cancelled())
    return;
  // A missing or unreadable upload file is a read error, whichever way
  // libcurl ended the transfer.
  if (curl_code != CURLE_OK && transfer->upload_read_failed())
    curl_code = CURLE_READ_ERROR;
  const HttpRequestRecord& record = transfer->record();
  auto response = std::make_unique<HttpResponse>();
  HttpRequestResult result = kHttpRequestFailed;
  // On a libcurl error the response carries only a code and a text, even if some headers or body
  // had arrived.
  if (curl_code != CURLE_OK) {
    response->code = HttpErrorCodeFromCurlCode(curl_code);
    response->status_text = curl_easy_strerror(curl_code);
    LogPrintf(1, __FILE__, __LINE__, "curl code: %d  %s, request info url: %s and method: %s",
              static_cast<int>(curl_code), response->status_text.c_str(), record.url.c_str(),
              record.method.c_str());
  } else {
    response->headers = transfer->TakeHeaders();
    if (record.buffered)
      response->body = transfer->TakeBody();
    response->remote_endpoint = transfer->RemoteEndpoint();
    const int64_t status = transfer->ResponseStatus();
    response->code = HttpErrorCodeFromStatus(status);
    response->status_text = HttpStatusText(response->code);
    // A completed transfer can still be a failed request: |curl_code| is 0, the status decides the
    // result, and the response keeps its headers.
    result = IsHttpSuccessStatus(status) ? kHttpRequestSucceeded : kHttpRequestFailed;
  }
  if (!record.buffered)
    response->body.Clear();
  // The record is copied into the task, as the transfer may be gone when it runs. Posted from the
  // loop thread like the stream events, it comes after all of that transfer's earlier ones.
  PostToCallbackThread(base::BindOnce(&HttpClientCurl::DeliverComplete, this, record.buffered,
                                      static_cast<int32_t>(curl_code), result, record,
                                      std::move(response)));
}

void HttpClientCurl::PostStreamHeaders(const HttpRequestRecord& record,
                                       std::unique_ptr<HttpResponse> response) {
  PostToCallbackThread(
      base::BindOnce(&HttpClientCurl::DeliverStreamHeaders, this, record, std::move(response)));
}

void HttpClientCurl::PostStreamData(const HttpRequestRecord& record,
                                    std::unique_ptr<HttpResponse> response) {
  PostToCallbackThread(
      base::BindOnce(&HttpClientCurl::DeliverStreamData, this, record, std::move(response)));
}

void HttpClientCurl::PostProgress(const HttpRequestRecord& record, int64_t total, int64_t done) {
  PostToCallbackThread(base::BindOnce(&HttpClientCurl::DeliverProgress, this, record, total, done));
}

void HttpClientCurl::DeliverComplete(bool buffered,
                                     int32_t curl_code,
                                     HttpRequestResult result,
                                     HttpRequestRecord record,
                                     std::unique_ptr<HttpResponse> response) {
  if (buffered)
    delegate_->OnComplete(curl_code, result, record, std::move(response));
  else
    delegate_->OnStreamComplete(curl_code, result, record, std::move(response));
  WakeLoop();
}

void HttpClientCurl::DeliverStreamHeaders(HttpRequestRecord record,
                                          std::unique_ptr<HttpResponse> response) {
  delegate_->OnStreamHeaders(kHttpRequestPending, record, std::move(response));
  WakeLoop();
}

void HttpClientCurl::DeliverStreamData(HttpRequestRecord record,
                                       std::unique_ptr<HttpResponse> response) {
  delegate_->OnStreamData(kHttpRequestPending, record, std::move(response));
  WakeLoop();
}

void HttpClientCurl::DeliverProgress(HttpRequestRecord record, int64_t total, int64_t done) {
  delegate_->OnProgress(record, total, done);
  WakeLoop();
}

// Runs after the loop was joined, so |pending_| holds just the requests whose tasks ran too late
// for it. If the loop saved 4 and 5 and request 6 was added afterwards, the delegate gets 4, 5, 6.
// The list is taken under |lock_| and handed over without it.
void HttpClientCurl::DeliverWindDown() {
  std::vector<HttpRequestRecord> unfinished;
  {
    base::AutoLock hold(lock_);
    unfinished = std::move(unfinished_);
    for (auto& entry : pending_)
      unfinished.push_back(std::move(entry.second));
    pending_.clear();
  }
  delegate_->OnWindDown(std::move(unfinished));
}

// Takes |lock_| itself, so a caller must not hold it; the call may block until the loop reaches
// its wait.
void HttpClientCurl::WakeLoop() {
  base::AutoLock hold(lock_);
  wake_.Signal();
}

}  // namespace mirava
