/*
 * Drives an AudioIOWatchdog with a hand-moved clock and checks what it reports about silent, slow
 * and healthy streams, background switches and a constant capture level. Most tests go through the
 * fixture, where Second() moves the clock, feeds bytes, ticks and then runs the report queue, so
 * the observer can be read without waiting. Checks fall on every second tick and the first one
 * after Start is skipped, which puts the eighth failed check on tick 18. The last two tests use
 * real threads, one to run audio callbacks against the control sequence and one for a watchdog
 * built without a test environment.
 */
#include "audio/engine2/audio_device2/audio_io_watchdog.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"
#include "tests/audio/engine2/audio_device2/manual_task_runner.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

using audio_test::ManualTaskRunner;
using logger_test::HilogLines;

constexpr int32_t kRate = 48000;
// One second of 16-bit mono at 48 kHz.
constexpr int32_t kBytesPerSecond = kRate * 2;

// Stores reports in arrival order without a lock. In the fixture that works because reports are
// posted to reports_ and delivered on the test thread by RunUntilIdle().
class RecordingObserver : public AudioIOWatchdogObserver {
 public:
  void OnAudioIOAbnormal(const AudioDeviceParams& params, bool need_restart) override {
    abnormal.push_back(need_restart);
    last_params = params;
  }
  void OnAudioIOEnergyConstant(const AudioDeviceParams&, bool value) override {
    energy.push_back(value);
  }

  std::vector<bool> abnormal;
  std::vector<bool> energy;
  AudioDeviceParams last_params;
};

class AudioIOWatchdogTest : public ::testing::Test {
 protected:
  AudioIOWatchdogTest()
      : reports_(base::MakeRefCounted<ManualTaskRunner>()),
        observer_(std::make_shared<RecordingObserver>()),
        watchdog_(MakeWatchdog()) {}

  // A watchdog of |observer_| on the test's clock, switches and runner.
  std::shared_ptr<AudioIOWatchdog> MakeWatchdog() {
    // The lambdas read the fixture through this at each call, so a test may change the clock or
    // the switches after the watchdog is built. For the same reason the watchdog must not outlive
    // the fixture.
    AudioIOWatchdog::Environment environment;
    environment.now_ms = [this] { return now_ms_; };
    environment.is_app_background = [this] { return background_; };
    environment.restart_switch = [this] { return restart_switch_; };
    environment.report_runner = reports_;
    return std::make_shared<AudioIOWatchdog>(observer_, environment);
  }

  // Rate and channel count agree with what Second() passes to OnAudioData(): 48000 samples of 2
  // bytes on one channel make 96000 bytes a second. The id and name reappear in the log lines the
  // tests look for.
  static AudioDeviceParams Params(AudioSourceType source_type) {
    AudioDeviceParams params;
    params.source_type = static_cast<int32_t>(source_type);
    params.sample_rate = kRate;
    params.channels = 1;
    params.device.id = "mic-7";
    params.device.name = "Built-in";
    return params;
  }

  // One second passes: |bytes| of audio arrive, then the timer ticks.
  void Second(int32_t bytes) {
    // The clock moves first and the audio comes before the tick, so the tick sees a whole second
    // gone by with that second's bytes already counted.
    now_ms_ += 1000;
    if (bytes > 0) {
      // The size is in bytes but the samples are 16-bit, so 96000 bytes need 48000 samples. Zeros
      // will do, because the stream checks judge the amount of audio: the healthy stream is fed
      // this same silence.
      const std::vector<int16_t> silence(static_cast<size_t>(bytes / 2), 0);
      watchdog_->OnAudioData(silence.data(), bytes, kRate, 1);
    }
    watchdog_->OnTimerTick();
    reports_->RunUntilIdle();
  }

  int64_t now_ms_ = 1000000;
  bool background_ = false;
  int32_t restart_switch_ = 1;
  base::scoped_refptr<ManualTaskRunner> reports_;
  std::shared_ptr<RecordingObserver> observer_;
  // Declared last because building it needs reports_ and observer_, and so that it is destroyed
  // before the values its environment reads.
  std::shared_ptr<AudioIOWatchdog> watchdog_;
};

TEST_F(AudioIOWatchdogTest, SilentStreamIsReportedAfterEightFailedChecks) {
  HilogLines lines;
  watchdog_->Start(Params(AudioSourceType::kPlayer));
  // Ticks 2 (skipped check) to 16: seven failed checks, no report yet.
  for (int second = 1; second <= 17; ++second)
    Second(0);
  EXPECT_TRUE(observer_->abnormal.empty());
  Second(0);  // the eighth failed check
  ASSERT_EQ(observer_->abnormal.size(), 1u);
  // restart_switch_ starts at 1, so bit 0 is set and the report asks for a restart.
  EXPECT_TRUE(observer_->abnormal[0]);
  EXPECT_EQ(observer_->last_params.device.id, "mic-7");
  // The checks at ticks 4, 6 and so on up to 18 log one line each; the skipped check at tick 2
  // logs none.
  EXPECT_EQ(lines.TextsWith("no audio data, type is Player").size(), 8u);
  EXPECT_EQ(
      lines
          .TextsWith("audio io abnormal, source type: Playerdevice name: Built-in device id: mic-7")
          .size(),
      1u);
}

TEST_F(AudioIOWatchdogTest, SlowStreamNeedsTwoAbnormalWindows) {
  HilogLines lines;
  watchdog_->Start(Params(AudioSourceType::kPlayer));
  // 10 % slow: verdict 1 at every check; the first window result is 1.
  const int32_t slow = kBytesPerSecond * 9 / 10;
  // Each check finds 1800 ms of audio in 2000 ms, a shortfall of 0.10 against the threshold of
  // 0.08. The first window closes with the eighth check at tick 18, and one such window does not
  // bring a report.
  for (int second = 1; second <= 18; ++second)
    Second(slow);
  EXPECT_TRUE(observer_->abnormal.empty());
  // The second window's checks fall on ticks 20 to 34, so tick 33 is the last that must stay
  // quiet.
  for (int second = 19; second <= 33; ++second)
    Second(slow);
  EXPECT_TRUE(observer_->abnormal.empty());
  Second(slow);
  ASSERT_EQ(observer_->abnormal.size(), 1u);
  // Two windows of eight checks give the 16 lines.
  EXPECT_EQ(lines
                .TextsWith("Audio total data size is under threshold: 0.08 expect is 2000, real is "
                           "1800, type is Player, sample rate: 48000, channels: 1")
                .size(),
            16u);
}

TEST_F(AudioIOWatchdogTest, HealthyStreamIsNeverReported) {
  watchdog_->Start(Params(AudioSourceType::kRecorder));
  // Forty ticks go past both tick 18, where silence is reported, and tick 34, where a slow stream
  // is.
  for (int second = 1; second <= 40; ++second)
    Second(kBytesPerSecond);
  EXPECT_TRUE(observer_->abnormal.empty());
}

TEST_F(AudioIOWatchdogTest, BackgroundChecksAreNeverEvaluated) {
  HilogLines lines;
  background_ = true;
  watchdog_->Start(Params(AudioSourceType::kPlayer));
  // In the foreground, silence would be reported after 18 of these seconds.
  for (int second = 1; second <= 30; ++second)
    Second(0);
  EXPECT_TRUE(observer_->abnormal.empty());
  // Back in the foreground the held verdicts are dropped: eight new checks
  // are needed.
  background_ = false;
  // The report is due on second 16 here, not 18 as after Start: eight checks two ticks apart, with
  // no skipped one among them.
  for (int second = 1; second <= 15; ++second)
    Second(0);
  EXPECT_TRUE(observer_->abnormal.empty());
  EXPECT_EQ(lines.TextsWith("App switch to foreground from background, reset check tick for Player")
                .size(),
            1u);
  Second(0);
  EXPECT_EQ(observer_->abnormal.size(), 1u);
}

// A background switch restarts the window and with it the tick count, so
// the check after it covers two whole seconds even when the switch falls on
// a tick that would have checked (tick 4 here; the count restarted there
// makes tick 7 such a tick for the way back).
TEST_F(AudioIOWatchdogTest, BackgroundSwitchOnACheckingTickRestartsTheCount) {
  HilogLines lines;
  watchdog_->Start(Params(AudioSourceType::kPlayer));
  // Audio arrives at the full rate throughout, so a check that covered the wrong span would show
  // up as a shortfall or no-data line. The switch is flipped before Second(), so the tick of that
  // same second sees it.
  for (int second = 1; second <= 20; ++second) {
    if (second == 4)
      background_ = true;
    if (second == 7)
      background_ = false;
    Second(kBytesPerSecond);
  }
  // One line for the way into the background and one for the way back.
  EXPECT_EQ(lines.TextsWith("reset check tick for Player").size(), 2u);
  EXPECT_TRUE(lines.TextsWith("no audio data").empty());
  EXPECT_TRUE(lines.TextsWith("Audio total data size is under threshold").empty());
}

// Reports are bound to the observer, not to the watchdog: one posted just
// before the device drops its watchdog (a restart makes a new one) still
// arrives.
TEST_F(AudioIOWatchdogTest, ReportsOutliveTheWatchdog) {
  // provoke captures by reference and so acts on the watchdog_ made for its own case. The observer
  // is shared by the cases, so each must count a different vector for the expected size of 1 to
  // hold.
  struct Case {
    const char* name;
    std::function<void()> provoke;  // makes the watchdog post one report
    const std::vector<bool>* reports;
  };
  const std::vector<int16_t> tone(480, 1000);
  const Case kCases[] = {
      {"abnormal",
       [&] {
         watchdog_->Start(Params(AudioSourceType::kPlayer));
         // Second() would also run the report queue. Clock and ticks are moved by hand here so
         // that the report from tick 18 stays queued.
         for (int second = 1; second <= 18; ++second) {
           now_ms_ += 1000;
           watchdog_->OnTimerTick();
         }
       },
       &observer_->abnormal},
      {"energy constant",
       [&] {
         watchdog_->Start(Params(AudioSourceType::kRecorder));
         // These are 501 buffers: the first sets the level and 500 repeat it, which is the count
         // that triggers a report.
         for (int buffer = 0; buffer <= 500; ++buffer)
           watchdog_->OnAudioData(tone.data(), 960, kRate, 1);
       },
       &observer_->energy},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    watchdog_ = MakeWatchdog();
    c.provoke();
    EXPECT_TRUE(c.reports->empty());
    // This drops the only owner while the report is still queued; the next line then delivers it.
    watchdog_.reset();
    reports_->RunUntilIdle();
    EXPECT_EQ(c.reports->size(), 1u);
  }
}

TEST_F(AudioIOWatchdogTest, RestartSwitchOffReportsWithoutRestart) {
  restart_switch_ = 2;  // bit 0 clear
  watchdog_->Start(Params(AudioSourceType::kPlayer));
  for (int second = 1; second <= 18; ++second)
    Second(0);
  // The switch affects only the need_restart argument; the report itself still comes at tick 18.
  ASSERT_EQ(observer_->abnormal.size(), 1u);
  EXPECT_FALSE(observer_->abnormal[0]);
}

TEST_F(AudioIOWatchdogTest, StartIgnoresAppRecordersAndCustomDevices) {
  watchdog_->Start(Params(AudioSourceType::kAppRecorder));
  EXPECT_FALSE(watchdog_->IsRunning());
  AudioDeviceParams custom = Params(AudioSourceType::kRecorder);
  // A recorder is accepted further down, so the device type alone is what makes Start() refuse
  // here.
  custom.device.device_type = static_cast<int32_t>(AudioDeviceType::kCustomIo);
  watchdog_->Start(custom);
  EXPECT_FALSE(watchdog_->IsRunning());
  watchdog_->Start(Params(AudioSourceType::kRecorder));
  EXPECT_TRUE(watchdog_->IsRunning());
  watchdog_->Stop();
  EXPECT_FALSE(watchdog_->IsRunning());
}

TEST_F(AudioIOWatchdogTest, ConstantCaptureLevelIsReportedAtMostEveryTwoMinutes) {
  HilogLines lines;
  watchdog_->Start(Params(AudioSourceType::kRecorder));
  // 480 samples, or 960 bytes, are 10 ms of mono at 48 kHz, so 500 repeats stand for five seconds
  // of unchanged level.
  const std::vector<int16_t> tone(480, 1000);
  auto feed = [&](int buffers) {
    for (int i = 0; i < buffers; ++i)
      watchdog_->OnAudioData(tone.data(), 960, kRate, 1);
    reports_->RunUntilIdle();
  };
  feed(500);  // the first sets the level, 499 repeat it
  EXPECT_TRUE(observer_->energy.empty());
  feed(1);
  ASSERT_EQ(observer_->energy.size(), 1u);
  EXPECT_FALSE(observer_->energy[0]);
  EXPECT_EQ(lines
                .TextsWith("audio io energy constant, source type: Recorderdevice name: Built-in "
                           "device id: mic-7")
                .size(),
            1u);
  // The clock has not moved since the first report, so even 1000 more repeats fall within the two
  // minutes.
  feed(1000);
  EXPECT_EQ(observer_->energy.size(), 1u);
  now_ms_ += 120000;
  feed(500);
  EXPECT_EQ(observer_->energy.size(), 2u);

  // Silence (peak 20 or less) never counts.
  const std::vector<int16_t> quiet(480, 20);
  for (int i = 0; i < 2000; ++i)
    watchdog_->OnAudioData(quiet.data(), 960, kRate, 1);
  now_ms_ += 120000;
  reports_->RunUntilIdle();
  EXPECT_EQ(observer_->energy.size(), 2u);
}

// The device's callback thread feeds buffers while the watchdog's sequence
// starts, checks and stops it (the ThreadSanitizer build watches the shared
// state).
TEST_F(AudioIOWatchdogTest, CallbackThreadMeetsTheControlSequence) {
  base::Thread control("watchdog_control");
  ASSERT_TRUE(control.Start());
  std::atomic<bool> done{false};
  std::thread callback([&] {
    const std::vector<int16_t> tone(480, 700);
    while (!done.load())
      watchdog_->OnAudioData(tone.data(), 960, kRate, 1);
  });
  for (int round = 0; round < 50; ++round) {
    // Two ticks take each round as far as the first checking tick before Stop(). The clock and
    // switches are plain fields, which is fine as long as the test leaves them alone while both
    // threads run.
    audio_test::RunOn(control.task_runner().get(), [&] {
      watchdog_->Start(Params(AudioSourceType::kRecorder));
      watchdog_->OnTimerTick();
      watchdog_->OnTimerTick();
      watchdog_->Stop();
    });
  }
  // The callback thread uses watchdog_ and done by reference, so it has to be joined before either
  // goes away.
  done.store(true);
  callback.join();
  control.Stop();
  EXPECT_FALSE(watchdog_->IsRunning());
}

// Uses the constructor without an Environment, so no clock, switch or runner of the test is
// involved. The watchdog is made, started, stopped and released on one thread, and the test thread
// only asks whether it is running in between.
TEST(AudioIOWatchdogTimerTest, TicksOnTheSequenceItWasMadeOn) {
  base::Thread thread("watchdog_test");
  ASSERT_TRUE(thread.Start());
  auto observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<AudioIOWatchdog> watchdog;
  audio_test::RunOn(thread.task_runner().get(), [&] {
    watchdog = std::make_shared<AudioIOWatchdog>(observer);
    AudioDeviceParams params;
    params.source_type = static_cast<int32_t>(AudioSourceType::kPlayer);
    watchdog->Start(params);
  });
  EXPECT_TRUE(watchdog->IsRunning());
  audio_test::RunOn(thread.task_runner().get(), [&] {
    watchdog->Stop();
    watchdog.reset();
  });
  thread.Stop();
}

}  // namespace
}  // namespace mirava
