/*
 * Drives the power-save controller with a fake clock and fake DSP levels, and checks which
 * features it lists as downgraded for a given capture backlog. Check takes the backlog and the
 * filter positions in use and returns the whole list in the order of downgrading. The list grows
 * while the backlog is high and shrinks when it is low, and both moves are held back by waiting
 * times. The tests therefore step the time explicitly through CheckAt.
 */
#include "audio/engine2/io_service/preprocessor/audio_power_save_controller.h"

#include <vector>

#include "gtest/gtest.h"

namespace mirava {
namespace {

using Features = std::vector<int32_t>;
constexpr int32_t kHowling = static_cast<int32_t>(PowerSaveFeature::kHowlingProcess);
constexpr int32_t kAiec = static_cast<int32_t>(PowerSaveFeature::kDspAiec);
constexpr int32_t kAins = static_cast<int32_t>(PowerSaveFeature::kDspAins);
constexpr int32_t kScene = static_cast<int32_t>(PowerSaveFeature::kSceneDetect);
constexpr int32_t kBeauty = static_cast<int32_t>(PowerSaveFeature::kVoiceBeauty);
// The two constants lie outside the middle range, where backlogs of 100 to 1500 change nothing.
constexpr int32_t kBacklogHigh = 1600;
constexpr int32_t kBacklogLow = 50;
constexpr int64_t kWarmUpMs = 20000;

// A controller over a fake clock, switch and DSP levels.
class PowerSaveTest : public ::testing::Test {
 protected:
  // The lambdas read the fixture's members at call time, so a test can change a level or the clock
  // between two checks.
  AudioPowerSaveController::Environment Env() {
    AudioPowerSaveController::Environment environment;
    environment.now_ms = [this] { return now_ms_; };
    environment.restart_switch = [this] { return restart_switch_; };
    environment.adaptive_ans_mode = [this] { return adaptive_ans_mode_; };
    environment.aec_level = [this] { return aec_level_; };
    environment.ans_level = [this] { return ans_level_; };
    return environment;
  }
  Features CheckAt(int64_t t, int32_t backlog, const Features& positions = {1, 4}) {
    now_ms_ = t;
    return controller_.Check(backlog, positions);
  }

  int64_t now_ms_ = 1000000;
  int32_t restart_switch_ = 3;
  int32_t adaptive_ans_mode_ = 0;
  int32_t aec_level_ = 120;
  int32_t ans_level_ = 100;
  const int64_t t0_ = now_ms_;
  // Declared last because members are built in order: the clock and levels must have their values
  // before the controller gets the environment.
  AudioPowerSaveController controller_{Env()};
};

TEST_F(PowerSaveTest, NamesOfFeatures) {
  EXPECT_EQ("kHowlingProcess", PowerSaveFeatureToString(kHowling));
  EXPECT_EQ("kVoiceBeauty", PowerSaveFeatureToString(kBeauty));
  EXPECT_EQ("PowerSaveFeature::UN_DEF(9)", PowerSaveFeatureToString(9));
}

TEST_F(PowerSaveTest, WithoutThePowerSaveBitNothingIsDowngraded) {
  restart_switch_ = 1;  // the default: restart only
  for (int64_t t = kWarmUpMs; t < 120000; t += 1000)
    EXPECT_TRUE(CheckAt(t0_ + t, 5000).empty());
}

TEST_F(PowerSaveTest, WarmUpAndMiddleBacklogChangeNothing) {
  // One millisecond short of the warm-up, even a high backlog changes nothing.
  EXPECT_TRUE(CheckAt(t0_ + kWarmUpMs - 1, kBacklogHigh).empty());
  // The times are 11, 18 and 25 s past the warm-up, far enough apart for the once-a-second pacing
  // not to hide a check.
  for (int32_t backlog : {100, 800, 1500})
    EXPECT_TRUE(CheckAt(t0_ + kWarmUpMs + 10000 + backlog * 10, backlog).empty()) << backlog;
}

TEST_F(PowerSaveTest, DowngradesOneFeatureAtATimeInOrder) {
  adaptive_ans_mode_ = 2;
  ans_level_ = 120;
  const int64_t t = t0_ + kWarmUpMs;
  EXPECT_EQ(Features({kHowling}), CheckAt(t, kBacklogHigh, {1, 4, 7}));
  // Checks pass once a second, downgrades once every 5 s.
  EXPECT_EQ(Features({kHowling}), CheckAt(t + 1000, kBacklogHigh, {1, 4, 7}));
  // 4999 ms is one short of the 5 s between downgrades; the later steps are exactly 5 s apart and
  // do pass.
  EXPECT_EQ(Features({kHowling}), CheckAt(t + 4999, kBacklogHigh, {1, 4, 7}));
  EXPECT_EQ(Features({kHowling, kAiec}), CheckAt(t + 6000, kBacklogHigh, {1, 4, 7}));
  EXPECT_EQ(Features({kHowling, kAiec, kScene}), CheckAt(t + 11000, kBacklogHigh, {1, 4, 7}));
  EXPECT_EQ(Features({kHowling, kAiec, kScene, kAins}),
            CheckAt(t + 16000, kBacklogHigh, {1, 4, 7}));
  EXPECT_EQ(Features({kHowling, kAiec, kScene, kAins, kBeauty}),
            CheckAt(t + 21000, kBacklogHigh, {1, 4, 7}));
  // All five features are listed by now, so another high backlog adds nothing.
  EXPECT_EQ(5u, CheckAt(t + 26000, kBacklogHigh, {1, 4, 7}).size());
}

TEST_F(PowerSaveTest, RecoveriesWaitLongerEachTimeAndStopAfterFive) {
  int64_t t = t0_ + kWarmUpMs;
  for (int recovery = 0; recovery < 6; ++recovery) {
    SCOPED_TRACE(recovery);
    aec_level_ = 120;
    ASSERT_EQ(Features({kAiec}), CheckAt(t, kBacklogHigh, {1}));
    const int64_t downgraded_at = t;
    aec_level_ = 100;
    // The waits are 40, 80, 120, 160 and 200 s; in the sixth round even 240 s bring no recovery.
    const int64_t wait_ms = recovery * 40000 + 40000;
    EXPECT_EQ(Features({kAiec}), CheckAt(downgraded_at + wait_ms - 1, kBacklogLow, {1}));
    // Comes 1001 ms after the previous check, so that the once-a-second pacing lets it through.
    const Features after = CheckAt(downgraded_at + wait_ms + 1000, kBacklogLow, {1});
    if (recovery < 5) {
      EXPECT_TRUE(after.empty());
    } else {
      EXPECT_EQ(Features({kAiec}), after);
      break;
    }
    t = downgraded_at + wait_ms + 10000;
  }
}

TEST_F(PowerSaveTest, RecoveryWaitsWhileTheLevelStaysAi) {
  const int64_t t = t0_ + kWarmUpMs;
  ASSERT_EQ(Features({kAiec}), CheckAt(t, kBacklogHigh, {1}));
  // 50 s exceed the first wait of 40 s, so only the level of 120 holds the recovery back.
  EXPECT_EQ(Features({kAiec}), CheckAt(t + 50000, kBacklogLow, {1}));
  aec_level_ = 100;
  EXPECT_TRUE(CheckAt(t + 51000, kBacklogLow, {1}).empty());
}

}  // namespace
}  // namespace mirava
