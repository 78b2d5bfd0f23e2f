// The comfort noise generator: the floor it settles on for stationary and
// silent input at both spectrum lengths, its slow rise, the phase sequence
// and its restart on reset, and the inputs it refuses.
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/aecns/zel_comfort_noise.h"

namespace {

// Output spectra owned by the test.
struct Spectra {
  explicit Spectra(int32_t bins)
      : shaped_re(bins, -1.0f), shaped_im(bins, -1.0f), flat_re(bins, -1.0f), flat_im(bins, -1.0f) {
    shaped = {shaped_re.data(), shaped_im.data(), bins, false};
    flat = {flat_re.data(), flat_im.data(), bins, false};
  }
  float Modulus(int32_t k) const { return hypotf(shaped_re[k], shaped_im[k]); }
  std::vector<float> shaped_re, shaped_im, flat_re, flat_im;
  ZelSpectrumView shaped;
  ZelSpectrumView flat;
};

struct ComfortDeleter {
  void operator()(ZelComfortNoise* c) const { ZelComfortNoise_Free(c); }
};
using ComfortPtr = std::unique_ptr<ZelComfortNoise, ComfortDeleter>;

TEST(ComfortNoiseTest, StationaryInputSetsAFloorOfTheSameShape) {
  // A power spectrum that falls by 20 dB from the lowest to the highest bin,
  // below the floor's upper limit.
  // Each of the 65 band points collects the power of one band width w, so
  // the floor settles at 256 w P and a bin's output modulus at
  // sqrt(2) sqrt(256 w P) / 512 (the phase table carries sqrt(2)).
  for (int32_t bins : {257, 513}) {
    SCOPED_TRACE(bins);
    const int32_t width = (bins - 1) / 64;
    std::vector<float> power(bins);
    for (int32_t k = 0; k < bins; ++k)
      power[k] = 10.0f * powf(10.0f, -2.0f * k / (bins - 1));
    ComfortPtr comfort(ZelComfortNoise_Create(bins));
    ASSERT_TRUE(comfort);
    Spectra out(bins);
    // The floor follows a falling level at once but rises only slowly, so
    // the input comes from 10 dB above.
    std::vector<float> louder(power);
    for (float& p : louder)
      p *= 10.0f;
    for (int frame = 0; frame < 100; ++frame)
      ZelComfortNoise_Process(comfort.get(), louder.data(), bins, &out.shaped, &out.flat);
    float flat = 0.0f;
    for (int frame = 0; frame < 100; ++frame)
      flat = ZelComfortNoise_Process(comfort.get(), power.data(), bins, &out.shaped, &out.flat);
    // The first and the last band points collect from one band only; the
    // bins between them and their neighbours are left out.
    double upper_mean = 0.0;
    for (int32_t k = width; k < bins - 2 * width; ++k) {
      const float expected = sqrtf(2.0f * 256.0f * width * power[k]) / 512.0f;
      // The floor interpolates linearly between band points and rises by
      // 0.02 % a frame above the smoothed power: within a per cent.
      EXPECT_NEAR(out.Modulus(k), expected, 0.01f * expected) << k;
      if (k >= bins / 2)
        upper_mean += sqrt(256.0 * width * power[k]) / 512.0;
    }
    upper_mean /= bins - 2 * width - bins / 2;
    EXPECT_NEAR(flat, upper_mean, 0.03 * upper_mean);
    for (int32_t k = 1; k < bins - 1; ++k)
      EXPECT_NEAR(hypotf(out.flat_re[k], out.flat_im[k]), sqrtf(2.0f) * flat, 1e-4f * flat);
    // The end bins' real parts are 0; their imaginary parts keep what the
    // caller's arrays held (-1 here).
    for (int32_t k : {0, bins - 1}) {
      EXPECT_EQ(out.shaped_re[k], 0.0f);
      EXPECT_EQ(out.shaped_im[k], -1.0f);
      EXPECT_EQ(out.flat_re[k], 0.0f);
      EXPECT_EQ(out.flat_im[k], -1.0f);
    }
  }
}

TEST(ComfortNoiseTest, FloorStaysBetweenItsLimits) {
  // Silence drives the floor to its minimum, a loud input holds it at its
  // maximum; the shaped output then carries that floor's magnitude.
  struct Case {
    const char* name;
    float power;
    double level_db;  // the limit: (10^(level / 20) bins)^2
  };
  const Case kCases[] = {{"silence", 0.0f, -90.309}, {"loud", 1e9f, -5.7250614}};
  for (const Case& c : kCases) {
    for (int32_t bins : {257, 513}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bins));
      ComfortPtr comfort(ZelComfortNoise_Create(bins));
      ASSERT_TRUE(comfort);
      const std::vector<float> power(bins, c.power);
      Spectra out(bins);
      for (int frame = 0; frame < 20; ++frame)
        ZelComfortNoise_Process(comfort.get(), power.data(), bins, &out.shaped, &out.flat);
      const float limit = static_cast<float>(pow(pow(10.0, c.level_db / 20.0) * bins, 2.0));
      for (int32_t b = 0; b <= 64; ++b)
        EXPECT_FLOAT_EQ(comfort->floor[b], limit);
      const float magnitude = sqrtf(limit) / 512.0f;
      for (int32_t k = 1; k < bins - 1; ++k)
        EXPECT_NEAR(out.Modulus(k), sqrtf(2.0f) * magnitude, 1e-5f * magnitude);
    }
  }
}

TEST(ComfortNoiseTest, FloorRisesTwoHundredthsOfAPercentPerFrame) {
  ComfortPtr comfort(ZelComfortNoise_Create(257));
  ASSERT_TRUE(comfort);
  Spectra out(257);
  std::vector<float> power(257, 10.0f);
  for (int frame = 0; frame < 100; ++frame)
    ZelComfortNoise_Process(comfort.get(), power.data(), 257, &out.shaped, &out.flat);
  // 20 dB louder: the floor only creeps up while the signal stays above it.
  std::fill(power.begin(), power.end(), 1000.0f);
  const float before = comfort->floor[32];
  for (int frame = 0; frame < 500; ++frame)
    ZelComfortNoise_Process(comfort.get(), power.data(), 257, &out.shaped, &out.flat);
  EXPECT_NEAR(comfort->floor[32] / before, pow(1.0002, 500), 1e-3);
}

TEST(ComfortNoiseTest, PhasesFollowTheSeededSequenceAndRestartOnReset) {
  ComfortPtr comfort(ZelComfortNoise_Create(257));
  ASSERT_TRUE(comfort);
  const std::vector<float> power(257, 100.0f);
  Spectra first(257), second(257), again(257);
  ZelComfortNoise_Process(comfort.get(), power.data(), 257, &first.shaped, &first.flat);
  ZelComfortNoise_Process(comfort.get(), power.data(), 257, &second.shaped, &second.flat);
  // The phase index of bin k is the top five bits of a 31-bit linear
  // congruential sequence started at 42; the output angle is
  // atan2(re, im) = 2 pi index / 32.
  uint64_t seed = 42;
  int histogram[32] = {};
  for (int32_t k = 1; k < 256; ++k) {
    seed = (seed * 69069 + 1) % (1ull << 31);
    const int index = static_cast<int>(seed >> 26);
    ++histogram[index];
    const double angle = atan2(first.flat_re[k], first.flat_im[k]);
    const double expected = 2.0 * M_PI * index / 32.0;
    EXPECT_NEAR(remainder(angle - expected, 2.0 * M_PI), 0.0, 1e-5) << k;
  }
  for (int count : histogram)
    EXPECT_GT(count, 0);
  EXPECT_NE(first.shaped_re, second.shaped_re);

  ZelComfortNoise_Reset(comfort.get());
  ZelComfortNoise_Process(comfort.get(), power.data(), 257, &again.shaped, &again.flat);
  EXPECT_EQ(first.shaped_re, again.shaped_re);
  EXPECT_EQ(first.shaped_im, again.shaped_im);
  EXPECT_EQ(first.flat_re, again.flat_re);
}

TEST(ComfortNoiseTest, RefusesOtherLengths) {
  EXPECT_EQ(ZelComfortNoise_Create(256), nullptr);
  EXPECT_EQ(ZelComfortNoise_Create(0), nullptr);
  ComfortPtr comfort(ZelComfortNoise_Create(513));
  ASSERT_TRUE(comfort);
  const std::vector<float> power(513, 1.0f);
  Spectra small(257);
  EXPECT_EQ(ZelComfortNoise_Process(comfort.get(), power.data(), 257, &small.shaped, &small.flat),
            0.0f);
  EXPECT_EQ(ZelComfortNoise_Process(comfort.get(), power.data(), 513, &small.shaped, &small.flat),
            0.0f);
  EXPECT_EQ(small.shaped_re[1], -1.0f);  // nothing written
  EXPECT_EQ(ZelComfortNoise_Process(nullptr, power.data(), 513, &small.shaped, &small.flat), 0.0f);
  ZelComfortNoise_Reset(nullptr);
  ZelComfortNoise_Free(nullptr);
}

}  // namespace
