#include "src/delay/delay_estimator_afp.h"

#include <math.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/zel_log.h"
#include "src/delay/internal/linear_resampler.h"
#include "src/delay/internal/peak_level_meter.h"
#include "tests/src/common/dsp_test_signals.h"

namespace {

void DropLine(void*, int32_t, const char*) {}

class DelayEstimatorAfpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZelSetLogDelegate(&DropLine, nullptr);
    estimator_ = ZelDelayEstimatorAfp_Create();
    ASSERT_NE(estimator_, nullptr);
  }
  void TearDown() override {
    ZelDelayEstimatorAfp_Free(estimator_);
    ZelSetLogDelegate(nullptr, nullptr);
  }

  // Runs |far| and |near| through in 20 ms blocks at 48 kHz.
  void Run(const std::vector<int16_t>& far, const std::vector<int16_t>& near) {
    for (size_t at = 0; at + 960 <= far.size(); at += 960)
      ZelDelayEstimatorAfp_Process(estimator_, &far[at], &near[at], 48000, 1, 960);
  }

  ZelDelayEstimatorAfp* estimator_ = nullptr;
};

TEST_F(DelayEstimatorAfpTest, DigitalSilenceTurnsQuietOnThe51stHopAndIsNeverSearched) {
  // 64 samples at 5536 Hz are 554.9 at 48 kHz: feed one hop's worth at a
  // time, exactly, at the estimator's own rate.
  const std::vector<int16_t> silence(64, 0);
  for (int hop = 1; hop <= 51; ++hop) {
    ZelDelayEstimatorAfp_Process(estimator_, silence.data(), silence.data(), 5536, 1, 64);
    SCOPED_TRACE("hop " + std::to_string(hop));
    EXPECT_EQ(estimator_->quiet_state, hop == 51 ? 1 : 0);
  }
  // The dither (about -85 dBFS) stays far below -45 dBFS.
  EXPECT_LT(estimator_->far_level.level, -75.0f);
  for (int hop = 0; hop < 100; ++hop)
    ZelDelayEstimatorAfp_Process(estimator_, silence.data(), silence.data(), 5536, 1, 64);
  EXPECT_EQ(estimator_->confidence, 0.0f);
  EXPECT_EQ(estimator_->delay, -1);

  // Loud again on the 12th loud hop in a row.
  const std::vector<int16_t> loud = dsp_test::Tone(64, 1000.0, 5536, 16000.0);
  for (int hop = 1; hop <= 12; ++hop) {
    ZelDelayEstimatorAfp_Process(estimator_, loud.data(), loud.data(), 5536, 1, 64);
    SCOPED_TRACE("loud hop " + std::to_string(hop));
    EXPECT_EQ(estimator_->quiet_state, hop == 12 ? 0 : 1);
  }
}

TEST_F(DelayEstimatorAfpTest, APartialResetKeepsTheDelayAndEmptiesTheHistories) {
  const dsp_test::Samples speech = dsp_test::Speech(48000);
  std::vector<int16_t> near(speech.size(), 0);
  const size_t delay = 48 * 200;
  for (size_t i = delay; i < speech.size(); ++i)
    near[i] = static_cast<int16_t>(speech[i - delay] / 2);
  Run(speech, near);
  const int32_t adopted = estimator_->delay;
  ASSERT_GT(adopted, 0);

  ZelDelayEstimatorAfp_Reset(estimator_, false);
  EXPECT_EQ(estimator_->delay, adopted);
  EXPECT_EQ(estimator_->far_print_count, 0);
  EXPECT_EQ(estimator_->near_print_count, 0);
  EXPECT_EQ(estimator_->stable, 0);
  // No search until 30 fingerprints (about 350 ms) have gathered again.
  std::vector<int16_t> head_far(speech.begin(), speech.begin() + 960 * 15);
  std::vector<int16_t> head_near(near.begin(), near.begin() + 960 * 15);
  Run(head_far, head_near);
  EXPECT_EQ(estimator_->confidence, 0.0f);

  ZelDelayEstimatorAfp_Reset(estimator_, true);
  float delay_ms = -1.0f;
  ZelDelayEstimatorAfp_GetDelayMs(estimator_, &delay_ms);
  EXPECT_EQ(estimator_->delay, -1);
  EXPECT_EQ(delay_ms, 0.0f);
}

TEST_F(DelayEstimatorAfpTest, OversizedBlocksAndNullHandlesAreIgnored) {
  std::vector<int16_t> big(kZelDelayEstimatorAfpMaxBlock + 1, 1000);
  EXPECT_EQ(ZelDelayEstimatorAfp_Process(estimator_, big.data(), big.data(), 48000, 1,
                                         static_cast<int32_t>(big.size())),
            0);
  EXPECT_EQ(estimator_->samples, 0);
  EXPECT_EQ(ZelDelayEstimatorAfp_Process(nullptr, big.data(), big.data(), 48000, 1, 960), 0);
  ZelDelayEstimatorAfp_Reset(nullptr, true);
  ZelDelayEstimatorAfp_Free(nullptr);
  float value = 3.0f;
  ZelDelayEstimatorAfp_GetDelayMs(nullptr, &value);
  EXPECT_EQ(value, 3.0f);
}

// The linear resampler follows a sine within interpolation error, and gives
// the same stream whatever the block sizes. Its positions are worked out in
// single precision: output j of a period lies w = (j + 1) u input samples
// into it (u = input per output, as floats), and a period takes (int)(t u)
// input samples, t outputs: 1499 of 1500 at 48 kHz.
TEST(LinearResamplerTest, FollowsASineAcrossBlocks) {
  struct Case {
    int32_t in_rate;
    int32_t block;
  };
  const Case kCases[] = {{48000, 960}, {48000, 37}, {32000, 640}, {16000, 320}, {16000, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.in_rate) + " Hz in blocks of " + std::to_string(c.block));
    const dsp_test::Samples input = dsp_test::Tone(c.in_rate, 300.0, c.in_rate, 10000.0);
    ZelLinearResampler resampler;
    ZelLinearResampler_Init(&resampler);
    std::vector<int16_t> output;
    std::vector<int16_t> scratch(c.block + 1);
    for (size_t at = 0; at + c.block <= input.size(); at += c.block) {
      const int32_t produced =
          ZelLinearResampler_Process(&resampler, &input[at], c.block, c.in_rate, 5536,
                                     scratch.data(), static_cast<int32_t>(scratch.size()));
      output.insert(output.end(), scratch.begin(), scratch.begin() + produced);
    }
    int32_t a = c.in_rate, b = 5536;
    while (b != 0) {
      const int32_t rest = a % b;
      a = b;
      b = rest;
    }
    const int32_t t = 5536 / a;
    const float u = static_cast<float>(c.in_rate / a) / static_cast<float>(t);
    const int32_t period = static_cast<int32_t>(static_cast<float>(t) * u);
    // One second in: t outputs per period (give or take the last one).
    EXPECT_NEAR(static_cast<double>(output.size()), static_cast<double>(c.in_rate) * t / period,
                1.0);
    // Output k > 0 lies p period + w - 1 input samples in, p = (k - 1) / t,
    // w of phase (k - 1) mod t (the first output interpolates from the
    // sample before the stream).
    double worst = 0.0;
    for (size_t k = 1; k < output.size(); ++k) {
      const int32_t j = static_cast<int32_t>((k - 1) % t);
      const double position = static_cast<double>((k - 1) / t) * period +
                              static_cast<double>(static_cast<float>(j + 1) * u) - 1.0;
      const double expected = 10000.0 * sin(2.0 * M_PI * 300.0 * position / c.in_rate);
      worst = fmax(worst, fabs(output[k] - expected));
    }
    // Linear interpolation of 300 Hz at 16 kHz errs by at most about
    // (2 pi 300 / 16000)^2 / 8 of the amplitude (17), plus truncation.
    EXPECT_LT(worst, 25.0);
  }
}

TEST(LinearResamplerTest, RefusesRatePairsBeyondItsTables) {
  ZelLinearResampler resampler;
  ZelLinearResampler_Init(&resampler);
  std::vector<int16_t> input(441, 100);
  std::vector<int16_t> output(1000);
  // 44100 -> 5536 needs 1384 phases.
  EXPECT_EQ(
      ZelLinearResampler_Process(&resampler, input.data(), 441, 44100, 5536, output.data(), 1000),
      0);
  EXPECT_EQ(
      ZelLinearResampler_Process(&resampler, input.data(), 441, 5536, 5536, output.data(), 1000),
      441);
}

TEST(PeakLevelMeterTest, HoldsPeaksAndFallsAtItsRate) {
  ZelPeakLevelMeter meter;
  ZelPeakLevelMeter_Init(&meter, 5536);
  EXPECT_EQ(meter.level, -150.0f);
  const std::vector<int16_t> full_scale(64, -32768);
  EXPECT_NEAR(ZelPeakLevelMeter_Process(&meter, full_scale.data(), 64), 0.0f, 0.01f);
  // Silence afterwards: the level falls 266.67 dB per second from 0 dB.
  const std::vector<int16_t> silence(64, 0);
  const float mean = ZelPeakLevelMeter_Process(&meter, silence.data(), 64);
  const float step = 266.66666f / 5536.0f;
  EXPECT_NEAR(meter.level, -64 * step, 0.01f);
  EXPECT_NEAR(mean, -32.5f * step, 0.01f);
  // Far below the floor of a zero sample it stops at -90.3 dB.
  for (int i = 0; i < 100; ++i)
    ZelPeakLevelMeter_Process(&meter, silence.data(), 64);
  EXPECT_NEAR(meter.level, -90.3f, 0.01f);
}

}  // namespace
