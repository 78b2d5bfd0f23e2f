#include "src/common/numeric_routines.h"

#include <math.h>

#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(NumericRoutinesTest, FastLog10MatchesTheLibraryLogarithm) {
  EXPECT_NEAR(fast_log10f(100.0f), 2.0f, 0.001f);
  EXPECT_NEAR(fast_log10f(1.0f), 0.0f, 1e-6f);
  for (float x = 1e-6f; x < 1e6f; x *= 1.37f)
    ASSERT_NEAR(fast_log10f(x), log10(static_cast<double>(x)), 1e-5) << x;
}

TEST(NumericRoutinesTest, FastExpMatchesTheLibraryExponential) {
  for (float x = -87.0f; x < 88.0f; x += 0.173f) {
    const double expected = exp(static_cast<double>(x));
    ASSERT_NEAR(fast_expf(x) / expected, 1.0, 1e-5) << x;
  }
  // 1.442695 x truncates above 127 / below -125.
  EXPECT_EQ(fast_expf(88.8f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(fast_expf(1e30f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(fast_expf(-87.4f), 0.0f);
  EXPECT_EQ(fast_expf(-1e30f), 0.0f);
  EXPECT_TRUE(std::isnan(fast_expf(std::numeric_limits<float>::quiet_NaN())));
}

TEST(NumericRoutinesTest, SpectrumRoutinesMayWriteOverAnInput) {
  const std::vector<float> a_re = {1, 2, -3}, a_im = {0.5f, -1, 4};
  const std::vector<float> b_re = {2, 0, 1}, b_im = {-1, 3, 0.25f};
  std::vector<float> cross_re(3), cross_im(3);
  ZelCrossSpectrum(cross_re.data(), cross_im.data(), a_re.data(), a_im.data(), b_re.data(),
                   b_im.data(), 3);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(cross_re[k], a_re[k] * b_re[k] + a_im[k] * b_im[k]);
    EXPECT_FLOAT_EQ(cross_im[k], a_im[k] * b_re[k] - a_re[k] * b_im[k]);
  }
  std::vector<float> in_place_re = a_re, in_place_im = a_im;
  ZelCrossSpectrum(in_place_re.data(), in_place_im.data(), in_place_re.data(), in_place_im.data(),
                   b_re.data(), b_im.data(), 3);
  EXPECT_EQ(in_place_re, cross_re);
  EXPECT_EQ(in_place_im, cross_im);

  std::vector<float> smooth_re = b_re, smooth_im = b_im;
  ZelSmoothSpectrum(smooth_re.data(), smooth_im.data(), a_re.data(), a_im.data(), smooth_re.data(),
                    smooth_im.data(), 3, 0.25f);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(smooth_re[k], 0.25f * a_re[k] + 0.75f * b_re[k]);
    EXPECT_FLOAT_EQ(smooth_im[k], 0.25f * a_im[k] + 0.75f * b_im[k]);
  }

  std::vector<float> accumulator = {1, 1, 1};
  ZelVectorMac(accumulator.data(), a_re.data(), b_re.data(), 3);
  EXPECT_EQ(accumulator, (std::vector<float>{3, 1, -2}));
  ZelVectorMac(accumulator.data(), a_re.data(), b_re.data(), 0);
  EXPECT_EQ(accumulator, (std::vector<float>{3, 1, -2}));
}

TEST(NumericRoutinesTest, ArgSearchesTakeTheFirstExtreme) {
  const std::vector<float> values = {5, 9, 1, 9, 1, 7};
  EXPECT_EQ(ZelArgMax(values.data(), 0, 6), 1);
  EXPECT_EQ(ZelArgMax(values.data(), 2, 6), 3);
  EXPECT_EQ(ZelArgMax(values.data(), 4, 4), 4) << "empty range";
  int low = -1;
  int high = -1;
  ZelArgMinMax(&low, &high, values.data(), 0, 6);
  EXPECT_EQ(low, 2);
  EXPECT_EQ(high, 1);
  ZelArgMinMax(&low, &high, values.data(), 4, 6);
  EXPECT_EQ(low, 4);
  EXPECT_EQ(high, 5);
}

// The searches against one plain scan that keeps the first strictly better
// entry, on seeded random ranges of odd lengths and offsets with ties, both
// zeros, NaNs (at the start too) and infinities.
TEST(NumericRoutinesTest, ArgSearchesMatchAPlainScan) {
  const auto scan = [](const std::vector<float>& v, int from, int count, bool largest) {
    int best = from;
    for (int i = from + 1; i < count; ++i) {
      if (largest ? v[i] > v[best] : v[i] < v[best])
        best = i;
    }
    return best;
  };
  const float kSpecial[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            3.0f,
                            -3.0f};
  uint32_t state = 12345;
  const auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 2000; ++round) {
    const int length = static_cast<int>(next() % 70);
    std::vector<float> values(static_cast<size_t>(length) + 1);
    for (float& value : values) {
      const uint32_t pick = next() % 16;
      // Few distinct values, so maxima repeat.
      value = pick < 7 ? kSpecial[pick] : static_cast<float>(static_cast<int>(next() % 9) - 4);
    }
    const int from = length > 0 ? static_cast<int>(next() % static_cast<uint32_t>(length)) : 0;
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(ZelArgMax(values.data(), from, length), scan(values, from, length, true));
    int low = -1;
    int high = -1;
    ZelArgMinMax(&low, &high, values.data(), from, length);
    ASSERT_EQ(low, scan(values, from, length, false));
    ASSERT_EQ(high, scan(values, from, length, true));
  }
}

}  // namespace
