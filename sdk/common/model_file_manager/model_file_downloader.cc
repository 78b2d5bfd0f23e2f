#include "sdk/common/model_file_manager/model_file_downloader.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/dispatch_queue.h"
#include "sdk/common/model_file_manager/internal/model_log.h"
#include "sdk/common/model_file_manager/model_file_defines.h"

const char kModelCaBundleConfigKey[] = "com.mirava.model.ca.bundle";
const char kModelRetryDelayConfigKey[] = "com.mirava.model.retry.delay.ms";
const char kModelMaxArchiveBytesConfigKey[] = "com.mirava.model.archive.max.bytes";

namespace {

constexpr int32_t kMaxRetries = 2;
constexpr int32_t kDefaultRetryDelayMs = 3000;
constexpr int64_t kDefaultMaxArchiveBytes = int64_t{1} << 30;
constexpr int32_t kHttpNotFound = 404;

std::shared_ptr<mirava::DispatchQueue> CommonQueue() {
  return mirava::GetDispatchQueue(mirava::kThreadBizIdCommon);
}

}  // namespace

std::unique_ptr<mirava::HttpClient> CreateModelHttpClient(const mirava::HttpClientConfig& config) {
  return mirava::CreateHttpClient(config);
}

struct ModelFileDownloader::Task {
  ~Task() {
    if (archive_fd >= 0)
      close(archive_fd);
  }

  // Set when the task is made; the client is thread-safe.
  int32_t id = 0;
  std::string version;
  std::string url;
  base::FilePath archive_path;
  base::FilePath folder;
  int64_t max_archive_bytes = kDefaultMaxArchiveBytes;
  std::unique_ptr<mirava::HttpClient> client;

  // Written on the common queue under the downloader's lock.
  int64_t request_id = 0;
  // Common queue only.
  int32_t retry_count = 0;

  // The body of the current request: written on the HTTP callback thread,
  // reset and closed on the common queue once that request can send no more.
  std::mutex body_lock;
  int archive_fd = -1;       // guarded by |body_lock|
  bool status_ok = false;    // guarded: a 2xx header block arrived
  bool body_failed = false;  // guarded: a chunk was refused; the rest is ignored
  int64_t written = 0;       // guarded

  void CloseArchiveLocked() {
    if (archive_fd >= 0)
      close(archive_fd);
    archive_fd = -1;
  }
};

ModelFileDownloader::ModelFileDownloader(ModelFileDownloadDelegate* delegate,
                                         ModelHttpClientFactory client_factory)
    : delegate_(delegate), client_factory_(client_factory) {}

ModelFileDownloader::~ModelFileDownloader() {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& entry : tasks_) {
    if (entry.second->client && entry.second->request_id != 0)
      entry.second->client->Cancel(entry.second->request_id);
  }
  tasks_.clear();
  request_ids_.clear();
}

void ModelFileDownloader::Download(int32_t id, int32_t environment_flag) {
  std::shared_ptr<Task> task;
  bool no_client = false;
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  mirava::HttpClientConfig config;
  config.ca_bundle_path = center->GetString(kModelCaBundleConfigKey, "");
  std::unique_ptr<mirava::HttpClient> client = client_factory_(config);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (tasks_.count(id))
      return;
    if (!client) {
      no_client = true;
    } else {
      task = std::make_shared<Task>();
      ModelFileInfo info = GetModelFileDefines()->GetModelFileInfo(id, environment_flag);
      task->id = id;
      task->version = info.version;
      task->url = info.download_url;
      task->archive_path = info.local_archive_path;
      if (!info.local_archive_path.empty())
        task->folder = info.local_archive_path.DirName();
      task->max_archive_bytes =
          center->GetValue(kModelMaxArchiveBytesConfigKey, kDefaultMaxArchiveBytes)
              .value.value_or(kDefaultMaxArchiveBytes);
      task->client = std::move(client);
      tasks_[id] = task;
    }
  }
  std::weak_ptr<ModelFileDownloader> weak_self = weak_from_this();
  if (no_client) {
    // Nothing is left behind for the id, so later requests start afresh; the
    // listeners of this one hear of the failure.
    MODEL_LOG(kModelLogError, "create http client failed, id: %d", id);
    CommonQueue()->PostTaskDirect(
        FROM_HERE, base::BindOnce(
                       [](std::weak_ptr<ModelFileDownloader> weak_self, int32_t id) {
                         if (std::shared_ptr<ModelFileDownloader> self = weak_self.lock()) {
                           self->delegate_->OnDownloadCompleted(id, kModelFileDownloadFailed, false,
                                                                base::FilePath(), std::string());
                         }
                       },
                       weak_self, id));
    return;
  }
  CommonQueue()->PostTaskDirect(
      FROM_HERE, base::BindOnce(
                     [](std::weak_ptr<ModelFileDownloader> weak_self, std::shared_ptr<Task> task) {
                       if (std::shared_ptr<ModelFileDownloader> self = weak_self.lock())
                         self->FirstStep(std::move(task));
                     },
                     weak_self, task));
}

void ModelFileDownloader::Cancel(int32_t id) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = tasks_.find(id);
    if (found == tasks_.end())
      return;
    task = std::move(found->second);
    tasks_.erase(found);
    // Also when the request already ended: a cancelled id is never reported.
    task->client->Cancel(task->request_id);
    request_ids_.erase(task->request_id);
  }
  // |task| (and its client) may go here or in a step still queued.
}

bool ModelFileDownloader::IsCurrent(const std::shared_ptr<Task>& task) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = tasks_.find(task->id);
  return found != tasks_.end() && found->second == task;
}

void ModelFileDownloader::FirstStep(std::shared_ptr<Task> task) {
  if (!IsCurrent(task))
    return;
  if (task->folder.empty()) {
    MODEL_LOG(kModelLogError, "no model folder to download into, id: %d", task->id);
    Complete(task->id, kModelFileDownloadFailed, false, base::FilePath(), std::string());
    return;
  }
  if (verifier_.Verify(task->folder, task->version)) {
    Complete(task->id, kModelFileOk, true, task->folder, task->version);
    return;
  }
  StartTransfer(std::move(task));
}

void ModelFileDownloader::StartTransfer(std::shared_ptr<Task> task) {
  // A retry that falls due after its task was cancelled starts nothing.
  if (!IsCurrent(task))
    return;
  if (task->request_id != 0)
    task->client->Cancel(task->request_id);
  {
    std::lock_guard<std::mutex> hold(task->body_lock);
    task->CloseArchiveLocked();
    task->status_ok = false;
    task->body_failed = false;
    task->written = 0;
  }
  DeleteModelFolder(task->id);

  mirava::HttpRequest request;
  request.url = task->url;
  request.method = "GET";
  const int64_t request_id = task->client->SendStreaming(
      request, base::BindRepeating(&ModelFileDownloader::OnStreamEvent, weak_from_this(),
                                   std::weak_ptr<Task>(task)));
  {
    std::lock_guard<std::mutex> hold(lock_);
    request_ids_.erase(task->request_id);
    task->request_id = request_id;
    request_ids_[request_id] = task->id;
  }
  MODEL_LOG(kModelLogInfo,
            "start download model file, id: %d, url: %s, request_id: %ld, retry_count: %d",
            task->id, task->url.c_str(), static_cast<long>(request_id), task->retry_count);
  if (request_id < 0) {
    // An empty URL: no callback will come.
    RetryOrFail(std::move(task), kModelFileDownloadFailed);
  }
}

// static
void ModelFileDownloader::OnStreamEvent(std::weak_ptr<ModelFileDownloader> weak_self,
                                        std::weak_ptr<Task> weak_task,
                                        mirava::HttpRequestResult result,
                                        const mirava::HttpRequest& request,
                                        std::unique_ptr<mirava::HttpResponse> response,
                                        bool* pause) {
  std::shared_ptr<Task> task = weak_task.lock();
  if (!task)
    return;
  if (result != mirava::kHttpRequestPending) {
    const int32_t code = response ? response->code : mirava::kHttpErrorUnknown;
    CommonQueue()->PostTaskDirect(
        FROM_HERE, base::BindOnce(
                       [](std::weak_ptr<ModelFileDownloader> weak_self, std::shared_ptr<Task> task,
                          int64_t request_id, mirava::HttpRequestResult result, int32_t code) {
                         if (std::shared_ptr<ModelFileDownloader> self = weak_self.lock())
                           self->OnTransferEnded(std::move(task), request_id, result, code);
                       },
                       weak_self, task, request.id, result, code));
    return;
  }
  std::lock_guard<std::mutex> hold(task->body_lock);
  if (!pause) {
    // The header block of a 2xx response: only such a body is the archive.
    task->status_ok = true;
    return;
  }
  if (!task->status_ok || task->body_failed || !response || response->body.empty())
    return;
  const char* data = reinterpret_cast<const char*>(response->body.data());
  const size_t size = response->body.size();
  bool too_large = task->written + static_cast<int64_t>(size) > task->max_archive_bytes;
  bool failed = too_large;
  if (!failed && task->archive_fd < 0) {
    if (!base::DirectoryExists(task->folder) && !base::CreateDirectory(task->folder)) {
      MODEL_LOG(kModelLogError, "create directory failed:%s", task->folder.value().c_str());
      failed = true;
    } else {
      task->archive_fd =
          open(task->archive_path.value().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
      failed = task->archive_fd < 0;
    }
  }
  size_t done = 0;
  while (!failed && done < size) {
    const ssize_t put = write(task->archive_fd, data + done, size - done);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      failed = true;
    else
      done += static_cast<size_t>(put);
  }
  if (!failed) {
    task->written += static_cast<int64_t>(size);
    return;
  }
  // A gap would corrupt the archive: the transfer ends here as a failed one.
  task->body_failed = true;
  task->CloseArchiveLocked();
  if (too_large) {
    MODEL_LOG(kModelLogError, "model file too large, id: %d, limit: %lld", task->id,
              static_cast<long long>(task->max_archive_bytes));
  } else {
    MODEL_LOG(kModelLogError, "write model file failed, id: %d, path: %s, errno: %d", task->id,
              task->archive_path.value().c_str(), errno);
  }
  // The client may not be called from its own callback: the common queue
  // cancels the request.
  CommonQueue()->PostTaskDirect(
      FROM_HERE, base::BindOnce(
                     [](std::weak_ptr<ModelFileDownloader> weak_self, std::shared_ptr<Task> task,
                        int64_t request_id, bool too_large) {
                       if (std::shared_ptr<ModelFileDownloader> self = weak_self.lock())
                         self->OnBodyFailed(std::move(task), request_id, too_large);
                     },
                     weak_self, task, request.id, too_large));
}

void ModelFileDownloader::OnBodyFailed(std::shared_ptr<Task> task,
                                       int64_t request_id,
                                       bool too_large) {
  if (!IsCurrent(task) || task->request_id != request_id)
    return;
  task->client->Cancel(request_id);
  base::DeleteFile(task->archive_path, false);
  if (too_large)
    Complete(task->id, kModelFileDownloadFailed, false, base::FilePath(), std::string());
  else
    RetryOrFail(std::move(task), kModelFileDownloadFailed);
}

void ModelFileDownloader::OnTransferEnded(std::shared_ptr<Task> task,
                                          int64_t request_id,
                                          mirava::HttpRequestResult result,
                                          int32_t code) {
  if (!IsCurrent(task) || task->request_id != request_id)
    return;
  bool body_failed = false;
  {
    std::lock_guard<std::mutex> hold(task->body_lock);
    task->CloseArchiveLocked();
    body_failed = task->body_failed;
  }
  // Handled by OnBodyFailed, which is queued behind this step.
  if (body_failed)
    return;
  if (code == kHttpNotFound) {
    MODEL_LOG(kModelLogError, "model file 404 not found, id: %d, url: %s", task->id,
              task->url.c_str());
    base::DeleteFile(task->archive_path, false);
    Complete(task->id, kModelFileNotFound, false, base::FilePath(), std::string());
    return;
  }
  if (result == mirava::kHttpRequestSucceeded) {
    ExtractAndVerify(std::move(task));
    return;
  }
  MODEL_LOG(kModelLogError, "download model file transfer failed, id: %d, code: %d", task->id,
            code);
  base::DeleteFile(task->archive_path, false);
  RetryOrFail(std::move(task), kModelFileDownloadFailed);
}

void ModelFileDownloader::ExtractAndVerify(std::shared_ptr<Task> task) {
  if (!UnzipTo(task->archive_path, task->folder)) {
    MODEL_LOG(kModelLogError, "unzip failed, from: %s, to: %s, will retry download, url: %s",
              task->archive_path.value().c_str(), task->folder.value().c_str(), task->url.c_str());
    RetryOrFail(std::move(task), kModelFileUnzipFailed);
    return;
  }
  if (verifier_.Verify(task->folder, task->version)) {
    Complete(task->id, kModelFileOk, false, task->folder, task->version);
    return;
  }
  MODEL_LOG(kModelLogError, "model file verify failed, path: %s", task->folder.value().c_str());
  Complete(task->id, kModelFileVerifyFailed, false, base::FilePath(), std::string());
}

void ModelFileDownloader::RetryOrFail(std::shared_ptr<Task> task, int32_t code) {
  if (task->retry_count >= kMaxRetries) {
    MODEL_LOG(kModelLogInfo, "download model file failed, after retry times %d", task->retry_count);
    Complete(task->id, code, false, base::FilePath(), std::string());
    return;
  }
  ++task->retry_count;
  MODEL_LOG(kModelLogInfo, "retry download model file, id: %d, retry_count: %d", task->id,
            task->retry_count);
  const int64_t delay_ms =
      mirava::ConfigCenter::GetInstance()->GetInt(kModelRetryDelayConfigKey, kDefaultRetryDelayMs);
  CommonQueue()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<ModelFileDownloader> weak_self, std::shared_ptr<Task> task) {
            if (std::shared_ptr<ModelFileDownloader> self = weak_self.lock())
              self->StartTransfer(std::move(task));
          },
          weak_from_this(), std::move(task)),
      (delay_ms < 0 ? 0 : delay_ms) * 1000);
}

void ModelFileDownloader::Complete(int32_t id,
                                   int32_t code,
                                   bool is_local_cached,
                                   const base::FilePath& folder,
                                   const std::string& version) {
  MODEL_LOG(kModelLogInfo,
            "download model file completed, id: %d, err_code: %d, is_local_cached: %d, path: %s, "
            "version: %s",
            id, code, is_local_cached ? 1 : 0, folder.value().c_str(), version.c_str());
  // The task goes before the listeners hear: one that asks again from its
  // callback starts a new download instead of joining the finished one.
  Cancel(id);
  delegate_->OnDownloadCompleted(id, code, is_local_cached, folder, version);
}
