#include "sdk/extensions/audio_zel_dsp/impl/audio_zel_dsp_filter.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/audio_device_service_impl2.h"
#include "audio/engine2/audio_device2/audio_frame.h"
#include "audio/engine2/io_service/audio_3a_sampling_inspector.h"
#include "audio/engine2/io_service/audio_io_event.h"
#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "base/bind.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/synchronization/sync_event.h"
#include "base/time/tick_clock.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mirava_base/core/dispatch_queue.h"
#include "mirava_base/core/thread_biz_id.h"
#include "mirava_base/logger/throtter_filter.h"
#include "sdk/extensions/audio_zel_dsp/impl/zel_ai_model_path_manager.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/config_center/config_key_test_base.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/sdk/common/model_file_manager/served_model_folders.h"
#include "tests/support/wait_until.h"

namespace mirava {
namespace {

constexpr int32_t kSpeaker = static_cast<int32_t>(PlayRoute::kSpeakerPhone);
constexpr int32_t kWired = static_cast<int32_t>(PlayRoute::kWiredHeadset);

// What the filter did to the wrappers it made, for the test to read.
struct FakeDsp {
  struct Made {
    bool use_32k;
    int32_t linear_filter_type;
    bool low_power_delay;
  };
  std::vector<Made> made;
  // "SetAecLevel 100", ... of the newest wrapper.
  std::vector<std::string> calls;
  std::vector<bool> resets;
  std::vector<int32_t> processed_channels;
  int far_end_frames = 0;
  float delay_ms = 0.0f;
  ZelProcessorListener* listener = nullptr;
};

class FakeZelProcessor : public ZelProcessor {
 public:
  FakeZelProcessor(FakeDsp* dsp, bool use_32k, int32_t type, bool low_power)
      : ZelProcessor(use_32k, type, low_power, nullptr), dsp_(dsp) {
    dsp_->made.push_back({use_32k, type, low_power});
    dsp_->calls.clear();
  }

  void Process(int16_t*, int32_t, int32_t channels, int32_t, bool) override {
    dsp_->processed_channels.push_back(channels);
  }
  void PushFarEnd(const int16_t*, int32_t, int32_t, int32_t) override { ++dsp_->far_end_frames; }
  void ResetAecAnsState(bool full) override { dsp_->resets.push_back(full); }
  void SetAecLevel(int32_t level) override { Call("SetAecLevel", level); }
  void SetAnsLevel(int32_t level) override { Call("SetAnsLevel", level); }
  void SetAgcLevel(int32_t level) override { Call("SetAgcLevel", level); }
  void SetAsdMode(int32_t mode) override { Call("SetAsdMode", mode); }
  void SetKwsMode(int32_t mode) override { Call("SetKwsMode", mode); }
  void SetAiecFactory(ZelModelId id, AiecFilterFactory) override {
    Call("SetAiecFactory", static_cast<int32_t>(id));
  }
  void SetDccrnFactory(AinsDccrnFilterFactory) override { Call("SetDccrnFactory", 0); }
  void SetPercepnetFactory(AinsFilterFactory) override { Call("SetPercepnetFactory", 0); }
  void SetDf2AsrFactory(AinsFilterFactory) override { Call("SetDf2AsrFactory", 0); }
  void SetDf2MeetingFactory(AinsFilterFactory) override { Call("SetDf2MeetingFactory", 0); }
  void SetAecBeginningMute(bool enable) override { Call("SetAecBeginningMute", enable); }
  void SetSoundcardMode(int32_t mode) override { Call("SetSoundcardMode", mode); }
  void SetAdaptiveAnsMode(int32_t mode) override { Call("SetAdaptiveAnsMode", mode); }
  void SetAgcMode(int32_t mode) override { Call("SetAgcMode", mode); }
  void SetFarFieldThreshold(float) override { Call("SetFarFieldThreshold", 0); }
  void SetWeakSuppress(bool weak) override { Call("SetWeakSuppress", weak); }
  bool SetModelInfo(ZelModelId id, const char* model_path, const char*) override {
    Call("SetModelInfo", static_cast<int32_t>(id));
    last_model_path = model_path;
    return true;
  }
  float GetLastDelay() override { return dsp_->delay_ms; }
  void GetStatus(ZelDspStatus* out) override { *out = ZelDspStatus{}; }
  float GetMusicResult() override { return -1.0f; }
  void SetListener(ZelProcessorListener* listener) override { dsp_->listener = listener; }

  std::string last_model_path;

 private:
  void Call(const char* name, int32_t value) {
    dsp_->calls.push_back(std::string(name) + " " + std::to_string(value));
  }

  FakeDsp* const dsp_;
};

bool Contains(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

AudioDeviceStatus Status(int32_t route, bool playing = true, bool capturing = true) {
  AudioDeviceStatus status;
  status.is_playing = playing;
  status.is_capturing = capturing;
  status.play_route = route;
  return status;
}

std::unique_ptr<AudioFrame> Frame(int32_t rate, int32_t channels, int16_t value = 1000) {
  std::vector<int16_t> pcm(static_cast<size_t>(rate / 50 * channels), value);
  auto frame = AudioFrame::AudioFramePcm(pcm.size() * 2, rate, channels);
  frame->SetData(pcm.data(), pcm.size() * sizeof(int16_t));
  return frame;
}

// An I/O service without devices (the filter registers with it).
std::shared_ptr<AudioIOService> MakeService() {
  auto service =
      std::make_shared<AudioIOService>([] { return std::shared_ptr<AudioDeviceService>(); });
  service->Initialize();
  return service;
}

void FlushQueue(const std::shared_ptr<DispatchQueue>& queue) {
  base::SyncEvent done;
  queue->PostTaskDirect(FROM_HERE,
                        base::BindOnce([](base::SyncEvent* event) { event->Signal(); }, &done));
  done.Wait();
}

class Observer : public ZelDspFilterObserver {
 public:
  void OnSceneChanged(const std::string& text) override { Add("scene: " + text); }
  void OnDspNotice(const std::string& text) override { Add("notice: " + text); }
  void OnProcessTimeout(int32_t count, const std::string& text) override {
    Add("timeout " + std::to_string(count) + ": " + text);
  }
  void OnAdaptiveAnsSceneReport(const std::string& text) override { Add("ans scene: " + text); }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> hold(lock_);
    return texts_;
  }

 private:
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    texts_.push_back(text);
  }
  std::mutex lock_;
  std::vector<std::string> texts_;
};

// The clock of the log lines' throttles while a test holds it (see
// SetLogThrottleClockForTesting): every call site starts afresh.
class ThrottleClock : public base::TickClock {
 public:
  ThrottleClock() { SetLogThrottleClockForTesting(this); }
  ~ThrottleClock() override { SetLogThrottleClockForTesting(nullptr); }
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_us_.load());
  }
  void AdvanceMs(int64_t ms) { now_us_ += ms * 1000; }

 private:
  std::atomic<int64_t> now_us_{1000000000};
};

// A filter over FakeZelProcessor wrappers, driven as the preprocessor does
// (on the test thread). Keys are set at level 0 of the process's centre.
class AudioZelDspFilterTest : public test_support::ConfigKeyTest {
 protected:
  void SetUp() override { filter_ = MakeFilter(nullptr); }
  void TearDown() override {
    ReleaseFilter();
    ConfigKeyTest::TearDown();
  }

  // Posted notifications hold the filter, which goes with the last of them;
  // its wrappers report to dsp_.
  void ReleaseFilter() {
    filter_.reset();
    FlushQueue(GetMainDispatchQueue());
    FlushQueue(queue_);
  }

  std::shared_ptr<AudioZelDspFilter> MakeFilter(AudioZelDspFilter::IOServiceGetter io_service) {
    ReleaseFilter();
    AudioZelDspFilter::Dependencies dependencies;
    dependencies.io_service =
        io_service ? std::move(io_service) : [] { return std::shared_ptr<AudioIOService>(); };
    dependencies.make_wrapper = [this](bool use_32k, int32_t type, bool low_power,
                                       InferenceFactory) -> std::unique_ptr<ZelProcessor> {
      return std::make_unique<FakeZelProcessor>(&dsp_, use_32k, type, low_power);
    };
    dependencies.queue = queue_;
    dependencies.path_manager = ZelAiModelPathManager::Create(queue_);
    return AudioZelDspFilter::Create(std::move(dependencies));
  }

  void Set(AudioCommonConfigKey key, int64_t value) {
    SetConfigInt(GetAudioCommonConfigKeys()[key], value);
  }

  // One capture frame as the preprocessor hands it: the status, then the
  // frame.
  // Runs |run| on the preprocessing queue, where the model results arrive
  // too, and waits for it.
  void OnQueue(std::function<void()> run) {
    base::SyncEvent done;
    queue_->PostTaskDirect(FROM_HERE, base::BindOnce(
                                          [](std::function<void()> run, base::SyncEvent* done) {
                                            run();
                                            done->Signal();
                                          },
                                          std::move(run), &done));
    done.Wait();
  }

  void CaptureFrame(const AudioDeviceStatus& status, int32_t rate = 16000, int32_t channels = 1) {
    filter_->OnDeviceStatusChanged(status);
    std::unique_ptr<AudioFrame> frame = Frame(rate, channels);
    filter_->ProcessCapture(frame.get());
  }
  void PlayoutFrame() {
    std::unique_ptr<AudioFrame> frame = Frame(48000, 2);
    filter_->ProcessPlayout(frame.get());
  }

  FakeDsp dsp_;
  std::shared_ptr<DispatchQueue> queue_ = GetDispatchQueue(kThreadBizIdAudioPreprocess);
  std::shared_ptr<AudioZelDspFilter> filter_;
};

TEST_F(AudioZelDspFilterTest, WrapperComesWithTheFirstFrameThatHasALevel) {
  std::unique_ptr<AudioFrame> frame = Frame(16000, 1);
  filter_->ProcessCapture(frame.get());  // no status yet: every level 0
  EXPECT_EQ(nullptr, filter_->wrapper());

  CaptureFrame(Status(kSpeaker));
  ASSERT_NE(nullptr, filter_->wrapper());
  EXPECT_EQ(&*filter_, static_cast<AudioZelDspFilter*>(dsp_.listener));
  for (const char* call : {"SetAgcLevel 100", "SetAecLevel 100", "SetAnsLevel 80",
                           "SetAdaptiveAnsMode -1", "SetAsdMode -1", "SetKwsMode -1"}) {
    EXPECT_TRUE(Contains(dsp_.calls, call)) << call;
  }
  EXPECT_FALSE(Contains(dsp_.calls, "SetDccrnFactory 0"));  // no AI level
  EXPECT_EQ(std::vector<int32_t>{1}, dsp_.processed_channels);
  const size_t made = dsp_.made.size();
  CaptureFrame(Status(kSpeaker));  // same format: same wrapper
  EXPECT_EQ(made, dsp_.made.size());
  CaptureFrame(Status(kSpeaker), 48000, 1);  // a new format makes a new one
  EXPECT_EQ(made + 1, dsp_.made.size());
  EXPECT_TRUE(Contains(dsp_.calls, "SetAecLevel 100"));
}

TEST_F(AudioZelDspFilterTest, StereoCaptureIsDownmixedUnlessStereoProcessingIsOn) {
  CaptureFrame(Status(kSpeaker), 48000, 2);  // the default key (5) disables stereo 3A
  EXPECT_EQ(1, dsp_.processed_channels.back());
  Set(kDisableStereo3aProcessingKey, 4);
  CaptureFrame(Status(kSpeaker), 48000, 2);
  EXPECT_EQ(2, dsp_.processed_channels.back());
}

TEST_F(AudioZelDspFilterTest, EchoDelayIsPublishedOnceStableWithItsOffset) {
  std::shared_ptr<AudioIOProperties> properties = GetAudioIOProperties();
  properties->echo_delay.Set(-1);
  CaptureFrame(Status(kSpeaker));
  // An estimate that changes every frame is never published.
  for (int i = 0; i < 300; ++i) {
    dsp_.delay_ms = static_cast<float>(40 + i % 2);
    CaptureFrame(Status(kSpeaker));
  }
  EXPECT_EQ(-1, properties->echo_delay.GetOr(0));
  // One that stays: published on its 102nd report as value + 12.
  dsp_.delay_ms = 64.9f;  // truncated to 64
  for (int report = 1; report <= 101; ++report)
    CaptureFrame(Status(kSpeaker));
  EXPECT_EQ(-1, properties->echo_delay.GetOr(0));
  CaptureFrame(Status(kSpeaker));
  EXPECT_EQ(76, properties->echo_delay.GetOr(0));
  // Not again until it changes.
  properties->echo_delay.Set(-1);
  for (int i = 0; i < 300; ++i)
    CaptureFrame(Status(kSpeaker));
  EXPECT_EQ(-1, properties->echo_delay.GetOr(0));

  // Echo cancellation switched off (custom IO closes the DSP): delay 0.
  AudioDeviceStatus custom_io = Status(kSpeaker);
  custom_io.capture_device_type = static_cast<int32_t>(AudioDeviceType::kCustomIo);
  properties->echo_delay.Set(76);
  filter_->OnDeviceStatusChanged(custom_io);
  EXPECT_EQ(0, filter_->config().aec_level);
  EXPECT_EQ(0, properties->echo_delay.GetOr(-1));
}

TEST_F(AudioZelDspFilterTest, PlayoutRunningAheadOfCaptureIsDropped) {
  for (bool patched : {true, false}) {
    SCOPED_TRACE(patched ? "feed patch on" : "feed patch off (key 4)");
    if (!patched)
      Set(kDspFeedPatchStrategyKey, 4);
    filter_ = MakeFilter(nullptr);
    dsp_.far_end_frames = 0;
    CaptureFrame(Status(kSpeaker));
    // Playout 4 or more frames ahead: the first two such frames are still
    // fed, later ones are not.
    for (int i = 0; i < 8; ++i)
      PlayoutFrame();
    EXPECT_EQ(patched ? 5 : 8, dsp_.far_end_frames);
    // Capture catches up: playout is fed again.
    for (int i = 0; i < 3; ++i)
      CaptureFrame(Status(kSpeaker));
    PlayoutFrame();
    EXPECT_EQ(patched ? 6 : 9, dsp_.far_end_frames);
  }
}

TEST_F(AudioZelDspFilterTest, DeviceChangesResetTheEchoCanceller) {
  struct Case {
    const char* name;
    AudioDeviceStatus before;
    AudioDeviceStatus after;
    int extra_captures;  // capture frames between (count drift)
    std::vector<bool> resets;
  };
  AudioDeviceStatus voip = Status(kSpeaker);
  voip.is_VOIP_mode = true;
  AudioDeviceStatus other_capture_api = Status(kSpeaker);
  other_capture_api.capture_api_type = static_cast<int32_t>(AudioApiType::kAAudio);
  AudioDeviceStatus capture_api = Status(kSpeaker);
  capture_api.capture_api_type = static_cast<int32_t>(AudioApiType::kOpenSLES);
  AudioDeviceStatus bluetooth = Status(static_cast<int32_t>(PlayRoute::kBluetoothHeadset));
  const Case kCases[] = {
      {"playing starts", Status(kSpeaker, false), Status(kSpeaker), 0, {false}},
      {"headset to speaker", Status(kWired), Status(kSpeaker), 0, {true}},
      {"speaker to headset", Status(kSpeaker), Status(kWired), 0, {}},
      {"VoIP switched on", Status(kSpeaker), voip, 0, {true}},
      {"capture api changed", capture_api, other_capture_api, 0, {true}},
      {"capture and playout counts drift apart", Status(kSpeaker), Status(kSpeaker), 11, {true}},
      {"drift on Bluetooth is left alone", bluetooth, bluetooth, 11, {}},
      {"small drift", Status(kSpeaker), Status(kSpeaker), 9, {}},
      {"playout stops", Status(kSpeaker), Status(kSpeaker, false), 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    filter_ = MakeFilter(nullptr);
    CaptureFrame(c.before);  // makes the wrapper
    PlayoutFrame();
    for (int i = 0; i < c.extra_captures; ++i) {
      std::unique_ptr<AudioFrame> frame = Frame(16000, 1);
      filter_->ProcessCapture(frame.get());
    }
    dsp_.resets.clear();
    filter_->OnDeviceStatusChanged(c.after);
    EXPECT_EQ(c.resets, dsp_.resets);
  }
}

TEST_F(AudioZelDspFilterTest, ProcessingRateChangeRecreatesTheWrapperWithEverySetting) {
  CaptureFrame(Status(kSpeaker));  // default scene: filter type 0
  ASSERT_FALSE(dsp_.made.empty());
  EXPECT_EQ(0, dsp_.made.back().linear_filter_type);
  EXPECT_TRUE(dsp_.made.back().low_power_delay);
  const size_t made = dsp_.made.size();
  Set(kSmart3aStrategyFlagKey, 16);  // HiFi on the speaker: filter type 1
  CaptureFrame(Status(kSpeaker));
  ASSERT_EQ(made + 1, dsp_.made.size());
  EXPECT_TRUE(dsp_.made.back().use_32k);
  EXPECT_EQ(1, dsp_.made.back().linear_filter_type);
  EXPECT_FALSE(dsp_.made.back().low_power_delay);
  for (const char* call : {"SetAgcLevel 100", "SetAgcMode 0", "SetAecLevel 60", "SetAnsLevel 80",
                           "SetAsdMode -1", "SetKwsMode -1"}) {
    EXPECT_TRUE(Contains(dsp_.calls, call)) << call;
  }
}

TEST_F(AudioZelDspFilterTest, PowerSaveLowersTheAiEchoLevel) {
  Set(kAiModuleEnabledKey, 1);
  Set(kEnableAiEcModuleKey, 1);
  filter_->OnPowerSaveFeature(PowerSaveFeature::kDspAiec, true);
  Set(kForceSetAecLevelKey, 120);
  filter_->OnDeviceStatusChanged(Status(kSpeaker));
  EXPECT_EQ(60, filter_->config().aec_level);
  Set(kForceSetAecLevelKey, 100);
  filter_->OnDeviceStatusChanged(Status(kSpeaker));
  EXPECT_EQ(100, filter_->config().aec_level);
}

TEST_F(AudioZelDspFilterTest, AiEchoWaitsForItsModel) {
  files_test::TempDir models;
  // The HiFi AI echo model (type 3) is model file 10.
  const std::string folder = models.path().value() + "/10";
  ASSERT_TRUE(base::CreateDirectory(base::FilePath(folder)));
  for (const char* name : {"dpgru_model_opt_95m_t128f32_fszero.vexa.miravaparams",
                           "dpgru_model_opt_95m_t128f32_fszero.vexa.miravabin"}) {
    ASSERT_EQ(1, base::WriteFile(base::FilePath(folder + "/" + name), "x", 1));
  }
  ServedModelFolders manager(models.path());
  SetModelFileManagerForTesting(manager.manager());
  Set(kAiModuleEnabledKey, 1);
  Set(kEnableAiEcModuleKey, 1);
  Set(kSmart3aStrategyFlagKey, 16);
  OnQueue([this] { CaptureFrame(Status(kSpeaker)); });
  EXPECT_EQ(60, filter_->config().aec_level);  // classic until the model is here
  EXPECT_EQ(80, filter_->config().ans_level);
  EXPECT_TRUE(test_support::WaitUntil([&manager] { return manager.request_count() == 1; }));
  bool upgraded = false;
  EXPECT_TRUE(test_support::WaitUntil([&] {
    OnQueue([&] {
      CaptureFrame(Status(kSpeaker));
      upgraded = filter_->config().aec_level == 120;
    });
    return upgraded;
  }));
  EXPECT_EQ(3, filter_->config().model_id);
  EXPECT_TRUE(Contains(dsp_.calls, "SetAiecFactory 3"));
  EXPECT_TRUE(Contains(dsp_.calls, "SetModelInfo 3"));
  EXPECT_TRUE(Contains(dsp_.calls, "SetAecLevel 120"));
  SetModelFileManagerForTesting(nullptr);
}

// A model whose download fails ends the classic stand-in like one that
// arrives: the recognition scene needs the echo model (file 13, on the
// device) and the ASR noise model (file 23, which fails); once both downloads
// have ended the AI levels apply, the echo canceller with its model and the
// noise suppressor with empty paths (the DSP's classic suppression).
TEST_F(AudioZelDspFilterTest, AFailedNoiseModelDoesNotHoldBackTheEchoModel) {
  files_test::TempDir models;
  const std::string folder = models.path().value() + "/13";
  ASSERT_TRUE(base::CreateDirectory(base::FilePath(folder)));
  for (const char* name : {"dpgru_model_95m_t128f32_mdf_0702.vexa.miravaparams",
                           "dpgru_model_95m_t128f32_mdf_0702.vexa.miravabin"}) {
    ASSERT_EQ(1, base::WriteFile(base::FilePath(folder + "/" + name), "x", 1));
  }
  ServedModelFolders manager(models.path());
  SetModelFileManagerForTesting(manager.manager());
  Set(kAiModuleEnabledKey, 1);
  Set(kEnableAiEcModuleKey, 1);
  Set(kSmart3aStrategyFlagKey, 64);
  OnQueue([this] { CaptureFrame(Status(kSpeaker)); });
  EXPECT_EQ(60, filter_->config().aec_level);  // the stand-in while models download
  EXPECT_EQ(0, filter_->config().ans_level);
  bool upgraded = false;
  EXPECT_TRUE(test_support::WaitUntil([&] {
    OnQueue([&] {
      CaptureFrame(Status(kSpeaker));
      upgraded = filter_->config().aec_level == 120;
    });
    return upgraded;
  }));
  EXPECT_EQ(2, manager.request_count());
  EXPECT_EQ(120, filter_->config().ans_level);
  EXPECT_TRUE(Contains(dsp_.calls, "SetAecLevel 120"));
  SetModelFileManagerForTesting(nullptr);
}

TEST_F(AudioZelDspFilterTest, ObserversHearSceneChangesAndDspNotices) {
  auto observer = std::make_shared<Observer>();
  filter_->AddObserver(observer);
  CaptureFrame(Status(kSpeaker));  // first status line of a new wrapper
  AudioZelDspFilter::OnDspEvent(nullptr, 8, "far end too loud");
  AudioZelDspFilter::OnDspEvent(nullptr, 6, "never logged");
  dsp_.listener->OnProcessTimeout(1, 6, 2000);
  FlushQueue(GetMainDispatchQueue());
  const std::vector<std::string> texts = observer->Texts();
  ASSERT_EQ(3u, texts.size());
  EXPECT_EQ(0u, texts[0].find("scene: current scene: 1, Zel dsp config, aec level: 100"));
  EXPECT_EQ("notice: far end too loud", texts[1]);
  EXPECT_EQ("timeout 1: no ai model enabled", texts[2]);
}

// The DSP's events as log lines: "[zel-dsp][zel-dsp internal][event: NAME], log:
// TEXT", the name from the code (none for 3, 8 and codes without one); code
// 6 is silent, code 7 a line of its own at most once per 20 s, and code 1
// one line per 20 events.
TEST_F(AudioZelDspFilterTest, DspEventsAreLoggedByTheirRules) {
  ThrottleClock clock;
  logger_test::HilogLines lines;
  struct Case {
    int32_t code;
    const char* line;  // null: none
  };
  const Case kCases[] = {
      {0, "[zel-dsp][zel-dsp internal][event: aec delay estimate switch], log: event 0"},
      {2, "[zel-dsp][zel-dsp internal][event: aec delay compensate switch], log: event 2"},
      {3, "[zel-dsp][zel-dsp internal][event: ], log: event 3"},
      {4, "[zel-dsp][zel-dsp internal][event: aec data feed playout lack], log: event 4"},
      {5, "[zel-dsp][zel-dsp internal][event: aec data feed playout lack recover], log: event 5"},
      {6, nullptr},
      {8, "[zel-dsp][zel-dsp internal][event: ], log: event 8"},
      {9, "[zel-dsp][zel-dsp internal][event: agc gain switch], log: event 9"},
      {10, "[zel-dsp][zel-dsp internal][event: agc gain lock], log: event 10"},
      {12, "[zel-dsp][zel-dsp internal][event: ], log: event 12"},
      {-1, "[zel-dsp][zel-dsp internal][event: ], log: event -1"},
  };
  for (const Case& c : kCases) {
    const std::string text = "event " + std::to_string(c.code);
    AudioZelDspFilter::OnDspEvent(nullptr, c.code, text.c_str());
    const std::vector<std::string> logged = lines.TextsWith(text);
    EXPECT_EQ(logged, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>())
        << c.code;
  }

  for (const char* text : {"late 1", "late 2"})
    AudioZelDspFilter::OnDspEvent(nullptr, 7, text);
  clock.AdvanceMs(20001);
  AudioZelDspFilter::OnDspEvent(nullptr, 7, "late 3");
  EXPECT_EQ(lines.TextsWith("late "),
            (std::vector<std::string>{"[zel-dsp][zel-dsp internal]: late 1",
                                      "[zel-dsp][zel-dsp internal]: late 3"}));

  // The count of code 1 is process-wide: find where it stands first.
  const char kJitter[] =
      "[zel-dsp][zel-dsp internal][event: delay compensate jitter 20 count], log: jitter";
  int sent = 0;
  while (lines.TextsWith("jitter").empty() && sent < 20) {
    AudioZelDspFilter::OnDspEvent(nullptr, 1, "jitter");
    ++sent;
  }
  ASSERT_EQ(lines.TextsWith("jitter"), std::vector<std::string>{kJitter});
  for (int i = 0; i < 19; ++i)
    AudioZelDspFilter::OnDspEvent(nullptr, 1, "jitter");
  EXPECT_EQ(lines.TextsWith("jitter").size(), 1u);
  AudioZelDspFilter::OnDspEvent(nullptr, 1, "jitter");
  EXPECT_EQ(lines.TextsWith("jitter"), (std::vector<std::string>{kJitter, kJitter}));
}

// While playing and capturing with echo cancellation on, every capture pass
// keeps the smallest |capture - playout| of its 100 frames; at each
// multiple of 100 captures the smallest is logged when it differs from the
// one last logged (the line itself at most once per 20 s).
TEST_F(AudioZelDspFilterTest, CountDiffIsLoggedPer100CapturesWhenItChanges) {
  Set(kDspFeedPatchStrategyKey, 4);  // no playout frame is dropped
  ThrottleClock clock;
  logger_test::HilogLines lines;
  int captures = 0;
  int playouts = 0;
  // Capture passes until |until| captures, playout kept |lag| frames behind
  // at each pass (it never goes back).
  auto run = [&](int until, int lag) {
    while (captures < until) {
      while (playouts < captures - lag) {
        PlayoutFrame();
        ++playouts;
      }
      CaptureFrame(Status(kSpeaker));
      ++captures;
    }
  };
  auto line = [](int diff, int capture, int playout) {
    return "[zel-dsp]current diff between capture and playout is: " + std::to_string(diff) +
           ", capture count is: " + std::to_string(capture) +
           ", playout count is: " + std::to_string(playout);
  };
  std::vector<std::string> expected;

  run(1, 3);  // the pass at 0 captures
  expected.push_back(line(0, 0, 0));
  run(100, 3);  // the lag builds up: 1 at one pass
  clock.AdvanceMs(20001);
  run(101, 3);
  expected.push_back(line(1, 100, 97));
  run(200, 3);
  clock.AdvanceMs(20001);
  run(201, 3);
  expected.push_back(line(3, 200, 197));
  run(300, 3);
  clock.AdvanceMs(20001);
  run(301, 3);  // unchanged: no line
  run(350, 3);
  run(351, 2);  // one pass at 2
  run(400, 5);
  clock.AdvanceMs(20001);
  run(401, 5);
  expected.push_back(line(2, 400, 395));
  run(501, 5);  // changed, but within 20 s of the last line: held back
  run(600, 5);
  clock.AdvanceMs(20001);
  run(601, 5);  // as held back at 500: no line
  run(700, 4);
  clock.AdvanceMs(20001);
  run(701, 4);
  expected.push_back(line(4, 700, 696));
  EXPECT_EQ(lines.TextsWith("current diff between capture and playout"), expected);
}

// The adaptive noise suppression's scene reports (one per 30 s of audio)
// reach the observers with the route and the time of every scene so far,
// scenes in ascending order.
TEST_F(AudioZelDspFilterTest, SceneReportsTellTheTimeOfEveryScene) {
  auto observer = std::make_shared<Observer>();
  filter_->AddObserver(observer);
  CaptureFrame(Status(kWired));
  for (int32_t scene : {1, 3, 1, 0, 9})
    dsp_.listener->OnSceneReport(scene, 0, 0, 0, 0, 0, 0, 0);
  FlushQueue(GetMainDispatchQueue());
  std::vector<std::string> reports;
  for (const std::string& text : observer->Texts()) {
    if (text.rfind("ans scene: ", 0) == 0)
      reports.push_back(text.substr(strlen("ans scene: ")));
  }
  const std::string head = "Route: kWiredHeadset, Adaptive ans scene detect result: ";
  EXPECT_EQ(reports, (std::vector<std::string>{
                         head + "NoisyIndoor(30s) ",
                         head + "NoisyIndoor(30s) NoisyOutdoor(30s) ",
                         head + "NoisyIndoor(60s) NoisyOutdoor(30s) ",
                         head + "QuietIndoor(30s) NoisyIndoor(60s) NoisyOutdoor(30s) ",
                         head + "QuietIndoor(30s) NoisyIndoor(60s) NoisyOutdoor(30s) Unknown(30s) ",
                     }));
}

TEST_F(AudioZelDspFilterTest, MicrophoneResumeResetsFully) {
  filter_->OnMicrophoneResumed(0);  // no wrapper: nothing
  FlushQueue(queue_);
  EXPECT_TRUE(dsp_.resets.empty());
  CaptureFrame(Status(kSpeaker));
  dsp_.resets.clear();
  filter_->OnMicrophoneResumed(2);  // the player resumed: nothing
  filter_->OnMicrophoneResumed(0);
  FlushQueue(queue_);
  EXPECT_EQ(std::vector<bool>{true}, dsp_.resets);
}

// Once the I/O service could not be had, the filter used to stay
// unregistered for the life of the process; a later start now retries.
TEST_F(AudioZelDspFilterTest, FailedFirstInitializeIsRetried) {
  std::atomic<bool> available{false};
  auto service = MakeService();
  std::weak_ptr<AudioIOService> weak_service = service;
  filter_ = MakeFilter([&available, weak_service] {
    return available ? weak_service.lock() : std::shared_ptr<AudioIOService>();
  });
  filter_->Initialize();
  EXPECT_FALSE(filter_->IsInitialized());
  available = true;
  filter_->Initialize();
  EXPECT_TRUE(filter_->IsInitialized());
  // Registered once as record and as playout filter: the service's
  // preprocessor holds two more references.
  FlushQueue(queue_);
  const long registered = filter_.use_count();
  filter_->Initialize();
  FlushQueue(queue_);
  EXPECT_EQ(registered, filter_.use_count());
  EXPECT_EQ(3, registered);
  // The recorder's resume reaches the filter through the engine's events.
  CaptureFrame(Status(kSpeaker));
  dsp_.resets.clear();
  AudioIOEvent resumed;
  resumed.id = kAudioEventResumed;
  resumed.kind = 0;
  NotifyAudioIOEvent(resumed);
  FlushQueue(GetMainDispatchQueue());
  FlushQueue(queue_);
  EXPECT_EQ(std::vector<bool>{true}, dsp_.resets);
  service.reset();
  FlushQueue(queue_);
}

// The application's 3A sampling switch reaches the filter's command log
// through the I/O service: captured audio, cut into 20 ms frames and run
// through the preprocessor and the filter, leaves its command lines in
// "a_3a_s_<network time>.dat" of the named folder; switched off, nothing
// more is written.
TEST_F(AudioZelDspFilterTest, ThreeASamplingRecordsTheCommandLogOfCapturedAudio) {
  auto service = MakeService();
  std::weak_ptr<AudioIOService> weak_service = service;
  filter_ = MakeFilter([weak_service] { return weak_service.lock(); });
  filter_->Initialize();
  Audio3ASamplingInspector::Environment environment;
  environment.ntp_time_us = [] { return int64_t{1700000000654321}; };
  service->preprocessor()->SetSamplingEnvironmentForTesting(environment);
  std::shared_ptr<AudioTrack> track = CreateAudioTrack(AudioTrackType::kVoicePublish, "asr");
  service->AddOutputTrack(track->GetSharedHandle());
  files_test::TempDir folder;
  const base::FilePath file = folder.path().Append("a_3a_s_1700000000654321.dat");
  // |frames| 20 ms frames of 48 kHz stereo as the recorder delivers them,
  // then the preprocessing and the file work behind them.
  auto capture = [&](int frames) {
    const std::vector<int16_t> pcm(static_cast<size_t>(frames) * 960 * 2, 500);
    service->OnCapturedData(48000, 2, pcm.data(), pcm.size() * sizeof(int16_t), 0, nullptr);
    FlushQueue(queue_);
    FlushQueue(GetLowPriorityDispatchQueue());
  };

  service->Enable3ASampling(true, folder.path().value());
  capture(3);
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(file, &text));
  std::vector<std::string> records;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    const std::string line = text.substr(start, end - start);
    EXPECT_EQ('[', line[0]) << line;  // the local time, then a tab
    const std::string command = line.substr(line.find('\t') + 1);
    if (start == 0) {
      EXPECT_EQ(0u, command.rfind("AecLevel\t", 0)) << command;
    }
    if (command.rfind("ProcessRecordData", 0) == 0)
      records.push_back(command);
    start = end + 1;
  }
  ASSERT_EQ(3u, records.size()) << text;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string block = "ProcessRecordData\t48000\t2\t3840\t" + std::to_string(i * 20) + "\t";
    EXPECT_EQ(0u, records[i].rfind(block, 0)) << records[i];
  }

  service->Enable3ASampling(false, folder.path().value());
  capture(2);
  std::string after;
  ASSERT_TRUE(base::ReadFileToString(file, &after));
  EXPECT_EQ(text, after);
  service->RemoveOutputTrack(track->GetSharedHandle());
  service.reset();
  FlushQueue(queue_);
}

// Recognizers start on their own threads, and every wrapper of the process
// (the engine's and the denoise processors') reports its DSP events on its
// own audio thread: the registration flag, the event counter and the
// observer list are shared between them.
TEST_F(AudioZelDspFilterTest, ProcessWideStateIsSafeAcrossThreads) {
  auto service = MakeService();
  std::weak_ptr<AudioIOService> weak_service = service;
  std::atomic<int> service_lookups{0};
  filter_ = MakeFilter([&service_lookups, weak_service] {
    ++service_lookups;
    return weak_service.lock();
  });
  CaptureFrame(Status(kSpeaker));  // installs the filter as the event receiver
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Observer>> observers(4);
  for (int t = 0; t < 4; ++t) {
    observers[t] = std::make_shared<Observer>();
    threads.emplace_back([this, t, &observers] {
      filter_->Initialize();
      filter_->AddObserver(observers[t]);
      for (int i = 0; i < 200; ++i)
        AudioZelDspFilter::OnDspEvent(nullptr, i % 10 == 0 ? 8 : 1, "event");
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(1, service_lookups.load());
  EXPECT_TRUE(filter_->IsInitialized());
  FlushQueue(GetMainDispatchQueue());
  for (const auto& observer : observers)
    EXPECT_FALSE(observer->Texts().empty());
  service.reset();
  FlushQueue(queue_);
}

}  // namespace
}  // namespace mirava
