/*
 * Drives OHAudioRecorder through a test-controlled OHAudio layer, from the capture source to the
 * recorder's sink and listener. Tests create, start, stop and destroy the recorder on the audio
 * API queue through RunOnAudioApi, then check samples, errors and events from their own thread.
 * Effects that arrive through posted tasks, such as interruptions, permission answers and mode
 * changes, are read only after FlushQueues. The platform controls and the ConfigCenter are shared
 * by the tests, so the fixture's destructor clears what a test has set.
 */
#include "audio/engine2/audio_device2/ohos/ohaudio_recorder.h"

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/ohos/audio_routing_manager.h"
#include "common_audio/wav_file.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "mirava_base/ohos/system_info.h"
#include "ohaudio/ohaudio_test_control.h"
#include "tests/audio/engine2/audio_device2/device_test_support.h"
#include "tests/mirava_base/logger/hilog_lines.h"
#include "tests/support/temp_path.h"

namespace mirava {
namespace {

using device_test::CollectingSink;
using device_test::RecordingListener;
using device_test::RunOnAudioApi;
using device_test::WaitUntil;
using logger_test::HilogLines;

// Answers every request with |granted| on the audio API queue, as the
// system's requester does once the user has chosen.
class AnsweringRequester : public PermissionRequester {
 public:
  explicit AnsweringRequester(bool granted) : granted_(granted) {}
  // The answer is posted, not given inside the call, so the task that made the request finishes
  // first. The "granted after stop" case depends on this.
  void RequestMicPermission(Callback callback) override {
    ++requests;
    device_test::AudioApiQueue()->PostTaskDirect(
        FROM_HERE, base::BindOnce([](Callback answer, bool granted) { answer.RunWith(granted); },
                                  std::move(callback), granted_));
  }
  // Atomic because the count is raised on the audio API queue and read on the test's thread.
  std::atomic<int> requests{0};

 private:
  const bool granted_;
};

class OHAudioRecorderTest : public ::testing::Test {
 protected:
  // A pace of 10 is ten times real time, so the quarter second of audio in the WAV test takes
  // about 25 ms.
  OHAudioRecorderTest() { ohaudio::SetPace(10); }
  // The recorder goes first, on the queue it is used on, so that no stream is live when the
  // platform controls are reset. Tests that loop over cases have already released it, hence the
  // null check.
  ~OHAudioRecorderTest() override {
    if (recorder_)
      RunOnAudioApi([this] { recorder_.reset(); });
    ConfigCenter::GetInstance()->Remove(OnDemandKey(), 0);
    ohaudio::ResetForTesting();
  }

  // Returns a reference into the key container, so GetAudioCommonConfigKeys() must hand out one
  // that outlives this call.
  static const std::string& OnDemandKey() {
    return GetAudioCommonConfigKeys()[kMicPermissionOnDemandKey];
  }

  // Takes sink_ and listener_ as they are now: a test that wants fresh ones must replace them
  // before this call. Capturing |environment| by reference relies on RunOnAudioApi returning only
  // after the lambda has run.
  void MakeRecorder(OHAudioDeviceEnvironment environment = OHAudioDeviceEnvironment::Default()) {
    RunOnAudioApi([&] {
      recorder_ = std::make_shared<OHAudioRecorder>(environment);
      recorder_->SetDataSink(sink_);
      recorder_->SetListener(listener_);
    });
  }
  void Start() {
    RunOnAudioApi([this] { recorder_->StartRecording(); });
  }
  void Stop() {
    RunOnAudioApi([this] { recorder_->StopRecording(); });
  }
  static bool WaitForMoreCallbacks(uint64_t more) {
    return device_test::WaitForMoreCallbacks(ohaudio::StreamKind::kCapturer, more);
  }

  std::shared_ptr<CollectingSink> sink_ = std::make_shared<CollectingSink>();
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<OHAudioRecorder> recorder_;
};

// A WAV file captured through the recorder reaches its sink sample for
// sample, at 48 kHz stereo.
TEST_F(OHAudioRecorderTest, CapturedWavReachesSinkBitExact) {
  // mkdtemp writes the final name into the string itself, so |dir| cannot be const.
  std::string dir = test_support::TempPattern("ohaudio_recorder_test");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/capture.wav";
  // 48000 / 4 * 2 is 24000 samples, or 12000 stereo frames: a quarter of a second.
  std::vector<int16_t> samples(48000 / 4 * 2);
  // The fixed seed gives the same noise on each run. Noise over the whole int16_t range makes a
  // lost, shifted or scaled sample show up in the comparison, which silence or a constant would
  // hide.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> value(-32768, 32767);
  for (int16_t& sample : samples)
    sample = static_cast<int16_t>(value(random));
  {
    // The block destroys the writer before the file is opened as a capture source, so the file is
    // complete by then.
    WavWriter writer(path, 48000, 2, false);
    writer.WriteSamples(samples.data(), samples.size());
  }
  std::shared_ptr<ohaudio::CaptureSource> source = ohaudio::MakeWavFileCaptureSource(path);
  ASSERT_TRUE(source);
  ohaudio::SetCaptureSource(source);

  MakeRecorder();
  Start();
  // Right after the start only a non-zero state is required; the exact value 2 is checked once
  // samples have arrived.
  EXPECT_EQ(recorder_->GetRecordingState() != 0, true);
  ASSERT_TRUE(WaitUntil([&] { return sink_->size() >= samples.size(); }));
  EXPECT_EQ(recorder_->GetRecordingState(), 2);
  Stop();
  EXPECT_EQ(recorder_->GetRecordingState(), 0);
  unlink(path.c_str());
  rmdir(dir.c_str());

  EXPECT_EQ(sink_->sample_rate(), 48000);
  EXPECT_EQ(sink_->channels(), 2);
  const std::vector<int16_t> captured = sink_->samples();
  // Capture goes on until the stop, so the sink may hold more than the file. Only the leading part
  // is compared, and this check keeps std::equal from reading past the end.
  ASSERT_GE(captured.size(), samples.size());
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), captured.begin()));
}

// Asked on demand, the microphone permission decides whether a stream is
// built: a refusal is the error -2, never a silent empty capture; a grant
// that comes after the stop builds nothing.
TEST_F(OHAudioRecorderTest, MicPermissionOnDemand) {
  struct Case {
    const char* name;
    bool granted;
    bool stop_before_answer;
    bool records;
  };
  const Case kCases[] = {
      {"refused", false, false, false},
      {"granted", true, false, true},
      {"granted after stop", true, true, false},
  };
  ConfigCenter::GetInstance()->SetInt(OnDemandKey(), 1, 0, std::nullopt);
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    // The environment holds a plain pointer to this local, so the recorder is destroyed at the end
    // of the case, while the requester still exists.
    AnsweringRequester requester(test.granted);
    OHAudioDeviceEnvironment environment = OHAudioDeviceEnvironment::Default();
    environment.mic_permission = [] { return 0; };
    environment.permission_requester = &requester;
    listener_ = std::make_shared<RecordingListener>();
    sink_ = std::make_shared<CollectingSink>();
    MakeRecorder(environment);
    // Start and stop share one task. As two tasks they would let the answer run in between, and
    // the case would stop a stream already built.
    RunOnAudioApi([this, &test] {
      recorder_->StartRecording();
      // Still on the queue: the answer runs after this task.
      if (test.stop_before_answer)
        recorder_->StopRecording();
    });
    device_test::FlushQueues();
    EXPECT_EQ(requester.requests.load(), 1);
    EXPECT_EQ(recorder_->IsRecording(), test.records);
    // "granted after stop" enters neither branch: IsRecording() above and the empty sink below
    // cover it.
    if (test.records) {
      EXPECT_TRUE(WaitUntil([&] { return sink_->size() > 0; }));
      EXPECT_TRUE(listener_->errors().empty());
    } else if (!test.granted) {
      const std::vector<RecordingListener::Error> errors = listener_->errors();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, -2);
      EXPECT_EQ(errors[0].code_text, "no microphone permission");
      EXPECT_EQ(errors[0].text, "no microphone permission");
    }
    if (!test.records) {
      EXPECT_EQ(sink_->size(), 0u);
    }
    Stop();
    RunOnAudioApi([this] { recorder_.reset(); });
  }
}

// A stream that cannot be built is reported as a missing permission while
// the permission reads refused, else as a failed start.
TEST_F(OHAudioRecorderTest, BuildFailureReportsByPermissionState) {
  struct Case {
    int32_t permission;
    int64_t code;
    const char* code_text;
  };
  // Both 0 and 1 count as refused; only with 2 is the failed build blamed on the device.
  const Case kCases[] = {
      {0, -2, "no microphone permission"},
      {1, -2, "no microphone permission"},
      {2, -15, "start capture device failed"},
  };
  // A capture file at another rate makes the capturer's generation fail.
  std::string dir = test_support::TempPattern("ohaudio_recorder_test");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/16k.wav";
  {
    WavWriter writer(path, 16000, 1, false);
    const int16_t silence[160] = {};
    // 160 mono samples at 16 kHz are 10 ms. Their content does not matter, since the build fails
    // on the format.
    writer.WriteSamples(silence, 160);
  }
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.permission);
    ohaudio::SetCaptureSource(ohaudio::MakeWavFileCaptureSource(path));
    HilogLines lines;
    OHAudioDeviceEnvironment environment = OHAudioDeviceEnvironment::Default();
    environment.mic_permission = [&test] { return test.permission; };
    listener_ = std::make_shared<RecordingListener>();
    MakeRecorder(environment);
    Start();
    // No flush comes after Start(), so the error must have reached the listener by the time the
    // start task is done.
    const std::vector<RecordingListener::Error> errors = listener_->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, test.code);
    EXPECT_EQ(errors[0].code_text, test.code_text);
    EXPECT_TRUE(recorder_->IsRecording());  // later restarts retry
    EXPECT_TRUE(WaitUntil([&] {
      return !lines.TextsWith("init failed result[").empty() &&
             lines.TextsWith("info[OH_AudioStreamBuilder_GenerateCapturer]").size() == 1;
    }));
    Stop();
    RunOnAudioApi([this] { recorder_.reset(); });
  }
  unlink(path.c_str());
  rmdir(dir.c_str());
}

// The platform's error callback reaches the listener with -3; a stop
// interruption is told once and the next foreground event resumes.
TEST_F(OHAudioRecorderTest, ErrorAndInterruption) {
  MakeRecorder();
  Start();
  ASSERT_TRUE(WaitForMoreCallbacks(2));
  EXPECT_EQ(ohaudio::InjectError(ohaudio::StreamKind::kCapturer, AUDIOSTREAM_ERROR_SYSTEM), 1);
  const std::vector<RecordingListener::Error> errors = listener_->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, -3);
  EXPECT_EQ(errors[0].code_text, "may be a problem with the audio capture device");

  for (int i = 0; i < 2; ++i) {
    ohaudio::InjectInterrupt(ohaudio::StreamKind::kCapturer, AUDIOSTREAM_INTERRUPT_FORCE,
                             AUDIOSTREAM_INTERRUPT_HINT_STOP);
  }
  device_test::FlushQueues();
  EXPECT_EQ(listener_->Count("interrupted"), 1u);
  // The player with auto recovery restarts at once after a stop hint in the foreground; the
  // recorder is expected to wait for the foreground event, state 0.
  EXPECT_EQ(listener_->Count("resumed"), 0u);
  RunOnAudioApi([this] { recorder_->OnAppBackgroundStateChanged(0); });
  EXPECT_EQ(listener_->Count("resumed"), 1u);
  // New callbacks show that the stream really captures again, beyond the listener being told so.
  EXPECT_TRUE(WaitForMoreCallbacks(3));
  Stop();
}

// The capturer's latency mode follows the low byte of the performance
// setting from API level 17 on (the player reads the next byte).
TEST_F(OHAudioRecorderTest, LatencyModeFollowsTheRecordersByteFromApiLevel17) {
  constexpr int32_t kNormal = AUDIOSTREAM_LATENCY_MODE_NORMAL;
  constexpr int32_t kFast = AUDIOSTREAM_LATENCY_MODE_FAST;
  struct Case {
    const char* name;
    int32_t api_level;
    std::optional<int32_t> setting;
    int32_t latency_mode;
  };
  // The setting 256 is 0x100: its low byte is 0, so the recorder stays at normal latency. The
  // setting 1 has a low byte of 1 and gives fast, but at API level 16 it has no effect.
  const Case kCases[] = {
      {"the recorder's byte 1", 20, 1, kFast},
      {"the player's byte only", 20, 256, kNormal},
      {"API level 17", 17, 1, kFast},
      {"API level 16", 16, 1, kNormal},
      {"no setting", 20, std::nullopt, kNormal},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    // Set before the recorder is made and restored at the end of each pass, so no case sees the
    // setting of another.
    device_test::ScopedPerformanceMode performance(test.api_level, test.setting);
    MakeRecorder();
    Start();
    ASSERT_TRUE(WaitForMoreCallbacks(1));
    EXPECT_EQ(device_test::OnlyLiveStream(ohaudio::StreamKind::kCapturer).latency_mode,
              test.latency_mode);
    Stop();
    RunOnAudioApi([this] { recorder_.reset(); });
  }
}

// A voice call rebuilds the capturer in mono at the normal latency, and
// media mode rebuilds it in stereo at the configured one, each told as an
// interruption and its resumption.
TEST_F(OHAudioRecorderTest, VoiceCallModeRebuildsTheStream) {
  // Low byte 1 at API level 20 selects fast, so a normal latency during the call can only come
  // from the call mode.
  device_test::ScopedPerformanceMode performance(20, 1);  // fast mode exists
  OHAudioDeviceEnvironment environment = OHAudioDeviceEnvironment::Default();
  auto routing = std::make_shared<AudioRoutingManager>(environment.audio_api_runner);
  environment.routing_manager = routing;
  MakeRecorder(environment);
  Start();
  ASSERT_TRUE(WaitForMoreCallbacks(2));
  // Looks the stream up anew at each use, because a mode change replaces it and a stored copy
  // would describe the old one.
  const auto stream = [] { return device_test::OnlyLiveStream(ohaudio::StreamKind::kCapturer); };
  EXPECT_EQ(2, stream().channels);
  EXPECT_EQ(AUDIOSTREAM_LATENCY_MODE_FAST, stream().latency_mode);
  struct Step {
    const char* name;
    bool voip;
    int32_t channels;
    int32_t latency_mode;
  };
  const Step kSteps[] = {
      {"voice call", true, 1, AUDIOSTREAM_LATENCY_MODE_NORMAL},
      {"media again", false, 2, AUDIOSTREAM_LATENCY_MODE_FAST},
  };
  // Grows along with the listener, which is not replaced between steps: two events after the first
  // step, four after the second. An extra rebuild would break the match.
  std::vector<std::string> events;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    routing->SetVoipMode(step.voip);
    device_test::FlushQueues();
    events.push_back("interrupted");
    events.push_back("resumed");
    EXPECT_EQ(events, listener_->events());
    ASSERT_TRUE(WaitForMoreCallbacks(2));
    EXPECT_EQ(step.channels, stream().channels);
    EXPECT_EQ(step.latency_mode, stream().latency_mode);
  }
  Stop();
}

}  // namespace
}  // namespace mirava
