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
#include "mirava_base/core/dispatch_queue.h"
#include "sdk/common/model_file_manager/folder_model_file_manager.h"
#include "sdk/common/model_file_manager/model_file_defines.h"

namespace {

struct Report {
  int32_t id;
  bool success;
  std::string folder;
  std::string version;
  std::thread::id thread;
};

class RecordingListener : public ModelFileListener {
 public:
  void OnModelFileCompleted(int32_t id,
                            bool success,
                            bool /*is_local_cached*/,
                            const base::FilePath& folder,
                            const std::string& version) override {
    std::lock_guard<std::mutex> hold(lock_);
    reports_.push_back({id, success, folder.value(), version, std::this_thread::get_id()});
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> hold(lock_);
    return reports_;
  }

 private:
  std::mutex lock_;
  std::vector<Report> reports_;
};

// Runs every task posted to the common queue before this call.
std::thread::id DrainCommonQueue() {
  base::SyncEvent done;
  std::thread::id thread;
  mirava::GetDispatchQueue(mirava::kThreadBizIdCommon)
      ->PostTaskDirect(FROM_HERE, base::BindOnce(
                                      [](base::SyncEvent* done, std::thread::id* thread) {
                                        *thread = std::this_thread::get_id();
                                        done->Signal();
                                      },
                                      &done, &thread));
  done.Wait();
  return thread;
}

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

// Without downloads every known id fails, once, on the common queue; ids
// outside the table and listeners that are gone get nothing.
TEST(ModelFileManagerTest, ProcessWideManagerReportsFailureOnItsThread) {
  auto listener = std::make_shared<RecordingListener>();
  ModelFileManager* manager = GetModelFileManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager, GetModelFileManager());
  for (int32_t id : {int32_t{kModelAiNsAsrFriendly}, int32_t{kModelUnknown},
                     int32_t{kModelAiEchoCancellationSmallHiFi}, int32_t{47}})
    manager->RequestModelFile(id, listener, 0, false);
  auto gone = std::make_shared<RecordingListener>();
  manager->RequestModelFile(kModelAiNsPercepnet, gone, 0, false);
  std::weak_ptr<RecordingListener> weak_gone = gone;
  gone.reset();
  EXPECT_TRUE(listener->reports().empty());  // never inside the request

  const std::thread::id common_thread = DrainCommonQueue();
  std::vector<Report> reports = listener->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, kModelAiNsAsrFriendly);
  EXPECT_FALSE(reports[0].success);
  EXPECT_EQ(reports[0].folder, "");
  EXPECT_EQ(reports[0].version, "");
  EXPECT_EQ(reports[0].thread, common_thread);
  EXPECT_TRUE(weak_gone.expired());
}

TEST(ModelFileManagerTest, FolderManagerServesExistingFolders) {
  const base::FilePath root(::testing::TempDir() + "folder_model_files_" +
                            std::to_string(getpid()));
  ASSERT_TRUE(base::CreateDirectory(root.Append("23")));
  FolderModelFileManager folders(root);
  SetModelFileManagerForTesting(&folders);
  auto listener = std::make_shared<RecordingListener>();
  GetModelFileManager()->RequestModelFile(kModelAiNsAsrFriendly, listener, 0, false);
  GetModelFileManager()->RequestModelFile(kModelAiNsDf2Meeting32K, listener, 0, false);
  GetModelFileManager()->RequestModelFile(kModelUnknown, listener, 0, false);
  DrainCommonQueue();
  SetModelFileManagerForTesting(nullptr);
  EXPECT_NE(GetModelFileManager(), &folders);

  std::vector<Report> reports = listener->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].id, kModelAiNsAsrFriendly);
  EXPECT_TRUE(reports[0].success);
  EXPECT_EQ(reports[0].folder, root.Append("23").value());
  EXPECT_EQ(reports[0].version, "test");
  EXPECT_EQ(reports[1].id, kModelAiNsDf2Meeting32K);
  EXPECT_FALSE(reports[1].success);
  EXPECT_EQ(reports[1].folder, "");
  EXPECT_EQ(folders.request_count(), 2);
  base::DeletePathRecursively(root);
}

}  // namespace
