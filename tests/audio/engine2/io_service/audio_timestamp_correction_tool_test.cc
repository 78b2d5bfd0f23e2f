#include "audio/engine2/io_service/audio_timestamp_correction_tool.h"

#include <stdint.h>

#include <optional>

#include "audio/engine2/audio_device2/audio_config_keys.h"
#include "gtest/gtest.h"
#include "mirava_base/config_center/config_center.h"
#include "tests/base/app_directories.h"
#include "tests/base/files/temp_dir.h"
#include "tests/mirava_base/logger/hilog_lines.h"

namespace mirava {
namespace {

class FakeLogClock : public base::TickClock {
 public:
  base::MonotonicTime NowTicks() const override {
    return base::MonotonicTime::FromInternalValue(now_us_);
  }
  void AdvanceMs(int64_t ms) { now_us_ += ms * 1000; }

 private:
  int64_t now_us_ = 1000000;
};

class AudioTimestampCorrectionToolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_folder_ = new files_test::TempDir;
    files_test::SetApplicationFolders(app_folder_->path());
  }
  static void TearDownTestSuite() {
    delete app_folder_;
    app_folder_ = nullptr;
  }

  AudioTimestampCorrectionTool::Clock Clock() {
    return [this] { return now_; };
  }

  static files_test::TempDir* app_folder_;
  uint32_t now_ = 50000;
};

files_test::TempDir* AudioTimestampCorrectionToolTest::app_folder_ = nullptr;

// First in the file: the line's filter belongs to its call site, and only
// the site's first message in the process passes below 30 slow-downs. That
// one is informational; a count that crosses 30 (a stream that keeps running
// ahead) is a warning.
TEST_F(AudioTimestampCorrectionToolTest, ThresholdComesFromConfigAndSlowDownsAreLogged) {
  const std::string& key = GetAudioCommonConfigKeys()[kTimestampCorrectionThresholdKey];
  ConfigCenter::GetInstance()->SetInt(key, 30, 0, std::nullopt);
  FakeLogClock log_clock;
  AudioTimestampCorrectionTool tool(AudioTimestampCorrectionTool::kDataLengthCorrectedByPts,
                                    Clock(), &log_clock);
  ConfigCenter::GetInstance()->Remove(key, 0);
  EXPECT_EQ(30, tool.threshold_ms());
  tool.SetFormat(16000, 1, 640);
  logger_test::HilogLines lines;
  now_ = 1000;
  tool.NextTimestamp(640);
  tool.NextTimestamp(640);  // runs ahead
  auto texts = lines.TextsWith("slow down count");
  ASSERT_EQ(1u, texts.size());
  EXPECT_NE(std::string::npos,
            texts[0].find("timestamp by data length slow down count: 1, max timestamp offset: 30"))
      << texts[0];
  constexpr int kHilogWarn = 5;
  EXPECT_EQ(kHilogWarn, lines.With("slow down count")[0].level);
  EXPECT_NE(std::string::npos, lines.With("slow down count")[0].text.find("[audio_log][audio-io]"));

  // Re-based after lagging by more than 30 ms.
  now_ = 1100;
  EXPECT_EQ(1100u, tool.NextTimestamp(640));

  // 32 more slow-downs, the last once the line's 5 s have passed: the count
  // crosses 30.
  for (int i = 0; i < 31; ++i)
    tool.NextTimestamp(640);
  EXPECT_EQ(1u, lines.TextsWith("slow down count").size());
  log_clock.AdvanceMs(5001);
  tool.NextTimestamp(640);
  texts = lines.TextsWith("slow down count");
  ASSERT_EQ(2u, texts.size());
  EXPECT_NE(std::string::npos, texts[1].find("slow down count: 32,")) << texts[1];
  EXPECT_EQ(kHilogWarn, lines.With("slow down count")[1].level);
}

TEST_F(AudioTimestampCorrectionToolTest, DataLengthStampsFollowTheClock) {
  AudioTimestampCorrectionTool tool(AudioTimestampCorrectionTool::kDataLengthCorrectedByPts,
                                    Clock());
  EXPECT_EQ(100, tool.threshold_ms());
  tool.SetFormat(16000, 1, 640);
  struct Step {
    uint32_t now;
    uint32_t stamp;
  };
  const Step kSteps[] = {
      {1000, 1000},  // the first stamp is the clock's
      {1020, 1020},  // in step
      {1045, 1040},  // the clock is ahead, within the threshold: kept
      {1161, 1161},  // ahead by 101: re-based on the clock
      {1161, 1171},  // stamps 1181 run ahead of the clock: pulled back by 10
      {1161, 1181},  // 1161 + 30 ms of data - 10 ms pulled back before - 10
  };
  for (const Step& step : kSteps) {
    now_ = step.now;
    EXPECT_EQ(step.stamp, tool.NextTimestamp(640)) << step.now;
  }

  // A new format restarts from the clock.
  tool.SetFormat(48000, 2, 3840);
  now_ = 7000;
  EXPECT_EQ(7000u, tool.NextTimestamp(3840));
  tool.Reset();
  now_ = 9000;
  EXPECT_EQ(9000u, tool.NextTimestamp(3840));

  AudioTimestampCorrectionTool clock_only(AudioTimestampCorrectionTool::kPresentationTime, Clock());
  now_ = 1234;
  EXPECT_EQ(1234u, clock_only.NextTimestamp(640));
  AudioTimestampCorrectionTool length_only(AudioTimestampCorrectionTool::kDataLength, Clock());
  length_only.SetFormat(16000, 1, 640);
  EXPECT_EQ(1234u, length_only.NextTimestamp(640));
  now_ = 99999;
  EXPECT_EQ(1254u, length_only.NextTimestamp(640));

  // The offset is computed in single precision: 1,900,000,000 bytes of
  // 48 kHz stereo are 9,895,833.3 ms, which float holds as 9,895,834.
  AudioTimestampCorrectionTool long_run(AudioTimestampCorrectionTool::kDataLength, Clock());
  long_run.SetFormat(48000, 2, 3840);
  now_ = 1000;
  EXPECT_EQ(1000u, long_run.NextTimestamp(1900000000));
  EXPECT_EQ(1000u + 9895834u, long_run.NextTimestamp(3840));
}

// Each pull-back removes 10 ms of whole sample frames: 110 at 11025 Hz, not
// the 110.25 that rate * channels * 2 / 100 bytes would hold.
TEST_F(AudioTimestampCorrectionToolTest, PullBackTakesTenMillisecondsOfBytesAtOddRates) {
  AudioTimestampCorrectionTool tool(AudioTimestampCorrectionTool::kDataLengthCorrectedByPts,
                                    Clock());
  tool.SetFormat(11025, 2, 880);  // 220 frames
  now_ = 1000;
  EXPECT_EQ(1000u, tool.NextTimestamp(880));
  for (uint32_t k = 1; k <= 300; ++k) {
    // Counted before stamp k: 880 bytes per chunk, less 11025 * 2 * 20 /
    // 1000 = 441 (not a whole frame) per pull-back; 4 bytes a frame.
    const uint64_t bytes = 880u * k - 441u * (k - 1);
    const uint32_t expected = static_cast<uint32_t>(1000 + bytes * 250 / 11025 - 10);
    ASSERT_EQ(expected, tool.NextTimestamp(880)) << k;
  }
}

}  // namespace
}  // namespace mirava
