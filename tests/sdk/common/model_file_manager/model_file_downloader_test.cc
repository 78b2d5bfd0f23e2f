#include "sdk/common/model_file_manager/model_file_downloader.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "sdk/common/model_file_manager/model_file_defines.h"
#include "sdk/common/model_file_manager/model_file_manager.h"
#include "tests/sdk/common/model_file_manager/common_queue_gate.h"
#include "tests/sdk/common/model_file_manager/model_test_support.h"
#include "tests/support/command_output.h"
#include "tests/support/wait_until.h"

namespace {

using model_test::ModelContentServer;
using model_test::ModelTestEnvironment;
using test_support::WaitUntil;

const std::map<std::string, std::string> kFiles = {
    {"model.param", "7767517\nlayers\n"},
    {"sub/model.bin", std::string(5000, '\x33')},
};

struct Result {
  int32_t id;
  int32_t code;
  bool is_local_cached;
  std::string folder;
  std::string version;
};

// The manager the downloader reports to; its own loaders stay unused.
class RecordingManager : public ModelFileManager {
 public:
  void OnDownloadCompleted(int32_t id,
                           int32_t code,
                           bool is_local_cached,
                           const base::FilePath& folder,
                           const std::string& version) override {
    // The hook is taken with the result: once the test sees the result it
    // may end, and nothing of the delegate is touched after the lock.
    std::function<void(int32_t)> hook;
    {
      std::lock_guard<std::mutex> hold(lock_);
      hook = on_completed_;
      results_.push_back({id, code, is_local_cached, folder.value(), version});
    }
    if (hook)
      hook(id);
  }
  // Runs after each completion is recorded, on the common queue.
  void SetOnCompleted(std::function<void(int32_t)> hook) {
    std::lock_guard<std::mutex> hold(lock_);
    on_completed_ = std::move(hook);
  }
  std::vector<Result> For(int32_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Result> found;
    for (const Result& result : results_) {
      if (result.id == id)
        found.push_back(result);
    }
    return found;
  }

 private:
  std::mutex lock_;
  std::vector<Result> results_;
  std::function<void(int32_t)> on_completed_;
};

// Every path below |root| but those below |skip|, sorted.
std::vector<std::string> ListBelow(const std::string& root, const std::string& skip) {
  const std::string listing = test_support::RunCommand("find '" + root + "' 2>/dev/null | sort");
  std::vector<std::string> paths;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos)
      end = listing.size();
    const std::string path = listing.substr(start, end - start);
    if (!path.empty() && path.compare(0, skip.size(), skip) != 0)
      paths.push_back(path);
    start = end + 1;
  }
  return paths;
}

class ModelFileDownloaderTest : public testing::Test {
 public:
  // Public: the case tables' preparations use them.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    downloader_ = std::make_shared<ModelFileDownloader>(&delegate_, &CreateModelHttpClient);
  }
  void TearDown() override { downloader_.reset(); }

  // A downloader that waits |delay_us| before each retry.
  void UseRetryDelayUs(int64_t delay_us) {
    downloader_ =
        std::make_shared<ModelFileDownloader>(&delegate_, &CreateModelHttpClient, delay_us);
  }
  ModelFileInfo Info(int32_t id) { return GetModelFileDefines()->GetModelFileInfo(id, 0); }
  // The served path of |id|'s archive.
  std::string ServedPath(int32_t id) {
    const ModelFileInfo info = Info(id);
    return "/sdkres/models/" + std::to_string(id) + "/" + info.version + "/" + info.archive_name +
           ".zip";
  }
  Result DownloadAndWait(int32_t id) {
    downloader_->Download(id, 0);
    EXPECT_TRUE(WaitUntil([&] { return !delegate_.For(id).empty(); }, 60000)) << id;
    std::vector<Result> results = delegate_.For(id);
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? Result{id, -1, false, "", ""} : results[0];
  }

  ModelTestEnvironment env_;
  ModelContentServer server_{env_.root(), env_.served_root()};
  RecordingManager delegate_;
  std::shared_ptr<ModelFileDownloader> downloader_;
};

// An HTTP client whose streams the test drives: SendStreaming keeps the
// callback, and the test runs it as the client's callback thread would.
class ScriptedHttpClient : public mirava::HttpClient {
 public:
  struct Streams {
    std::mutex lock;
    std::vector<std::pair<int64_t, mirava::HttpStreamCallback>> sent;
  };
  static Streams& streams() {
    static Streams* const streams = new Streams;
    return *streams;
  }
  static std::unique_ptr<mirava::HttpClient> Create(const mirava::HttpClientConfig&) {
    return std::make_unique<ScriptedHttpClient>();
  }

  int64_t Send(const mirava::HttpRequest&, mirava::HttpCompletionCallback) override { return -1; }
  int64_t SendStreaming(const mirava::HttpRequest&, mirava::HttpStreamCallback callback) override {
    std::lock_guard<std::mutex> hold(streams().lock);
    const int64_t id = static_cast<int64_t>(streams().sent.size()) + 1;
    streams().sent.emplace_back(id, std::move(callback));
    return id;
  }
  int64_t SendWithProgress(const mirava::HttpRequest&,
                           mirava::HttpCompletionCallback,
                           mirava::HttpProgressCallback) override {
    return -1;
  }
  void Cancel(int64_t) override {}
  void CancelAll() override {}
  void UpdateConfig(const mirava::HttpClientConfig&) override {}
  void Resume(int64_t) override {}
};

// Body chunks are written on the common queue, not on the client's callback
// thread: while the queue is held, a delivered chunk reaches no file.
TEST_F(ModelFileDownloaderTest, StreamEventsAreHandledOnTheCommonQueue) {
  const int32_t id = kModelAiNsAsrFriendly;
  auto downloader = std::make_shared<ModelFileDownloader>(&delegate_, &ScriptedHttpClient::Create);
  downloader->Download(id, 0);
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> hold(ScriptedHttpClient::streams().lock);
    return !ScriptedHttpClient::streams().sent.empty();
  }));
  std::pair<int64_t, mirava::HttpStreamCallback> stream;
  {
    std::lock_guard<std::mutex> hold(ScriptedHttpClient::streams().lock);
    stream = ScriptedHttpClient::streams().sent.back();
  }
  mirava::HttpRequest request;
  request.id = stream.first;
  const base::FilePath archive = Info(id).local_archive_path;
  {
    CommonQueueGate gate;
    auto headers = std::make_unique<mirava::HttpResponse>();
    headers->code = 200;
    stream.second.Run(mirava::kHttpRequestPending, request, std::move(headers), nullptr);
    auto chunk = std::make_unique<mirava::HttpResponse>();
    chunk->code = 200;
    chunk->body = base::ByteBuffer("PK\x03\x04", 4);
    bool pause = false;
    stream.second.Run(mirava::kHttpRequestPending, request, std::move(chunk), &pause);
    EXPECT_FALSE(base::PathExists(archive));
  }
  int64_t size = 0;
  EXPECT_TRUE(WaitUntil([&] { return base::GetFileSize(archive, &size) && size == 4; }));
  downloader->Cancel(id);
}

// A delegate that asks for the id again from its completion gets a second
// answer: the finished task is gone before it hears.
TEST_F(ModelFileDownloaderTest, AskingAgainFromTheCompletionIsAnswered) {
  const int32_t id = kModelAiNsAsrFriendly;
  const ModelFileInfo info = Info(id);
  model_test::MakeModelFolder(info.local_archive_path.DirName().value(), kFiles, env_.key_path(),
                              info.version);
  // Counts the hook's calls once each has done its work, so the test ends
  // only after the common queue has left the hook.
  std::atomic<int> returned{0};
  std::weak_ptr<ModelFileDownloader> weak = downloader_;
  delegate_.SetOnCompleted([&returned, weak](int32_t done) {
    if (returned.load() == 0) {
      if (std::shared_ptr<ModelFileDownloader> downloader = weak.lock())
        downloader->Download(done, 0);
    }
    returned.fetch_add(1);
  });
  downloader_->Download(id, 0);
  EXPECT_TRUE(WaitUntil([&] { return returned.load() == 2; }, 60000));
  for (const Result& result : delegate_.For(id)) {
    EXPECT_EQ(result.code, kModelFileOk);
    EXPECT_TRUE(result.is_local_cached);
  }
  EXPECT_EQ(delegate_.For(id).size(), 2u);
}

// The outcomes of one download each, by the server's answer: the requests the
// server saw and the code.
TEST_F(ModelFileDownloaderTest, Outcomes) {
  UseRetryDelayUs(50000);
  struct Case {
    const char* name;
    int32_t id;
    void (*prepare)(ModelFileDownloaderTest* test, int32_t id);
    size_t requests;
    int32_t code;
    bool cached;
  };
  const Case kCases[] = {
      {"valid cache", kModelAiNsAsrFriendly,
       [](ModelFileDownloaderTest* t, int32_t id) {
         const ModelFileInfo info = t->Info(id);
         model_test::MakeModelFolder(info.local_archive_path.DirName().value(), kFiles,
                                     t->env_.key_path(), info.version);
       },
       0, kModelFileOk, true},
      {"valid download", kModelAiNsDf2Meeting32K,
       [](ModelFileDownloaderTest* t, int32_t id) {
         t->env_.ServeModel(id, t->Info(id).version, t->Info(id).archive_name, kFiles);
       },
       1, kModelFileOk, false},
      {"404", kModelAiNsPercepnet, [](ModelFileDownloaderTest*, int32_t) {}, 1, kModelFileNotFound,
       false},
      {"broken zip", kModelAiSpeakerVerification,
       [](ModelFileDownloaderTest* t, int32_t id) {
         const std::string zip = t->env_.served_root() + t->ServedPath(id);
         base::CreateDirectory(base::FilePath(zip).DirName());
         base::WriteFile(base::FilePath(zip), "PK\x03\x04 not a zip", 15);
       },
       3, kModelFileUnzipFailed, false},
      {"wrong digest", kModelOfflineTtsCommonResources,
       [](ModelFileDownloaderTest* t, int32_t id) {
         const ModelFileInfo info = t->Info(id);
         const std::string source = t->env_.root() + "/wrong-digest";
         model_test::MakeModelFolder(source, kFiles, t->env_.key_path(), info.version);
         base::WriteFile(base::FilePath(source + "/model.param"), "changed", 7);
         model_test::RunAssets({"zip", source, t->env_.served_root() + t->ServedPath(id)});
       },
       1, kModelFileVerifyFailed, false},
      {"403 whose body is the archive", kModelOfflineTtsVoiceVelora16K,
       [](ModelFileDownloaderTest* t, int32_t id) {
         t->env_.ServeModel(id, t->Info(id).version, t->Info(id).archive_name, kFiles);
         GetModelFileDefines()->SetDownloadUrl(id,
                                               t->server_.Url("/forbidden" + t->ServedPath(id)));
       },
       3, kModelFileDownloadFailed, false},
      {"other version signed", kModelOfflineTtsVoiceVelora,
       [](ModelFileDownloaderTest* t, int32_t id) {
         const std::string zip = t->env_.ServeModel(id, "9.9", "x", kFiles);
         const std::string served = t->env_.served_root() + t->ServedPath(id);
         base::CreateDirectory(base::FilePath(served).DirName());
         rename(zip.c_str(), served.c_str());
       },
       1, kModelFileVerifyFailed, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.prepare(this, c.id);
    const Result result = DownloadAndWait(c.id);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.is_local_cached, c.cached);
    EXPECT_EQ(server_.Gets("/" + std::to_string(c.id) + "/").size(), c.requests);
    const std::string version_folder = Info(c.id).local_archive_path.DirName().value();
    if (c.code == kModelFileOk) {
      EXPECT_EQ(result.folder, version_folder);
      EXPECT_EQ(result.version, Info(c.id).version);
      EXPECT_TRUE(base::PathExists(base::FilePath(version_folder + "/sub/model.bin")));
    } else {
      EXPECT_TRUE(result.folder.empty());
      EXPECT_TRUE(result.version.empty());
    }
    // A failed transfer leaves its archive for the next transfer to delete.
    if (c.code == kModelFileDownloadFailed) {
      EXPECT_TRUE(base::PathExists(Info(c.id).local_archive_path));
    }
  }
}

// A body cut short is fetched three times, each retry after the delay of
// 3 s, then fails with code 2; the last half-body stays on disk.
TEST_F(ModelFileDownloaderTest, CutBodyIsRetriedAfterTheDelay) {
  const int32_t id = kModelAiNsAsrFriendly;
  env_.ServeModel(id, Info(id).version, Info(id).archive_name,
                  {{"model.bin", std::string(200000, '\x41')}});
  GetModelFileDefines()->SetDownloadUrl(id, server_.Url("/cut" + ServedPath(id)));
  const Result result = DownloadAndWait(id);
  GetModelFileDefines()->SetDownloadUrl(id, "");
  EXPECT_EQ(result.code, kModelFileDownloadFailed);
  const auto gets = server_.Gets("/cut/");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_GE(gets[1].time_s - gets[0].time_s, 3.0);
  EXPECT_GE(gets[2].time_s - gets[1].time_s, 3.0);
  EXPECT_TRUE(base::PathExists(Info(id).local_archive_path));
}

// Hostile archives and sign.dat names write and read nothing outside the
// version folder; they fail with the table's codes.
TEST_F(ModelFileDownloaderTest, HostileArchivesStayInTheirFolder) {
  UseRetryDelayUs(0);
  struct Case {
    const char* name;
    int32_t id;
    std::vector<std::string> zip_extras;
    std::vector<std::string> sign_options;
    int32_t code;
  };
  const Case kCases[] = {
      {"entry with ..",
       kModelAiNsDf2Meeting32K,
       {"--entry", "../escaped.bin=x"},
       {},
       kModelFileUnzipFailed},
      {"nested ..",
       kModelAiNsAsrFriendly,
       {"--entry", "sub/../../escaped.bin=x"},
       {},
       kModelFileUnzipFailed},
      {"absolute entry",
       kModelAiNsPercepnet,
       {"--entry", "/tmp/escaped.bin=x"},
       {},
       kModelFileUnzipFailed},
      {"link leading out",
       kModelAiSpeakerVerification,
       {"--link", "sub/link=../../.."},
       {},
       kModelFileUnzipFailed},
      {"sign.dat name with ..",
       kModelOfflineTtsVoiceKadmir,
       {},
       {"--name", "../escaped.bin"},
       kModelFileVerifyFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string version_folder = Info(c.id).local_archive_path.DirName().value();
    const std::string id_folder = base::FilePath(version_folder).DirName().value();
    const std::string source = env_.root() + "/hostile/" + std::to_string(c.id);
    model_test::MakeModelFolder(source, kFiles, env_.key_path(), Info(c.id).version,
                                c.sign_options);
    std::vector<std::string> zip = {"zip", source, env_.served_root() + ServedPath(c.id)};
    zip.insert(zip.end(), c.zip_extras.begin(), c.zip_extras.end());
    model_test::RunAssets(zip);
    // Everything outside the version folder, its parent (the id folder,
    // which a transfer deletes and makes again) listed apart.
    std::vector<std::string> before = ListBelow(env_.root(), version_folder);
    before.erase(std::remove(before.begin(), before.end(), id_folder), before.end());
    const Result result = DownloadAndWait(c.id);
    EXPECT_EQ(result.code, c.code);
    std::vector<std::string> after = ListBelow(env_.root(), version_folder);
    after.erase(std::remove(after.begin(), after.end(), id_folder), after.end());
    EXPECT_EQ(after, before);
    EXPECT_FALSE(base::PathExists(base::FilePath("/tmp/escaped.bin")));
  }
}

// A disk that takes no more (a file-size limit) drops the chunks past the
// limit while the transfer runs on: the cut archive fails to extract, three
// times, and its first 64 KiB stay on disk.
TEST_F(ModelFileDownloaderTest, ChunksThatCannotBeWrittenAreDropped) {
  UseRetryDelayUs(0);
  const int32_t id = kModelAiNsAsrFriendly;
  // Incompressible, so that the archive is as large as the file.
  std::string big;
  uint32_t state = 2463534242u;
  for (int i = 0; i < 300000; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    big.push_back(static_cast<char>(state));
  }
  env_.ServeModel(id, Info(id).version, Info(id).archive_name, {{"model.bin", big}});
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous = {};
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit saved = {};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limit = saved;
  limit.rlim_cur = 64 * 1024;
  setrlimit(RLIMIT_FSIZE, &limit);
  downloader_->Download(id, 0);
  const bool done = WaitUntil([&] { return !delegate_.For(id).empty(); }, 60000);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  ASSERT_TRUE(done);
  EXPECT_EQ(delegate_.For(id)[0].code, kModelFileUnzipFailed);
  EXPECT_EQ(server_.Gets(ServedPath(id)).size(), 3u);
  int64_t archive_size = -1;
  EXPECT_TRUE(base::GetFileSize(Info(id).local_archive_path, &archive_size));
  EXPECT_EQ(archive_size, limit.rlim_cur);
}

// An archive over the size cap is refused while it streams, once.
TEST_F(ModelFileDownloaderTest, ArchiveOverTheCapIsRefused) {
  const int32_t id = kModelAiNsAsrFriendly;
  env_.ServeModel(
      id, Info(id).version, Info(id).archive_name,
      {{"model.bin", std::string(100000, '\x01')}, {"noise.bin", std::string(100, '\x02')}});
  mirava::ConfigCenter::GetInstance()->SetInt(kModelMaxArchiveBytesConfigKey, 100, 0, std::nullopt);
  const Result result = DownloadAndWait(id);
  mirava::ConfigCenter::GetInstance()->Remove(kModelMaxArchiveBytesConfigKey, 0);
  EXPECT_EQ(result.code, kModelFileDownloadFailed);
  EXPECT_EQ(server_.Gets(ServedPath(id)).size(), 1u);
  EXPECT_FALSE(base::PathExists(Info(id).local_archive_path));
}

// Without an HTTP client the request fails at once and leaves no task behind:
// the next download of the id runs.
TEST_F(ModelFileDownloaderTest, NoHttpClientFailsAndBlocksNothing) {
  const int32_t id = kModelAiNsAsrFriendly;
  env_.ServeModel(id, Info(id).version, Info(id).archive_name, kFiles);
  auto failing = std::make_shared<ModelFileDownloader>(
      &delegate_,
      [](const mirava::HttpClientConfig&) { return std::unique_ptr<mirava::HttpClient>(); });
  failing->Download(id, 0);
  ASSERT_TRUE(WaitUntil([&] { return !delegate_.For(id).empty(); }));
  EXPECT_EQ(delegate_.For(id)[0].code, kModelFileDownloadFailed);
  EXPECT_TRUE(server_.Gets(ServedPath(id)).empty());
  downloader_->Download(id, 0);
  ASSERT_TRUE(WaitUntil([&] { return delegate_.For(id).size() == 2; }, 60000));
  EXPECT_EQ(delegate_.For(id)[1].code, kModelFileOk);
}

// Every test process runs with the loopback-only guard of the tests
// preloaded (tests/support/loopback_only.c): a model request to a host off
// this machine stops the process before anything is sent, whatever URL the
// test left the model at.
TEST(ModelTestGuardTest, AModelRequestOffThisMachineStopsTheTest) {
  using AddressCheck = int (*)(const sockaddr*, socklen_t);
  const auto stays_local =
      reinterpret_cast<AddressCheck>(dlsym(RTLD_DEFAULT, "mirava_test_address_stays_local"));
  // Without the guard the request below would leave the machine.
  ASSERT_NE(stays_local, nullptr) << "the loopback-only guard is not loaded";
  const struct {
    const char* address;
    bool local;
  } kCases[] = {
      {"127.0.0.1", true},    {"127.9.8.7", true},           {"0.0.0.0", true},
      {"::1", true},          {"::ffff:127.0.0.1", true},    {"10.0.0.1", false},
      {"203.0.113.9", false}, {"::ffff:203.0.113.9", false}, {"fd00::2", false},
  };
  for (const auto& c : kCases) {
    sockaddr_storage storage = {};
    socklen_t length = 0;
    if (strchr(c.address, ':')) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1) << c.address;
      length = sizeof(*v6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &v4->sin_addr), 1) << c.address;
      length = sizeof(*v4);
    }
    ASSERT_EQ(stays_local(reinterpret_cast<sockaddr*>(&storage), length) != 0, c.local)
        << c.address;
  }

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // A hang ends the child instead of the test run.
        alarm(60);
        // The application's folders: without them nothing is downloaded.
        model_test::ModelTestEnvironment env;
        RecordingManager delegate;
        auto downloader = std::make_shared<ModelFileDownloader>(&delegate, &CreateModelHttpClient);
        GetModelFileDefines()->SetDownloadUrl(kModelAiNsAsrFriendly,
                                              "http://203.0.113.9:9/model.zip");
        downloader->Download(kModelAiNsAsrFriendly, 0);
        // Reached only when the request ended without the guard stopping it.
        WaitUntil([&] { return !delegate.For(kModelAiNsAsrFriendly).empty(); }, 60000);
        _exit(0);
      },
      "loopback-only test guard: connection to 203.0.113.9 stopped");
}

}  // namespace
