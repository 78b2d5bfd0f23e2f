#include "sdk/sonaric/tts/offline/offline_tts_pipeline.h"

#include <ctype.h>
#include <dlfcn.h>
#include <math.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bind.h"
#include "base/ohos/js_thread_task_runner.h"
#include "base/process/process_wind_down.h"
#include "base/synchronization/sync_event.h"
#include "base/threading/platform_thread.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "hilog/log.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/ohos/system_info.h"
#include "ohaudio/audio_workgroup_test_control.h"
#include "sdk/common/model_file_manager/model_file_defines.h"
#include "sdk/sonaric/tts/offline/internal/resources/model_file_gate.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/sdk/common/model_file_manager/common_queue_gate.h"
#include "tests/sdk/common/model_file_manager/served_model_folders.h"
#include "tests/sdk/sonaric/tts/offline/engine_voice.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"

namespace base {

// The JS-thread runner lives in the script module, which a native test does
// not link; the tests hand every pipeline a runner of their own.
scoped_refptr<TaskRunner> CreateJsThreadTaskRunner() {
  return nullptr;
}

}  // namespace base

namespace sonaric {
namespace {

// Records the pipeline's answers as text lines, in order.
class RecordingListener : public OfflineTTSPipelineListener {
 public:
  void OnOfflinePipelineInitializeCompleted(int32_t status,
                                            int32_t sample_rate,
                                            int32_t channels) override {
    Add("init " + std::to_string(status) + " " + std::to_string(sample_rate) + " " +
        std::to_string(channels));
  }
  void OnAudioChunk(OfflineAudioChunk chunk) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      progress_[chunk.text_id].push_back(chunk.progress);
    }
    // The hook runs before the chunk is visible to a waiting test, so that
    // what it does (an Uninitialize) happens before the test goes on.
    if (on_chunk)
      on_chunk();
    Add("chunk " + chunk.text_id + " " + chunk.text_slice + " " + std::to_string(chunk.pcm.size()));
  }
  void OnSynthesizeCompleted(const std::string& text_id,
                             int32_t status,
                             const SynthesisPerf& perf) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      perf_[text_id] = perf;
    }
    Add("done " + text_id + " " + std::to_string(status) + " " + std::to_string(perf.sample_count));
  }

  // The perf of the completion of |text_id|.
  SynthesisPerf Perf(const std::string& text_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return perf_[text_id];
  }

  // Progress values of every chunk of |text_id|, in order.
  std::vector<double> Progress(const std::string& text_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_[text_id];
  }

  // Runs after each chunk was recorded (on the listener's thread); set it
  // before the chunks can come.
  std::function<void()> on_chunk;

  // Waits until |count| answers came and returns them.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The bound only turns a lost answer into a failure instead of a hang.
    EXPECT_TRUE(
        changed_.wait_for(lock, std::chrono::minutes(2), [&] { return events_.size() >= count; }))
        << count << " answers";
    return events_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::map<std::string, std::vector<double>> progress_;
  std::map<std::string, SynthesisPerf> perf_;
};

// The books of the platform stand-in's audio workgroups, in the
// "libohaudio.so" the pipeline opens, found the same way.
class WorkgroupBooks {
 public:
  WorkgroupBooks() : library_(dlopen("libohaudio.so", RTLD_NOW)) {
    if (!library_)
      return;
    count_ = reinterpret_cast<decltype(count_)>(dlsym(library_, "OHAudioTest_WorkgroupCount"));
    get_ = reinterpret_cast<decltype(get_)>(dlsym(library_, "OHAudioTest_GetWorkgroup"));
    wait_ = reinterpret_cast<decltype(wait_)>(dlsym(library_, "OHAudioTest_WaitForLiveWorkgroups"));
  }
  ~WorkgroupBooks() {
    if (library_)
      dlclose(library_);
  }
  WorkgroupBooks(const WorkgroupBooks&) = delete;
  WorkgroupBooks& operator=(const WorkgroupBooks&) = delete;

  bool found() const { return count_ && get_ && wait_; }

  // Waits until |count| workgroups are live. The bound only turns a
  // workgroup never released into a failure instead of a hang.
  bool WaitForLive(int32_t count) { return wait_(count, 120000) == 1; }

  // The id of the latest workgroup not released, 0 when none is live.
  int32_t LatestLive() {
    for (int32_t id = count_(); id > 0; --id) {
      if (!Get(id).released)
        return id;
    }
    return 0;
  }

  OHAudioTest_Workgroup Get(int32_t id) {
    OHAudioTest_Workgroup record = {};
    EXPECT_EQ(AUDIOCOMMON_RESULT_SUCCESS, get_(id, &record)) << id;
    return record;
  }

 private:
  void* const library_;
  decltype(&OHAudioTest_WorkgroupCount) count_ = nullptr;
  decltype(&OHAudioTest_GetWorkgroup) get_ = nullptr;
  decltype(&OHAudioTest_WaitForLiveWorkgroups) wait_ = nullptr;
};

// The thread that loads the model files: the pipeline's worker.
std::atomic<int32_t> g_loading_thread{0};

void RecordLoadingThread(const std::string& /*path*/) {
  g_loading_thread = base::PlatformThread::CurrentId();
}

class OfflineTTSPipelineTest : public testing::Test {
 protected:
  void SetUp() override {
    SetModelFileManagerForTesting(models_.manager());
    js_queue_ = mirava::CreateDispatchQueueWithOptions(mirava::kThreadBizIdMain, "test_js");
    listener_ = std::make_shared<RecordingListener>();
    pipeline_ = OfflineTTSPipeline::Create(listener_, js_queue_->GetTaskRunner());
  }
  void TearDown() override {
    pipeline_.reset();
    SetModelFileManagerForTesting(nullptr);
  }

  // The folder the manager serves for |id|, with |files| in it.
  void ServeFolder(int32_t id, const std::vector<std::string>& files) {
    const std::string folder = root_.Child(std::to_string(id)).value();
    mkdir(folder.c_str(), 0700);
    for (const std::string& name : files)
      std::ofstream(folder + "/" + name) << "not a real file";
    models_.Sign(id);
  }

  // |config| with the folders the manager serves in place of "common" and
  // "voice" (those of its voice), as the pipeline binds them.
  OfflineTTSConfig Served(OfflineTTSConfig config) const {
    if (config.common_resource_path == "common")
      config.common_resource_path = root_.Child("38").value();
    if (config.voice_resource_path == "voice")
      config.voice_resource_path = root_.Child(config.voice_name == "kadmir" ? "40" : "39").value();
    return config;
  }

  files_test::TempDir root_;
  ServedModelFolders models_{root_.path()};
  std::shared_ptr<mirava::DispatchQueue> js_queue_;
  std::shared_ptr<RecordingListener> listener_;
  std::shared_ptr<OfflineTTSPipeline> pipeline_;
};

TEST_F(OfflineTTSPipelineTest, InitializationFailuresReportTheirStatus) {
  struct Case {
    const char* name;
    OfflineTTSConfig config;
    std::vector<std::string> common_files;
    std::vector<std::string> voice_files;
    int status;
    std::string message;  // "" for none
    int requests;         // model requests this case makes
  };
  const std::vector<std::string> kVoice16k = {
      "config_16k.json", "encdp_16k.vexa.miravaparams", "encdp_16k.vexa.miravabin",
      "flowdec_16k.vexa.miravaparams", "flowdec_16k.vexa.miravabin"};
  std::vector<std::string> no_flowdec_bin = kVoice16k;
  no_flowdec_bin.pop_back();
  const Case kCases[] = {
      {"empty common path", {"", "voice", "velora"}, {}, {}, 2, "", 0},
      {"unknown voice", {"common", "voice", "lumi"}, {}, {}, 2, "", 0},
      {"no model folders",
       {"common", "voice", "velora"},
       {},
       {},
       3,
       "OfflineTTS model file validation failed, id:39",
       2},
      // The served folders keep their files from case to case.
      {"no common file",
       {"common", "voice", "velora"},
       {"other.bin"},
       kVoice16k,
       3,
       "missing OfflineTTS common resource, path:*/38/common_resources.bin",
       2},
      {"a voice file missing",
       {"common", "voice", "kadmir"},
       {"common_resources.bin"},
       no_flowdec_bin,
       3,
       "missing OfflineTTS voice resource, path:*/40/flowdec_16k.vexa.miravabin",
       2},
      {"files that do not load",
       {"common", "voice", "velora"},
       {"common_resources.bin"},
       kVoice16k,
       4,
       "failed to initialize OfflineTTS engine",
       2},
  };
  int requests = 0;
  size_t answers = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.common_files.empty())
      ServeFolder(38, c.common_files);
    if (!c.voice_files.empty())
      ServeFolder(c.config.voice_name == "kadmir" ? 40 : 39, c.voice_files);
    offline_test::OfflineLogLines log;
    pipeline_->Initialize(Served(c.config));
    const std::vector<std::string> events = listener_->WaitFor(++answers);
    EXPECT_EQ("init " + std::to_string(c.status) + " 0 0", events.back());
    requests += c.requests;
    EXPECT_EQ(requests, models_.request_count());
    // A message with "*" matches any text in its place.
    const size_t star = c.message.find('*');
    const std::string head = c.message.substr(0, star);
    const std::string tail = star == std::string::npos ? "" : c.message.substr(star + 1);
    bool found = c.message.empty();
    for (const std::string& message : log.Messages()) {
      if (star == std::string::npos
              ? message == c.message
              : message.size() >= head.size() + tail.size() &&
                    message.compare(0, head.size(), head) == 0 &&
                    message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
        found = true;
    }
    EXPECT_TRUE(found) << c.message;
  }
}

// Accepts the common resources' request (and never answers it), refuses
// every other.
class RefusingModelFileManager : public ModelFileManager {
 public:
  bool RequestModelFile(int32_t id,
                        std::weak_ptr<ModelFileListener> /*listener*/,
                        int32_t /*environment_flag*/,
                        bool /*allow_local*/) override {
    return id == kModelOfflineTtsCommonResources;
  }
  void CancelRequest(int32_t id, std::weak_ptr<ModelFileListener> /*listener*/) override {
    if (id == kModelOfflineTtsCommonResources)
      ++cancelled;
  }
  std::atomic<int> cancelled{0};
};

// Model files that cannot be had end the initialization with status 3 at
// once instead of waiting for answers that never come: model files off (the
// process-wide manager with the model table emptied), or a request the
// manager refuses (the request it took is withdrawn).
TEST_F(OfflineTTSPipelineTest, ModelFilesThatCannotBeHadEndTheInitialization) {
  const OfflineTTSConfig config = Served({"common", "voice", "velora"});
  mirava::ConfigCenter* center = mirava::ConfigCenter::GetInstance();
  {
    SetModelFileManagerForTesting(nullptr);
    center->SetInt(kModelTableEnabledConfigKey, 0, 0, 1);
    offline_test::OfflineLogLines log;
    pipeline_->Initialize(config);
    EXPECT_EQ(std::vector<std::string>{"init 3 0 0"}, listener_->WaitFor(1));
    EXPECT_TRUE(log.Logged("OfflineTTS model files are off (model table disabled), ids:38,39"))
        << log.Last();
    center->SetInt(kModelTableEnabledConfigKey, 1, 0, 1);
  }
  {
    RefusingModelFileManager refusing;
    SetModelFileManagerForTesting(&refusing);
    offline_test::OfflineLogLines log;
    pipeline_->Initialize(config);
    EXPECT_EQ("init 3 0 0", listener_->WaitFor(2).back());
    EXPECT_TRUE(log.Logged("OfflineTTS model file request refused, id:39")) << log.Last();
    EXPECT_EQ(refusing.cancelled.load(), 1);
    // Not stuck initializing: the next Initialize starts afresh.
    SetModelFileManagerForTesting(models_.manager());
    pipeline_->Initialize(config);
    EXPECT_EQ("init 3 0 0", listener_->WaitFor(3).back());
    EXPECT_EQ(models_.request_count(), 2);
  }
}

TEST_F(OfflineTTSPipelineTest, BusyWhileInitializingAndRequestsBeforeReady) {
  const OfflineTTSConfig config = Served({"common", "voice", "velora"});
  pipeline_->Initialize(config);
  pipeline_->Initialize(config);  // the first still waits for its model files
  const std::vector<std::string> events = listener_->WaitFor(2);
  EXPECT_EQ("init 1 0 0", events[0]);
  EXPECT_EQ("init 3 0 0", events[1]);

  // Not initialized: the completion says so (status 1), not success.
  pipeline_->Synthesize({"t1", "你好。", 1.0f, 1.0f});
  EXPECT_EQ("done t1 1 0", listener_->WaitFor(3)[2]);
  const RtfStatistics rtf = pipeline_->GetRtfStatistics();
  EXPECT_EQ(0.0, rtf.avg_rtf);
  EXPECT_EQ(0.0, rtf.p99_rtf);
  EXPECT_EQ(0, rtf.avg_level);
  EXPECT_EQ(0, rtf.p99_level);
}

TEST_F(OfflineTTSPipelineTest, NoAnswerAfterUninitializeOrDestroy) {
  // A request posted before Uninitialize is dropped without a callback; one
  // posted after it is answered.
  pipeline_->Synthesize({"old", "你好。", 1.0f, 1.0f});
  pipeline_->Uninitialize();
  pipeline_->Synthesize({"new", "你好。", 1.0f, 1.0f});
  EXPECT_EQ(std::vector<std::string>{"done new 1 0"}, listener_->WaitFor(1));

  // The manager answers on the common queue: held until the pipeline is
  // gone, its answer meets a destroyed pipeline (else, on a loaded machine,
  // the failed validation could be answered before the reset).
  CommonQueueGate gate;
  pipeline_->Initialize(Served({"common", "voice", "velora"}));
  pipeline_.reset();  // Destroy while the model files are awaited
  gate.Release();
  // A later pipeline on the same listener answers; the destroyed one never
  // did.
  pipeline_ = OfflineTTSPipeline::Create(listener_, js_queue_->GetTaskRunner());
  pipeline_->Synthesize({"after", "x", 1.0f, 1.0f});
  const std::vector<std::string> events = listener_->WaitFor(2);
  EXPECT_EQ("done after 1 0", events[1]);
}

// Also: the worker thread works in the platform's audio workgroup, one
// period per slice, and leaves it when the pipeline goes, with no warning.
TEST_F(OfflineTTSPipelineTest, ServesSliceBySliceCancelsAndReusesTheEngine) {
  WorkgroupBooks workgroups;
  ASSERT_TRUE(workgroups.found()) << "the stand-in libohaudio.so is not on the RUNPATH";
  logger_test::HilogLines log;
  ServeFolder(38, {});
  ServeFolder(39, {});
  engine_test::WriteCommonResources(root_.Child("38").value());
  engine_test::WriteEngineVoice(root_.Child("39").value());
  models_.Sign(38);
  models_.Sign(39);
  SetModelFileGateHookForTesting(&RecordLoadingThread);
  pipeline_->Initialize(Served({"common", "voice", "velora"}));
  EXPECT_EQ("init 0 16000 1", listener_->WaitFor(1)[0]);
  SetModelFileGateHookForTesting(nullptr);
  // The pipeline joined before it answered; the earlier tests' pipelines
  // leave theirs in their own time, and then its workgroup is the one left.
  ASSERT_TRUE(workgroups.WaitForLive(1));
  const int32_t workgroup = workgroups.LatestLive();
  OHAudioTest_Workgroup books = workgroups.Get(workgroup);
  EXPECT_STREQ("mirava_offline_tts", books.name);
  ASSERT_EQ(1, books.member_count);
  EXPECT_EQ(g_loading_thread.load(), books.members[0]);
  EXPECT_EQ(0, books.periods_started);

  // Four sentences, four slices; 14 tokens of 3 frames each per slice.
  const std::string kSlice = "你好。";
  const std::string kPcm = std::to_string(14 * 3 * engine_test::kVoiceHop);
  pipeline_->Synthesize({"four", kSlice + kSlice + kSlice + kSlice, 1.0f, 1.0f});
  std::vector<std::string> events = listener_->WaitFor(6);
  const std::vector<std::string> expected = {"init 0 16000 1",
                                             "chunk four " + kSlice + " " + kPcm,
                                             "chunk four " + kSlice + " " + kPcm,
                                             "chunk four " + kSlice + " " + kPcm,
                                             "chunk four " + kSlice + " " + kPcm,
                                             "done four 0 " + std::to_string(4 * 14 * 3 * 64)};
  EXPECT_EQ(expected, events);
  const std::vector<double> progress = listener_->Progress("four");
  ASSERT_EQ(4u, progress.size());
  EXPECT_EQ(0.25, progress[0]);
  EXPECT_EQ(1.0, progress[3]);  // exactly
  // A period of 50 ms per slice, each ended before the slice's chunk left.
  books = workgroups.Get(workgroup);
  EXPECT_EQ(4, books.periods_started);
  EXPECT_EQ(4, books.periods_stopped);
  EXPECT_EQ(50u, books.last_period_ms);

  // Uninitialize after the first chunk of a request: nothing more of it
  // arrives, and the same engine serves the next request.
  std::atomic<bool> cancelled{false};
  listener_->on_chunk = [&] {
    if (!cancelled.exchange(true))
      pipeline_->Uninitialize();
  };
  pipeline_->Synthesize({"cut", kSlice + kSlice + kSlice + kSlice, 1.0f, 1.0f});
  listener_->WaitFor(7);
  pipeline_->Synthesize({"next", kSlice, 1.0f, 1.0f});
  listener_->WaitFor(9);
  // Answers of requests that end without audio or fail: white space alone
  // is a success, an invalid speed is status 2.
  pipeline_->Synthesize({"blank", " \t\n", 1.0f, 1.0f});
  pipeline_->Synthesize({"bad", kSlice, -1.0f, 1.0f});
  events = listener_->WaitFor(11);
  const std::vector<std::string> tail(events.begin() + 6, events.end());
  const std::vector<std::string> expected_tail = {
      "chunk cut " + kSlice + " " + kPcm, "chunk next " + kSlice + " " + kPcm,
      "done next 0 " + kPcm, "done blank 0 0", "done bad 2 0"};
  EXPECT_EQ(expected_tail, tail);

  const RtfStatistics rtf = pipeline_->GetRtfStatistics();
  EXPECT_GT(rtf.avg_rtf, 0.0);
  EXPECT_GT(rtf.p99_rtf, 0.0);
  EXPECT_GE(rtf.p99_level, 1);
  EXPECT_LE(rtf.p99_level, 4);

  // Gone: the worker left the workgroup, which was released with no period
  // running.
  pipeline_.reset();
  ASSERT_TRUE(workgroups.WaitForLive(0));
  books = workgroups.Get(workgroup);
  EXPECT_EQ(0, books.member_count);
  EXPECT_EQ(1, books.threads_removed);
  EXPECT_GE(books.periods_started, 6);  // "four", "cut" and "next"
  EXPECT_EQ(books.periods_started, books.periods_stopped);
  for (const logger_test::HilogLine& line : log.With("[audio-workgroup]"))
    EXPECT_EQ(LOG_INFO, line.level) << line.text;
}

// A clock that moves on by |step| at every reading, and by a jump when the
// test says so.
class SteppingClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_us_ += step_us.load());
  }
  void Jump(int64_t us) { now_us_ += us; }

  std::atomic<int64_t> step_us{0};

 private:
  mutable std::atomic<int64_t> now_us_{1000000};
};

// What the performance lines say of a run of one-slice requests, by the
// description's formulas: each slice's audio time and rtf, the histogram of
// audio time by rtf in steps of 0.01, and the p99 where 99 % of the audio
// time (rounded up) is reached.
struct PerfOracle {
  void Add(const SynthesisPerf& perf) {
    const int64_t audio = llround(perf.sample_count * 1000000.0 / engine_test::kVoiceRate);
    const double rtf = static_cast<double>(perf.total_us) / audio;
    ++slices;
    audio_us += audio;
    total_us += perf.total_us;
    frontend_us += perf.frontend_us;
    inference_us += perf.inference_us;
    vexa_us += perf.vexa_us;
    max_rtf = std::max(max_rtf, rtf);
    if (rtf > 1.0) {
      ++over_1;
      over_1_audio_us += audio;
    }
    const size_t bucket = rtf >= 10.0 ? 1000 : static_cast<size_t>(floor(rtf / 0.01));
    histogram[bucket] += audio;
  }
  double avg() const { return static_cast<double>(total_us) / audio_us; }
  double p99() const {
    int64_t sum = 0;
    for (const auto& [bucket, audio] : histogram) {
      sum += audio;
      if (sum >= audio_us - audio_us / 100)
        return bucket == 1000 ? max_rtf : std::min((bucket + 0.5) * 0.01, max_rtf);
    }
    return 0.0;
  }

  unsigned long slices = 0;
  unsigned long over_1 = 0;
  int64_t audio_us = 0, total_us = 0, frontend_us = 0, inference_us = 0, vexa_us = 0;
  int64_t over_1_audio_us = 0;
  double max_rtf = 0.0;
  std::map<size_t, int64_t> histogram;
};

std::string Format(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// The "[tts-perf]" lines: a slice slower than real time logs one "slow"
// line, at most one per 10 s of the pipeline's clock (the first always);
// the pipeline's end logs its "lifetime" line. Their numbers are those of
// the slices the completions report. The clock makes slices slow: the
// engine times its work with it.
TEST_F(OfflineTTSPipelineTest, PerformanceLinesOfSlowSlicesAndOfTheLifetime) {
  WorkgroupBooks workgroups;
  ASSERT_TRUE(workgroups.found()) << "the stand-in libohaudio.so is not on the RUNPATH";
  // The earlier tests' pipelines end (and log) before this one begins.
  pipeline_.reset();
  ASSERT_TRUE(workgroups.WaitForLive(0));
  static SteppingClock* const clock = new SteppingClock();  // outlives the worker
  pipeline_ = OfflineTTSPipeline::Create(listener_, js_queue_->GetTaskRunner(), clock);
  ServeFolder(38, {});
  ServeFolder(39, {});
  engine_test::WriteCommonResources(root_.Child("38").value());
  engine_test::WriteEngineVoice(root_.Child("39").value());
  models_.Sign(38);
  models_.Sign(39);
  pipeline_->Initialize(Served({"common", "voice", "velora"}));
  ASSERT_EQ("init 0 16000 1", listener_->WaitFor(1)[0]);

  mirava::SystemInfo* info = mirava::SystemInfo::GetInstance();
  const std::string system =
      Format("platform=%s device=%s os=%s background=%u voice=velora",
             mirava::SystemInfo::GetPlatformName(), info->GetDeviceInfo2().c_str(),
             info->GetDeviceInfo3().c_str(), info->GetAppBackgroundState());
  offline_test::OfflineLogLines log;
  PerfOracle oracle;
  std::vector<std::string> expected_slow;
  size_t answers = 1;
  // {text id, clock step per reading, jump before the request, a "slow" line}
  const struct {
    const char* id;
    int64_t step_us;
    int64_t jump_us;
    bool line;
  } kRequests[] = {
      {"first slow", 100000, 0, true},
      {"slow again within 10 s", 100000, 0, false},
      {"slow 10 s later", 100000, 10000000, true},
      {"fast", 1, 0, false},
  };
  for (const auto& request : kRequests) {
    SCOPED_TRACE(request.id);
    clock->step_us = request.step_us;
    clock->Jump(request.jump_us);
    pipeline_->Synthesize({request.id, "你好。", 1.0f, 1.0f});
    answers += 2;  // its chunk and its completion
    ASSERT_EQ(std::string("done ") + request.id + " 0 2688", listener_->WaitFor(answers).back());
    const SynthesisPerf perf = listener_->Perf(request.id);
    oracle.Add(perf);
    const double rtf = static_cast<double>(perf.total_us) / 168000;
    EXPECT_EQ(request.step_us > 1, rtf > 1.0) << rtf;
    if (request.line) {
      expected_slow.push_back(Format(
          "[tts-perf] slow %s rtf=%.4f audio_ms=168 frontend_ms=%ld vexa_ms=%ld inference_ms=%ld "
          "total_ms=%ld slices=%lu rtf_over_1.0=%lu avg_rtf=%.4f p99_rtf=%.4f max_rtf=%.4f",
          system.c_str(), rtf, static_cast<long>(perf.frontend_us / 1000),
          static_cast<long>(perf.vexa_us / 1000), static_cast<long>(perf.inference_us / 1000),
          static_cast<long>(perf.total_us / 1000), oracle.slices, oracle.over_1, oracle.avg(),
          oracle.p99(), oracle.max_rtf));
    }
  }
  const RtfStatistics rtf = pipeline_->GetRtfStatistics();
  EXPECT_DOUBLE_EQ(oracle.avg(), rtf.avg_rtf);
  EXPECT_DOUBLE_EQ(oracle.p99(), rtf.p99_rtf);
  EXPECT_EQ(4, rtf.p99_level);  // three slow slices of four: past the 1 %

  const std::string lifetime = Format(
      "[tts-perf] lifetime %s requests=4 slices=4 failed=0 rtf_over_1.0=3 "
      "rtf_over_1.0_audio_ms=504 rtf_over_1.0_audio_ratio=0.7500 avg_rtf=%.4f avg_level=%s "
      "p99_rtf=%.4f p99_level=very_poor max_rtf=%.4f audio_ms=672 frontend_ms=%ld vexa_ms=%ld "
      "inference_ms=%ld",
      system.c_str(), oracle.avg(), RtfLevelName(rtf.avg_level), oracle.p99(), oracle.max_rtf,
      static_cast<long>(oracle.frontend_us / 1000), static_cast<long>(oracle.vexa_us / 1000),
      static_cast<long>(oracle.inference_us / 1000));
  pipeline_.reset();
  // The worker leaves its workgroup in the same task that logs the line.
  ASSERT_TRUE(workgroups.WaitForLive(0));
  std::vector<std::string> slow_lines;
  std::vector<std::string> lifetime_lines;
  for (const std::string& message : log.Messages()) {
    if (message.find("voice=velora") == std::string::npos)
      continue;  // the fixture's first pipeline, never initialized
    if (message.rfind("[tts-perf] slow ", 0) == 0)
      slow_lines.push_back(message);
    if (message.rfind("[tts-perf] lifetime ", 0) == 0)
      lifetime_lines.push_back(message);
  }
  EXPECT_EQ(expected_slow, slow_lines);
  EXPECT_EQ(std::vector<std::string>{lifetime}, lifetime_lines);
}

// Text with an unbroken run of hundreds of characters is spoken like any
// other: a sentence with a 700-character web address, and one with a
// 720-character base64 string.
TEST_F(OfflineTTSPipelineTest, SpeaksTextWithLongUnbrokenRuns) {
  ServeFolder(38, {});
  ServeFolder(39, {});
  engine_test::WriteCommonResources(root_.Child("38").value());
  engine_test::WriteEngineVoice(root_.Child("39").value());
  models_.Sign(38);
  models_.Sign(39);
  pipeline_->Initialize(Served({"common", "voice", "velora"}));
  ASSERT_EQ("init 0 16000 1", listener_->WaitFor(1)[0]);

  std::string url = "https://example.com/files?id=";
  for (int i = 0; i < 67; ++i)
    url += "ab12cd34ef";
  url += "x";
  ASSERT_EQ(700u, url.size());
  // The bytes 0 to 255 twice, then 0 to 27.
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 540; ++i)
    bytes.push_back(static_cast<uint8_t>(i));
  std::string base64(721, '\0');
  base64.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<uint8_t*>(&base64[0]), bytes.data(), bytes.size())));
  ASSERT_EQ(720u, base64.size());
  pipeline_->Synthesize({"url", "请打开" + url + "查看。", 1.0f, 1.0f});
  pipeline_->Synthesize({"key", "密钥是" + base64 + "，请保存。", 1.0f, 1.0f});
  // Served in order: the second request's completion is the last answer.
  std::vector<std::string> events = listener_->WaitFor(2);
  while (events.back().compare(0, 9, "done key ") != 0) {
    const size_t answers = events.size();
    events = listener_->WaitFor(answers + 1);
    ASSERT_GT(events.size(), answers);
  }
  // Each request: its chunks, then its completion with the samples they hold.
  for (const char* id : {"url", "key"}) {
    SCOPED_TRACE(id);
    size_t chunk_samples = 0;
    int chunks = 0;
    std::string done;
    for (const std::string& event : events) {
      if (event.compare(0, 7 + strlen(id), std::string("chunk ") + id + " ") == 0) {
        EXPECT_TRUE(done.empty()) << "a chunk after the completion";
        chunk_samples += std::stoul(event.substr(event.rfind(' ') + 1));
        ++chunks;
      } else if (event.compare(0, 6 + strlen(id), std::string("done ") + id + " ") == 0) {
        done = event;
      }
    }
    EXPECT_GE(chunks, 1);
    EXPECT_GT(chunk_samples, 0u);
    EXPECT_EQ(std::string("done ") + id + " 0 " + std::to_string(chunk_samples), done);
  }
}

// A code point that is said: a Han character, an ASCII letter or digit, or
// a letter of the other scripts the tables below use.
bool IsSaid(uint32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c < 0x80 && isalnum(static_cast<int>(c))) ||
         (c >= 0x0400 && c <= 0x04FF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0xAC00 && c <= 0xD7AF);
}

bool HoldsSomethingSaid(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    uint32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length && i + k < text.size(); ++k)
      c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (IsSaid(c))
      return true;
    i += length;
  }
  return false;
}

// Submits |texts| in order and checks each request's answers: status 0, a
// chunk with audio for every slice that holds something said, and a
// completion that counts the chunks' samples.
void ExpectEverySentenceSpoken(OfflineTTSPipeline* pipeline,
                               RecordingListener* listener,
                               const std::vector<std::pair<std::string, std::string>>& texts) {
  for (const auto& text : texts)
    pipeline->Synthesize({text.first, text.second, 1.0f, 1.0f});
  const std::string last_done = "done " + texts.back().first + " ";
  std::vector<std::string> events = listener->WaitFor(1);
  while (events.back().compare(0, last_done.size(), last_done) != 0) {
    const size_t answers = events.size();
    events = listener->WaitFor(answers + 1);
    ASSERT_GT(events.size(), answers);
  }
  for (const auto& text : texts) {
    SCOPED_TRACE(text.first);
    const std::string chunk_prefix = "chunk " + text.first + " ";
    const std::string done_prefix = "done " + text.first + " ";
    size_t samples = 0;
    size_t said = 0;
    std::string done;
    for (const std::string& event : events) {
      if (event.compare(0, chunk_prefix.size(), chunk_prefix) == 0) {
        const size_t last_space = event.rfind(' ');
        const std::string slice =
            event.substr(chunk_prefix.size(), last_space - chunk_prefix.size());
        const size_t chunk_samples = std::stoul(event.substr(last_space + 1));
        if (HoldsSomethingSaid(slice)) {
          ++said;
          EXPECT_GT(chunk_samples, 0u) << "no audio for \"" << slice << "\"";
        }
        samples += chunk_samples;
      } else if (event.compare(0, done_prefix.size(), done_prefix) == 0) {
        done = event;
      }
    }
    EXPECT_GE(said, 1u);
    EXPECT_EQ(done_prefix + "0 " + std::to_string(samples), done);
  }
}

std::string Repeated(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += piece;
  return out;
}

// Text people write every day: links followed by a mark, full-width and
// other non-ASCII spaces, bullets, marks and letters inside Chinese, other
// scripts, and long runs of marks. Every request ends with status 0 and
// every sentence gives audio.
TEST_F(OfflineTTSPipelineTest, OrdinaryTextSpeaksEverySentence) {
  ServeFolder(38, {});
  ServeFolder(39, {});
  engine_test::WriteCommonResources(root_.Child("38").value());
  engine_test::WriteFullVoice(root_.Child("39").value());
  models_.Sign(38);
  models_.Sign(39);
  pipeline_->Initialize(Served({"common", "voice", "velora"}));
  ASSERT_EQ("init 0 16000 1", listener_->WaitFor(1)[0]);
  ExpectEverySentenceSpoken(
      pipeline_.get(), listener_.get(),
      {
          {"link-comma", "Visit www.example.com, then click OK. Goodbye. See you."},
          {"link-chinese", "请访问 www.example.com, 谢谢。"},
          {"link-semicolon", "Go to https://example.com/path?q=1; it works."},
          {"link-bang", "Open www.example.com! Now go."},
          {"link-question", "Did you see https://example.com/a? Yes."},
          {"ideographic-space", "你好。\u3000\n再见。今天很好。"},
          {"no-break-space", "你好。\u00A0\n再见。"},
          {"line-separator", "你好。\u2028再见。"},
          {"bullets", "- 第一项。\n- 第二项。\n- Third item."},
          {"bullet-last", "你好。\n- "},
          {"emoticon", "你好^_^"},
          {"dollar", "你好$你好。"},
          {"units", "价格100元/kg。用时10:30min。"},
          {"mixed-scripts", "こんにちは、世界。Привет, мир! 안녕하세요."},
          {"hyphen-run", Repeated("-", 12000) + "好。"},
          {"comma-run", Repeated("，", 6000) + "好。"},
      });
}

// A voice whose table holds the ASCII marks: a Chinese run keeps "," as
// ",", which still ends its clause.
TEST_F(OfflineTTSPipelineTest, AVoiceWithAsciiMarksEndsClausesAtThem) {
  ServeFolder(38, {});
  ServeFolder(39, {});
  engine_test::WriteCommonResources(root_.Child("38").value());
  engine_test::WriteAsciiMarksVoice(root_.Child("39").value());
  models_.Sign(38);
  models_.Sign(39);
  pipeline_->Initialize(Served({"common", "voice", "velora"}));
  ASSERT_EQ("init 0 16000 1", listener_->WaitFor(1)[0]);
  ExpectEverySentenceSpoken(pipeline_.get(), listener_.get(),
                            {{"comma", "你好,世界。"}, {"marks", "你好;世界:好!再见?好."}});
}

// Ending the process while a voice loads: the wind-down waits for the model
// file being loaded, and the loader begins no other file after it, so no
// file is deciphered once the TLS library is torn down. The hook makes the
// first file a long one: it holds the loader there until the wind-down has
// begun, and then for as long as the exit goes on without it (kFileMs at
// most). An exit that does not wait for the loader reaches the TLS clean-up
// meanwhile, and the exit handler that runs after that clean-up wakes the
// loader, which finds TLS gone. In a process of its own, whose TLS library
// is still untouched when the test begins: that handler must be installed
// before the library's own, to run after it.
namespace exit_test {

constexpr int64_t kFileMs = 500;

base::SyncEvent* const loading = new base::SyncEvent();
base::SyncEvent* const winding_down = new base::SyncEvent();
base::SyncEvent* const tls_gone = new base::SyncEvent();
std::atomic<int> files{0};
std::atomic<bool> in_file{false};

// After the clean-up the library refuses to set itself up again.
bool TlsUp() {
  return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
}

// The model file gate's hook, on the loading thread.
void OnModelFile(const std::string& path) {
  in_file = true;
  if (files.fetch_add(1) == 0) {
    loading->Signal();
    winding_down->Wait();
    tls_gone->TimedWait(base::TimeDelta::FromMilliseconds(kFileMs));
  } else if (base::ProcessWindDown::IsWindingDown()) {
    fprintf(stderr, "began %s after the wind-down\n", path.c_str());
    _exit(3);
  }
  if (!TlsUp()) {
    fprintf(stderr, "deciphering %s after the TLS clean-up\n", path.c_str());
    _exit(4);
  }
  in_file = false;
}

void AfterTlsCleanUp() {
  if (TlsUp()) {
    fputs("this handler ran before the TLS clean-up\n", stderr);
    _exit(5);
  }
  tls_gone->Signal();
  if (in_file) {
    // The loader ends the process.
    base::SyncEvent().TimedWait(base::TimeDelta::FromSeconds(60));
    _exit(6);
  }
  fprintf(stderr, "%d model file(s) deciphered\n", files.load());
}

}  // namespace exit_test

TEST(OfflineTTSPipelineExitTest, NoModelFileIsDecipheredAfterTheProcessWindsDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A hang ends the child instead of the test run.
        alarm(60);
        atexit(&exit_test::AfterTlsCleanUp);
        files_test::TempDir root;
        mkdir(root.Child("38").value().c_str(), 0700);
        mkdir(root.Child("39").value().c_str(), 0700);
        engine_test::WriteCommonResources(root.Child("38").value());
        engine_test::WriteEngineVoice(root.Child("39").value());
        ServedModelFolders models(root.path());
        SetModelFileManagerForTesting(models.manager());
        // The first stage of the wind-down.
        base::ProcessWindDown::Add(base::ProcessWindDown::Stage::kNetwork,
                                   base::BindOnce([] { exit_test::winding_down->Signal(); }));
        SetModelFileGateHookForTesting(&exit_test::OnModelFile);
        std::shared_ptr<mirava::DispatchQueue> js_queue =
            mirava::CreateDispatchQueueWithOptions(mirava::kThreadBizIdMain, "test_js");
        auto listener = std::make_shared<RecordingListener>();
        std::shared_ptr<OfflineTTSPipeline> pipeline =
            OfflineTTSPipeline::Create(listener, js_queue->GetTaskRunner());
        pipeline->Initialize({root.Child("38").value(), root.Child("39").value(), "velora"});
        exit_test::loading->Wait();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "1 model file\\(s\\) deciphered");
}

TEST(RtfLevelNameTest, NamesEveryLevel) {
  const char* const kNames[] = {"unknown", "good", "medium", "poor", "very_poor"};
  for (int level = 0; level <= 4; ++level)
    EXPECT_STREQ(kNames[level], RtfLevelName(level));
  EXPECT_STREQ("unknown", RtfLevelName(-1));
  EXPECT_STREQ("unknown", RtfLevelName(5));
}

}  // namespace
}  // namespace sonaric
