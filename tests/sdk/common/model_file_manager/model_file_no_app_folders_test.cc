// The model file manager in a process whose application folders are unknown
// (no napiOnLoad): a program of its own, since the path service keeps the
// folders it answered once.
#include <dirent.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "gtest/gtest.h"
#include "sdk/common/model_file_manager/model_file_defines.h"
#include "sdk/common/model_file_manager/model_file_downloader.h"
#include "sdk/common/model_file_manager/model_file_manager.h"
#include "tests/sdk/common/model_file_manager/model_test_support.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_until.h"

namespace {

int CountEntries(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      ++count;
  }
  closedir(dir);
  return count;
}

// Downloads and archive loads fail and write nothing: there is no model cache
// to write into, and the working directory is not one.
TEST(ModelFilesWithoutAppFoldersTest, RequestsFailAndWriteNothing) {
  model_test::ModelTestEnvironment env(/*app_folders=*/false);
  model_test::ModelContentServer server(env.root(), env.served_root());
  ASSERT_TRUE(server.ok());
  base::FilePath root;
  ASSERT_FALSE(base::PathService::Get(base::DIR_MODEL_FILES, &root) && !root.empty());

  const int32_t id = kModelAiNsAsrFriendly;
  const ModelFileInfo info = GetModelFileDefines()->GetModelFileInfo(id, 0);
  EXPECT_TRUE(info.local_archive_path.empty());
  const std::string zip = env.ServeModel(id, info.version, info.archive_name,
                                         {{"model.param", "param"}, {"model.bin", "bin"}});

  test_support::TempFolder work;
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(work.path().c_str()), 0);
  {
    ModelFileManager manager;
    auto downloaded = std::make_shared<model_test::RecordingListener>();
    ASSERT_TRUE(manager.RequestModelFile(id, downloaded, 0, false));
    ASSERT_TRUE(test_support::WaitUntil([&] { return downloaded->reports().size() == 1; }));
    EXPECT_FALSE(downloaded->reports()[0].success);

    manager.BindExternalModelFile(id, zip);
    auto loaded = std::make_shared<model_test::RecordingListener>();
    ASSERT_TRUE(manager.RequestModelFile(id, loaded, 0, false));
    ASSERT_TRUE(test_support::WaitUntil([&] { return loaded->reports().size() == 1; }));
    EXPECT_FALSE(loaded->reports()[0].success);
    GetModelFileDefines()->SetDownloadUrl(id, "");
  }
  EXPECT_EQ(CountEntries(work.path()), 0);
  EXPECT_TRUE(server.Records().empty());
  ASSERT_EQ(chdir(previous), 0);
}

// Without the application's folders the model root has no
// "mirava_model_files" in its path (it has none at all), so nothing is
// deleted: not the id's folder in the working directory either.
TEST(ModelFilesWithoutAppFoldersTest, DeleteModelFolderDeletesNothing) {
  model_test::ModelTestEnvironment env(/*app_folders=*/false);
  test_support::TempFolder work;
  const base::FilePath id_folder = base::FilePath(work.path()).Append("23");
  ASSERT_TRUE(base::CreateDirectory(id_folder.Append("2.0")));
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(work.path().c_str()), 0);
  DeleteModelFolder(kModelAiNsAsrFriendly);
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_TRUE(base::PathExists(id_folder.Append("2.0")));
}

}  // namespace
