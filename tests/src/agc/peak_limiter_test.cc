#include "src/agc/peak_limiter.h"

#include <math.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/audio_utils.h"
#include "tests/src/common/dsp_test_signals.h"

namespace {

using dsp_test::Samples;

struct FreeDeleter {
  void operator()(ZelPeakLimiter* limiter) const { free(limiter); }
};
using LimiterPtr = std::unique_ptr<ZelPeakLimiter, FreeDeleter>;

float PeakDbfs(const int16_t* samples, int count) {
  return int16_amplitude_to_dbfs(int16_max_abs(samples, count));
}

TEST(PeakLimiterTest, QuietBlockPassesAndFullScaleSettlesNearMinusFour) {
  struct Case {
    const char* name;
    double amplitude;
    float settled_low_dbfs;
    float settled_high_dbfs;
  };
  const Case kCases[] = {
      // Below the knee the curve's gain is 0 dB: the samples come back as
      // they went in.
      {"-10 dBFS", 32768.0 * pow(10.0, -10.0 / 20.0), -10.05f, -9.95f},
      {"full scale", 32767.0, -4.6f, -3.4f},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    LimiterPtr limiter(ZelPeakLimiter_Create());
    const Samples tone = dsp_test::Tone(48000, 997.0, 48000, test.amplitude);
    Samples out = tone;
    for (size_t start = 0; start < out.size(); start += 480)
      ZelPeakLimiter_ApplyGain(limiter.get(), out.data() + start, 48000, 480, 1.0f, 1.0f);
    // The attack takes the gain to 5 % of its way per millisecond: 10 ms
    // in, the peak has settled.
    const float settled = PeakDbfs(out.data() + 480, 47000);
    EXPECT_GE(settled, test.settled_low_dbfs);
    EXPECT_LE(settled, test.settled_high_dbfs);
    if (test.amplitude < 16384.0) {
      for (size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], tone[i], 1) << i;
    }
  }
}

TEST(PeakLimiterTest, ReleaseRecoversByTheReleaseFactorPerMillisecond) {
  LimiterPtr limiter(ZelPeakLimiter_Create());
  const std::vector<float> loud(480, 32000.0f);
  std::vector<float> out(480);
  for (int i = 0; i < 10; ++i)
    ZelPeakLimiter_Process(limiter.get(), loud.data(), 48000, 480, out.data());
  const float reduced = limiter->smoothed_gain;
  EXPECT_LT(reduced, 0.7f);
  // The envelope needs (0 - -6) / (320 / 48000) samples to fall below the
  // knee; from there the gain recovers by 2^-0.0332456 of its distance to
  // 1 per millisecond.
  const std::vector<float> quiet(48, 10.0f);
  int32_t silent_ms = 0;
  for (; silent_ms < 1000 && limiter->envelope_db > -6.0f; ++silent_ms)
    ZelPeakLimiter_Process(limiter.get(), quiet.data(), 48000, 48, out.data());
  ASSERT_LT(silent_ms, 1000);
  const float before = limiter->smoothed_gain;
  for (int i = 0; i < 10; ++i)
    ZelPeakLimiter_Process(limiter.get(), quiet.data(), 48000, 48, out.data());
  const float expected = 1.0f - (1.0f - before) * powf(2.0f, -0.332456f);
  EXPECT_NEAR(limiter->smoothed_gain, expected, 1e-3f);
}

TEST(PeakLimiterTest, RampsOverTheFirstHalfOfTheBlock) {
  LimiterPtr limiter(ZelPeakLimiter_Create());
  Samples block(160, 1000);  // -30 dBFS: the limiter's gain stays 1
  ZelPeakLimiter_ApplyGain(limiter.get(), block.data(), 16000, 160, 1.0f, 2.0f);
  for (int i = 0; i < 160; ++i) {
    const double gain = i < 80 ? 1.0 + i / 80.0 : 2.0;
    ASSERT_NEAR(block[i], 1000.0 * gain, 1.0) << i;
  }
  // Equal gains: no ramp at all.
  Samples flat(160, 1000);
  ZelPeakLimiter_ApplyGain(limiter.get(), flat.data(), 16000, 160, 1.5f, 1.5f);
  for (int i = 0; i < 160; ++i)
    ASSERT_EQ(flat[i], 1500) << i;
}

TEST(PeakLimiterTest, OverdrivenBlocksStayWithinFullScaleWithoutWrapping) {
  LimiterPtr limiter(ZelPeakLimiter_Create());
  const Samples tone = dsp_test::Tone(1920, 440.0, 48000, 20000.0);
  Samples out = tone;
  // 30 times too loud: the limiter cannot catch the first samples, the
  // rescaling and the saturating conversion must.
  ZelPeakLimiter_ApplyGain(limiter.get(), out.data(), 48000, 1920, 30.0f, 30.0f);
  for (size_t i = 0; i < out.size(); ++i) {
    if (tone[i] != 0) {
      ASSERT_EQ(out[i] > 0, tone[i] > 0) << i;
    }
  }
  // Invalid calls change nothing.
  Samples copy = tone;
  ZelPeakLimiter_ApplyGain(nullptr, copy.data(), 48000, 480, 2.0f, 2.0f);
  ZelPeakLimiter_ApplyGain(limiter.get(), copy.data(), 48000, 1921, 2.0f, 2.0f);
  ZelPeakLimiter_ApplyGain(limiter.get(), copy.data(), 0, 480, 2.0f, 2.0f);
  EXPECT_EQ(copy, tone);
}

}  // namespace
