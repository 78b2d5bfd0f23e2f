#include "audio/engine2/audio_device2/ohos/ohaudio_player.h"

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "audio/engine2/audio_device2/ohos/audio_event_monitor.h"
#include "base/synchronization/sync_event.h"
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

using device_test::RecordingListener;
using device_test::RunOnAudioApi;
using device_test::SamplesSource;
using device_test::WaitUntil;
using logger_test::HilogLines;

// Renderers run ten times faster than real time and play into memory.
class OHAudioPlayerTest : public ::testing::Test {
 protected:
  OHAudioPlayerTest() {
    ohaudio::SetPlayoutSink(sink_);
    ohaudio::SetPace(10);
  }
  ~OHAudioPlayerTest() override {
    if (player_)
      RunOnAudioApi([this] { player_.reset(); });
    ConfigCenter::GetInstance()->Remove(RecoveryKey(), 0);
    ohaudio::ResetForTesting();
  }

  static const std::string& RecoveryKey() {
    return GetAudioOhosConfigKeys()[kOhosInterruptionRecoveryStrategyKey];
  }

  void MakePlayer(OHAudioDeviceEnvironment environment = OHAudioDeviceEnvironment::Default()) {
    RunOnAudioApi([&] {
      player_ = std::make_shared<OHAudioPlayer>(environment);
      player_->SetDataSource(source_);
      player_->SetListener(listener_);
    });
  }
  void Start() {
    RunOnAudioApi([this] { player_->StartPlayout(); });
  }
  void Stop() {
    RunOnAudioApi([this] { player_->StopPlayout(); });
  }
  static bool WaitForMoreCallbacks(uint64_t more) {
    return device_test::WaitForMoreCallbacks(ohaudio::StreamKind::kRenderer, more);
  }

  std::shared_ptr<ohaudio::MemoryPlayoutSink> sink_ =
      std::make_shared<ohaudio::MemoryPlayoutSink>();
  std::shared_ptr<SamplesSource> source_ = std::make_shared<SamplesSource>();
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<OHAudioPlayer> player_;
};

// A tone made by sox leaves the platform layer sample for sample, in 20 ms
// callbacks of 960 stereo frames at 48 kHz.
TEST_F(OHAudioPlayerTest, PlaysSoxToneBitExactInDeviceCallbacks) {
  std::string dir = test_support::TempPattern("ohaudio_player_test");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/tone.wav";
  const std::string command = "sox -n -r 48000 -b 16 -c 2 -e signed-integer '" + path +
                              "' synth 0.5 sine 440 >/dev/null 2>&1";
  if (system(command.c_str()) != 0) {
    unlink(path.c_str());
    rmdir(dir.c_str());
    GTEST_SKIP() << "sox is not available";
  }
  std::unique_ptr<WavReader> reader = WavReaderFromPath(path);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->sample_rate(), 48000);
  ASSERT_EQ(reader->num_channels(), 2u);
  std::vector<int16_t> tone(reader->num_samples());
  ASSERT_EQ(reader->ReadSamples(tone.size(), tone.data()), tone.size());
  unlink(path.c_str());
  rmdir(dir.c_str());

  source_ = std::make_shared<SamplesSource>(tone);
  MakePlayer();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return source_->exhausted(); }));
  ASSERT_TRUE(WaitForMoreCallbacks(2));
  EXPECT_EQ(player_->GetBufferLengthMs(), 20);
  Stop();

  EXPECT_EQ(sink_->sample_rate(), 48000);
  EXPECT_EQ(sink_->channels(), 2);
  const std::vector<int16_t> played = sink_->Samples();
  ASSERT_GE(played.size(), tone.size());
  EXPECT_TRUE(std::equal(tone.begin(), tone.end(), played.begin()));
  // Whole callbacks only: the device's timing, not the file's length.
  EXPECT_EQ(played.size() % (960 * 2), 0u);
  for (const SamplesSource::Request& request : source_->requests()) {
    EXPECT_EQ(request.sample_rate, 48000);
    EXPECT_EQ(request.channels, 2);
    EXPECT_EQ(request.bytes, 960u * 2 * sizeof(int16_t));
  }
  EXPECT_EQ(player_->GetBufferLengthMs(), 0);
}

// Without a live data source the renderer must be given silence, not what
// its buffer held before (here a pattern the device left in it).
TEST_F(OHAudioPlayerTest, PlaysSilenceWithoutDataSource) {
  ohaudio::SetRendererBufferFill(0x1234);
  MakePlayer();
  source_.reset();
  Start();
  ASSERT_TRUE(WaitForMoreCallbacks(10));
  Stop();
  const std::vector<int16_t> played = sink_->Samples();
  ASSERT_FALSE(played.empty());
  EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](int16_t s) { return s == 0; }));
}

TEST_F(OHAudioPlayerTest, SecondStartAndStopOnlyLog) {
  HilogLines lines;
  MakePlayer();
  Start();
  Start();
  Stop();
  Stop();
  EXPECT_TRUE(WaitUntil([&] { return lines.TextsWith("has already started.").size() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return lines.TextsWith("has already stopped.").size() == 1; }));
}

// The platform's error callback reaches the listener with -4.
TEST_F(OHAudioPlayerTest, PlatformErrorReachesListener) {
  MakePlayer();
  Start();
  ASSERT_TRUE(WaitForMoreCallbacks(1));
  EXPECT_EQ(ohaudio::InjectError(ohaudio::StreamKind::kRenderer, AUDIOSTREAM_ERROR_SYSTEM), 1);
  const std::vector<RecordingListener::Error> errors = listener_->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, -4);
  EXPECT_EQ(errors[0].code_text, "may be a problem with the audio playback device");
  EXPECT_NE(errors[0].text.find("[OHAudioPlayer] Audio player error: direction[Output] volume "
                                "type[kMedia] error callback, error :3"),
            std::string::npos);
}

// A device that refuses to start, at the first start or at a restart after
// a route change: the listener hears -16 "start play device failed" with
// the text of the failed call; the player stays started, and the next
// foreground event starts the stream and tells the listener it resumed.
TEST_F(OHAudioPlayerTest, RefusedStartIsReportedAndResumedInTheForeground) {
  const std::string kLead =
      "[OHAudioPlayer] Audio player error: direction[Output] volume type[kMedia]";
  const std::string kCause =
      " error code:" +
      AudioSystemError(AUDIOSTREAM_ERROR_SYSTEM, "OH_AudioRenderer_Start").ToString();
  struct Case {
    const char* name;
    bool at_restart;
    std::vector<std::string> events;  // up to the error
    std::string text;
  };
  const Case kCases[] = {
      {"first start", false, {"error"}, kLead + " start failed," + kCause},
      {"restart for the preferred route",
       true,
       {"interrupted", "error"},
       kLead + ", reason: OnUserPreferredRouteChanged restart failed," + kCause},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    OHAudioDeviceEnvironment environment = OHAudioDeviceEnvironment::Default();
    auto routing = std::make_shared<AudioRoutingManager>(environment.audio_api_runner);
    environment.routing_manager = routing;
    listener_ = std::make_shared<RecordingListener>();
    MakePlayer(environment);
    if (test.at_restart) {
      Start();
      ASSERT_TRUE(WaitForMoreCallbacks(2));
    }
    ohaudio::FailNextStart(ohaudio::StreamKind::kRenderer, AUDIOSTREAM_ERROR_SYSTEM);
    if (test.at_restart)
      routing->SetUserPreferredRoute(static_cast<int32_t>(PlayRoute::kEarPhone));
    else
      Start();
    device_test::FlushQueues();
    EXPECT_EQ(test.events, listener_->events());
    const std::vector<RecordingListener::Error> errors = listener_->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, -16);
    EXPECT_EQ(errors[0].code_text, "start play device failed");
    EXPECT_EQ(errors[0].text, test.text);
    EXPECT_TRUE(player_->IsPlaying());  // later restarts retry

    RunOnAudioApi([this] { player_->OnAppBackgroundStateChanged(0); });
    std::vector<std::string> resumed = test.events;
    resumed.push_back("resumed");
    EXPECT_EQ(resumed, listener_->events());
    EXPECT_TRUE(WaitForMoreCallbacks(2));  // the stream plays
    Stop();
    RunOnAudioApi([this] { player_.reset(); });
  }
}

// In voice-call mode the stream is mono, its usage video communication, or
// voice communication while the earpiece is preferred, and its latency mode
// normal whatever the configuration asks for (here the fast mode: the
// player's byte of 256 is 1). A change of the mode or of the preferred route
// while playing rebuilds the stream so, the listener told of the
// interruption and of the resumption.
TEST_F(OHAudioPlayerTest, VoiceCallModeAndPreferredRouteRebuildTheStream) {
  device_test::ScopedPerformanceMode performance(20, 256);  // fast mode exists
  OHAudioDeviceEnvironment environment = OHAudioDeviceEnvironment::Default();
  auto routing = std::make_shared<AudioRoutingManager>(environment.audio_api_runner);
  environment.routing_manager = routing;
  MakePlayer(environment);
  Start();
  ASSERT_TRUE(WaitForMoreCallbacks(2));
  const auto stream = [] { return device_test::OnlyLiveStream(ohaudio::StreamKind::kRenderer); };
  EXPECT_EQ(2, stream().channels);
  EXPECT_EQ(AUDIOSTREAM_LATENCY_MODE_FAST, stream().latency_mode);
  // The configured media usage by default: 10.
  EXPECT_EQ(AUDIOSTREAM_USAGE_MOVIE, stream().usage);
  EXPECT_EQ(AUDIOSTREAM_USAGE_MOVIE, routing->GetTrackedAudioUsage());

  const int32_t kEarPhone = static_cast<int32_t>(PlayRoute::kEarPhone);
  const int32_t kSpeakerPhone = static_cast<int32_t>(PlayRoute::kSpeakerPhone);
  const int32_t kNormal = AUDIOSTREAM_LATENCY_MODE_NORMAL;
  struct Step {
    const char* name;
    std::function<void()> change;
    int32_t channels;
    int32_t usage;
    int32_t latency_mode;
  };
  const Step kSteps[] = {
      {"voice call", [&] { routing->SetVoipMode(true); }, 1, AUDIOSTREAM_USAGE_VIDEO_COMMUNICATION,
       kNormal},
      {"earpiece preferred", [&] { routing->SetUserPreferredRoute(kEarPhone); }, 1,
       AUDIOSTREAM_USAGE_VOICE_COMMUNICATION, kNormal},
      {"speaker preferred", [&] { routing->SetUserPreferredRoute(kSpeakerPhone); }, 1,
       AUDIOSTREAM_USAGE_VIDEO_COMMUNICATION, kNormal},
      {"media again", [&] { routing->SetVoipMode(false); }, 2, AUDIOSTREAM_USAGE_MOVIE,
       AUDIOSTREAM_LATENCY_MODE_FAST},
  };
  std::vector<std::string> events;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.change();
    device_test::FlushQueues();
    events.push_back("interrupted");
    events.push_back("resumed");
    EXPECT_EQ(events, listener_->events());
    ASSERT_TRUE(WaitForMoreCallbacks(2));  // the last write is the new stream's
    EXPECT_EQ(step.channels, sink_->channels());
    EXPECT_EQ(step.channels, stream().channels);
    EXPECT_EQ(step.usage, stream().usage);
    EXPECT_EQ(step.latency_mode, stream().latency_mode);
    EXPECT_EQ(step.usage, routing->GetTrackedAudioUsage());  // granted, reported
  }
  Stop();
  EXPECT_EQ(AudioRoutingManager::kUsageNone, routing->GetTrackedAudioUsage());  // forgotten
}

// Outside voice-call mode (above), the latency mode follows the player's
// byte of the performance-mode setting (bits 8 to 15; bits 0 to 7 are the
// recorder's) from API level 17 on: the fast mode for a byte of 1, and
// normal below API level 17 or without the setting, which is then not read.
TEST_F(OHAudioPlayerTest, LatencyModeFollowsThePlayersByteFromApiLevel17) {
  constexpr int32_t kNormal = AUDIOSTREAM_LATENCY_MODE_NORMAL;
  constexpr int32_t kFast = AUDIOSTREAM_LATENCY_MODE_FAST;
  struct Case {
    const char* name;
    int32_t api_level;
    std::optional<int32_t> setting;
    int32_t latency_mode;
    bool setting_read;  // "performance config is: <byte>" logged
  };
  const Case kCases[] = {
      {"the recorder's byte only", 20, 1, kNormal, true},
      {"the player's byte 1", 20, 256, kFast, true},
      {"the player's byte 2", 20, 512, kNormal, true},
      {"API level 17", 17, 256, kFast, true},
      {"API level 16", 16, 256, kNormal, false},
      {"no setting", 20, std::nullopt, kNormal, false},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    device_test::ScopedPerformanceMode performance(test.api_level, test.setting);
    HilogLines lines;
    MakePlayer();
    Start();
    ASSERT_TRUE(WaitForMoreCallbacks(1));
    EXPECT_EQ(device_test::OnlyLiveStream(ohaudio::StreamKind::kRenderer).latency_mode,
              test.latency_mode);
    // (The filtered log may drop a line that repeats an earlier case's.)
    if (!test.setting_read) {
      EXPECT_TRUE(lines.With("performance config is").empty());
    }
    Stop();
    RunOnAudioApi([this] { player_.reset(); });
  }
}

// The render thread copies the data source and the listener while the audio
// API queue replaces them (ThreadSanitizer reports a race if either is read
// unguarded).
TEST_F(OHAudioPlayerTest, SourceAndListenerMayBeReplacedWhileTheStreamRuns) {
  MakePlayer();
  Start();
  ASSERT_TRUE(WaitForMoreCallbacks(1));
  for (int round = 0; round < 20; ++round) {
    auto source = std::make_shared<SamplesSource>();
    auto listener = std::make_shared<RecordingListener>();
    RunOnAudioApi([&] {
      player_->SetDataSource(source);
      player_->SetListener(listener);
    });
    ASSERT_TRUE(WaitForMoreCallbacks(1));
  }
  Stop();
}

// What an interruption in the foreground leads to, by hint and recovery
// strategy.
// A stop hint restarts the stream at once only in the foreground with no
// call; in the background or during a call it is told as an interruption.
TEST_F(OHAudioPlayerTest, InterruptionByHintAndSurroundings) {
  struct Case {
    const char* name;
    OH_AudioInterrupt_Hint hint;
    int32_t strategy;
    int32_t background;       // the application's state when the hint comes
    int32_t telephone_state;  // above 0: a call
    bool restarts;            // at once, with interrupted + resumed
  };
  const Case kCases[] = {
      {"stop, auto recovery", AUDIOSTREAM_INTERRUPT_HINT_STOP, 1, 0, 0, true},
      {"stop, recovery disabled", AUDIOSTREAM_INTERRUPT_HINT_STOP, 0, 0, 0, false},
      {"pause", AUDIOSTREAM_INTERRUPT_HINT_PAUSE, 1, 0, 0, false},
      {"stop in the background", AUDIOSTREAM_INTERRUPT_HINT_STOP, 1, 1, 0, false},
      {"stop during a call", AUDIOSTREAM_INTERRUPT_HINT_STOP, 1, 0, 1, false},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    HilogLines lines;
    ConfigCenter::GetInstance()->SetInt(RecoveryKey(), test.strategy, 0, std::nullopt);
    listener_ = std::make_shared<RecordingListener>();
    // A monitor of this case's own, so that its states end with it.
    OHAudioDeviceEnvironment environment = OHAudioDeviceEnvironment::Default();
    environment.event_monitor = std::make_shared<AudioEventMonitor>(environment.audio_api_runner);
    const bool foreground_and_idle = test.background == 0 && test.telephone_state <= 0;
    if (test.background != 0)
      environment.event_monitor->NotifyBackgroundStateChange(test.background);
    if (test.telephone_state > 0)
      environment.event_monitor->NotifyTelephoneStateChange(test.telephone_state);
    device_test::FlushQueues();
    MakePlayer(environment);
    Start();
    ASSERT_TRUE(WaitForMoreCallbacks(2));

    ohaudio::InjectInterrupt(ohaudio::StreamKind::kRenderer, AUDIOSTREAM_INTERRUPT_FORCE,
                             test.hint);
    device_test::FlushQueues();
    if (test.restarts) {
      EXPECT_EQ(listener_->events(), (std::vector<std::string>{"interrupted", "resumed"}));
      EXPECT_TRUE(WaitForMoreCallbacks(5));  // the new stream plays
    } else {
      EXPECT_EQ(listener_->events(), std::vector<std::string>{"interrupted"});
      // A second stop is not told again.
      ohaudio::InjectInterrupt(ohaudio::StreamKind::kRenderer, AUDIOSTREAM_INTERRUPT_FORCE,
                               test.hint);
      device_test::FlushQueues();
      EXPECT_EQ(listener_->Count("interrupted"), 1u);
    }
    if (!test.restarts && foreground_and_idle) {
      // Back in the foreground: resumed, unless recovery is disabled.
      RunOnAudioApi([this] { player_->OnAppBackgroundStateChanged(0); });
      if (test.strategy == 0) {
        EXPECT_EQ(listener_->Count("resumed"), 0u);
        EXPECT_TRUE(WaitUntil([&] {
          return lines.TextsWith("OnAppForeground media auto recovery is disabled").size() == 1;
        }));
      } else {
        EXPECT_EQ(listener_->Count("resumed"), 1u);
        EXPECT_TRUE(WaitForMoreCallbacks(5));
      }
    }
    Stop();
    RunOnAudioApi([this] { player_.reset(); });
  }
}

// A resume request finds a running or released renderer (or none) and only
// logs.
TEST_F(OHAudioPlayerTest, ResumeOfRunningStreamOnlyLogs) {
  HilogLines lines;
  MakePlayer();
  Start();
  ASSERT_TRUE(WaitForMoreCallbacks(1));
  ohaudio::InjectInterrupt(ohaudio::StreamKind::kRenderer, AUDIOSTREAM_INTERRUPT_SHARE,
                           AUDIOSTREAM_INTERRUPT_HINT_RESUME);
  device_test::FlushQueues();
  EXPECT_TRUE(WaitUntil([&] {
    return lines
               .TextsWith(
                   "DoResumePlayout, no need to restart, reason: OnInterruptEventResume, "
                   "previous state: Running")
               .size() == 1;
  }));
  EXPECT_TRUE(listener_->events().empty());
}

// With the stream stalled the watchdog asks for a restart once its eight
// verdicts of two seconds are all bad: at the 18th and the 34th second of
// its clock (the first check after a start is skipped), never more often.
TEST_F(OHAudioPlayerTest, StalledStreamIsRestartedByWatchdogAtItsRate) {
  auto now_ms = std::make_shared<std::atomic<int64_t>>(0);
  auto watchdogs = std::make_shared<std::vector<std::shared_ptr<AudioIOWatchdog>>>();
  OHAudioDeviceEnvironment environment = OHAudioDeviceEnvironment::Default();
  environment.watchdog_factory = [now_ms, watchdogs](std::weak_ptr<AudioIOWatchdogObserver> o) {
    AudioIOWatchdog::Environment clock = AudioIOWatchdog::DefaultEnvironment();
    clock.now_ms = [now_ms] { return now_ms->load(); };
    clock.is_app_background = [] { return false; };
    clock.restart_switch = [] { return 1; };
    clock.timer_runner = nullptr;  // the test ticks
    auto watchdog = std::make_shared<AudioIOWatchdog>(std::move(o), clock);
    watchdogs->push_back(watchdog);
    return watchdog;
  };
  MakePlayer(environment);
  Start();
  ASSERT_TRUE(WaitForMoreCallbacks(2));
  ASSERT_EQ(ohaudio::Stall(ohaudio::StreamKind::kRenderer, std::chrono::nanoseconds(0)), 1);

  std::vector<int> restart_seconds;
  for (int second = 1; second <= 49; ++second) {
    now_ms->fetch_add(1000);
    RunOnAudioApi([&] {
      ASSERT_EQ(watchdogs->size(), 1u);
      watchdogs->front()->OnTimerTick();
    });
    device_test::FlushQueues();
    if (listener_->Count("resumed") > restart_seconds.size()) {
      restart_seconds.push_back(second);
      // The rebuilt stream stalls too.
      ASSERT_EQ(ohaudio::Stall(ohaudio::StreamKind::kRenderer, std::chrono::nanoseconds(0)), 1);
    }
  }
  EXPECT_EQ(restart_seconds, (std::vector<int>{18, 34}));
  EXPECT_EQ(listener_->Count("interrupted"), 2u);
  Stop();
}

// Destroying the player while its render callback runs waits for the
// callback; nothing is touched afterwards (AddressSanitizer).
TEST_F(OHAudioPlayerTest, DestroyedWhileRenderCallbackRuns) {
  base::SyncEvent entered;
  base::SyncEvent never;
  std::atomic<int> requests{0};
  source_->on_request = [&] {
    if (requests.fetch_add(1) == 0) {
      entered.Signal();
      // Holds the callback open while the destruction begins.
      never.TimedWait(base::TimeDelta::FromMilliseconds(50));
    }
  };
  MakePlayer();
  Start();
  entered.Wait();
  RunOnAudioApi([this] { player_.reset(); });
  const uint64_t after = ohaudio::CallbackCount(ohaudio::StreamKind::kRenderer);
  EXPECT_FALSE(ohaudio::WaitForCallbacks(ohaudio::StreamKind::kRenderer, after + 1,
                                         std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace mirava
