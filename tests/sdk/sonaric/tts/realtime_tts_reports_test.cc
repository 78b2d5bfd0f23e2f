// What the realtime pipeline's runs leave behind besides their audio: the
// synthesis key metrics in the completion reports, and the "tts_receive"
// dumps of the received chunks. In a process of its own: the start keys are
// counted once per process, and the dump switch is read when the writer is
// first used.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/sdk_version.h"
#include "mirava_base/dump/debug_file_key.h"
#include "mirava_base/dump/dump_writer.h"
#include "mirava_base/environment/impl/plix_env_config_impl.h"
#include "mirava_base/storage/input_proto_wire_message.h"
#include "sdk/sonaric/tts/online/online_tts_protocol.h"
#include "sdk/sonaric/tts/realtime_tts_pipeline.h"
#include "tests/base/app_directories.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/core/queue_test_util.h"
#include "tests/mirava_base/data_report/https/reliable_report_channel_https_test_peer.h"
#include "tests/sdk/common/model_file_manager/served_model_folders.h"
#include "tests/sdk/sonaric/tts/offline/engine_voice.h"
#include "tests/support/command_output.h"
#include "tests/support/report_test_server.h"
#include "tests/support/synthesis_service.h"

namespace sonaric {
namespace {

constexpr char kBuiltInKeyHex[] = "5a1fc37709e4b26d8e31f04ca952d61b";
constexpr auto kWaitBound = std::chrono::seconds(60);  // only turns a hang into a failure

std::string Quote(const std::string& text) {
  return "'" + text + "'";
}

// Switches the dump point "tts_receive" on: a DEBUG file in the dump folder,
// signed with a key made here, which the writer trusts from now on.
void EnableReceiveDumps() {
  const base::FilePath dump_folder = mirava::GetDumpFolder();
  ASSERT_FALSE(dump_folder.empty());
  ASSERT_TRUE(base::CreateDirectory(dump_folder));
  const std::string work = Quote(dump_folder.value());
  int code = -1;
  test_support::RunCommand("cd " + work +
                               " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024"
                               " -out ../test_key.pem 2>/dev/null",
                           "", &code);
  ASSERT_EQ(0, code);
  mirava::DebugFileKey::SetPublicKeyPem(test_support::RunCommand(
      "openssl pkey -pubout -in " + Quote(dump_folder.DirName().Append("test_key.pem").value())));
  const int64_t now = (base::Time::Now() - base::Time::UnixEpoch()).InSeconds();
  const std::string config = "{\"timestamp\": " + std::to_string(now) + ", \"tts_receive\": true}";
  // Signed in 117-byte pieces, as the tool that issues DEBUG files does.
  test_support::RunCommand("(cd " + work +
                               " && cat > plain && split -b 117 -a 4 plain piece_ && for f in"
                               " piece_*; do openssl rsautl -sign -inkey ../test_key.pem -in $f"
                               " 2>/dev/null || exit 1; done > DEBUG && rm -f piece_* plain)",
                           config, &code);
  ASSERT_EQ(0, code);
}

// The application, on a JS thread of the test's: its PCM by text id and the
// end of each run.
class App : public RealtimeTTSListener {
 public:
  void onStarted() override {}
  void onPlaybackProgress(const std::string&, const std::string&) override {}
  void onSynthesizedAudioFrame(const TtsAudioChunk& chunk) override {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint8_t>& pcm = pcm_[chunk.text_id];
    pcm.insert(pcm.end(), chunk.pcm.begin(), chunk.pcm.end());
    rates_[chunk.text_id] = chunk.sample_rate;
  }
  void onCompleted(int32_t code, const std::string& /*message*/) override {
    std::lock_guard<std::mutex> hold(lock_);
    codes_.push_back(code);
    changed_.notify_all();
  }

  // The code of the |count|-th completion.
  std::optional<int32_t> WaitForCompletion(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_for(hold, kWaitBound, [&] { return codes_.size() >= count; }))
      return std::nullopt;
    return codes_[count - 1];
  }
  std::vector<uint8_t> Pcm(const std::string& text_id) {
    std::lock_guard<std::mutex> hold(lock_);
    return pcm_[text_id];
  }
  uint32_t Rate(const std::string& text_id) {
    std::lock_guard<std::mutex> hold(lock_);
    return rates_[text_id];
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int32_t> codes_;
  std::map<std::string, std::vector<uint8_t>> pcm_;
  std::map<std::string, uint32_t> rates_;
};

// A clock that moves on by |step_us| at every reading.
class SteppingClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_us_ += step_us.load());
  }
  std::atomic<int64_t> step_us{1};

 private:
  mutable std::atomic<int64_t> now_us_{1000000};
};

// The key-metrics report of one POST: its application id and the report's
// payload as protoc --decode_raw shows it.
struct Report {
  uint32_t app_id = 0;
  std::string payload;
};

Report Decode(const test_support::ReportTestServer::Post& post) {
  std::map<std::string, std::string> frame =
      test_support::DecipherCompletionPacket(post.body, kBuiltInKeyHex);
  const std::string body = test_support::HexDecode(frame["body"]);
  mirava::RefPtr<mirava::InputProtoWireMessage> message = mirava::MakeInputProtoWireMessage();
  Report report;
  if (!message->Parse(body.data(), body.size()))
    return report;
  report.app_id = static_cast<uint32_t>(message->GetUint64At(1, 0));
  mirava::RefPtr<mirava::ProtoWireMessage> inner = message->GetMessage(6);
  if (!inner || inner->GetUint64At(1, 0) != 1004u)
    return report;
  report.payload = test_support::DecodeRaw(inner->GetString(2));
  return report;
}

// The payload of a report of |values| (key, sum) for |user|.
std::string Payload(const std::map<uint32_t, int32_t>& values, const std::string& user) {
  std::string text = "1 {\n  1: " + std::to_string(mirava::GetSdkVersionCode()) + "\n  2: 22\n}\n";
  for (const auto& [key, value] : values)
    text += "2 {\n  1: " + std::to_string(key) + "\n  2: " + std::to_string(value) + "\n}\n";
  return text + "6 {\n  1: \"" + user + "\"\n  2: 0\n}\n";
}

// The files of the dump folder whose names begin with |head| and end with
// |tail|.
std::vector<base::FilePath> DumpFiles(const std::string& head, const std::string& tail) {
  std::vector<base::FilePath> found;
  base::FileEnumerator files(mirava::GetDumpStorageFolder(), false,
                             base::FileEnumerator::kEnumFiles);
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    const std::string name = path.BaseName().value();
    if (name.size() >= head.size() + tail.size() && name.compare(0, head.size(), head) == 0 &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
      found.push_back(path);
  }
  return found;
}

// Each run's completion report carries business 0's keys: the start once
// per process (186101 offline, 186201 online), a completion with code 0
// (186102, 186202) or with an error (186103, 186203), and after a
// successful offline run the key of the offline engine's p99 RTF level,
// 186104 + level - 1; with the run's application and user id. Every received chunk is dumped as
// <text id>_<rate>-<channels>.pcm under the pipeline's identity.
TEST(RealtimeTTSReportsTest, KeyMetricsOfEveryRunAndReceiveDumps) {
  files_test::TempDir app_folder;
  files_test::SetApplicationFolders(app_folder.path());
  EnableReceiveDumps();
  test_support::ReportTestServer reports;
  ASSERT_TRUE(reports.ok());
  mirava::ReliableReportChannelHttpsTestPeer::TrustCa(reports.ca_path());
  const std::string environment =
      R"({"plix_env": {"end_report": ")" + reports.Url("metrics", "ok") + R"("}})";
  ASSERT_EQ(0, mirava::PlixEnvConfigImpl::GetInstance()->SwitchEnvByAPI(0, environment.c_str()));
  test_support::SynthesisService service;
  ASSERT_TRUE(service.ok());
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  center->Set(kSynthesisHostConfigKey, std::string("127.0.0.1"), 0, std::nullopt);
  center->SetInt(kSynthesisPortConfigKey, service.port(), 0, std::nullopt);
  center->Set(kSynthesisCaBundleConfigKey, service.ca_path(), 0, std::nullopt);
  files_test::TempDir models_root;
  for (const char* id : {"38", "39"})
    mkdir(models_root.Child(id).value().c_str(), 0700);
  engine_test::WriteCommonResources(models_root.Child("38").value());
  engine_test::WriteEngineVoice(models_root.Child("39").value());
  ServedModelFolders models{models_root.path()};
  SetModelFileManagerForTesting(models.manager());

  std::shared_ptr<mirava::DispatchQueue> js =
      mirava::CreateDispatchQueueWithOptions(mirava::kThreadBizIdMain, "test_js");
  static SteppingClock* const clock = new SteppingClock();  // outlives the offline engines
  auto pipeline = std::make_shared<RealtimeTTSPipeline>(js->GetTaskRunner(), clock);
  auto app = std::make_shared<App>();
  pipeline->SetListener(app);
  // The folders the test's manager serves, bound by the offline backend.
  for (const auto& [api, id] :
       {std::pair<const char*, const char*>{"setOfflineCommonResourcePath", "38"},
        {"setOfflineVoiceResourcePath", "39"}}) {
    pipeline->CallExperimentalAPI(std::string(R"({"api":")") + api + R"(","params":{"path":")" +
                                  models_root.Child(id).value() + R"("}})");
  }

  // The offline engine's slice of 168 ms takes six readings of the clock:
  // 6 us, rtf 0.00004 and level 1 (good); then 600 ms, rtf 3.57, and as that
  // slice is half of the audio so far, the p99 level 4 (very poor).
  struct Run {
    const char* name;
    int32_t mode;
    const char* voice;
    const char* text;
    int64_t clock_step_us;
    bool succeeds;
    std::map<uint32_t, int32_t> values;
  };
  const Run kRuns[] = {
      {"offline", 1, "velora", "你好。", 1, true, {{186101, 1}, {186102, 1}, {186104, 1}}},
      {"offline again, the engine reused and slow",
       1,
       "velora",
       "你好。",
       100000,
       true,
       {{186102, 1}, {186107, 1}}},
      {"offline, a voice the engine lacks", 1, "lumi", "你好。", 1, false, {{186103, 1}}},
      {"online", 0, "voice-a", "plan:tone", 1, true, {{186201, 1}, {186202, 1}}},
      {"online, refused by the service", 0, "voice-a", "plan:http_401", 1, false, {{186203, 1}}},
  };
  size_t runs = 0;
  for (const Run& run : kRuns) {
    SCOPED_TRACE(run.name);
    clock->step_us = run.clock_step_us;
    TtsPipelineOptions options;
    options.mode = run.mode;
    options.appId = "1400000001";
    options.userId = std::string("user-") + std::to_string(runs);
    options.userSig = "test-signature";
    options.voiceName = run.voice;
    options.audioOutputMode = 1;
    ASSERT_EQ(0, pipeline->Start(options));
    const std::string text_id = "t" + std::to_string(runs);
    // An offline start that fails its initialisation ends the run by itself,
    // and may do so before a text could be appended (the pipeline then
    // refuses it): such a run gets no text.
    const bool init_fails = run.mode == 1 && !run.succeeds;
    if (!init_fails) {
      ASSERT_EQ(0, pipeline->AppendText(text_id, run.text, true));
    }
    const std::optional<int32_t> code = app->WaitForCompletion(++runs);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(run.succeeds, *code == 0) << *code;

    const std::vector<test_support::ReportTestServer::Post> posts =
        reports.WaitForPosts("metrics", runs);
    ASSERT_EQ(runs, posts.size());
    const Report report = Decode(posts.back());
    EXPECT_EQ(1400000001u, report.app_id);
    EXPECT_EQ(Payload(run.values, options.userId), report.payload);

    // The chunks received, dumped as they came.
    if (run.succeeds) {
      queue_test::RunOn(mirava::GetLowPriorityDispatchQueue().get(), [] {});
      const uint32_t rate = app->Rate(text_id);
      const std::vector<base::FilePath> dumps =
          DumpFiles("tts_receive" + std::to_string(reinterpret_cast<uintptr_t>(pipeline.get())),
                    text_id + "_" + std::to_string(rate) + "-1.pcm");
      ASSERT_EQ(1u, dumps.size()) << rate;
      std::string bytes;
      ASSERT_TRUE(base::ReadFileToString(dumps[0], &bytes));
      const std::vector<uint8_t> pcm = app->Pcm(text_id);
      EXPECT_FALSE(pcm.empty());
      EXPECT_EQ(std::string(pcm.begin(), pcm.end()), bytes);
    }
  }

  pipeline->Stop();
  queue_test::RunOn(mirava::GetMainDispatchQueue().get(), [] {});
  pipeline.reset();
  queue_test::RunOn(mirava::GetMainDispatchQueue().get(), [] {});
  SetModelFileManagerForTesting(nullptr);
  mirava::DebugFileKey::SetPublicKeyPem("");
  center->Remove(kSynthesisHostConfigKey, 0);
  center->Remove(kSynthesisPortConfigKey, 0);
  center->Remove(kSynthesisCaBundleConfigKey, 0);
}

}  // namespace
}  // namespace sonaric
