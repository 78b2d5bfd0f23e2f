// ModelFileDownloader: fetches the archive of one model id from the content
// server into the id's version folder, extracts it there, verifies the
// result and reports to the model file manager (OnDownloadCompleted).
//
//   auto downloader = std::make_shared<ModelFileDownloader>(manager, CreateModelHttpClient);
//   downloader->Download(kModelAiNsAsrFriendly, 0);
//   // later, on the common queue (701):
//   manager->OnDownloadCompleted(23, 0, false, version_folder, "2.0");
//
// One task per id: a second Download while the id's task exists starts
// nothing. A valid version folder already on disk completes without a
// transfer (is_local_cached true). Otherwise the id folder is deleted and the
// archive streamed to disk chunk by chunk (never whole in memory); a failed
// transfer or extraction is retried twice after a delay, a 404 never.
//
// Codes given to the manager: 0 success, 1 not found (404), 2 transfer
// failed after the retries (also: no HTTP client, an archive above the size
// cap), 3 extraction failed after the retries, 4 verification failed (no
// retry). Failures carry an empty folder and version and is_local_cached
// false. A chunk that cannot be written is dropped; the damage shows as an
// extraction or verification failure. The archive stays in the version
// folder until the next transfer of the id deletes the id folder.
//
// Settings (config centre, read when a task is made):
//   "com.mirava.model.ca.bundle"          string: PEM file the content
//       server's certificate must chain to; "" = the system's.
//   "com.mirava.model.archive.max.bytes"  integer: the largest archive
//       accepted; a longer body is refused while it streams (default 1 GiB).
//
// Threads: Download and Cancel may be called from any thread. Every stream
// event of the HTTP client is posted to the common dispatch queue (701),
// where all steps of all tasks run one at a time, and so does the manager's
// completion.
// Ownership: held by a shared pointer (posted steps and stream callbacks
// hold it weakly). The manager must outlive it. Tasks own their HTTP
// client.
//
// Departures from the documented behaviour:
// - A size cap. Described: the body is written for as long as it streams.
//   Here a body past "com.mirava.model.archive.max.bytes" (1 GiB) ends the
//   transfer at once with code 2, without a retry, and deletes the partial
//   archive. Why: a server that never ends its body filled the disk.
// - A CA bundle. Described: the task's client is made with the default
//   HttpClientConfig. Here "com.mirava.model.ca.bundle" names the PEM file
//   the server's certificate must chain to. Why: the HTTP client verifies
//   peers (its own departure), and without a bundle no server with a
//   private certificate, as the tests' local one, could be reached.
// - The task goes before the manager hears. Described: the manager is
//   called, then the id's task cancelled. Here the task is removed first.
//   Why: a listener that asked for the id again from its callback found
//   the old task, started nothing, and the cancel then dropped its request,
//   which was never answered.
// - A send the client refuses. Described: no such case. Here a request id
//   below 0 (an empty URL) goes to the retry or the failure at once. Why:
//   no event ever comes for it, and the task waited for good.
#ifndef SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_DOWNLOADER_H_
#define SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_DOWNLOADER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/files/file_path.h"
#include "mirava_base/http/http_client.h"
#include "sdk/common/model_file_manager/model_file_verifier.h"

extern const char kModelCaBundleConfigKey[];
extern const char kModelMaxArchiveBytesConfigKey[];

// The failure codes of a model request.
enum ModelFileResult : int32_t {
  kModelFileOk = 0,
  kModelFileNotFound = 1,
  kModelFileDownloadFailed = 2,
  kModelFileUnzipFailed = 3,
  kModelFileVerifyFailed = 4,
};

class ModelFileManager;

// Makes a task's HTTP client; null when none can be made.
using ModelHttpClientFactory =
    std::unique_ptr<mirava::HttpClient> (*)(const mirava::HttpClientConfig& config);
std::unique_ptr<mirava::HttpClient> CreateModelHttpClient(const mirava::HttpClientConfig& config);

// The delay before a failed transfer or extraction is fetched again.
constexpr int64_t kModelRetryDelayUs = 3000000;  // 3 s

class ModelFileDownloader : public std::enable_shared_from_this<ModelFileDownloader> {
 public:
  // |retry_delay_us| is kModelRetryDelayUs but in tests that would only wait.
  ModelFileDownloader(ModelFileManager* manager,
                      ModelHttpClientFactory client_factory,
                      int64_t retry_delay_us = kModelRetryDelayUs);
  ~ModelFileDownloader();
  ModelFileDownloader(const ModelFileDownloader&) = delete;
  ModelFileDownloader& operator=(const ModelFileDownloader&) = delete;

  // Starts a task for |id| unless one exists. |environment_flag| 1 takes the
  // address from the live environment.
  void Download(int32_t id, int32_t environment_flag);
  // Cancels and drops the id's task; its request ends at the server.
  void Cancel(int32_t id);

 private:
  struct Task;

  // Steps on the common queue.
  void FirstStep(std::shared_ptr<Task> task);
  void StartTransfer(std::shared_ptr<Task> task);
  void HandleStreamEvent(int64_t request_id,
                         mirava::HttpRequestResult result,
                         std::unique_ptr<mirava::HttpResponse> response);
  void WriteChunk(const std::shared_ptr<Task>& task, const base::ByteBuffer& chunk);
  void ExtractAndVerify(std::shared_ptr<Task> task);
  void RetryOrFail(std::shared_ptr<Task> task, int32_t code);
  void Complete(int32_t id,
                int32_t code,
                bool is_local_cached,
                const base::FilePath& folder,
                const std::string& version);

  // On the HTTP client's callback thread: posts the event to the common
  // queue.
  static void OnStreamEvent(std::weak_ptr<ModelFileDownloader> weak_self,
                            mirava::HttpRequestResult result,
                            const mirava::HttpRequest& request,
                            std::unique_ptr<mirava::HttpResponse> response,
                            bool* pause);

  // The task that sent |request_id| as its latest request, or null.
  std::shared_ptr<Task> FindTask(int64_t request_id);
  // True while |task| is the id's task (not cancelled or completed).
  bool IsCurrent(const std::shared_ptr<Task>& task);

  ModelFileManager* const manager_;
  const ModelHttpClientFactory client_factory_;
  const int64_t retry_delay_us_;
  const ModelFileVerifier verifier_;

  std::mutex lock_;
  std::map<int32_t, std::shared_ptr<Task>> tasks_;  // guarded by |lock_|
  std::map<int64_t, int32_t> request_ids_;          // guarded by |lock_|
};

#endif  // SDK_COMMON_MODEL_FILE_MANAGER_MODEL_FILE_DOWNLOADER_H_
