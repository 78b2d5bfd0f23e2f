/*
 * Checks the table that turns a model id into a version, an archive name, a download URL and a
 * local archive path, and how configuration changes what it answers. The fixture configures a base
 * address before each test, so expected URLs can be built by hand. Tests either call the table
 * directly or change a monitored key, which reaches the table through the version monitor as a
 * main-queue task; that path needs the queue drained before the table is read. The table and the
 * config centre are reached through global accessors, so a value left changed can be seen by a
 * later test.
 */
#include "sdk/common/model_file_manager/model_file_defines.h"

#include <string>

#include "base/bind.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/synchronization/sync_event.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/config_center/engine_config_keys.h"
#include "mirava_base/core/dispatch_queue.h"
#include "sdk/common/model_file_manager/model_file_version_monitor.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/sdk/common/model_file_manager/model_test_support.h"

namespace {

constexpr char kBase[] = "https://models.test/sdkres/models/";

// Runs every task posted to the main queue before this call (config-centre
// notifications are such tasks).
void DrainMainQueue() {
  base::SyncEvent done;
  mirava::PostTaskToMainQueueDirect(
      FROM_HERE, base::BindOnce([](base::SyncEvent* done) { done->Signal(); }, &done));
  // Must not run on the main queue itself: the wait would block the task that signals.
  done.Wait();
}

// Notifies only when SetInt returns true, but drains in both cases, so that on return the table
// already reflects whatever the change caused.
void SetIntAndNotify(const std::string& key, int64_t value) {
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  if (center->SetInt(key, value, 0, 0))
    center->PostNotify(key);
  DrainMainQueue();
}

bool IsLowerHex32(const std::string& text) {
  if (text.size() != 32)
    return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

class ModelFileDefinesTest : public testing::Test {
 protected:
  void SetUp() override {
    mirava::ConfigCenter::GetInstance()->Set(kModelBaseUrlConfigKey, std::string(kBase), 0,
                                             std::nullopt);
  }
  model_test::ModelTestEnvironment env_;
};

TEST_F(ModelFileDefinesTest, TableAndAddresses) {
  ModelFileDefines* defines = GetModelFileDefines();
  // 0 and 47 lie just outside the range 1 to 46, 12 is a gap inside it, and -1 covers negative
  // ids.
  for (int32_t id : {0, 12, 47, -1})
    EXPECT_FALSE(defines->Contains(id)) << id;
  for (int32_t id = 1; id <= 46; ++id) {
    if (id == 12)
      continue;
    ASSERT_TRUE(defines->Contains(id)) << id;
    const ModelFileInfo info = defines->GetModelFileInfo(id, 0);
    EXPECT_EQ(info.id, id);
    EXPECT_TRUE(IsLowerHex32(info.archive_name)) << id;
    EXPECT_EQ(info.download_url, std::string(kBase) + std::to_string(id) + "/" + info.version +
                                     "/" + info.archive_name + ".zip");
    // The local path repeats the tail of the URL: id 23 at version 2.0 ends in 23/2.0/, then the
    // archive name and .zip, below both the base address and the model root.
    EXPECT_EQ(info.local_archive_path.value(), env_.model_root() + "/" + std::to_string(id) + "/" +
                                                   info.version + "/" + info.archive_name + ".zip");
  }
  struct Version {
    int32_t id;
    const char* version;
  };
  for (const Version& v : {Version{1, "3.0"}, Version{4, "12.0"}, Version{11, "2.8"},
                           Version{23, "2.0"}, Version{29, "1.0"}, Version{46, "1.0"}})
    EXPECT_EQ(defines->GetModelFileInfo(v.id, 0).version, v.version) << v.id;
  // An unknown id still yields an info, recognisable by id 0 and an empty URL.
  EXPECT_EQ(defines->GetModelFileInfo(12, 0).id, 0);
  EXPECT_TRUE(defines->GetModelFileInfo(12, 0).download_url.empty());

  // Without a configured address: the environment's content server.
  mirava::ConfigCenter::GetInstance()->Remove(kModelBaseUrlConfigKey, 0);
  const std::string url = defines->GetModelFileInfo(23, 0).download_url;
  EXPECT_NE(url.find("/sdkres/models/23/2.0/"), std::string::npos) << url;
  EXPECT_EQ(url.compare(0, 8, "https://"), 0) << url;
}

TEST_F(ModelFileDefinesTest, EmptiedTableKnowsNoId) {
  // The switch acts on the very next lookup; no notification or drain is needed.
  mirava::ConfigCenter::GetInstance()->SetInt(kModelTableEnabledConfigKey, 0, 0, 1);
  EXPECT_FALSE(GetModelFileDefines()->Contains(23));
  EXPECT_EQ(GetModelFileDefines()->GetModelFileInfo(23, 0).id, 0);
  // Switching back on shows that the entries return, and leaves the table filled for the tests
  // that follow.
  mirava::ConfigCenter::GetInstance()->SetInt(kModelTableEnabledConfigKey, 1, 0, 1);
  EXPECT_TRUE(GetModelFileDefines()->Contains(23));
}

TEST_F(ModelFileDefinesTest, EngineConfigKeyList) {
  const auto& keys = mirava::GetEngineConfigKeys();
  // Stops here on a wrong size, since the lines below index up to 51. They pin positions as well
  // as names: a key inserted before one of them shifts it and fails the test.
  ASSERT_EQ(keys.size(), 54u);
  EXPECT_EQ(keys[27], "Mirava.engine.model.ai.ns.beta.version");
  EXPECT_EQ(keys[28], "Mirava.engine.model.ai.ec.60m.beta.version");
  EXPECT_EQ(keys[29], "Mirava.engine.model.ai.ec.95m.beta.version");
  EXPECT_EQ(keys[30], "Mirava.engine.model.ai.super.ns.reduction.beta.version");
  EXPECT_EQ(keys[31], "Mirava.engine.model.ai.voice.protection.beta.version");
  EXPECT_EQ(keys[32], "Mirava.engine.model.ai.ec.95m.mdf.beta.version");
  EXPECT_EQ(keys[33], "Mirava.engine.model.ai.dred.beta.version");
  EXPECT_EQ(keys[34], "Mirava.engine.model.ai.uplink.bicubic.beta.version");
  EXPECT_EQ(keys[50], "Mirava.SDK.common.voiceprint.denoise.infer.window.size");
  EXPECT_EQ(keys[51], "Mirava.SDK.common.voiceprint.denoise.target.threshold");
}

// Beta versions arrive as config-centre changes of the monitored keys; each
// step names the key, the value and what the table then holds.
TEST_F(ModelFileDefinesTest, BetaVersionsFollowTheConfiguration) {
  const std::string ns_key = "Mirava.engine.model.ai.ns.beta.version";
  const std::string super_ns_key = "Mirava.engine.model.ai.super.ns.reduction.beta.version";
  const std::string ec60_key = "Mirava.engine.model.ai.ec.60m.beta.version";
  // Taken before any beta is set, so that the end of the test can tell whether the reset restored
  // it.
  const std::string default_name = GetModelFileDefines()->GetModelFileInfo(9, 0).archive_name;
  auto monitor = std::make_shared<ModelFileVersionMonitor>(GetModelFileDefines());
  {
    logger_test::HilogLines log;
    monitor->Start();
    EXPECT_EQ(log.With("load model file version, ai-ns:0 ai-ec-60m:0").size(), 1u);
  }
  // Steps build on each other, so their order matters: 200 is compared with the 1.1 left by 101,
  // not with the default 1.0.
  struct Step {
    const std::string* key;
    int64_t value;
    int32_t id;
    const char* version;
    const char* archive;  // null: the default name
    const char* line;
  };
  // A value splits into hundreds and remainder: 101 is 1.1, 150 is 1.50, 200 is 2.0. A beta must
  // exceed the version in force, so 100 and a repeated 101 are refused after 101, and 1.50 loses
  // to 12.0. Zero drops the beta.
  const Step kSteps[] = {
      {&ns_key, 101, 9, "1.1", "101", "set model file beta version, id: 9, beta_version: 1.1"},
      {&ns_key, 100, 9, "1.1", "101", "beta version must be greater than current version, id: 9"},
      {&ns_key, 101, 9, "1.1", "101", "beta version must be greater than current version, id: 9"},
      {&ns_key, 200, 9, "2.0", "200", "beta_version: 2.0, current_version: 1.1"},
      {&super_ns_key, 150, 4, "12.0", nullptr, "beta_version: 1.50, current_version: 12.0"},
      {&ec60_key, 300, 9, "2.0", "200", nullptr},
      {&ns_key, 0, 9, "1.0", nullptr, "reset to default version, id: 9, version: 1.0"},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(*step.key + " = " + std::to_string(step.value));
    // A fresh capture for each step, opened before the change, keeps earlier steps' lines out of
    // the count.
    logger_test::HilogLines log;
    SetIntAndNotify(*step.key, step.value);
    const ModelFileInfo info = GetModelFileDefines()->GetModelFileInfo(step.id, 0);
    EXPECT_EQ(info.version, step.version);
    const std::string archive =
        step.archive ? step.archive
                     : GetModelFileDefines()->GetModelFileInfo(step.id, 0).archive_name;
    EXPECT_EQ(info.archive_name, archive);
    // A beta is served below an extra beta/ folder and its archive is named after the raw value:
    // 101 for id 9 gives beta/9/1.1/101.zip after the base address.
    const bool beta = step.archive != nullptr;
    EXPECT_EQ(info.download_url, std::string(kBase) + (beta ? "beta/" : "") +
                                     std::to_string(step.id) + "/" + step.version + "/" + archive +
                                     ".zip");
    // A step without a line expects silence: the key for id 9's neighbour feature must leave id 9
    // at 2.0 and log nothing about model files.
    if (step.line)
      EXPECT_EQ(log.With(step.line).size(), 1u) << step.line;
    else
      EXPECT_TRUE(log.With("model file").empty());
  }
  EXPECT_EQ(GetModelFileDefines()->GetModelFileInfo(9, 0).archive_name, default_name);
  monitor->Stop();
}

// The bound URL replaces only the download address. The local path still follows the beta, where
// 305 becomes version 3.5 and archive 305.zip.
TEST_F(ModelFileDefinesTest, BoundUrlWinsOverABeta) {
  ModelFileDefines* defines = GetModelFileDefines();
  ASSERT_TRUE(defines->SetBetaVersion(9, 305));
  const std::string bound = "https://127.0.0.1:1/own/model.zip";
  ASSERT_TRUE(defines->SetDownloadUrl(9, bound));
  const ModelFileInfo info = defines->GetModelFileInfo(9, 0);
  EXPECT_EQ(info.download_url, bound);
  EXPECT_EQ(info.local_archive_path.value(), env_.model_root() + "/9/3.5/305.zip");
  // Both setters report false for ids the table does not hold, the gap 12 and the 47 past its end.
  EXPECT_FALSE(defines->SetDownloadUrl(12, bound));
  EXPECT_FALSE(defines->SetBetaVersion(47, 305));
}

// The id's model folder goes with everything in it; other ids' folders stay.
// (The root always lies below "mirava_model_files" here; the no-root case is
// in model_file_no_app_folders_test.cc.)
TEST_F(ModelFileDefinesTest, DeleteModelFolderRemovesOnlyThatId) {
  const base::FilePath root(env_.model_root());
  // Each version folder gets a file, so the deletion has to remove a non-empty tree two levels
  // deep.
  for (const char* folder : {"23/2.0", "9/1.0"}) {
    const base::FilePath version = root.Append(folder);
    ASSERT_TRUE(base::CreateDirectory(version));
    ASSERT_EQ(base::WriteFile(version.Append("model.bin"), "bin", 3), 3);
  }
  DeleteModelFolder(kModelAiNsAsrFriendly);
  EXPECT_FALSE(base::PathExists(root.Append("23")));
  EXPECT_TRUE(base::PathExists(root.Append("9/1.0/model.bin")));
}

}  // namespace
