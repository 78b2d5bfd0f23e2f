#include "zel_wrapper/zel_wrapper.h"

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/zel_ai_processor.h"
#include "src/common/zel_log.h"

namespace {

constexpr int32_t kRate = 16000;
constexpr int32_t kFrames = kRate / 50;

struct LogLine {
  int32_t event;
  std::string text;
};

// What reached the process-wide callback.
std::mutex g_lines_lock;
std::vector<LogLine> g_lines;

void RecordLine(void* context, int32_t event, const char* text) {
  EXPECT_EQ(context, nullptr);
  std::lock_guard<std::mutex> hold(g_lines_lock);
  g_lines.push_back({event, text});
}

std::vector<LogLine> Lines() {
  std::lock_guard<std::mutex> hold(g_lines_lock);
  return g_lines;
}

int CountLines(int32_t event, const std::string& part = "") {
  int count = 0;
  for (const LogLine& line : Lines())
    count += line.event == event && line.text.find(part) != std::string::npos;
  return count;
}

struct Listener : ZelProcessorListener {
  void OnInferenceErrorDowngrade() override { ++downgrades; }
  void OnProcessTimeout(int32_t timeout_count,
                        int32_t continuous_windows,
                        int64_t window_ms) override {
    timeouts.push_back({timeout_count, continuous_windows, window_ms});
  }
  void OnKeywordDetected(float distance, float result) override {
    keywords.push_back({distance, result});
  }
  void OnSceneReport(int32_t scene_class,
                     float,
                     float third,
                     float,
                     float fifth,
                     float inverse_window,
                     float,
                     float music_fraction) override {
    scenes.push_back(
        {static_cast<float>(scene_class), third, fifth, inverse_window, music_fraction});
  }
  int downgrades = 0;
  std::vector<std::vector<int64_t>> timeouts;
  std::vector<std::vector<float>> keywords;
  std::vector<std::vector<float>> scenes;
};

// A clock that advances |step_ns| at every read: each frame, read at its
// start and its end, then takes exactly |step_ns|.
struct SteppingClock {
  int64_t now_ns = 0;
  int64_t step_ns = 0;
  ZelProcessor::Clock AsClock() {
    return [this] { return now_ns += step_ns; };
  }
};

// An AI echo filter that passes the spectrum (gains 1, value 0), taking at
// least |delay_ms| a call.
class StubAiec : public AiecFilter {
 public:
  explicit StubAiec(int delay_ms) : delay_ms_(delay_ms) {}
  void Reset() override {}
  int Process(const ZelSpectrumView*,
              const ZelSpectrumView*,
              const ZelSpectrumView*,
              const ZelSpectrumView*,
              int count,
              float* gains,
              float* value) override {
    if (delay_ms_ > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    for (int i = 0; i < count; ++i)
      gains[i] = 1.0f;
    *value = 0.0f;
    return 0;
  }
  void SetEnabled(int) override {}
  int IsEnabled() override { return 1; }
  int SetModelFilePath(const char*, const char*) override { return 0; }
  void SetVariantFlag(int) override {}

 private:
  const int delay_ms_;
};

class ZelProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetZelProcessorGlobalsForTesting();
    SetZelProcessorLogCallback(RecordLine);
    std::lock_guard<std::mutex> hold(g_lines_lock);
    g_lines.clear();
  }
  void TearDown() override { SetZelProcessorLogCallback(nullptr); }

  static void RunFrames(ZelProcessor* dsp, int count) {
    std::vector<int16_t> pcm(kFrames);
    for (int i = 0; i < count; ++i) {
      for (int32_t n = 0; n < kFrames; ++n)
        pcm[n] = static_cast<int16_t>(((n * 37 + i * 11) % 200) - 100);
      dsp->Process(pcm.data(), kRate, 1, kFrames, true);
    }
  }

  // A wrapper whose AI noise level fails every frame: percepnet chosen with
  // its files named, but no percepnet filter installed, so the DSP logs an
  // inference failure per frame.
  static std::unique_ptr<ZelProcessor> NewFailingAiWrapper() {
    std::unique_ptr<ZelProcessor> dsp = NewZelProcessor(false, 0, false, nullptr);
    dsp->SetModelInfo(ZelModelId::kModelAiNsPercepnet, "/models/9/model.pellan", "/models/9/");
    dsp->SetAnsLevel(120);
    return dsp;
  }
};

TEST_F(ZelProcessorTest, LevelsBecomeDspRecords) {
  struct Case {
    const char* name;
    const char* setter;  // "aec", "ans" or "agc"
    int32_t level;
    ZelModelId model_id;
    const char* model_path;
    const char* proto_path;
    int32_t expected;  // aec: nlp level; ans and agc: the DSP level
  };
  const Case kCases[] = {
      {"aec off", "aec", 0, ZelModelId::kModelUnknown, nullptr, nullptr, -1},
      {"aec 40", "aec", 40, ZelModelId::kModelUnknown, nullptr, nullptr, 0},
      {"aec 80", "aec", 80, ZelModelId::kModelUnknown, nullptr, nullptr, 1},
      {"aec 100", "aec", 100, ZelModelId::kModelUnknown, nullptr, nullptr, 2},
      {"aec AI", "aec", 120, ZelModelId::kModelAiEchoCancellationLargeKTV, "/m/w.bin",
       "/m/p.params", 3},
      {"aec AI without files", "aec", 120, ZelModelId::kModelAiEchoCancellationLargeKTV, "", "", 1},
      {"aec AI with a noise model", "aec", 120, ZelModelId::kModelAiNsAsr, "/m/w.bin",
       "/m/p.params", 1},
      {"ans off", "ans", 0, ZelModelId::kModelUnknown, nullptr, nullptr, -1},
      {"ans 20", "ans", 20, ZelModelId::kModelUnknown, nullptr, nullptr, 1},
      {"ans 60", "ans", 60, ZelModelId::kModelUnknown, nullptr, nullptr, 2},
      {"ans 100", "ans", 100, ZelModelId::kModelUnknown, nullptr, nullptr, 3},
      {"ans 50", "ans", 50, ZelModelId::kModelUnknown, nullptr, nullptr, -1},
      {"ans DCCRN", "ans", 120, ZelModelId::kModelAiVoiceProtection, "/m/w.bin", "/m/p.params", 5},
      {"ans percepnet", "ans", 120, ZelModelId::kModelAiNsPercepnet, "/m/x.pellan", "/m/", 6},
      {"ans df2 ASR", "ans", 120, ZelModelId::kModelAiNsAsr, "/m/w.bin", "/m/p.params", 7},
      {"ans df2 meeting", "ans", 120, ZelModelId::kModelAiNsDf2Meeting32K, "/m/w.bin",
       "/m/p.params", 8},
      {"ans AI without files", "ans", 120, ZelModelId::kModelAiNsAsr, "", "", 3},
      {"ans AI with an echo model", "ans", 120, ZelModelId::kModelAiEchoCancellationAsr, "/m/w.bin",
       "/m/p.params", 3},
      {"agc off", "agc", 0, ZelModelId::kModelUnknown, nullptr, nullptr, -1},
      {"agc default strength", "agc", 50, ZelModelId::kModelUnknown, nullptr, nullptr, 0},
      {"agc 100", "agc", 100, ZelModelId::kModelUnknown, nullptr, nullptr, 1},
      {"agc 120", "agc", 120, ZelModelId::kModelUnknown, nullptr, nullptr, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ZelProcessor> dsp = NewZelProcessor(false, 0, false, nullptr);
    ASSERT_TRUE(dsp->has_instance());
    if (c.model_path) {
      ASSERT_TRUE(dsp->SetModelInfo(c.model_id, c.model_path, c.proto_path));
    }
    const std::string setter = c.setter;
    if (setter == "aec") {
      // From a level other than the case's, so that the setter sends.
      dsp->SetAecLevel(c.level == 40 ? 60 : 40);
      dsp->SetAecLevel(c.level);
      ZelAecConfig aec = {};
      ZelAudioEnhance_GetStatus(dsp->instance_for_testing(), kZelRequestAec, &aec);
      EXPECT_EQ(aec.aec_enable, c.level > 0 ? 1 : 0);
      EXPECT_EQ(aec.aec_nlp_level, c.expected);
    } else if (setter == "ans") {
      dsp->SetAnsLevel(c.level == 40 ? 60 : 40);
      dsp->SetAnsLevel(c.level);
      ZelAnsConfig ans = {};
      ZelAudioEnhance_GetStatus(dsp->instance_for_testing(), kZelRequestAns, &ans);
      EXPECT_EQ(ans.ans_level, c.expected);
    } else {
      dsp->SetAgcLevel(c.level == 100 ? 120 : 100);
      dsp->SetAgcLevel(c.level);
      ZelAgcConfig agc = {};
      ZelAudioEnhance_GetStatus(dsp->instance_for_testing(), kZelRequestAgc, &agc);
      EXPECT_EQ(agc.agc_level, c.expected);
    }
  }
  EXPECT_EQ(
      CountLines(kZelLogPlain, "AIEC model id 9 is invalid for aec_level 120AI, downgrade to 60"),
      1);
  EXPECT_EQ(
      CountLines(kZelLogPlain, "AINS model id 7 is invalid for ans_level 120AI, downgrade to 80"),
      1);
}

// A model that arrives after the level was set applies at once; the noise
// line names the level asked for and the files sent, proto first.
TEST_F(ZelProcessorTest, ModelInfoAppliesToTheWaitingAiLevel) {
  std::unique_ptr<ZelProcessor> dsp = NewZelProcessor(true, 0, false, nullptr);
  dsp->SetAnsLevel(120);
  ZelAnsConfig ans = {};
  ZelAudioEnhance_GetStatus(dsp->instance_for_testing(), kZelRequestAns, &ans);
  EXPECT_EQ(ans.ans_level, 3);
  ASSERT_TRUE(
      dsp->SetModelInfo(ZelModelId::kModelAiNsDf2Meeting32K, "/m/29/w.bin", "/m/29/p.params"));
  ZelAudioEnhance_GetStatus(dsp->instance_for_testing(), kZelRequestAns, &ans);
  EXPECT_EQ(ans.ans_level, 8);
  EXPECT_EQ(
      CountLines(kZelLogPlain,
                 "Set ans level: 120, adaptive ans mode: -1, proto_file_path: /m/29/p.params, "
                 "model_file_path: /m/29/w.bin, far field threshold: -1.000000, weak suppress: 0"),
      1);
}

// Paths that do not fit the 2048-byte buffers are refused whole; the
// longest that fits is kept intact.
TEST_F(ZelProcessorTest, OverlongModelPathsAreRefused) {
  std::unique_ptr<ZelProcessor> dsp = NewZelProcessor(false, 0, false, nullptr);
  dsp->SetAnsLevel(120);
  const std::string longest = "/" + std::string(2046, 'm');
  ASSERT_TRUE(dsp->SetModelInfo(ZelModelId::kModelAiNsAsr, longest.c_str(), "/p.params"));
  EXPECT_EQ(CountLines(kZelLogPlain, "model_file_path: " + longest + ","), 1);

  const std::string too_long = "/" + std::string(2047, 'x');
  EXPECT_FALSE(dsp->SetModelInfo(ZelModelId::kModelAiNsDf2Meeting32K, too_long.c_str(), "/p"));
  EXPECT_FALSE(dsp->SetModelInfo(ZelModelId::kModelAiNsDf2Meeting32K, "/w", too_long.c_str()));
  EXPECT_EQ(dsp->model_id(), ZelModelId::kModelAiNsAsr);
  dsp->SetWeakSuppress(true);  // sends the stored files again
  EXPECT_EQ(CountLines(kZelLogPlain, "model_file_path: " + longest + ","), 2);
  EXPECT_EQ(CountLines(kZelLogPlain, "xxxx"), 0);
}

// Six windows of 100 frames at 19 ms a frame (1900 ms) make one timeout; a
// faster window in between starts the run again. The second timeout logs
// and, at the next frame, undoes the AI levels; timing then stops.
TEST_F(ZelProcessorTest, SlowWindowsDowngradeOnTheSecondTimeout) {
  std::unique_ptr<ZelProcessor> dsp = NewZelProcessor(false, 0, false, nullptr);
  Listener listener;
  dsp->SetListener(&listener);
  SteppingClock clock;
  dsp->SetClockForTesting(clock.AsClock());
  // Adaptive noise suppression alone is enough to fall back from, and cheap
  // to run.
  dsp->SetAdaptiveAnsMode(0);
  dsp->SetAgcLevel(50);

  clock.step_ns = 19000000;
  RunFrames(dsp.get(), 500);
  clock.step_ns = 18999999;  // 1800 ms in the window: not slow
  RunFrames(dsp.get(), 100);
  clock.step_ns = 19000000;
  RunFrames(dsp.get(), 599);
  EXPECT_TRUE(listener.timeouts.empty());
  RunFrames(dsp.get(), 1);
  ASSERT_EQ(listener.timeouts.size(), 1u);
  EXPECT_EQ(listener.timeouts[0], (std::vector<int64_t>{1, 6, 1900}));
  EXPECT_EQ(GetZelProcessorTimeoutCountForTesting(), 1);
  EXPECT_EQ(CountLines(kZelLogPlain, "zel process timeout"), 0);

  RunFrames(dsp.get(), 600);
  ASSERT_EQ(listener.timeouts.size(), 2u);
  EXPECT_EQ(listener.timeouts[1], (std::vector<int64_t>{2, 6, 1900}));
  EXPECT_EQ(CountLines(kZelLogPlain,
                       "zel process timeout, two_seconds_avg_process_time_: 19, "
                       "process_continuous_timeout_count_: 2"),
            1);
  // No models: the DSP runs 60 and 80, the wrapper keeps 120 until the
  // start of the next frame.
  dsp->SetAecLevel(120);
  dsp->SetAnsLevel(120);
  RunFrames(dsp.get(), 1);
  EXPECT_EQ(dsp->aec_level(), 60);
  EXPECT_EQ(dsp->ans_level(), 80);
  EXPECT_EQ(dsp->adaptive_ans_mode(), -1);
  EXPECT_EQ(listener.downgrades, 0);
  EXPECT_EQ(CountLines(kZelLogPlain,
                       "downgrade to classic 3a, old aec level: 120, new aec level: 60, old ans "
                       "level: 120, new ans level: 80, old adaptive ans mode: 0, new adaptive ans "
                       "mode: -1, inference error count: 0"),
            1);

  // Timing has stopped (six more slow windows would make a third timeout);
  // a new AI request is undone by the next frame.
  dsp->SetAecLevel(0);
  dsp->SetAnsLevel(0);
  RunFrames(dsp.get(), 600);
  EXPECT_EQ(listener.timeouts.size(), 2u);
  dsp->SetAnsLevel(120);
  RunFrames(dsp.get(), 1);
  EXPECT_EQ(dsp->ans_level(), 80);
}

// Eleven inference failures during the AI level: the next frame reports and
// falls back. The failures are the wrapper's own business until then.
TEST_F(ZelProcessorTest, InferenceFailuresDowngrade) {
  std::unique_ptr<ZelProcessor> dsp = NewFailingAiWrapper();
  Listener listener;
  dsp->SetListener(&listener);
  int frames = 0;
  while (listener.downgrades == 0 && frames < 100) {
    RunFrames(dsp.get(), 1);
    ++frames;
  }
  EXPECT_EQ(frames, 12);  // one failure a frame
  EXPECT_EQ(listener.downgrades, 1);
  EXPECT_EQ(dsp->ans_level(), 80);
  EXPECT_EQ(CountLines(kZelLogAiInferenceFailed), 0);
  EXPECT_EQ(CountLines(kZelLogPlain, "old ans level: 120, new ans level: 80"), 1);
  EXPECT_EQ(CountLines(kZelLogPlain, "inference error count: 11"), 1);

  // Classic now: no second report. Failures outside an AI level (the DSP
  // made to run the filter behind the wrapper's back) reach the callback.
  RunFrames(dsp.get(), 20);
  EXPECT_EQ(listener.downgrades, 1);
  const ZelAnsConfig ai = {6, -1, "/models/9/model.pellan", "/models/9/", -1.0f, 0};
  ZelAudioEnhance_SetConfig(dsp->instance_for_testing(), kZelRequestAns, &ai);
  RunFrames(dsp.get(), 2);
  EXPECT_EQ(CountLines(kZelLogAiInferenceFailed), 2);
  EXPECT_EQ(listener.downgrades, 1);
}

// Log lines go to the wrapper whose operation wrote them: a wrapper made
// later and destroyed takes nothing away from an older one, and lines of an
// instance that no wrapper drives reach the callback.
TEST_F(ZelProcessorTest, DspLinesNeverReachAnotherOrDestroyedWrapper) {
  std::unique_ptr<ZelProcessor> failing = NewFailingAiWrapper();
  Listener listener;
  failing->SetListener(&listener);
  std::unique_ptr<ZelProcessor> newer = NewZelProcessor(false, 0, false, nullptr);
  newer->SetAnsLevel(120);  // would count failures if it received them
  newer.reset();
  RunFrames(failing.get(), 12);
  EXPECT_EQ(listener.downgrades, 1);
  failing.reset();

  ZelAudioEnhance* bare = ZelAudioEnhance_Create(0, 0, 0);
  ASSERT_NE(bare, nullptr);
  const ZelAnsConfig ans = {6, -1, "/m/x.pellan", "/m/", -1.0f, 0};
  ZelAudioEnhance_SetConfig(bare, kZelRequestAns, &ans);
  std::vector<int16_t> pcm(kFrames, 100);
  ZelAudioEnhance_Process(bare, pcm.data(), kRate, 1, kFrames);
  ZelAudioEnhance_Free(bare);
  EXPECT_GE(CountLines(kZelLogAiInferenceFailed), 1);
}

// Two wrappers on two threads: each counts only its own failures.
TEST_F(ZelProcessorTest, WrappersOnTwoThreadsKeepTheirLinesApart) {
  std::unique_ptr<ZelProcessor> failing = NewFailingAiWrapper();
  std::unique_ptr<ZelProcessor> classic = NewZelProcessor(false, 0, false, nullptr);
  classic->SetAnsLevel(120);  // no model: classic in the DSP, 120 in the wrapper
  Listener failing_listener;
  Listener classic_listener;
  failing->SetListener(&failing_listener);
  classic->SetListener(&classic_listener);
  std::thread other([&] { RunFrames(classic.get(), 40); });
  int frames = 0;
  while (failing_listener.downgrades == 0 && frames < 100) {
    RunFrames(failing.get(), 1);
    ++frames;
  }
  other.join();
  EXPECT_EQ(frames, 12);
  EXPECT_EQ(classic_listener.downgrades, 0);
  EXPECT_EQ(classic->ans_level(), 120);
}

// Factories run once per core, and only for an echo model with a place in
// the DSP: objects for any other id would have no owner (the leak check
// of the sanitizer build sees the installed ones freed with the wrapper).
TEST_F(ZelProcessorTest, FactoriesInstallOnePairPerEchoModel) {
  static int made = 0;
  AiecFilterFactory factory = [](InferenceFactory) -> AiecFilter* {
    ++made;
    return new StubAiec(0);
  };
  std::unique_ptr<ZelProcessor> dsp = NewZelProcessor(true, 0, false, nullptr);
  dsp->SetAiecFactory(ZelModelId::kModelAiMusicDetect, factory);
  EXPECT_EQ(made, 0);
  dsp->SetAiecFactory(ZelModelId::kModelAiEchoCancellationIccrnSpeech32K, factory);
  EXPECT_EQ(made, 2);
  dsp->SetAiecFactory(ZelModelId::kModelAiEchoCancellationLargeKTV, nullptr);
  EXPECT_EQ(made, 2);

  std::unique_ptr<ZelProcessor> bare(new ZelProcessor(false, 0, false, nullptr));
  bare->SetAiecFactory(ZelModelId::kModelAiEchoCancellationLargeKTV, factory);
  EXPECT_EQ(made, 2);  // no instance: nothing made
}

// The AI echo filter's time is reported once per wrapper, at the first frame
// whose time has an integer part above 0: the filter here takes at least
// 2 ms a frame (it sleeps), so the first frame reports and no later one does.
TEST_F(ZelProcessorTest, AiecTimeReportedOncePerWrapper) {
  struct TimeListener : ZelProcessorListener {
    void OnAiecTimeReported(float value) override { times.push_back(value); }
    std::vector<float> times;
  };
  for (int wrapper = 0; wrapper < 2; ++wrapper) {
    SCOPED_TRACE(wrapper);
    std::unique_ptr<ZelProcessor> dsp = NewZelProcessor(false, 0, false, nullptr);
    TimeListener listener;
    dsp->SetListener(&listener);
    dsp->SetModelInfo(ZelModelId::kModelAiEchoCancellationLargeKTV, "/m/w.bin", "/m/p.params");
    dsp->SetAiecFactory(ZelModelId::kModelAiEchoCancellationLargeKTV,
                        [](InferenceFactory) -> AiecFilter* { return new StubAiec(2); });
    dsp->SetAecLevel(120);
    RunFrames(dsp.get(), 3);
    ASSERT_EQ(listener.times.size(), 1u);
    EXPECT_GE(listener.times[0], 2.0f);
  }
}

// A keyword result of 1 on consecutive frames is one detection.
TEST_F(ZelProcessorTest, KeywordReportedOncePerRisingResult) {
  static std::vector<float> results;
  static size_t next = 0;
  struct FakeKws : AiDetectorFilter {
    void Reset() override {}
    void Process(const int16_t*, int, int, int, float* result) override {
      *result = next < results.size() ? results[next++] : 0.0f;
    }
    void SetEnabled(int) override {}
    int IsReady() override { return 1; }
    int SetModelFilePath(const char*, const char*) override { return 0; }
  };
  results = {0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 0.5f};
  std::unique_ptr<ZelProcessor> dsp = NewZelProcessor(false, 0, false, nullptr);
  Listener listener;
  dsp->SetListener(&listener);
  static int32_t argument = 0;
  dsp->SetKwsFactory(7, [](InferenceFactory, int32_t value) -> AiDetectorFilter* {
    argument = value;
    return new FakeKws();
  });
  EXPECT_EQ(argument, 7);
  dsp->SetKwsMode(0);
  ASSERT_TRUE(dsp->SetModelInfo(ZelModelId::kModelAiWeKwsBemro, "/m/31/w.bin", "/m/31/p.params"));
  RunFrames(dsp.get(), static_cast<int>(results.size()));  // runs with every level 0: kws is on
  EXPECT_EQ(next, results.size());
  ASSERT_EQ(listener.keywords.size(), 2u);
  EXPECT_EQ(listener.keywords[0], (std::vector<float>{0.0f, 1.0f}));
}

// The adaptive gain of a destroyed wrapper is the next wrapper's start.
TEST_F(ZelProcessorTest, NextWrapperStartsWithTheLastAdaptiveGain) {
  std::unique_ptr<ZelProcessor> first = NewZelProcessor(false, 0, false, nullptr);
  first->SetAgcLevel(100);
  // The controller's gain as if it had adapted.
  const ZelAgcConfig adapted = {1, 0, 7.5f};
  ZelAudioEnhance_SetConfig(first->instance_for_testing(), kZelRequestAgc, &adapted);
  RunFrames(first.get(), 1);
  ZelDspStatus status = {};
  first->GetStatus(&status);
  ASSERT_NE(status.agc_gain_db, 0.0f);
  first.reset();
  std::unique_ptr<ZelProcessor> second = NewZelProcessor(false, 0, false, nullptr);
  second->SetAgcLevel(100);
  char expected[64];
  snprintf(expected, sizeof(expected), "Set agc level: 100, agc mode: 0, agc gain: %f",
           static_cast<double>(status.agc_gain_db));
  EXPECT_EQ(CountLines(kZelLogPlain, expected), 1);
}

// Status line: printed once at a 50th frame after a change.
TEST_F(ZelProcessorTest, StatusLineAfterAChange) {
  std::unique_ptr<ZelProcessor> dsp = NewZelProcessor(false, 1, false, nullptr);
  dsp->SetAnsLevel(60);
  RunFrames(dsp.get(), 120);
  EXPECT_EQ(CountLines(kZelLogPlain, "Real-time dsp status: zel dsp version: "), 1);
  EXPECT_EQ(
      CountLines(kZelLogPlain,
                 ", ns: 2, agc: -1Zel dsp config, aec level: 0, agc level: 0, ans level: 60, "
                 "adaptive aec mode: -1, adaptive ans mode: -1, use_32k_process: 0, "
                 "linear_filter_type: 1, enable_aec_beginning_mute: 1, agc_mode: 0, model_id: "
                 "kModelUnknown, far_field_threshold: -1, enable_ains_weak_suppress: 0, "
                 "asd_mode: -1, kws_mode: -1"),
      1);
}

// With adaptive noise suppression, a scene report every 1500 frames; with no
// DCCRN speech level and no music the scene is class 5 (hardly any speech).
TEST_F(ZelProcessorTest, SceneReportEvery1500Frames) {
  std::unique_ptr<ZelProcessor> dsp = NewZelProcessor(false, 0, false, nullptr);
  Listener listener;
  dsp->SetListener(&listener);
  dsp->SetAdaptiveAnsMode(0);
  dsp->SetAgcLevel(50);  // one function on, or no frame runs
  RunFrames(dsp.get(), 1499);
  EXPECT_TRUE(listener.scenes.empty());
  RunFrames(dsp.get(), 1);
  ASSERT_EQ(listener.scenes.size(), 1u);
  // class, third value (mean speech level), fifth (speech fraction),
  // 1/1500, music fraction
  EXPECT_EQ(listener.scenes[0], (std::vector<float>{5.0f, 0.0f, 0.0f, 1.0f / 1500.0f, 0.0f}));
}

// The levels a scene case hands the DSP through its AI filters: the DCCRN
// filters' speech and noise levels (dB) and the music detector's result.
// The factories are plain functions, so the case lives here.
struct SceneInputs {
  float speech_db = 0.0f;
  float dccrn_noise_db = 0.0f;
  float music = 0.0f;
};
SceneInputs g_scene;

class LevelDccrnFilter : public AinsDccrnFilter {
 public:
  void Reset() override {}
  int Process(const float*, float* gains, int gain_count) override {
    for (int i = 0; i < gain_count; ++i)
      gains[i] = 1.0f;
    return kZelAiFilterOk;
  }
  int SetActive(int active) override {
    active_ = active;
    return kZelAiFilterOk;
  }
  int IsActive() override { return active_; }
  int SetModelFilePath(const char*, const char*) override { return kZelAiFilterOk; }
  int SetFarFieldThreshold(float) override { return kZelAiFilterOk; }
  int GetFarFieldThreshold(float* out) override {
    *out = 0.0f;
    return kZelAiFilterOk;
  }
  int SetWeakSuppress(int) override { return kZelAiFilterOk; }
  int GetWeakSuppress(int* out) override {
    *out = 0;
    return kZelAiFilterOk;
  }
  float GetNoiseLevel() override { return g_scene.dccrn_noise_db; }
  float GetSpeechLevel() override { return g_scene.speech_db; }

 private:
  int active_ = 0;
};

class MusicResultFilter : public AiDetectorFilter {
 public:
  void Reset() override {}
  void Process(const int16_t*, int, int, int, float* result) override { *result = g_scene.music; }
  void SetEnabled(int) override {}
  int IsReady() override { return 1; }
  int SetModelFilePath(const char*, const char*) override { return kZelAiFilterOk; }
};

AinsDccrnFilter* MakeLevelDccrnFilter(InferenceFactory) {
  return new LevelDccrnFilter();
}
AiDetectorFilter* MakeMusicResultFilter(InferenceFactory) {
  return new MusicResultFilter();
}

// The six scene classes and their third and fifth values, from the levels
// the AI filters report (speech a and DCCRN noise e, set by the case) and the
// classic noise level c that the DSP measures on the input (about -53 dB for
// the loud input, below -60 dB for the quiet one; the music and no-speech
// classes do not read it). Each case gives its class and its third and fifth
// values worked out by hand from a and e; the mean c is the report's.
TEST_F(ZelProcessorTest, SceneClassesFollowTheLevels) {
  // A reported value: |offset|, less the mean c when |less_mean_noise|.
  struct Value {
    float offset;
    bool less_mean_noise;
  };
  struct Case {
    const char* name;
    SceneInputs inputs;
    bool quiet;  // input 20 dB lower: this frame's c below -60 dB
    int32_t scene_class;
    Value third;
    Value fifth;
  };
  const Case kCases[] = {
      // third a - c, fifth e - c
      {"speech well above stationary noise", {-5, -85, 0}, false, 0, {-5, true}, {-85, true}},
      {"speech near stationary noise", {-45, -85, 0}, false, 1, {-45, true}, {-85, true}},
      {"AI noise above classic in a quiet frame", {-5, -20, 0}, true, 0, {-5, true}, {-20, true}},
      // third a - e, fifth e - c
      {"AI noise above classic, speech above it", {-5, -20, 0}, false, 2, {15, false}, {-20, true}},
      {"AI noise above classic, speech not", {-25, -20, 0}, false, 3, {-5, false}, {-20, true}},
      // third mean a; fifth the a-count (music), the a-fraction (no speech)
      {"music", {-20, -20, 1}, false, 4, {-20, false}, {1500, false}},
      {"no speech level", {-95, -20, 0}, false, 5, {0, false}, {0, false}},
  };
  struct Report : ZelProcessorListener {
    void OnSceneReport(int32_t scene_class,
                       float noise,
                       float third,
                       float mean_noise,
                       float fifth,
                       float inverse_window,
                       float mean_dccrn_noise,
                       float music_fraction) override {
      values.push_back({static_cast<float>(scene_class), noise, third, mean_noise, fifth,
                        inverse_window, mean_dccrn_noise, music_fraction});
    }
    std::vector<std::vector<float>> values;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    g_scene = c.inputs;
    std::unique_ptr<ZelProcessor> dsp = NewZelProcessor(false, 0, false, nullptr);
    Report report;
    dsp->SetListener(&report);
    dsp->SetModelInfo(ZelModelId::kModelAiMusicDetect, "/m/w.bin", "/m/p.params");
    dsp->SetMusicDetectFactory(MakeMusicResultFilter);
    dsp->SetDccrnFactory(MakeLevelDccrnFilter);
    dsp->SetAsdMode(0);
    dsp->SetAdaptiveAnsMode(0);
    dsp->SetAnsLevel(100);  // the classic estimate c
    std::vector<int16_t> pcm(kFrames);
    for (int i = 0; i < 1500; ++i) {
      for (int32_t n = 0; n < kFrames; ++n) {
        const int sample = ((n * 37 + i * 11) % 200) - 100;
        pcm[n] = static_cast<int16_t>(c.quiet ? sample / 10 : sample);
      }
      dsp->Process(pcm.data(), kRate, 1, kFrames, true);
    }
    ASSERT_EQ(report.values.size(), 1u);
    const std::vector<float>& v = report.values[0];
    const float frame_noise = v[1];
    const float mean_noise = v[3];
    if (c.scene_class <= 3) {  // the rules that read c: c was measured and counted
      ASSERT_GT(mean_noise, -90.3f);
      ASSERT_LT(mean_noise, 0.0f);
      if (c.quiet)
        ASSERT_LT(frame_noise, -60.0f);
      else
        ASSERT_GE(frame_noise, -60.0f);
    }
    EXPECT_EQ(v[0], static_cast<float>(c.scene_class));
    auto expected = [&](const Value& value) {
      return value.less_mean_noise ? value.offset - mean_noise : value.offset;
    };
    EXPECT_FLOAT_EQ(v[2], expected(c.third));
    EXPECT_FLOAT_EQ(v[4], expected(c.fifth));
    EXPECT_FLOAT_EQ(v[5], 1.0f / 1500.0f);
    EXPECT_FLOAT_EQ(v[6], c.inputs.dccrn_noise_db);
    EXPECT_FLOAT_EQ(v[7], c.inputs.music);
  }
}

}  // namespace
