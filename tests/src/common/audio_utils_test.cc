/*
 * Checks the audio helper functions on small inputs whose answers can be worked out by hand or
 * recomputed by a plain reference loop: level conversions, statistics, sample format and channel
 * layout changes, spectrum products, selection by rank and the dither generator. The tests share
 * no state. Where a result must match to the bit, the reference repeats the same single-precision
 * steps; elsewhere a tolerance is given. Edge inputs such as zero counts, NaN, infinities and
 * sizes past 1920 are checked for the fixed answer they get. Random inputs come from fixed seeds,
 * so a failure can be repeated.
 */
#include "src/common/audio_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <complex>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/dither_noise.h"

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Amplitudes convert with 20 log10 and powers with 10 log10, so 10 gives 20 dB in the first form
// and 1000 gives 30 dB in the second. Full scale is 32768: 16384 is half of it, 20 log10(0.5) =
// -6.0206. Values without a logarithm answer exactly -90.3.
TEST(AudioUtilsTest, LevelConversions) {
  EXPECT_EQ(amplitude_to_db(0.0f), -90.3f);
  EXPECT_EQ(power_to_db(0.0f), -90.3f);
  EXPECT_EQ(power_to_db(-1.0f), -90.3f);
  EXPECT_EQ(int16_amplitude_to_dbfs(0.0f), -90.3f);
  EXPECT_NEAR(amplitude_to_db(10.0f), 20.0f, 1e-4f);
  EXPECT_NEAR(power_to_db(1000.0f), 30.0f, 1e-4f);
  EXPECT_NEAR(int16_amplitude_to_dbfs(16384.0f), -6.0206f, 1e-4f);
  EXPECT_NEAR(db_to_amplitude(-20.0f), 0.1f, 1e-6f);
  EXPECT_NEAR(db_to_power(-20.0f), 0.01f, 1e-7f);
  // 32768 x 10^(-85 / 20) = 1.8427.
  EXPECT_NEAR(dbfs_to_int16_amplitude(-85.0f), 1.8427f, 1e-4f);
  // Even plus infinity answers 0, so a level that is not finite never turns into an infinite gain.
  for (float bad : {kInfinity, -kInfinity, kNaN}) {
    EXPECT_EQ(db_to_amplitude(bad), 0.0f);
    EXPECT_EQ(db_to_power(bad), 0.0f);
    EXPECT_EQ(dbfs_to_int16_amplitude(bad), 0.0f);
  }
}

// The array forms that run a vector's width at a time answer what the
// one-value forms answer, bit for bit, wherever a value sits among the lanes
// and the tail.
TEST(AudioUtilsTest, ArrayFormsEqualTheOneValueForms) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> level(-40000.0f, 40000.0f);
  // The counts include multiples of 8 and others, so values fall both into full vectors and into
  // the remainder.
  for (int count : {1, 7, 8, 13, 29, 960}) {
    SCOPED_TRACE(count);
    std::vector<float> samples(count);
    for (float& sample : samples)
      sample = level(random);
    samples[0] = 0.0f;
    if (count > 5) {
      samples[1] = -kInfinity;
      samples[2] = kNaN;
      samples[3] = -0.0f;
      samples[4] = 1e-40f;  // subnormal
      samples[5] = 1e-30f;
    }
    std::vector<float> levels(count);
    int16_magnitudes_to_dbfs(samples.data(), count, levels.data());
    for (int i = 0; i < count; ++i) {
      // The one-value form is given the magnitude, while the array form takes the signed samples
      // and drops the sign itself.
      const float expected = int16_amplitude_to_dbfs(fabsf(samples[i]));
      // Comparing bytes also tells 0.0 from -0.0 and lets equal NaN patterns match, which a float
      // comparison would not do.
      ASSERT_EQ(memcmp(&levels[i], &expected, sizeof(float)), 0) << i << " " << levels[i];
    }
    int16_magnitudes_to_dbfs(samples.data(), count, samples.data());  // in place
    EXPECT_EQ(memcmp(samples.data(), levels.data(), count * sizeof(float)), 0);
  }

  // The largest magnitude skips non-numbers, in a lane or in the tail.
  for (int count : {1, 8, 13, 29}) {
    // The odd value visits every position, so a lane or tail element that was skipped or compared
    // with its sign would show. With a count of 1 the NaN is the only element and the answer falls
    // back to 0.
    for (int at = 0; at < count; ++at) {
      SCOPED_TRACE(testing::Message() << count << " " << at);
      std::vector<float> values(count, 1.0f);
      values[at] = -7.5f;
      EXPECT_EQ(float_max_abs(values.data(), count), 7.5f);
      values[at] = kNaN;
      EXPECT_EQ(float_max_abs(values.data(), count), count > 1 ? 1.0f : 0.0f);
      values[at] = -kInfinity;
      EXPECT_EQ(float_max_abs(values.data(), count), kInfinity);
    }
  }
  const std::vector<float> no_numbers(11, kNaN);
  EXPECT_EQ(float_max_abs(no_numbers.data(), 11), 0.0f);

  // Saturation, non-numbers and truncation in the lanes and in the tail.
  const std::vector<float> floats = {32767.0f,   -32768.0f, 32767.5f, -32768.5f, kInfinity,
                                     -kInfinity, -0.0f,     0.99f,    -0.99f,    -32767.9f,
                                     kNaN,       100.5f,    -100.5f};
  // In-range values are cut toward zero: -32767.9 becomes -32767 and -0.99 becomes 0. Values past
  // either end, infinities included, stop at the limit, and NaN becomes 0.
  const std::vector<int16_t> expected = {32767, -32768, 32767,  -32768, 32767, -32768, 0,
                                         0,     0,      -32767, 0,      100,   -100};
  std::vector<int16_t> ints(floats.size());
  float_to_int16_scaled(floats.data(), ints.data(), static_cast<int>(floats.size()), 1.0f);
  EXPECT_EQ(ints, expected);
}

TEST(AudioUtilsTest, PeakAndRmsOfAFullScaleSquareWave) {
  std::vector<int16_t> square(480);
  for (size_t i = 0; i < square.size(); ++i)
    square[i] = (i / 24) % 2 ? 32767 : -32767;
  float peak = 0.0f;
  float rms = 0.0f;
  // Every sample has the magnitude 32767, so the peak and the RMS are the same level.
  int16_peak_and_rms_dbfs(square.data(), 480, &peak, &rms);
  // 20 log10(32767 / 32768) = -0.000265.
  EXPECT_NEAR(peak, -0.0003f, 0.0001f);
  EXPECT_NEAR(rms, -0.0003f, 0.0001f);
  const std::vector<int16_t> silence(10, 0);
  int16_peak_and_rms_dbfs(silence.data(), 10, &peak, &rms);
  EXPECT_EQ(peak, -90.3f);
  EXPECT_EQ(rms, -90.3f);
  int16_peak_and_rms_dbfs(square.data(), 0, &peak, &rms);
  EXPECT_EQ(peak, -90.3f);
}

TEST(AudioUtilsTest, Statistics) {
  const std::vector<float> values = {1, 2, 3, 4, -5};
  EXPECT_EQ(float_vector_mean(values.data(), 4), 2.5f);
  EXPECT_EQ(float_vector_mean(values.data(), 0), 0.0f);
  EXPECT_EQ(float_max_abs(values.data(), 5), 5.0f);
  // Pairs only: the fifth element of an odd count is left out.
  EXPECT_EQ(float_dot_product(values.data(), values.data(), 5), 30.0f);
  EXPECT_EQ(float_dot_product(values.data(), values.data(), 1), 0.0f);
  EXPECT_FLOAT_EQ(float_rms(values.data(), 4), sqrtf(7.5f));
  const std::vector<int16_t> samples = {-32768, 3, -4};
  // The magnitude of -32768 does not fit in int16_t, so the answer has to be a wider type.
  EXPECT_EQ(int16_max_abs(samples.data(), 3), 32768.0f);
  EXPECT_EQ(int16_mean_square(samples.data() + 1, 2), 12.5f);
  // The margin lies between the two differences: 0.0001 counts as less, 0.000005 does not.
  EXPECT_TRUE(float_less_by_epsilon(1.0f, 1.0001f));
  EXPECT_FALSE(float_less_by_epsilon(1.0f, 1.000005f));

  // Welford's updates agree with the direct mean and sum of squares.
  float mean = 0.0f;
  float m2 = 0.0f;
  // The count starts at 1 and includes the new value. The variance update needs the mean from
  // before and after that value, so mean is replaced last. At the fifth step the mean goes from
  // 2.5 to 2.5 - 7.5 / 5 = 1, and m2 from 5 to 5 + (-7.5)(-6) = 50.
  for (int n = 1; n <= 5; ++n) {
    const float new_mean = running_mean_update(n, mean, values[n - 1]);
    m2 = running_variance_update(n, m2, mean, new_mean, values[n - 1]);
    mean = new_mean;
  }
  EXPECT_FLOAT_EQ(mean, 1.0f);
  // m2 is the sum of squared deviations from the mean of 1, not yet divided by a count.
  EXPECT_FLOAT_EQ(m2, 0 + 1 + 4 + 9 + 36);
  EXPECT_EQ(running_mean_update(0, 3.0f, 4.0f), 0.0f);
  EXPECT_EQ(running_variance_update(0, 3.0f, 1.0f, 2.0f, 4.0f), 0.0f);
}

TEST(AudioUtilsTest, SampleConversions) {
  const std::vector<float> floats = {40000.0f, -1.9f, -40000.0f, 1.9f, kNaN, 32766.9f};
  std::vector<int16_t> ints(floats.size());
  float_to_int16_scaled(floats.data(), ints.data(), 6, 1.0f);
  EXPECT_EQ(ints, (std::vector<int16_t>{32767, -1, -32768, 1, 0, 32766}));
  std::vector<float> back(3);
  int16_to_float_scaled(ints.data(), back.data(), 3, 0.5f);
  EXPECT_EQ(back, (std::vector<float>{16383.5f, -0.5f, -16384.0f}));

  std::vector<int16_t> stereo = {1000, -1001, -7, -8, 32767, 32767};
  // The average is cut toward zero: -1 / 2 gives 0 and -15 / 2 gives -7, where a right shift would
  // give -1 and -8. The pair of 32767 needs a sum wider than 16 bits. Output and input are the
  // same array, and only its first three elements are results.
  stereo_to_mono_int16(stereo.data(), 3, stereo.data());
  EXPECT_EQ(std::vector<int16_t>(stereo.begin(), stereo.begin() + 3),
            (std::vector<int16_t>{0, -7, 32767}));
  std::vector<int16_t> mono = {4, -5, 6, 0, 0, 0};
  // In place, the array needs room for twice the frames. A plain forward pass would write 4 over
  // the -5 before reading it.
  mono_to_stereo_int16(mono.data(), 3, mono.data());
  EXPECT_EQ(mono, (std::vector<int16_t>{4, 4, -5, -5, 6, 6}));
}

TEST(AudioUtilsTest, PlanarLayoutHasAFixedChannelStride) {
  std::vector<int16_t> interleaved(3 * 1920);
  for (size_t i = 0; i < interleaved.size(); ++i)
    interleaved[i] = static_cast<int16_t>(i);
  std::vector<int16_t> planar(3 * 1920, -1);
  // Channel c, frame f moves from 3f + c to 1920c + f, whatever the number of frames. So channel
  // 1, frame 1 holds 4, and channel 2, frame 99 holds 299.
  int16_deinterleave(interleaved.data(), 3, 100, planar.data());
  EXPECT_EQ(planar[0], 0);
  EXPECT_EQ(planar[1920 + 1], 4);
  EXPECT_EQ(planar[2 * 1920 + 99], 299);
  EXPECT_EQ(planar[100], -1) << "past the frames";
  std::vector<int16_t> round_trip(300);
  int16_interleave(planar.data(), 3, 100, round_trip.data());
  EXPECT_EQ(round_trip, std::vector<int16_t>(interleaved.begin(), interleaved.begin() + 300));

  std::vector<int32_t> wide = {1, 2, 3, 4};
  std::vector<int32_t> wide_planar(2 * 1920);
  int32_deinterleave(wide.data(), 2, 2, wide_planar.data());
  EXPECT_EQ(wide_planar[1], 3);
  EXPECT_EQ(wide_planar[1920], 2);
  std::vector<int32_t> wide_back(4);
  int32_interleave(wide_planar.data(), 2, 2, wide_back.data());
  EXPECT_EQ(wide_back, wide);

  // More than 1920 frames per channel does not fit the layout.
  std::vector<int16_t> untouched(2 * 1920, -1);
  std::vector<int16_t> long_input(2 * 1921, 5);
  // The call is refused as a whole: not even the first 1920 frames are written.
  int16_deinterleave(long_input.data(), 2, 1921, untouched.data());
  EXPECT_EQ(untouched, std::vector<int16_t>(2 * 1920, -1));
}

TEST(AudioUtilsTest, SpectrumMultiplyAccumulateSumsPartitionProducts) {
  constexpr int kBins = 5;
  constexpr int kCapacity = 8;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::vector<std::vector<float>> arrays(8, std::vector<float>(kBins));
  for (auto& array : arrays)
    for (float& element : array)
      element = value(random);
  const ZelSpectrumView x[2] = {{arrays[0].data(), arrays[1].data(), kBins, false},
                                {arrays[2].data(), arrays[3].data(), kBins, false}};
  const ZelSpectrumView h[2] = {{arrays[4].data(), arrays[5].data(), kBins, false},
                                {arrays[6].data(), arrays[7].data(), kBins, false}};
  // The outputs start at 9 and have room for 8 bins while 5 are computed, so bins that are not
  // cleared would be seen.
  std::vector<float> out_re(kCapacity, 9.0f);
  std::vector<float> out_im(kCapacity, 9.0f);
  ZelSpectrumView out = {out_re.data(), out_im.data(), kCapacity, false};
  spectrum_multiply_accumulate(x, h, 2, kBins, &out);
  for (int k = 0; k < kBins; ++k) {
    // The reference sums in double precision, hence the tolerance of 1e-5 in the comparison.
    std::complex<double> sum;
    for (int p = 0; p < 2; ++p)
      sum += std::complex<double>(h[p].real[k], h[p].imag[k]) *
             std::complex<double>(x[p].real[k], x[p].imag[k]);
    EXPECT_NEAR(out_re[k], sum.real(), 1e-5) << k;
    EXPECT_NEAR(out_im[k], sum.imag(), 1e-5) << k;
  }
  EXPECT_EQ(out_re[kCapacity - 1], 0.0f) << "the whole capacity is cleared";
  // Without partitions the sum is empty, yet the output is still cleared rather than left with the
  // previous result.
  spectrum_multiply_accumulate(x, h, 0, kBins, &out);
  EXPECT_EQ(out_re, std::vector<float>(kCapacity, 0.0f));
}

// Whatever width the bins go at, each bin's sum takes the partitions one
// after the other from 0, in single precision.
TEST(AudioUtilsTest, SpectrumMultiplyAccumulateRoundsAsOneBinAtATime) {
  std::mt19937 random(9);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (int bins : {7, 8, 13, 29, 257}) {
    SCOPED_TRACE(bins);
    constexpr int kPartitions = 5;
    // Each partition owns four consecutive arrays: real and imaginary part of x, then of h. The
    // views keep raw pointers into them, so the arrays must not be resized afterwards.
    std::vector<std::vector<float>> arrays(4 * kPartitions, std::vector<float>(bins));
    for (auto& array : arrays)
      for (float& element : array)
        element = value(random);
    std::vector<ZelSpectrumView> x(kPartitions);
    std::vector<ZelSpectrumView> h(kPartitions);
    for (int p = 0; p < kPartitions; ++p) {
      x[p] = {arrays[4 * p].data(), arrays[4 * p + 1].data(), bins, false};
      h[p] = {arrays[4 * p + 2].data(), arrays[4 * p + 3].data(), bins, false};
    }
    std::vector<float> out_re(bins);
    std::vector<float> out_im(bins);
    ZelSpectrumView out = {out_re.data(), out_im.data(), bins, false};
    spectrum_multiply_accumulate(x.data(), h.data(), kPartitions, bins, &out);
    for (int k = 0; k < bins; ++k) {
      float re = 0.0f;
      float im = 0.0f;
      for (int p = 0; p < kPartitions; ++p) {
        // Float addition depends on its order, so this form is part of the expectation: the two
        // products are combined first, then added to the running sum. Regrouping the terms or
        // visiting partitions in another order can change the last bits.
        re += h[p].real[k] * x[p].real[k] - h[p].imag[k] * x[p].imag[k];
        im += h[p].imag[k] * x[p].real[k] + h[p].real[k] * x[p].imag[k];
      }
      ASSERT_EQ(out_re[k], re) << k;
      ASSERT_EQ(out_im[k], im) << k;
    }
  }
}

TEST(AudioUtilsTest, KthSmallestSelectsByRank) {
  std::unique_ptr<float, decltype(&free)> scratch(kth_smallest_scratch_alloc(), &free);
  ASSERT_TRUE(scratch);
  const std::vector<float> five = {5, 1, 4, 2, 3};
  // The rank counts from 0, so rank 2 of five values is the median, 3.
  EXPECT_EQ(float_kth_smallest(scratch.get(), five.data(), 5, 2), 3.0f);
  EXPECT_EQ(five, (std::vector<float>{5, 1, 4, 2, 3})) << "the input is not touched";
  // Filled with ones, so the 0 expected from the refused calls cannot be a selected element. They
  // cover no elements, more than 1920 elements, and a rank equal to the count.
  std::vector<float> many(1921, 1.0f);
  EXPECT_EQ(float_kth_smallest(scratch.get(), many.data(), 0, 0), 0.0f);
  EXPECT_EQ(float_kth_smallest(scratch.get(), many.data(), 1921, 3), 0.0f);
  EXPECT_EQ(float_kth_smallest(scratch.get(), many.data(), 4, 4), 0.0f);

  struct Case {
    int n;
    int k;
  };
  // The ranks cover the smallest, the largest and inner positions, for even and odd counts up to
  // the limit of 1920.
  const Case kCases[] = {{1, 0}, {2, 1}, {60, 44}, {60, 29}, {61, 20}, {1920, 960}, {1920, 0}};
  std::mt19937 random(11);
  std::uniform_int_distribution<int> value(-50, 50);  // with ties
  for (const Case& test : kCases) {
    std::vector<float> values(test.n);
    for (float& element : values)
      element = static_cast<float>(value(random));
    std::vector<float> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // With ties the position of the chosen element is open but its value is not, so a sorted copy
    // is enough as reference.
    EXPECT_EQ(float_kth_smallest(scratch.get(), values.data(), test.n, test.k), sorted[test.k])
        << "n " << test.n << " k " << test.k;
  }
}

TEST(AudioUtilsTest, DitherRepeatsAfterReset) {
  std::unique_ptr<ZelDitherNoise, decltype(&ZelDitherNoise_Free)> dither(ZelDitherNoise_Create(),
                                                                         &ZelDitherNoise_Free);
  ASSERT_TRUE(dither);
  const float amplitude = dither->amplitude;
  EXPECT_NEAR(amplitude, 1.8427f, 1e-4f);
  std::vector<float> first(1000);
  ZelDitherNoise_Generate(dither.get(), first.data(), 1000);
  // One step of the generator from 13579, kept to 20 bits: 27769056 mod 1048576 = 506080. Divided
  // by 524288 and less 1 that is about -0.0347, which the amplitude scales to about -0.064.
  const int32_t state = (13579 * 2045 + 1) % (1 << 20);
  EXPECT_FLOAT_EQ(first[0], (state / 524288.0f - 1.0f) * amplitude);
  // States run from 0 to 2^20 - 1, so the scaled value can reach -1 but stays below 1; the lower
  // bound is therefore inclusive and the upper one is not.
  for (float v : first) {
    ASSERT_GE(v, -amplitude);
    ASSERT_LT(v, amplitude);
  }
  ZelDitherNoise_Reset(dither.get());
  std::vector<float> again(1000);
  ZelDitherNoise_Generate(dither.get(), again.data(), 1000);
  EXPECT_EQ(first, again);
  ZelDitherNoise_Reset(nullptr);
}

}  // namespace
