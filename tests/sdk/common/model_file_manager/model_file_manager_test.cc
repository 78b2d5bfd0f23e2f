/*
 * Drives the model file manager from request to listener report, with a content server inside the
 * test taking the place of the real download source. A test publishes or binds a model, sends
 * requests, and waits for the listener, since reports arrive asynchronously. It then drains the
 * common queue, so that work still queued there has run before counts, orders and absent reports
 * are checked. The server's request records show whether a transfer took place, and the status
 * center's counters show whether one was counted. The last test swaps in another manager that
 * answers from plain folders.
 */
#include "sdk/common/model_file_manager/model_file_manager.h"

#include <stdint.h>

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
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/statistics/status_center.h"
#include "sdk/common/model_file_manager/model_file_defines.h"
#include "tests/sdk/common/model_file_manager/common_queue_gate.h"
#include "tests/sdk/common/model_file_manager/model_test_support.h"
#include "tests/sdk/common/model_file_manager/served_model_folders.h"
#include "tests/support/wait_until.h"

namespace {

using test_support::WaitUntil;

using model_test::RecordingListener;
using model_test::Report;

// Runs every task posted to the common queue before this call.
std::thread::id DrainCommonQueue() {
  // The task gets raw pointers to these two locals, so this frame must outlive it; the Wait()
  // below ensures that.
  base::SyncEvent done;
  std::thread::id thread;
  mirava::GetDispatchQueue(mirava::kThreadBizIdCommon)
      ->PostTaskDirect(FROM_HERE, base::BindOnce(
                                      [](base::SyncEvent* done, std::thread::id* thread) {
                                        *thread = std::this_thread::get_id();
                                        // Signalled after the thread id is stored, so the waiting
                                        // caller reads a finished value.
                                        done->Signal();
                                      },
                                      &done, &thread));
  done.Wait();
  return thread;
}

// Ids with a name print as name and number, others keep their number inside UN_DEF. 46 is the
// highest named id here and 47 the first past it. A printed name does not make an id requestable:
// 12 has one, yet RequestModelFile refuses it in RefusedRequestsSaySo.
TEST(ModelFileIDTest, PrintedForm) {
  struct Case {
    int32_t id;
    const char* text;
  };
  const Case kCases[] = {
      {0, "kModelUnknown = 0"},
      {9, "kModelAiNsPercepnet = 9"},
      {12, "kModelAiEchoCancellationSmallHiFi = 12"},
      {29, "kModelAiNsDf2Meeting32K = 29"},
      {46, "kModelOfflineTtsVoiceKadmir16K = 46"},
      {47, "ModelFileID::UN_DEF(47)"},
      {-1, "ModelFileID::UN_DEF(-1)"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(ModelFileIDToString(c.id), c.text) << c.id;
}

// Gives each test its own environment, server and manager. The status center and the model
// definitions are reached through global getters instead, so what a test leaves there can be seen
// by the next one.
class ModelFileManagerRequestsTest : public testing::Test {
 protected:
  // Collecting once and dropping the result discards counts left by earlier tests, so Metric()
  // starts from zero.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    mirava::StatusCenter::GetInstance()->CollectAndClear(0);
  }
  // The manager goes first, then the queue is drained, so tasks it had already posted run while
  // env_ and server_ still exist.
  void TearDown() override {
    manager_.reset();
    DrainCommonQueue();
  }
  // Looks the entry up again on each call, so a URL bound in the meantime shows in the result.
  ModelFileInfo Info(int32_t id) { return GetModelFileDefines()->GetModelFileInfo(id, 0); }
  // The path under which the server records a download of this id. Id 23 with version 2.0 and
  // archive name m would give /sdkres/models/23/2.0/m.zip.
  std::string ServedPath(int32_t id) {
    const ModelFileInfo info = Info(id);
    return "/sdkres/models/" + std::to_string(id) + "/" + info.version + "/" + info.archive_name +
           ".zip";
  }
  // Publishes under the version and archive name the table holds now, the same two values
  // ServedPath() uses.
  void Serve(int32_t id) { env_.ServeModel(id, Info(id).version, Info(id).archive_name, kFiles); }
  // Reading also clears: a call returns what was recorded since the previous collection, and a key
  // without a record reads as 0.
  int32_t Metric(uint64_t key) {
    const mirava::StatusResult result = mirava::StatusCenter::GetInstance()->CollectAndClear(0);
    auto found = result.values.find(key);
    return found == result.values.end() ? 0 : found->second;
  }

  const std::map<std::string, std::string> kFiles = {{"model.param", "param"},
                                                     {"model.bin", std::string(4000, '\x07')}};
  model_test::ModelTestEnvironment env_;
  // Built from env_'s folders, so it must stay declared after env_.
  model_test::ModelContentServer server_{env_.root(), env_.served_root()};
  // Held by pointer so that TearDown can destroy it ahead of the other members.
  std::unique_ptr<ModelFileManager> manager_ = std::make_unique<ModelFileManager>();
};

// Two listeners share one download and hear in request order; the same
// listener twice is one request; a listener gone before the end is skipped.
TEST_F(ModelFileManagerRequestsTest, ListenersShareOneDownload) {
  const int32_t id = kModelAiNsAsrFriendly;
  Serve(id);
  std::vector<int> order;
  // Listener callbacks append to the vector while the test thread polls its size, so both sides
  // take this lock.
  std::mutex order_lock;
  class OrderListener : public ModelFileListener {
   public:
    OrderListener(int tag, std::vector<int>* order, std::mutex* lock)
        : tag_(tag), order_(order), lock_(lock) {}
    void OnModelFileCompleted(int32_t,
                              bool success,
                              bool,
                              const base::FilePath&,
                              const std::string&) override {
      std::lock_guard<std::mutex> hold(*lock_);
      // A failure is stored as the negated tag, so comparing with {2, 1} checks order and success
      // together.
      order_->push_back(success ? tag_ : -tag_);
    }

   private:
    int tag_;
    std::vector<int>* order_;
    std::mutex* lock_;
  };
  auto first = std::make_shared<OrderListener>(1, &order, &order_lock);
  auto second = std::make_shared<OrderListener>(2, &order, &order_lock);
  auto gone = std::make_shared<OrderListener>(3, &order, &order_lock);
  {
    // The gate spans the four requests and the reset, so that the repeated request and the loss of
    // a listener both come before the first report.
    CommonQueueGate gate;
    manager_->RequestModelFile(id, second, 0, false);
    manager_->RequestModelFile(id, gone, 0, false);
    manager_->RequestModelFile(id, first, 0, false);
    manager_->RequestModelFile(id, second, 0, false);
    // Drops the test's sole reference. Were the manager to keep the listener alive, tag 3 would
    // turn up in the order.
    gone.reset();
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(order_lock);
        return order.size() == 2;
      },
      60000));
  // Two entries end the wait, but a third could still be queued; draining lets it show before the
  // comparison.
  DrainCommonQueue();
  // The listener tagged 2 asked first, then the one tagged 1. The second request from tag 2 adds
  // no entry.
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(server_.Gets(ServedPath(id)).size(), 1u);
  EXPECT_EQ(Metric(kModelDownloadCountKey), 1);

  // Now cached: no transfer, is_local_cached, no metric.
  auto listener = std::make_shared<RecordingListener>();
  manager_->RequestModelFile(id, listener, 0, false);
  ASSERT_TRUE(WaitUntil([&] { return listener->reports().size() == 1; }));
  EXPECT_TRUE(listener->reports()[0].success);
  // The report names the folder that holds the local archive, not the archive file.
  EXPECT_EQ(listener->reports()[0].folder, Info(id).local_archive_path.DirName().value());
  // The server's records add up over the whole test, so a count still at 1 means the cached
  // request sent nothing.
  EXPECT_EQ(server_.Gets(ServedPath(id)).size(), 1u);
  EXPECT_EQ(Metric(kModelDownloadCountKey), 0);
  EXPECT_EQ(Metric(kModelDownloadSuccessKey), 0);
}

// Cancelling the only listener of a running download ends its connection;
// cancelling one of two leaves it running for the other. The first transfer
// is held open by the server until the client closes it, so however late the
// cancel comes, only the cancel can end it.
TEST_F(ModelFileManagerRequestsTest, CancelEndsTheTransferWithItsLastListener) {
  const int32_t id = kModelAiNsDf2Meeting32K;
  Serve(id);
  const std::string held = "/hold" + ServedPath(id);
  // The binding makes the id's download go to the held path instead of the usual one.
  manager_->BindExternalModelFile(id, server_.Url(held));

  auto only = std::make_shared<RecordingListener>();
  manager_->RequestModelFile(id, only, 0, false);
  // Waits until the server has the GET, so the cancel meets a running transfer and not a request
  // still waiting to start.
  ASSERT_TRUE(WaitUntil([&] { return server_.Gets(held).size() == 1; }));
  manager_->CancelRequest(id, only);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& record : server_.Records()) {
      if (record.what == "CLOSED")
        return true;
    }
    return false;
  }));

  const std::string slow = "/slow" + ServedPath(id);
  // Replaces the held URL, so the second half runs the same id against a transfer that can finish.
  manager_->BindExternalModelFile(id, server_.Url(slow));
  auto stays = std::make_shared<RecordingListener>();
  auto leaves = std::make_shared<RecordingListener>();
  manager_->RequestModelFile(id, stays, 0, false);
  manager_->RequestModelFile(id, leaves, 0, false);
  ASSERT_TRUE(WaitUntil([&] { return server_.Gets(slow).size() == 1; }));
  manager_->CancelRequest(id, leaves);
  ASSERT_TRUE(WaitUntil([&] { return stays->reports().size() == 1; }, 60000));
  DrainCommonQueue();
  EXPECT_TRUE(stays->reports()[0].success);
  EXPECT_TRUE(only->reports().empty());
  EXPECT_TRUE(leaves->reports().empty());
  // Adds 1 for each CLOSED record. The one expected comes from the first half; a second would mean
  // that cancelling one of two listeners had cut the shared transfer.
  size_t closed = 0;
  for (const auto& record : server_.Records())
    closed += record.what == "CLOSED";
  EXPECT_EQ(closed, 1u);
}

// Bound files and folders: what they give and that none of them asks the
// server; URLs in any letter case become the download URL.
TEST_F(ModelFileManagerRequestsTest, BoundPaths) {
  const std::string good_folder = env_.root() + "/bound/good";
  // Signed for the version the table gives this id, since a folder with another version fails
  // verification; bad_folder uses 0.1 for that purpose.
  model_test::MakeModelFolder(good_folder, kFiles, env_.key_path(),
                              Info(kModelAiNsPercepnet).version);
  const std::string bad_folder = env_.root() + "/bound/bad";
  model_test::MakeModelFolder(bad_folder, kFiles, env_.key_path(), "0.1");
  const std::string archive = env_.root() + "/bound/model.zip";
  model_test::RunAssets({"zip", good_folder, archive});
  const std::string not_zip = env_.root() + "/bound/model.tar";
  // Made by the same command from the same folder as the .zip, so the file name's ending is what
  // sets the two cases apart.
  model_test::RunAssets({"zip", good_folder, not_zip});
  struct Case {
    const char* name;
    int32_t id;
    std::string path;
    bool success;
    std::string folder;
  };
  // A bound folder is reported as it stands, while a bound archive is reported under the id's own
  // version folder, the parent of its local archive path.
  const std::string version_folder_9 =
      Info(kModelAiNsPercepnet).local_archive_path.DirName().value();
  const Case kCases[] = {
      {"valid folder", kModelAiNsPercepnet, good_folder, true, good_folder},
      {"folder failing verification", kModelAiSpeakerVerification, bad_folder, false, ""},
      {"file not ending in .zip", kModelOfflineTtsVoiceKadmir, not_zip, false, ""},
      {"archive", kModelAiNsPercepnet, archive, true, version_folder_9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Id 9 comes up twice, first with a folder and then with an archive; the later binding
    // replaces the earlier one.
    manager_->BindExternalModelFile(c.id, c.path);
    auto listener = std::make_shared<RecordingListener>();
    manager_->RequestModelFile(c.id, listener, 0, false);
    ASSERT_TRUE(WaitUntil([&] { return listener->reports().size() == 1; }));
    EXPECT_EQ(listener->reports()[0].success, c.success);
    EXPECT_EQ(listener->reports()[0].folder, c.folder);
  }
  // Covers the failing cases too: a binding that cannot be used does not fall back to a download.
  EXPECT_TRUE(server_.Records().empty());
  EXPECT_EQ(Metric(kModelDownloadCountKey), 0);

  manager_->BindExternalModelFile(kModelAiNsAsrFriendly, "HTTPS://127.0.0.1:1/Model.zip");
  EXPECT_EQ(Info(kModelAiNsAsrFriendly).download_url, "HTTPS://127.0.0.1:1/Model.zip");
  // The URL is kept in the shared definitions, not in the fixture, so it is overwritten before
  // other tests use this id.
  GetModelFileDefines()->SetDownloadUrl(kModelAiNsAsrFriendly, "");
}

// Ids outside the table, and every id while the configuration turns model
// files off: the request is refused (false), with no report and no transfer,
// so that a caller knows not to wait.
TEST_F(ModelFileManagerRequestsTest, RefusedRequestsSaySo) {
  auto listener = std::make_shared<RecordingListener>();
  // 0 is kModelUnknown, 12 is named but still refused, and 47 and -1 lie outside the named ids.
  // Cancelling and binding them must also have no effect that a listener or the server would
  // notice.
  for (int32_t id : {0, 12, 47, -1}) {
    EXPECT_FALSE(manager_->RequestModelFile(id, listener, 0, false)) << id;
    manager_->CancelRequest(id, listener);
    manager_->BindExternalModelFile(id, "/tmp");
  }
  EXPECT_TRUE(manager_->ModelFilesEnabled());
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  center->SetInt(kModelTableEnabledConfigKey, 0, 0, 1);
  EXPECT_FALSE(manager_->ModelFilesEnabled());
  EXPECT_FALSE(manager_->RequestModelFile(kModelOfflineTtsCommonResources, listener, 0, false));
  // The config center is a singleton: left off, the switch would refuse the accepted requests
  // below and those of later tests.
  center->SetInt(kModelTableEnabledConfigKey, 1, 0, 1);
  EXPECT_TRUE(manager_->ModelFilesEnabled());
  // Gives a wrongly queued report the chance to arrive before the listener is checked for being
  // empty.
  DrainCommonQueue();
  EXPECT_TRUE(listener->reports().empty());
  EXPECT_TRUE(server_.Records().empty());

  // Accepted: a request, and the same listener again before the report.
  const int32_t id = kModelAiNsAsrFriendly;
  Serve(id);
  EXPECT_TRUE(manager_->RequestModelFile(id, listener, 0, false));
  EXPECT_TRUE(manager_->RequestModelFile(id, listener, 0, false));
  ASSERT_TRUE(WaitUntil([&] { return !listener->reports().empty(); }));
  EXPECT_TRUE(listener->reports()[0].success);
}

// A request for a known id is accepted even when its folder is absent: the failure then comes as a
// report. Just the unknown id is refused outright, and it is not counted in request_count().
TEST(ModelFileManagerTest, ServedFoldersAreVerifiedBindings) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const base::FilePath root(::testing::TempDir() + "served_model_files_" +
                            std::to_string(getpid()));
  ASSERT_TRUE(base::CreateDirectory(root.Append("23")));
  // 23 is the number of kModelAiNsAsrFriendly. One unsigned byte is enough for a successful report
  // here, so no sign.dat is needed; id 29 gets no folder and must fail.
  ASSERT_TRUE(base::WriteFile(root.Append("23").Append("model.bin"), "m", 1));
  ServedModelFolders folders(root);
  SetModelFileManagerForTesting(folders.manager());
  auto listener = std::make_shared<RecordingListener>();
  EXPECT_TRUE(GetModelFileManager()->RequestModelFile(kModelAiNsAsrFriendly, listener, 0, false));
  EXPECT_TRUE(GetModelFileManager()->RequestModelFile(kModelAiNsDf2Meeting32K, listener, 0, false));
  EXPECT_FALSE(GetModelFileManager()->RequestModelFile(kModelUnknown, listener, 0, false));
  // Draining is enough in place of a timed wait, because both reports are expected by the time the
  // queue has run what was posted.
  DrainCommonQueue();
  // Ends the override while folders is still alive, so the global getter does not go on returning
  // a manager that is about to be destroyed.
  SetModelFileManagerForTesting(nullptr);
  EXPECT_NE(GetModelFileManager(), folders.manager());

  std::vector<Report> reports = listener->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].id, kModelAiNsAsrFriendly);
  EXPECT_TRUE(reports[0].success);
  EXPECT_EQ(reports[0].folder, root.Append("23").value());
  EXPECT_EQ(reports[0].version,
            GetModelFileDefines()->GetModelFileInfo(kModelAiNsAsrFriendly, 0).version);
  EXPECT_EQ(reports[1].id, kModelAiNsDf2Meeting32K);
  EXPECT_FALSE(reports[1].success);
  EXPECT_EQ(reports[1].folder, "");
  EXPECT_EQ(folders.request_count(), 2);
  base::DeletePathRecursively(root);
}

}  // namespace
