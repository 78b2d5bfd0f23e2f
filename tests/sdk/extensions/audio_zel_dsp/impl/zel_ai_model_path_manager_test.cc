/*
 * Drives ZelAiModelPathManager with a fake model file manager and checks which ids it asks for,
 * when a model counts as ready and which file paths it returns. The test calls RequestDownload,
 * hands in the outcome itself through OnModelFileCompleted, then waits for the audio preprocess
 * queue, where outcomes are stored and the next queued request is made. Outcomes must therefore be
 * drained before they are read, which the Complete helper does. The fake is shared by all managers
 * of one test and keeps adding to one request list. The last test replaces it with a manager that
 * serves real folders.
 */
#include "sdk/extensions/audio_zel_dsp/impl/zel_ai_model_path_manager.h"

#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/synchronization/sync_event.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "tests/sdk/common/model_file_manager/served_model_folders.h"

namespace {

// Records requests and never answers: the test plays the manager's thread.
class RecordingModelFileManager : public ModelFileManager {
 public:
  // The listener is ignored, so an outcome arrives only when a test calls OnModelFileCompleted. A
  // refused id is recorded too, before false is returned, so it still shows up in requests().
  bool RequestModelFile(int32_t id,
                        std::weak_ptr<ModelFileListener> /*listener*/,
                        int32_t option,
                        bool flag) override {
    // Holds for each request in these tests: a changed option or flag fails the test that caused
    // it.
    EXPECT_EQ(option, 0);
    EXPECT_FALSE(flag);
    // A first request arrives on the test's thread, a queued one on the audio queue, so the list
    // needs the lock.
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(id);
    return id != refused_;
  }
  bool ModelFilesEnabled() override { return enabled_.load(); }
  // Returns a copy made under the lock, so a test can compare it while another thread adds a
  // request.
  std::vector<int32_t> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  void set_enabled(bool enabled) { enabled_ = enabled; }
  // Requests of |id| are refused, as a manager refuses an id outside its
  // table: no report follows.
  void set_refused(int32_t id) { refused_ = id; }

 private:
  std::mutex lock_;
  std::vector<int32_t> requests_;
  std::atomic<bool> enabled_{true};
  // With -1 none of the ids used here is refused until a test calls set_refused.
  std::atomic<int32_t> refused_{-1};
};

// Posts a signal behind the tasks already in the queue and blocks until it has run. Calling it
// from the queue's own thread would wait forever, as the signal could not run. The event lives on
// this stack frame, which Wait keeps in place until the task has used it.
void Drain(mirava::ThreadBizId biz_id) {
  base::SyncEvent done;
  mirava::GetDispatchQueue(biz_id)->PostTaskDirect(FROM_HERE,
                                                   base::BindOnce(&base::SyncEvent::Signal, &done));
  done.Wait();
}

// Completed downloads are stored on this queue, so a test must drain it before it looks at the
// outcome.
void DrainAudioQueue() {
  Drain(mirava::kThreadBizIdAudioPreprocess);
}

class ZelAiModelPathManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folders.
    // Nothing is created on disk until MakeFolder is called.
    root_ = base::FilePath(::testing::TempDir() + "zel_model_paths_" + std::to_string(getpid()));
    SetModelFileManagerForTesting(&recorder_);
  }
  void TearDown() override {
    // The recorder is a member of the fixture and is registered by raw pointer, so it is taken out
    // before the fixture is destroyed.
    SetModelFileManagerForTesting(nullptr);
    base::DeletePathRecursively(root_);
  }

  // A model folder holding |files|.
  base::FilePath MakeFolder(const std::string& name, const std::vector<std::string>& files) {
    const base::FilePath folder = root_.Append(name);
    // SetUp only names root_, so this call has to create the parent folder as well.
    EXPECT_TRUE(base::CreateDirectory(folder));
    // One byte per file is enough: the tests look at which paths are returned, not at what the
    // files hold.
    for (const std::string& file : files)
      EXPECT_EQ(base::WriteFile(folder.Append(file), "x", 1), 1);
    return folder;
  }

  // What the model file manager does when a request completes.
  static void Complete(ZelAiModelPathManager* paths,
                       int32_t id,
                       bool success,
                       const std::string& folder) {
    // Only hands the result over; the drain after it makes the outcome visible. When Complete
    // returns, the request for the next queued id has been made as well.
    paths->OnModelFileCompleted(id, success, false, base::FilePath(folder), success ? "1.0" : "");
    DrainAudioQueue();
  }

  base::FilePath root_;
  RecordingModelFileManager recorder_;
};

constexpr const char* kAsrParams = "df2_asr_0817v1_model24.vexa.miravaparams";
constexpr const char* kAsrWeights = "df2_asr_0817v1_model24.vexa.miravabin";

// Four requests for two ids lead to a single call at first. The second id goes out only when the
// first has its outcome, and an id with an outcome, good or bad, is never asked for again by the
// same manager.
TEST_F(ZelAiModelPathManagerTest, DownloadsOneModelAtATime) {
  std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
  paths->RequestDownload(kModelAiNsAsrFriendly);
  paths->RequestDownload(kModelAiNsDf2Meeting32K);
  paths->RequestDownload(kModelAiNsAsrFriendly);    // the current one
  paths->RequestDownload(kModelAiNsDf2Meeting32K);  // already queued
  // Checked without a drain: with nothing outstanding, RequestDownload asks the file manager
  // before it returns.
  EXPECT_EQ(recorder_.requests(), std::vector<int32_t>{kModelAiNsAsrFriendly});
  EXPECT_FALSE(paths->IsModelReady(kModelAiNsAsrFriendly));

  const base::FilePath folder = MakeFolder("23", {kAsrParams, kAsrWeights});
  Complete(paths.get(), kModelAiNsAsrFriendly, true, folder.value());
  EXPECT_EQ(recorder_.requests(),
            (std::vector<int32_t>{kModelAiNsAsrFriendly, kModelAiNsDf2Meeting32K}));
  ASSERT_TRUE(paths->IsModelReady(kModelAiNsAsrFriendly));
  const ZelAiModelPaths files = paths->GetModelPaths(kModelAiNsAsrFriendly);
  EXPECT_EQ(files.proto_path, folder.value() + "/" + kAsrParams);
  EXPECT_EQ(files.model_path, folder.value() + "/" + kAsrWeights);

  // A failed download is ready with empty paths (the DSP then runs its
  // classic processing) and is not asked for again.
  Complete(paths.get(), kModelAiNsDf2Meeting32K, false, "");
  EXPECT_TRUE(paths->IsModelReady(kModelAiNsDf2Meeting32K));
  EXPECT_EQ(paths->GetModelPaths(kModelAiNsDf2Meeting32K).model_path, "");
  EXPECT_EQ(paths->GetModelPaths(kModelAiNsDf2Meeting32K).proto_path, "");
  paths->RequestDownload(kModelAiNsDf2Meeting32K);
  paths->RequestDownload(kModelAiNsAsrFriendly);
  // Still the two requests from before: neither the failed id nor the successful one was asked for
  // again.
  EXPECT_EQ(recorder_.requests().size(), 2u);

  // Idle again: the next id starts at once.
  paths->RequestDownload(kModelAiNsPercepnet);
  EXPECT_EQ(recorder_.requests().back(), kModelAiNsPercepnet);
}

// Model files off: nothing is asked for and every model is failed at once.
// A refused request ends its download as a failure, and the one queued
// behind it starts.
TEST_F(ZelAiModelPathManagerTest, ModelFilesOffOrARefusedRequestHoldNothingUp) {
  recorder_.set_enabled(false);
  std::shared_ptr<ZelAiModelPathManager> off = ZelAiModelPathManager::Create();
  off->RequestDownload(kModelAiNsAsrFriendly);
  off->RequestDownload(kModelAiNsDf2Meeting32K);
  // No drain comes before these checks, so with model files off the failure has to be recorded
  // inside RequestDownload itself.
  EXPECT_TRUE(recorder_.requests().empty());
  EXPECT_TRUE(off->IsModelReady(kModelAiNsAsrFriendly));
  EXPECT_EQ(off->GetModelPaths(kModelAiNsDf2Meeting32K).model_path, "");

  recorder_.set_enabled(true);
  // A refused id never gets a report. If the manager kept waiting for one, each id queued behind
  // it would be stuck.
  recorder_.set_refused(kModelAiNsAsrFriendly);
  std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
  paths->RequestDownload(kModelAiNsAsrFriendly);
  paths->RequestDownload(kModelAiNsDf2Meeting32K);
  // No result has been handed in yet, but both ids are listed: the refusal ended the first
  // download and left room for the second.
  EXPECT_EQ(recorder_.requests(),
            (std::vector<int32_t>{kModelAiNsAsrFriendly, kModelAiNsDf2Meeting32K}));
  EXPECT_TRUE(paths->IsModelReady(kModelAiNsAsrFriendly));
  EXPECT_EQ(paths->GetModelPaths(kModelAiNsAsrFriendly).model_path, "");
  const base::FilePath folder =
      MakeFolder("32", {"df2_super_ns_0521v1_ft1_ep60_v2.vexa.miravaparams",
                        "df2_super_ns_0521v1_ft1_ep60_v2.vexa.miravabin"});
  Complete(paths.get(), kModelAiNsDf2Meeting32K, true, folder.value());
  EXPECT_TRUE(paths->IsModelReady(kModelAiNsDf2Meeting32K));
}

// Runs each case with a new path manager, so no outcome carries over from one case to the next.
// Two rules show up in the table: one missing file empties both paths, and only an id without
// known files stays open for another request.
TEST_F(ZelAiModelPathManagerTest, ChecksTheModelsFilesInTheFolder) {
  struct Case {
    const char* name;
    ModelFileID id;
    bool success;
    std::vector<std::string> files;
    bool backslashes;        // the folder is reported with backslashes
    bool found;              // both files found (ready either way)
    // An empty string means that the model has no such file, while nullptr goes with the cases
    // where found is false and is never read.
    const char* proto_file;  // expected, relative to the folder
    const char* model_file;
    bool requested_again;  // after the outcome
  };
  const Case kCases[] = {
      {"both files",
       kModelAiNsAsrFriendly,
       true,
       {kAsrParams, kAsrWeights},
       false,
       true,
       kAsrParams,
       kAsrWeights,
       false},
      {"percepnet has no proto file",
       kModelAiNsPercepnet,
       true,
       {"zel_audio_enhance_model.pellan"},
       false,
       true,
       "",
       "zel_audio_enhance_model.pellan",
       false},
      {"weights missing",
       kModelAiEchoCancellationLargeKTV,
       true,
       {"dpgru_model_95m_t128f32_mdf_0702.vexa.miravaparams"},
       false,
       false,
       nullptr,
       nullptr,
       false},
      {"folder with backslashes",
       kModelAiVoiceProtection,
       true,
       {"zel_ains_model.miravaparams", "zel_ains_model.miravabin"},
       true,
       true,
       "zel_ains_model.miravaparams",
       "zel_ains_model.miravabin",
       false},
      {"download failed", kModelAiKwsBemro, false, {}, false, false, nullptr, nullptr, false},
      {"success without folder",
       kModelAiKwsQuorvel,
       true,
       {},
       false,
       false,
       nullptr,
       nullptr,
       false},
      {"no files known for the id",
       kModelAiSpeakerVerification,
       true,
       {"model.bin"},
       false,
       false,
       nullptr,
       nullptr,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
    // The recorder outlives the managers of the single cases, so requests are counted from here
    // and not from zero.
    const size_t requests_before = recorder_.requests().size();
    paths->RequestDownload(c.id);
    std::string folder;
    // Without files the folder string stays empty, which serves both the failed download and the
    // success that names no folder.
    if (!c.files.empty())
      folder = MakeFolder(std::to_string(c.id), c.files).value();
    // Copied before the slashes are swapped: the returned paths must have forward slashes even
    // when the report had backslashes.
    const std::string expected_folder = folder;
    if (c.backslashes)
      std::replace(folder.begin(), folder.end(), '/', '\\');
    Complete(paths.get(), c.id, c.success, folder);

    // Every recorded outcome is ready; an id without known files is not
    // recorded, and is asked for again.
    EXPECT_EQ(paths->IsModelReady(c.id), !c.requested_again);
    const ZelAiModelPaths files = paths->GetModelPaths(c.id);
    if (c.found) {
      // For percepnet the expected proto path is the folder with a slash and nothing after it, so
      // it is not empty although the model has no proto file.
      EXPECT_EQ(files.proto_path, expected_folder + "/" + c.proto_file);
      EXPECT_EQ(files.model_path, expected_folder + "/" + c.model_file);
    } else {
      // With the weights missing, the params file is there but its path is held back too, so a
      // caller never gets half a model.
      EXPECT_EQ(files.proto_path, "");
      EXPECT_EQ(files.model_path, "");
    }
    // A recorded outcome swallows this repeat, leaving one request for the case. The id without
    // known files is requested again, which makes two.
    paths->RequestDownload(c.id);
    EXPECT_EQ(recorder_.requests().size(), requests_before + (c.requested_again ? 2 : 1));
  }
}

// Results without an outstanding download, or for a manager that is gone,
// are dropped.
TEST_F(ZelAiModelPathManagerTest, LateResultsAreDropped) {
  const base::FilePath folder = MakeFolder("23", {kAsrParams, kAsrWeights});
  std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
  // Nothing was requested, so this success must leave no entry even though the folder and its
  // files exist.
  Complete(paths.get(), kModelAiNsAsrFriendly, true, folder.value());
  EXPECT_FALSE(paths->IsModelReady(kModelAiNsAsrFriendly));

  paths->RequestDownload(kModelAiNsAsrFriendly);
  // Blocks the audio queue, so that the result posted next stays unprocessed until the manager has
  // been destroyed.
  base::SyncEvent release;
  mirava::GetDispatchQueue(mirava::kThreadBizIdAudioPreprocess)
      ->PostTaskDirect(FROM_HERE, base::BindOnce(&base::SyncEvent::Wait, &release));
  paths->OnModelFileCompleted(kModelAiNsAsrFriendly, true, false, folder, "1.0");
  std::weak_ptr<ZelAiModelPathManager> weak = paths;
  paths.reset();
  // The test held the only strong reference, so this shows that the waiting task does not keep the
  // manager alive.
  EXPECT_TRUE(weak.expired());
  release.Signal();
  // Runs the late result against the destroyed manager. It also keeps release on the stack until
  // the blocked task has returned from Wait.
  DrainAudioQueue();
}

// Owners read the paths on their audio thread while results are stored on
// the audio worker: every read sees a whole entry or none.
TEST_F(ZelAiModelPathManagerTest, ReadersOnAnotherThreadSeeWholeEntries) {
  const ModelFileID kIds[] = {kModelAiNsAsrFriendly, kModelAiNsDf2Meeting32K, kModelAiNsPercepnet,
                              kModelAiSuperNoiseReduction};
  MakeFolder("23", {kAsrParams, kAsrWeights});
  MakeFolder("29", {"df2_super_ns_0521v1_ft1_ep60_v2.vexa.miravaparams",
                    "df2_super_ns_0521v1_ft1_ep60_v2.vexa.miravabin"});
  MakeFolder("9", {"zel_audio_enhance_model.pellan"});
  std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // Polls all four ids without pause while the main thread completes them, and counts each
  // inconsistent view instead of asserting on this thread.
  std::thread reader([&] {
    while (!stop.load()) {
      for (ModelFileID id : kIds) {
        // Paths first: an entry once seen stays recorded, so it is ready.
        const ZelAiModelPaths files = paths->GetModelPaths(id);
        const bool ready = paths->IsModelReady(id);
        // Both paths are empty or both are filled. This holds for percepnet too, whose proto path
        // is the folder plus a slash.
        if (files.model_path.empty() != files.proto_path.empty())
          ++torn;
        if (!ready && !files.model_path.empty())
          ++torn;
      }
    }
  });
  for (ModelFileID id : kIds)
    paths->RequestDownload(id);
  // Completed in the order they were requested: one download is outstanding at a time, and a
  // result for an id that is not outstanding would be dropped.
  for (ModelFileID id : kIds) {
    const base::FilePath folder = root_.Append(std::to_string(id));
    // An id without a folder of its own number under root_ is reported as failed, so the reader
    // meets failed entries as well as filled ones.
    Complete(paths.get(), id, base::DirectoryExists(folder), folder.value());
  }
  stop.store(true);
  // The reader uses locals of this test by reference, so it must have ended before they go away
  // and before the count is final.
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(paths->IsModelReady(kModelAiNsDf2Meeting32K));
  EXPECT_TRUE(paths->IsModelReady(kModelAiSuperNoiseReduction));
  EXPECT_EQ(paths->GetModelPaths(kModelAiSuperNoiseReduction).model_path, "");
}

// Through the test manager that serves folders, on the real threads.
TEST_F(ZelAiModelPathManagerTest, ServedByTheFolderManager) {
  MakeFolder("23", {kAsrParams, kAsrWeights});
  ServedModelFolders folders(root_);
  // Takes the place of the recorder from SetUp, before the path manager is created and makes its
  // first request.
  SetModelFileManagerForTesting(folders.manager());
  std::shared_ptr<ZelAiModelPathManager> paths = ZelAiModelPathManager::Create();
  paths->RequestDownload(kModelAiNsAsrFriendly);
  paths->RequestDownload(kModelAiNsDf2Meeting32K);  // no folder: fails
  // One round per download: the first stores the result of the first id and requests the second,
  // the second round stores that one's failure. The common queue is drained first because it posts
  // to the audio queue.
  for (int round = 0; round < 2; ++round) {
    Drain(mirava::kThreadBizIdCommon);  // the report is posted to the audio queue
    DrainAudioQueue();                  // stored; the queued request is made
  }
  EXPECT_TRUE(paths->IsModelReady(kModelAiNsAsrFriendly));
  EXPECT_TRUE(paths->IsModelReady(kModelAiNsDf2Meeting32K));
  EXPECT_EQ(paths->GetModelPaths(kModelAiNsDf2Meeting32K).model_path, "");
  EXPECT_EQ(folders.request_count(), 2);
}

}  // namespace
