/*
 * Drives three audio statistics classes without real waiting. The health monitor and the status
 * printer take their clock, output and scheduling from an environment the tests fill in, so a
 * period passes when a test moves the time and runs the tick or task itself. The render statistics
 * need no clock, as they count in milliseconds of audio handed to them.
 */
#include "audio/engine2/statistics/audio_io_statistics.h"

#include <memory>
#include <string>
#include <vector>

#include "audio/engine2/audio_device2/audio_properties.h"
#include "audio/engine2/statistics/device_health_monitor.h"
#include "audio/engine2/statistics/io_working_status_printer.h"
#include "gtest/gtest.h"
#include "mirava_base/statistics/status_center_data_processing_timer.h"

namespace mirava {
namespace {

// A timer that never ticks by itself: the tests call the monitor's tick.
constexpr int64_t kNeverUs = 3600LL * 1000000;

class DeviceHealthMonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<DeviceHealthMonitor> Make() {
    DeviceHealthMonitor::Environment environment;
    environment.now_ms = [this] { return now_ms_; };
    environment.publish = [this](int32_t health) { published_.push_back(health); };
    environment.timer = timer_.get();
    return std::make_shared<DeviceHealthMonitor>(DeviceHealthMonitor::kCapture, environment);
  }
  // Sets the clock before ticking, since the monitor reads the time through now_ms.
  void Tick(int64_t at) {
    now_ms_ = at;
    monitor_->OnDataProcessing(DeviceHealthMonitor::kTickMs);
  }

  int64_t now_ms_ = 500000;
  std::vector<int32_t> published_;
  // Must precede monitor_: Make() hands the monitor's environment a raw pointer to this timer,
  // which therefore also has to be destroyed after the monitor.
  std::shared_ptr<StatusCenterDataProcessingTimer> timer_ =
      StatusCenterDataProcessingTimer::Create(kNeverUs);
  std::shared_ptr<DeviceHealthMonitor> monitor_ = Make();
};

TEST_F(DeviceHealthMonitorTest, SilentStreamPublishesNothingForFiveSecondsThenZero) {
  const int64_t start = now_ms_;
  monitor_->Start();
  Tick(start + 2000);
  Tick(start + 4000);
  EXPECT_TRUE(published_.empty());
  // The first tick beyond five seconds without data; the one at 4000 ms was still within the grace
  // time.
  Tick(start + 6000);
  EXPECT_EQ(std::vector<int32_t>({0}), published_);
  monitor_->Stop();
}

TEST_F(DeviceHealthMonitorTest, RealTimeStreamPublishes2000AndHalfPace1000) {
  const int64_t start = now_ms_;
  monitor_->Start();
  monitor_->OnData(20);  // first data at |start|
  for (int i = 1; i < 100; ++i)
    monitor_->OnData(20);
  // 100 calls of 20 ms make 2000 ms of audio in a 2000 ms window.
  Tick(start + 2000);
  for (int i = 0; i < 50; ++i)
    monitor_->OnData(20);
  // 50 calls of 20 ms give 1000, so data from the previous window is not counted again.
  Tick(start + 4000);
  EXPECT_EQ(std::vector<int32_t>({2000, 1000}), published_);
  monitor_->Stop();
  monitor_->OnData(20);  // ignored while stopped
  Tick(start + 6000);
  EXPECT_EQ(2u, published_.size());
}

TEST(IoWorkingStatusPrinterTest, PrintsFirstPeriodAndChangesBeyondTenPercent) {
  std::vector<base::OneShotClosure> periods;
  std::vector<std::string> lines;
  int64_t now_ms = 1000;
  IoWorkingStatusPrinter::Environment environment;
  environment.now_ms = [&] { return now_ms; };
  // Holds each posted period task until run_period or the test runs it.
  environment.post_period = [&](base::OneShotClosure task) { periods.push_back(std::move(task)); };
  environment.print = [&](const std::string& line) { lines.push_back(line); };
  auto printer = std::make_shared<IoWorkingStatusPrinter>(IOType::kCapture, environment);
  auto run_period = [&](int callbacks) {
    for (int i = 0; i < callbacks; ++i)
      printer->OnData(20);
    now_ms += IoWorkingStatusPrinter::kPeriodMs;
    ASSERT_FALSE(periods.empty());
    // Taken out of the vector before it runs, because running it posts the next period into the
    // same vector.
    base::OneShotClosure task = std::move(periods.back());
    periods.pop_back();
    std::move(task).Run();
  };

  printer->Start();
  run_period(2000);  // first period: printed
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(
      " Within 40000 ms, 0 produced 40000 ms data, callback count is 2000, average io "
      "duration is 20 ms.",
      lines[0]);
  // 1900 against 2000 callbacks stays inside the ten percent band.
  run_period(1900);  // 5 % fewer: quiet
  EXPECT_EQ(1u, lines.size());
  // With no callbacks there is nothing to divide by, and the average is reported as 0.
  run_period(0);  // no callback: printed, average 0
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[1].find("callback count is 0, average io duration is 0 ms."));
  AudioDeviceParams params;
  params.sample_rate = 48000;
  params.channels = 2;
  printer->SetDeviceProperties(params);
  run_period(0);  // unchanged, but a device started
  ASSERT_EQ(3u, lines.size());
  EXPECT_NE(std::string::npos, lines[2].find(", sample rate: 48000 ,channels: 2 Within"));
  printer->Stop();
  // The task posted by the last period is still held here after Stop, so it has to do nothing when
  // it runs.
  ASSERT_EQ(1u, periods.size());
  std::move(periods[0]).Run();  // cancelled by Stop: prints nothing
  EXPECT_EQ(3u, lines.size());
  EXPECT_EQ("IOType::UN_DEF(7)", IOTypeToString(7));
}

TEST(AudioIOStatisticsTest, RenderTimeIsPublishedPerTwoSecondsAndClearedByCaptureStop) {
  AudioIOStatistics statistics;
  // 100 calls of 20 ms reach the two-second mark without passing it, so the cost sum stays at 100.
  for (int i = 0; i < 100; ++i)
    statistics.OnRenderCallback(1, 20.0f);  // exactly 2000 ms: not yet
  EXPECT_EQ(100, statistics.render_cost_ms());
  statistics.OnRenderCallback(1, 20.0f);
  // The 101st call publishes 101, its own cost included, and resets the cost, while its 20 ms of
  // audio already counts toward the next window.
  EXPECT_EQ(0, statistics.render_cost_ms());
  EXPECT_FLOAT_EQ(20.0f, statistics.render_audio_ms());
  EXPECT_EQ(101, GetAudioDeviceProperties()->render_callback_time.GetOr(-1));
  // Leaves both sums non-zero, so that the zeros below can only come from Stop, although it names
  // the capture side.
  statistics.OnRenderCallback(3, 10.0f);
  statistics.Stop(AudioIOStatistics::kCaptureSide);
  EXPECT_EQ(0, statistics.render_cost_ms());
  EXPECT_FLOAT_EQ(0.0f, statistics.render_audio_ms());
}

}  // namespace
}  // namespace mirava
