/*
 * Carries one model request from the caller's thread through a chain of steps on the common queue:
 * check the cached version folder, stream the archive to disk, extract, verify, report. A step
 * either posts or calls the next one or ends in Complete, which drops the task before telling the
 * manager. Two maps under the lock tie this together: one from model id to its task, the other
 * from request id to model id, so that stream events can find their task. Steps still queued after
 * a cancel look themselves up again and stop when they are no longer the id's task.
 */
#include "sdk/common/model_file_manager/model_file_downloader.h"

#include <utility>

#include "base/bind.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/dispatch_queue.h"
#include "sdk/common/model_file_manager/internal/model_log.h"
#include "sdk/common/model_file_manager/model_file_defines.h"
#include "sdk/common/model_file_manager/model_file_manager.h"

const char kModelCaBundleConfigKey[] = "com.mirava.model.ca.bundle";
const char kModelMaxArchiveBytesConfigKey[] = "com.mirava.model.archive.max.bytes";

namespace {

// Counts repeats after the first transfer, so 2 allows three transfers in all.
constexpr int32_t kMaxRetries = 2;
constexpr int64_t kDefaultMaxArchiveBytes = int64_t{1} << 30;
constexpr int32_t kHttpNotFound = 404;

std::shared_ptr<mirava::DispatchQueue> CommonQueue() {
  return mirava::GetDispatchQueue(mirava::kThreadBizIdCommon);
}

}  // namespace

// Matches ModelHttpClientFactory, so it can be handed to the downloader's constructor as a plain
// function pointer.
std::unique_ptr<mirava::HttpClient> CreateModelHttpClient(const mirava::HttpClientConfig& config) {
  return mirava::CreateHttpClient(config);
}

// Set when the task is made, then read and written on the common queue only
// (the request id also under the downloader's lock); the client is
// thread-safe.
struct ModelFileDownloader::Task {
  int32_t id = 0;
  std::string version;
  std::string url;
  base::FilePath archive_path;
  // The directory of |archive_path|; empty when the model table gave no path, which FirstStep
  // turns into a failure.
  base::FilePath folder;
  int64_t max_archive_bytes = kDefaultMaxArchiveBytes;
  std::unique_ptr<mirava::HttpClient> client;
  // 0 until the first send; below 0 when the client refused the request.
  int64_t request_id = 0;
  // Shared by transfer and extraction failures: one of each uses up both retries.
  int32_t retry_count = 0;
  // Body bytes of the current request so far, for the size cap.
  int64_t received = 0;
};

ModelFileDownloader::ModelFileDownloader(ModelFileManager* manager,
                                         ModelHttpClientFactory client_factory,
                                         int64_t retry_delay_us)
    : manager_(manager), client_factory_(client_factory), retry_delay_us_(retry_delay_us) {}

// Cancels what is still in flight. A queued step may keep its Task alive a little longer, but its
// weak pointer to the downloader no longer locks, so it does nothing.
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
  // Made before the lock is taken, so the factory does not run under |lock_|. When the id already
  // has a task, this client is dropped unused.
  std::unique_ptr<mirava::HttpClient> client = client_factory_(config);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (tasks_.count(id))
      return;
    if (!client) {
      no_client = true;
    } else {
      task = std::make_shared<Task>();
      // A snapshot: the task keeps this version, URL and path through its retries, even if the
      // table's entry changes meanwhile. For an unknown id the path is empty, and the request
      // fails in FirstStep.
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
      // Entered under the same lock as the check above, so two simultaneous calls for one id
      // cannot both start a task.
      tasks_[id] = task;
    }
  }
  // Empty unless the downloader is held by a shared pointer; the posted steps would then do
  // nothing.
  std::weak_ptr<ModelFileDownloader> weak_self = weak_from_this();
  if (no_client) {
    // Nothing is left behind for the id, so later requests start afresh; the
    // listeners of this one hear of the failure.
    MODEL_LOG(kModelLogError, "create http client failed, id: %d", id);
    // Posted rather than called here, so that the manager hears of this failure on the common
    // queue, as it does of other completions.
    CommonQueue()->PostTaskDirect(
        FROM_HERE, base::BindOnce(
                       [](std::weak_ptr<ModelFileDownloader> weak_self, int32_t id) {
                         if (std::shared_ptr<ModelFileDownloader> self = weak_self.lock()) {
                           self->manager_->OnDownloadCompleted(id, kModelFileDownloadFailed, false,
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
  // Declared outside the locked block: if this is the last reference, the client is destroyed
  // after |lock_| is released.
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

// Compares the task itself, not just the id: after a Cancel and a new Download the id is present
// again, but a step left over from the old task must still stop.
bool ModelFileDownloader::IsCurrent(const std::shared_ptr<Task>& task) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = tasks_.find(task->id);
  return found != tasks_.end() && found->second == task;
}

// StartTransfer erases the previous request id when it records a new one, and Cancel erases the
// latest, so late events of a replaced or cancelled request get null here.
std::shared_ptr<ModelFileDownloader::Task> ModelFileDownloader::FindTask(int64_t request_id) {
  std::lock_guard<std::mutex> hold(lock_);
  auto id = request_ids_.find(request_id);
  if (id == request_ids_.end())
    return nullptr;
  auto task = tasks_.find(id->second);
  return task == tasks_.end() ? nullptr : task->second;
}

void ModelFileDownloader::FirstStep(std::shared_ptr<Task> task) {
  if (!IsCurrent(task))
    return;
  if (task->folder.empty()) {
    MODEL_LOG(kModelLogError, "no model folder to download into, id: %d", task->id);
    Complete(task->id, kModelFileDownloadFailed, false, base::FilePath(), std::string());
    return;
  }
  // Must come before StartTransfer, which deletes the id's whole model folder, a valid cached
  // version included.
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
  // On a retry, ends the previous request before its files are deleted.
  if (task->request_id != 0)
    task->client->Cancel(task->request_id);
  // The cap applies to each transfer. Without the reset, 600 MiB from a failed try and 600 MiB
  // from its retry would count as 1200 MiB and exceed the default 1024 MiB.
  task->received = 0;
  // WriteChunk appends, so bytes left from an earlier try would end up in front of the new
  // archive.
  DeleteModelFolder(task->id);

  mirava::HttpRequest request;
  request.url = task->url;
  request.method = "GET";
  const int64_t request_id = task->client->SendStreaming(
      request, base::BindRepeating(&ModelFileDownloader::OnStreamEvent, weak_from_this()));
  {
    // Recording the id after the send loses no event: events are handled on the common queue,
    // which this step occupies until it returns.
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
                                        mirava::HttpRequestResult result,
                                        const mirava::HttpRequest& request,
                                        std::unique_ptr<mirava::HttpResponse> response,
                                        bool* /*pause*/) {
  // On the client's callback thread: every event is handled on the common
  // queue, whose order keeps the order of one request's events.
  CommonQueue()->PostTaskDirect(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<ModelFileDownloader> weak_self, int64_t request_id,
             mirava::HttpRequestResult result, std::unique_ptr<mirava::HttpResponse> response) {
            if (std::shared_ptr<ModelFileDownloader> self = weak_self.lock())
              self->HandleStreamEvent(request_id, result, std::move(response));
          },
          std::move(weak_self), request.id, result, std::move(response)));
}

void ModelFileDownloader::HandleStreamEvent(int64_t request_id,
                                            mirava::HttpRequestResult result,
                                            std::unique_ptr<mirava::HttpResponse> response) {
  // This local reference keeps the task alive for the whole call, even after Complete has removed
  // it from the map; WriteChunk relies on that, as it takes the task by reference.
  std::shared_ptr<Task> task = FindTask(request_id);
  if (!task)
    return;
  const int32_t code = response ? response->code : mirava::kHttpErrorUnknown;
  // Checked before |result|, so the body of a 404 answer is not written as an archive, and the
  // first event with this code ends the task. Other status codes are not singled out; |result|
  // alone decides.
  if (code == kHttpNotFound) {
    MODEL_LOG(kModelLogError, "model file 404 not found, id: %d, url: %s", task->id,
              task->url.c_str());
    Complete(task->id, kModelFileNotFound, false, base::FilePath(), std::string());
    return;
  }
  switch (result) {
    case mirava::kHttpRequestPending:
      // The header block carries no body and is passed over here.
      if (response && !response->body.empty())
        WriteChunk(task, response->body);
      return;
    case mirava::kHttpRequestSucceeded:
      // An answer with an empty body also gets here. No chunk created the archive, so extraction
      // fails and the request is retried.
      ExtractAndVerify(std::move(task));
      return;
    case mirava::kHttpRequestFailed:
      RetryOrFail(std::move(task), kModelFileDownloadFailed);
      return;
  }
}

void ModelFileDownloader::WriteChunk(const std::shared_ptr<Task>& task,
                                     const base::ByteBuffer& chunk) {
  task->received += static_cast<int64_t>(chunk.size());
  // A body of exactly the limit passes. With a limit of 10 bytes, chunks of 6 and 5 make 11, and
  // the second is refused before it is written.
  if (task->received > task->max_archive_bytes) {
    MODEL_LOG(kModelLogError, "model file too large, id: %d, limit: %lld", task->id,
              static_cast<long long>(task->max_archive_bytes));
    base::DeleteFile(task->archive_path, false);
    // Completing cancels the request: the chunks still queued find no task.
    Complete(task->id, kModelFileDownloadFailed, false, base::FilePath(), std::string());
    return;
  }
  // The folder is missing at the first chunk of a transfer, since StartTransfer deleted it.
  if (!base::DirectoryExists(task->folder) && !base::CreateDirectory(task->folder)) {
    MODEL_LOG(kModelLogError, "create directory failed:%s", task->folder.value().c_str());
    return;
  }
  // A chunk that cannot be written is dropped: the damage shows when the
  // archive is extracted or verified.
  base::File archive(task->archive_path, base::File::kFileOpenAlways | base::File::kFileWrite |
                                             base::File::kFileAppend);
  // The file is opened for each chunk and closed on return, so no write handle is open when
  // ExtractAndVerify reads the archive.
  if (archive.IsValid())
    archive.WriteAtCurrentPosChecked(reinterpret_cast<const char*>(chunk.data()), chunk.size());
}

void ModelFileDownloader::ExtractAndVerify(std::shared_ptr<Task> task) {
  if (!UnzipTo(task->archive_path, task->folder)) {
    MODEL_LOG(kModelLogError, "unzip failed, from: %s, to: %s, will retry download, url: %s",
              task->archive_path.value().c_str(), task->folder.value().c_str(), task->url.c_str());
    RetryOrFail(std::move(task), kModelFileUnzipFailed);
    return;
  }
  if (verifier_.Verify(task->folder, task->version)) {
    // |folder| and |version| go by reference into the task, which Complete removes from the map;
    // the |task| parameter held here keeps them valid until the manager has been called.
    Complete(task->id, kModelFileOk, false, task->folder, task->version);
    return;
  }
  MODEL_LOG(kModelLogError, "model file verify failed, path: %s", task->folder.value().c_str());
  Complete(task->id, kModelFileVerifyFailed, false, base::FilePath(), std::string());
}

// With the limit of 2, failures at counts 0 and 1 schedule another transfer and the failure at
// count 2 completes with |code|, the reason of the last failure only. At the default delay that
// adds about 6 s of waiting. The task stays in the map during the delay, so a Download of the id
// joins it, and a Cancel makes the delayed step end at its IsCurrent check.
void ModelFileDownloader::RetryOrFail(std::shared_ptr<Task> task, int32_t code) {
  if (task->retry_count >= kMaxRetries) {
    MODEL_LOG(kModelLogInfo, "download model file failed, after retry times %d", task->retry_count);
    Complete(task->id, code, false, base::FilePath(), std::string());
    return;
  }
  ++task->retry_count;
  MODEL_LOG(kModelLogInfo, "retry download model file, id: %d, retry_count: %d", task->id,
            task->retry_count);
  CommonQueue()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(
          [](std::weak_ptr<ModelFileDownloader> weak_self, std::shared_ptr<Task> task) {
            if (std::shared_ptr<ModelFileDownloader> self = weak_self.lock())
              self->StartTransfer(std::move(task));
          },
          weak_from_this(), std::move(task)),
      retry_delay_us_);
}

// Call it without |lock_| held: Cancel takes that mutex, which is not recursive, and a listener
// may call Download from within the manager's callback.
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
  manager_->OnDownloadCompleted(id, code, is_local_cached, folder, version);
}
