/*
 * Checks the numeric helpers against slower but obvious references: the math library for logarithm
 * and exponential, written-out formulas for the spectrum routines, and a plain scan for the
 * searches. Overlapping buffers, ties, NaNs and empty ranges get cases of their own. On x86-64 a
 * second part runs the vector loops in their baseline and AVX builds on the same seeded inputs and
 * demands equal bits, both for results and for state updated in place. Those tests are skipped on
 * a processor without AVX.
 */
#include "src/common/numeric_routines.h"

#include <math.h>
#include <string.h>

#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/internal/vector_loops.h"
#if defined(__x86_64__)
#include "src/common/x86/vector_loops_avx.h"
#endif

namespace {

// The tolerance is absolute because the logarithm passes through zero at 1, where a relative error
// has no meaning.
TEST(NumericRoutinesTest, FastLog10MatchesTheLibraryLogarithm) {
  EXPECT_NEAR(fast_log10f(100.0f), 2.0f, 0.001f);
  EXPECT_NEAR(fast_log10f(1.0f), 0.0f, 1e-6f);
  // Multiplying by 1.37 gives about 88 values over twelve decades, with mantissas spread out
  // instead of repeating.
  for (float x = 1e-6f; x < 1e6f; x *= 1.37f)
    ASSERT_NEAR(fast_log10f(x), log10(static_cast<double>(x)), 1e-5) << x;
}

TEST(NumericRoutinesTest, FastExpMatchesTheLibraryExponential) {
  // The ends stay within the normal float range: exp(-87) is about 1.6e-38 and exp(88) about
  // 1.7e38.
  for (float x = -87.0f; x < 88.0f; x += 0.173f) {
    const double expected = exp(static_cast<double>(x));
    // Compared as a ratio, since the results span some 75 decades and no single absolute tolerance
    // would suit them.
    ASSERT_NEAR(fast_expf(x) / expected, 1.0, 1e-5) << x;
  }
  // 1.442695 x truncates above 127 / below -125.
  EXPECT_EQ(fast_expf(88.8f), std::numeric_limits<float>::infinity());
  // The scaled exponent is far too large for an int here, so the limit has to take effect without
  // relying on a converted value.
  EXPECT_EQ(fast_expf(1e30f), std::numeric_limits<float>::infinity());
  // -87.4 times 1.442695 is about -126.1, which truncates to -126 and gives zero, while -87 above
  // still truncates to -125 and gives a normal result.
  EXPECT_EQ(fast_expf(-87.4f), 0.0f);
  EXPECT_EQ(fast_expf(-1e30f), 0.0f);
  // A NaN is unequal even to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(fast_expf(std::numeric_limits<float>::quiet_NaN())));
}

TEST(NumericRoutinesTest, SpectrumRoutinesMayWriteOverAnInput) {
  // Small values that can be followed by hand. In bin 0 the cross spectrum is 1 * 2 + 0.5 * -1 =
  // 1.5 for the real part and 0.5 * 2 - 1 * -1 = 2 for the imaginary part, that is A times the
  // conjugate of B.
  const std::vector<float> a_re = {1, 2, -3}, a_im = {0.5f, -1, 4};
  const std::vector<float> b_re = {2, 0, 1}, b_im = {-1, 3, 0.25f};
  std::vector<float> cross_re(3), cross_im(3);
  ZelCrossSpectrum(cross_re.data(), cross_im.data(), a_re.data(), a_im.data(), b_re.data(),
                   b_im.data(), 3);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(cross_re[k], a_re[k] * b_re[k] + a_im[k] * b_im[k]);
    EXPECT_FLOAT_EQ(cross_im[k], a_im[k] * b_re[k] - a_re[k] * b_im[k]);
  }
  // Here the output lies on A. Both parts of a bin need both parts of A, so a loop that stored the
  // real part before computing the imaginary one would give a different result.
  std::vector<float> in_place_re = a_re, in_place_im = a_im;
  ZelCrossSpectrum(in_place_re.data(), in_place_im.data(), in_place_re.data(), in_place_im.data(),
                   b_re.data(), b_im.data(), 3);
  EXPECT_EQ(in_place_re, cross_re);
  EXPECT_EQ(in_place_im, cross_im);

  // Here the output lies on B, which has the weight 0.75. Bin 0 becomes 0.25 * 1 + 0.75 * 2 =
  // 1.75, and b_re itself stays intact for the comparison.
  std::vector<float> smooth_re = b_re, smooth_im = b_im;
  ZelSmoothSpectrum(smooth_re.data(), smooth_im.data(), a_re.data(), a_im.data(), smooth_re.data(),
                    smooth_im.data(), 3, 0.25f);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(smooth_re[k], 0.25f * a_re[k] + 0.75f * b_re[k]);
    EXPECT_FLOAT_EQ(smooth_im[k], 0.25f * a_im[k] + 0.75f * b_im[k]);
  }

  // Adds the products to what is already there: 1 + 1 * 2, 1 + 2 * 0 and 1 - 3 * 1. These small
  // integers are exact in float, so plain equality works.
  std::vector<float> accumulator = {1, 1, 1};
  ZelVectorMac(accumulator.data(), a_re.data(), b_re.data(), 3);
  EXPECT_EQ(accumulator, (std::vector<float>{3, 1, -2}));
  // A count of zero must leave the accumulator as it is.
  ZelVectorMac(accumulator.data(), a_re.data(), b_re.data(), 0);
  EXPECT_EQ(accumulator, (std::vector<float>{3, 1, -2}));
}

// Outputs one bin past their input: the results are those of one bin after
// another, each bin reading the output of the bin before.
TEST(NumericRoutinesTest, SpectrumRoutinesOverAShiftedInputGoBinAfterBin) {
  // Not a multiple of 4 or 8, so a loop working on such groups has three bins left over at the
  // end.
  constexpr int n = 19;
  // One entry longer than the other vectors, because output k goes to index k + 1 and the last one
  // lands on index n.
  std::vector<float> start(n + 1), a_im(n), b_re(n), b_im(n);
  for (int k = 0; k <= n; ++k)
    start[k] = 0.5f + 0.25f * k;
  for (int k = 0; k < n; ++k) {
    a_im[k] = 1.0f - 0.125f * k;
    b_re[k] = 0.75f + 0.0625f * k;
    b_im[k] = -0.5f + 0.1f * k;
  }
  for (const bool smooth : {false, true}) {
    SCOPED_TRACE(smooth ? "smooth" : "cross");
    std::vector<float> buffer = start, expected = start, out_im(n), expected_im(n);
    for (int k = 0; k < n; ++k) {
      // Reads what the bin before has just written. When smoothing, bin 0 turns expected[1] into
      // 0.25 * 0.5 + 0.75 * 0.75 = 0.6875, and bin 1 must use this value and not the original
      // 0.75.
      const float a = expected[k];
      expected[k + 1] = smooth ? 0.25f * a + 0.75f * b_re[k] : a * b_re[k] + a_im[k] * b_im[k];
      expected_im[k] = smooth ? 0.25f * a_im[k] + 0.75f * b_im[k] : a_im[k] * b_re[k] - a * b_im[k];
    }
    // Output and input share one buffer, shifted by one. A loop that loads several bins before it
    // stores the first would pick up stale values, so overlap of this kind has to be handled bin
    // by bin.
    if (smooth)
      ZelSmoothSpectrum(buffer.data() + 1, out_im.data(), buffer.data(), a_im.data(), b_re.data(),
                        b_im.data(), n, 0.25f);
    else
      ZelCrossSpectrum(buffer.data() + 1, out_im.data(), buffer.data(), a_im.data(), b_re.data(),
                       b_im.data(), n);
    // Exact equality is asked for, since a rounding difference in one bin would be carried into
    // the following ones.
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(out_im, expected_im);
  }
}

// The largest value 9 stands at 1 and 3 and the smallest value 1 at 2 and 4, so the results show
// which of two equal entries is taken.
TEST(NumericRoutinesTest, ArgSearchesTakeTheFirstExtreme) {
  const std::vector<float> values = {5, 9, 1, 9, 1, 7};
  EXPECT_EQ(ZelArgMax(values.data(), 0, 6), 1);
  // The last argument is an end index, not a length, and the result counts from the start of the
  // array and not from |from|.
  EXPECT_EQ(ZelArgMax(values.data(), 2, 6), 3);
  EXPECT_EQ(ZelArgMax(values.data(), 4, 4), 4) << "empty range";
  // Starts at -1, which is no valid index, so an output left unwritten would be noticed.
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
  // Strict comparisons fix all the odd cases: the first of equal entries stays, -0.0 and 0.0 count
  // as equal, a NaN at the start is kept because nothing compares better than it, and a later NaN
  // is passed over. An empty range returns |from|.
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
  // Unsigned overflow wraps by definition, so the sequence is the same on each run. The shift
  // drops the low bits, which repeat after short periods in a generator of this kind.
  const auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 2000; ++round) {
    // Lengths from 0 to 69 cover empty input, ranges shorter than a vector and ranges with a
    // remainder.
    const int length = static_cast<int>(next() % 70);
    // The extra entry keeps data() usable for length 0. It also holds a random value, so reading
    // one past the end can change a result and be caught.
    std::vector<float> values(static_cast<size_t>(length) + 1);
    for (float& value : values) {
      // Picks 0 to 6 choose a special value, which happens in 7 of 16 draws on average. The rest
      // are whole numbers from -4 to 4.
      const uint32_t pick = next() % 16;
      // Few distinct values, so maxima repeat.
      value = pick < 7 ? kSpecial[pick] : static_cast<float>(static_cast<int>(next() % 9) - 4);
    }
    // The check for zero avoids a remainder by zero. Otherwise |from| stays below |length|, so an
    // empty range arises just for length 0.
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

#if defined(__x86_64__)
namespace {

// The per-bin loops' AVX build against their baseline build (instantiated
// here, as a reference) on odd and even sizes, with outputs apart and, where
// allowed, on an input: the same floats bit for bit.
class VectorLoopsAvxTest : public testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, where the first AVX instruction would stop
  // the process on a processor that lacks it.
  void SetUp() override {
    if (!__builtin_cpu_supports("avx"))
      GTEST_SKIP() << "no AVX on this processor";
  }
  static std::vector<float> Random(int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    std::vector<float> values(count);
    for (float& v : values)
      v = value(random);
    // A zero and a tiny value where the phase transform floors them.
    if (count > 3) {
      // All vectors of more than three entries get these at the same places. A spectrum made of
      // two of them has magnitude 0 in bin 1 and about 0.0014 in bin 3, both below the floor of
      // 0.1 used in the tests.
      values[1] = 0.0f;
      values[3] = 1e-3f;
    }
    return values;
  }
  // Comparing bytes is stricter than comparing floats, as 0.0 and -0.0 differ. It also accepts two
  // NaNs with the same bits, which operator== would reject.
  static bool Same(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  }
  // An AVX register holds eight floats. Sizes 1 and 7 do not fill one, 13, 29 and 257 leave a
  // remainder, and 64 comes out even.
  static constexpr int kSizes[] = {1, 7, 13, 29, 64, 257};
};

using Baseline = zel_vector_loops::Baseline;

// Runs each loop in both builds, with the want_ buffers taking the baseline's results and the got_
// buffers those of the AVX build. The buffers are reused from step to step, and since the checks
// are not fatal, a mismatch in one step can show up again in a later one that builds on it.
TEST_F(VectorLoopsAvxTest, SpectraAndStepsEqualTheBaseline) {
  for (int n : kSizes) {
    SCOPED_TRACE(n);
    const std::vector<float> a_re = Random(n, 1), a_im = Random(n, 2);
    const std::vector<float> b_re = Random(n, 3), b_im = Random(n, 4);
    std::vector<float> want_re(n), want_im(n), got_re(n), got_im(n);

    zel_vector_loops::CrossSpectrum<Baseline>(want_re.data(), want_im.data(), a_re.data(),
                                              a_im.data(), b_re.data(), b_im.data(), n);
    zel_vector_loops::avx::CrossSpectrum(got_re.data(), got_im.data(), a_re.data(), a_im.data(),
                                         b_re.data(), b_im.data(), n);
    EXPECT_TRUE(Same(got_re, want_re) && Same(got_im, want_im)) << "cross";
    // The wanted result is still the one computed with separate buffers, so this also shows that
    // working in place changes nothing.
    std::vector<float> in_re = a_re, in_im = a_im;  // the output on A
    zel_vector_loops::avx::CrossSpectrum(in_re.data(), in_im.data(), in_re.data(), in_im.data(),
                                         b_re.data(), b_im.data(), n);
    EXPECT_TRUE(Same(in_re, want_re) && Same(in_im, want_im)) << "cross in place";

    zel_vector_loops::SmoothSpectrum<Baseline>(want_re.data(), want_im.data(), a_re.data(),
                                               a_im.data(), b_re.data(), b_im.data(), n, 0.7f);
    in_re = b_re, in_im = b_im;  // the output on B, as GCC-PHAT smooths
    zel_vector_loops::avx::SmoothSpectrum(in_re.data(), in_im.data(), a_re.data(), a_im.data(),
                                          in_re.data(), in_im.data(), n, 0.7f);
    EXPECT_TRUE(Same(in_re, want_re) && Same(in_im, want_im)) << "smooth in place";

    zel_vector_loops::PhaseTransform<Baseline>(want_re.data(), want_im.data(), a_re.data(),
                                               a_im.data(), n, 0.1f);
    zel_vector_loops::avx::PhaseTransform(got_re.data(), got_im.data(), a_re.data(), a_im.data(), n,
                                          0.1f);
    EXPECT_TRUE(Same(got_re, want_re) && Same(got_im, want_im)) << "phase transform";

    // The loop takes one buffer for both input and output, so each build gets its own copy of the
    // same values.
    want_re = a_re;
    got_re = a_re;
    zel_vector_loops::MagnitudesOver<Baseline>(want_re.data(), n, 12288.0f);
    zel_vector_loops::avx::MagnitudesOver(got_re.data(), n, 12288.0f);
    EXPECT_TRUE(Same(got_re, want_re)) << "magnitudes";

    const std::vector<float> rate = Random(n, 5);
    // Both builds start from the same nonzero contents, so a loop that adds to its output is
    // compared fairly with its counterpart. The buffers are left as they are for the
    // multiply-accumulate step that follows.
    want_re = b_re, want_im = b_im, got_re = b_re, got_im = b_im;
    zel_vector_loops::PartitionStep<Baseline>(want_re.data(), want_im.data(), a_re.data(),
                                              a_im.data(), a_re.data(), b_im.data(), rate.data(),
                                              0.3f, n);
    zel_vector_loops::avx::PartitionStep(got_re.data(), got_im.data(), a_re.data(), a_im.data(),
                                         a_re.data(), b_im.data(), rate.data(), 0.3f, n);
    EXPECT_TRUE(Same(got_re, want_re) && Same(got_im, want_im)) << "partition step";

    // The views hold pointers to mutable floats, hence the casts, though the spectra serve purely
    // as inputs here.
    const ZelSpectrumView x[3] = {
        {const_cast<float*>(a_re.data()), const_cast<float*>(a_im.data()), n, false},
        {const_cast<float*>(b_re.data()), const_cast<float*>(b_im.data()), n, false},
        {const_cast<float*>(rate.data()), const_cast<float*>(a_re.data()), n, false}};
    // The same three views moved on by one place, so that no spectrum stands at the same index in
    // both lists.
    const ZelSpectrumView h[3] = {x[2], x[0], x[1]};
    zel_vector_loops::MultiplyAccumulate<Baseline>(x, h, 3, n, want_re.data(), want_im.data());
    zel_vector_loops::avx::MultiplyAccumulate(x, h, 3, n, got_re.data(), got_im.data());
    EXPECT_TRUE(Same(got_re, want_re) && Same(got_im, want_im)) << "multiply-accumulate";

    zel_vector_loops::Multiply<Baseline>(want_re.data(), a_re.data(), b_re.data(), n);
    zel_vector_loops::avx::Multiply(got_re.data(), a_re.data(), b_re.data(), n);
    EXPECT_TRUE(Same(got_re, want_re)) << "multiply";

    // Room for n pairs, two floats for each bin.
    std::vector<float> want_pairs(2 * n), got_pairs(2 * n);
    zel_vector_loops::Interleave<Baseline>(want_pairs.data(), a_re.data(), a_im.data(), n);
    zel_vector_loops::avx::Interleave(got_pairs.data(), a_re.data(), a_im.data(), n);
    EXPECT_TRUE(Same(got_pairs, want_pairs)) << "interleave";
    // Takes the pairs just written back apart. A third has no exact float value, so the scaling
    // rounds and a different order of operations could show.
    zel_vector_loops::DeinterleaveScaled<Baseline>(want_re.data(), want_im.data(),
                                                   want_pairs.data(), n, 1.0f / 3.0f);
    zel_vector_loops::avx::DeinterleaveScaled(got_re.data(), got_im.data(), got_pairs.data(), n,
                                              1.0f / 3.0f);
    EXPECT_TRUE(Same(got_re, want_re) && Same(got_im, want_im)) << "deinterleave";

    want_re = a_re, got_re = a_re;
    zel_vector_loops::AddScaled<Baseline>(want_re.data(), 0.7f, b_re.data(), n);
    zel_vector_loops::avx::AddScaled(got_re.data(), 0.7f, b_re.data(), n);
    EXPECT_TRUE(Same(got_re, want_re)) << "add scaled";
    zel_vector_loops::Combine3<Baseline>(want_re.data(), 0.3f, a_re.data(), -1.1f, b_re.data(),
                                         2.3f, b_im.data(), n);
    zel_vector_loops::avx::Combine3(got_re.data(), 0.3f, a_re.data(), -1.1f, b_re.data(), 2.3f,
                                    b_im.data(), n);
    EXPECT_TRUE(Same(got_re, want_re)) << "combine";

    // The residual echo coherences: powers and cross spectra smoothed in
    // place, the far power partly below its floor of 15.
    {
      std::vector<std::vector<float>> want_state(7), got_state(7);
      for (int k = 0; k < 7; ++k) {
        // Seven state arrays with a seed each. The first three are squared to make nonnegative
        // powers from 0 to 90, and the other four keep both signs as parts of cross spectra.
        want_state[k] = Random(n, 20 + k);
        if (k < 3) {
          for (float& v : want_state[k])
            v = v * v * 10.0f;
        }
        // Copied after the squaring, so both builds start from the same state.
        got_state[k] = want_state[k];
      }
      std::vector<float> far_power = Random(n, 30);
      // The powers run from 0 to 36. With the floor at 15, roughly two thirds of the bins fall
      // below it, so both outcomes occur in the larger sizes.
      for (float& v : far_power)
        v = v * v * 4.0f;
      const std::vector<float> pd = Random(n, 31), pe = Random(n, 32);
      const zel_vector_loops::CoherenceInput input = {pd.data(),   pe.data(),   far_power.data(),
                                                      a_re.data(), a_im.data(), b_re.data(),
                                                      b_im.data(), rate.data(), a_re.data()};
      // Gathers pointers into the arrays, which the step then updates in place. The vectors must
      // keep their size while such a state is in use.
      const auto state_of = [](std::vector<std::vector<float>>& arrays) {
        return zel_vector_loops::CoherenceState{
            arrays[0].data(), arrays[1].data(), arrays[2].data(), arrays[3].data(),
            arrays[4].data(), arrays[5].data(), arrays[6].data()};
      };
      std::vector<float> want_xd(n), got_xd(n);
      zel_vector_loops::CoherenceStep<Baseline>(state_of(want_state), input, 15.0f, 1e-10f, n,
                                                want_re.data(), want_xd.data());
      zel_vector_loops::avx::CoherenceStep(state_of(got_state), input, 15.0f, 1e-10f, n,
                                           got_re.data(), got_xd.data());
      EXPECT_TRUE(Same(got_re, want_re) && Same(got_xd, want_xd)) << "coherences";
      // The updated state is compared along with the outputs, because a difference there would
      // surface just in later steps.
      for (int k = 0; k < 7; ++k)
        EXPECT_TRUE(Same(got_state[k], want_state[k])) << "coherence state " << k;
    }

    // The noise estimator's smoothing and update: powers spread over six
    // decades around the minimum's floor (1000), so that the ratio and the
    // speech absence reach both ends of their clamps.
    {
      std::vector<float> smoothed = Random(n, 40), minimum = Random(n, 41);
      // The exponents lie between -3 and 3, which gives powers from 1 to 1e6. The zero that Random
      // puts at index 1 becomes exactly 1000, right on the floor.
      for (int k = 0; k < n; ++k) {
        smoothed[k] = 1000.0f * powf(10.0f, smoothed[k]);
        minimum[k] = 1000.0f * powf(10.0f, minimum[k]);
      }
      // A separate copy, since the smoothing overwrites its first argument while it reads this
      // one.
      const std::vector<float> frequency_smoothed = smoothed;
      std::vector<float> ratio = Random(n, 42), noise = Random(n, 43);
      for (float& v : noise)
        v = v * v * 500.0f;
      std::vector<float> want_smoothed = smoothed, got_smoothed = smoothed;
      zel_vector_loops::NoiseSmoothing<Baseline>(want_smoothed.data(), ratio.data(),
                                                 frequency_smoothed.data(), 0.9f, 0.3f, n);
      zel_vector_loops::avx::NoiseSmoothing(got_smoothed.data(), ratio.data(),
                                            frequency_smoothed.data(), 0.9f, 0.3f, n);
      EXPECT_TRUE(Same(got_smoothed, want_smoothed)) << "noise smoothing";

      // The minimum and the noise are read and updated in place, so each build works on its own
      // copies. The smoothed powers are the original ones, not the result of the smoothing above.
      std::vector<float> want_min = minimum, got_min = minimum;
      std::vector<float> want_ratio(n), got_ratio(n), want_noise = noise, got_noise = noise;
      zel_vector_loops::NoiseUpdate<Baseline>(want_min.data(), want_ratio.data(), want_noise.data(),
                                              want_re.data(), smoothed.data(), 1073.7418f, 3.0f,
                                              2.0f, 0.15f, 1.5f, 4e6f, n);
      zel_vector_loops::avx::NoiseUpdate(got_min.data(), got_ratio.data(), got_noise.data(),
                                         got_re.data(), smoothed.data(), 1073.7418f, 3.0f, 2.0f,
                                         0.15f, 1.5f, 4e6f, n);
      EXPECT_TRUE(Same(got_min, want_min) && Same(got_ratio, want_ratio) &&
                  Same(got_noise, want_noise) && Same(got_re, want_re))
          << "noise update";
    }

    // Taps four apart, reaching 13 back: outputs from 13 on.
    const std::vector<float> coefficients = {0.25f, -0.5f, 0.125f, 1.5f};
    // Thirteen extra samples in front serve as history. With taps 1, 5, 9 and 13 back, the first
    // output at index 13 reads samples 12, 8, 4 and 0.
    const std::vector<float> signal = Random(n + 13, 6);
    // Both start as zeros and the loops begin at 13, so comparing the whole vectors also reveals a
    // write in front of the range by one of the builds.
    std::vector<float> want(n + 13), got(n + 13);
    zel_vector_loops::SparseFir<Baseline, 4>(want.data(), coefficients.data(), signal.data(), 13,
                                             n + 13, 4, 1);
    zel_vector_loops::avx::SparseFir4(got.data(), coefficients.data(), signal.data(), 13, n + 13, 4,
                                      1);
    EXPECT_TRUE(Same(got, want)) << "sparse filter";
  }
}

// GCC-PHAT's one-pass weighted cross spectrum against the steps it joins,
// one after the other in the baseline build (the packed spectra unpacked and
// scaled as ZelFft_Forward does, the cross spectrum below the used bins and
// zeros above, smoothing in place, phase transform, packing), and its AVX
// build against both: the same floats bit for bit.
TEST_F(VectorLoopsAvxTest, WeightedCrossSpectrumEqualsItsSteps) {
  struct Case {
    int bins;
    int used_bins;
  };
  // From a single bin between the first and the last up to 256 of them, with the used bins ending
  // early or reaching the top.
  const Case kCases[] = {{3, 2}, {9, 9}, {30, 20}, {258, 243}, {258, 258}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.bins << " bins, " << c.used_bins << " used");
    const int bins = c.bins;
    // The packed form holds 2 * half floats: 258 bins make 514 floats, as the first and last bins
    // have a real part alone.
    const int half = bins - 1;
    const float length = static_cast<float>(2 * half);
    std::vector<float> near_packed = Random(2 * half, 1), far_packed = Random(2 * half, 2);
    // Scaled up by the length that the unpacking divides out again, so the bins end up between
    // about -3 and 3, in proportion to the smoothed state and the floor.
    for (int k = 0; k < 2 * half; ++k) {
      near_packed[k] *= length;
      far_packed[k] *= length;
    }
    const std::vector<float> smoothed_re = Random(bins, 5), smoothed_im = Random(bins, 6);
    const float keep = 0.7f, floor = 0.1f;

    const auto unpack = [&](const std::vector<float>& packed, std::vector<float>* re,
                            std::vector<float>* im) {
      // The first packed float is the first bin and the second is the real part of the last bin,
      // so both imaginary parts stay zero. One is divided by the length and the other multiplied
      // by its reciprocal. These can round differently, so the forms must not be exchanged if the
      // bits are to agree.
      re->assign(bins, 0.0f);
      im->assign(bins, 0.0f);
      (*re)[0] = packed[0] / length;
      (*re)[half] = packed[1] * (1.0f / length);
      zel_vector_loops::DeinterleaveScaled<Baseline>(re->data() + 1, im->data() + 1,
                                                     packed.data() + 2, half - 1, 1.0f / length);
    };
    std::vector<float> near_re, near_im, far_re, far_im;
    unpack(near_packed, &near_re, &near_im);
    unpack(far_packed, &far_re, &far_im);
    // Bins from used_bins on stay zero here, yet the steps below run over all bins. In the case of
    // 30 bins with 20 used, bins 20 to 29 are still smoothed and phase-transformed.
    std::vector<float> cross_re(bins, 0.0f), cross_im(bins, 0.0f);
    zel_vector_loops::CrossSpectrum<Baseline>(cross_re.data(), cross_im.data(), near_re.data(),
                                              near_im.data(), far_re.data(), far_im.data(),
                                              c.used_bins);
    std::vector<float> want_re = smoothed_re, want_im = smoothed_im;
    zel_vector_loops::SmoothSpectrum<Baseline>(want_re.data(), want_im.data(), cross_re.data(),
                                               cross_im.data(), want_re.data(), want_im.data(),
                                               bins, keep);
    std::vector<float> phat_re(bins), phat_im(bins);
    zel_vector_loops::PhaseTransform<Baseline>(phat_re.data(), phat_im.data(), want_re.data(),
                                               want_im.data(), bins, floor);
    std::vector<float> want_packed(2 * half);
    // Packs in the same order as the input: the real parts of the first and last bins share the
    // first pair, and their imaginary parts are dropped for want of a place.
    want_packed[0] = phat_re[0];
    want_packed[1] = phat_re[half];
    for (int k = 1; k < half; ++k) {
      want_packed[2 * k] = phat_re[k];
      want_packed[2 * k + 1] = phat_im[k];
    }

    // The smoothed spectrum is both input and output of the one-pass loop, so it starts from a
    // copy of the same state that the separate steps began with.
    std::vector<float> base_re = smoothed_re, base_im = smoothed_im, base_packed(2 * half);
    zel_vector_loops::WeightedCrossSpectrum<Baseline>(
        base_packed.data(), base_re.data(), base_im.data(), near_packed.data(), far_packed.data(),
        length, c.used_bins, bins, keep, floor);
    EXPECT_TRUE(Same(base_packed, want_packed) && Same(base_re, want_re) && Same(base_im, want_im))
        << "baseline";
    std::vector<float> avx_re = smoothed_re, avx_im = smoothed_im, avx_packed(2 * half);
    zel_vector_loops::avx::WeightedCrossSpectrum(avx_packed.data(), avx_re.data(), avx_im.data(),
                                                 near_packed.data(), far_packed.data(), length,
                                                 c.used_bins, bins, keep, floor);
    // Compared with the separate steps and not with the baseline's one-pass result, so a fault
    // shared by both one-pass builds would still be found.
    EXPECT_TRUE(Same(avx_packed, want_packed) && Same(avx_re, want_re) && Same(avx_im, want_im))
        << "avx";
  }
}

TEST_F(VectorLoopsAvxTest, SampleConversionEqualsTheBaseline) {
  // Around both limits, fractions of either sign, infinities and a
  // non-number, spread over every lane position; scaled by 1 and by 2^15.
  const float kSpecial[] = {32767.0f,
                            32767.5f,
                            32768.0f,
                            -32768.0f,
                            -32768.5f,
                            -32769.0f,
                            0.999f,
                            -0.999f,
                            -0.0f,
                            1e9f,
                            -1e9f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
  for (const float scale : {1.0f, 32768.0f}) {
    for (int n : kSizes) {
      SCOPED_TRACE(testing::Message() << "n " << n << " scale " << scale);
      std::vector<float> src = Random(n, 7);
      // Every third entry is a special value, so all 14 appear from 40 entries on. Dividing by
      // 32768 changes just the exponent, so the loop's scaling brings back the listed values
      // exactly. The other entries reach up to 36000 in size, which also goes past both limits.
      for (int i = 0; i < n; ++i)
        src[i] = (i % 3 == 0) ? kSpecial[(i / 3) % std::size(kSpecial)] / scale
                              : src[i] * 12000.0f / scale;
      std::vector<int16_t> want(n), got(n);
      zel_vector_loops::FloatToInt16Scaled<Baseline>(want.data(), src.data(), n, scale);
      zel_vector_loops::avx::FloatToInt16Scaled(got.data(), src.data(), n, scale);
      // The outputs are integers, so plain equality is already exact, even where the input was a
      // NaN.
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(VectorLoopsAvxTest, SampleWideningEqualsTheBaseline) {
  // The first two scales are powers of two and give exact products, while 0.7 makes the
  // multiplication round.
  for (const float scale : {1.0f, 1.0f / 32768.0f, 0.7f}) {
    for (int n : kSizes) {
      SCOPED_TRACE(testing::Message() << "n " << n << " scale " << scale);
      std::vector<int16_t> src(n);
      // Every fourth entry alternates between the two int16 limits. The others come from a ramp
      // that soon leaves the range, where the cast keeps the low 16 bits: i = 21 gives 36017,
      // stored as -29519. This spreads values of both signs over the vector.
      for (int i = 0; i < n; ++i)
        src[i] =
            static_cast<int16_t>(i % 4 == 0 ? (i % 8 == 0 ? -32768 : 32767) : i * 2477 - 16000);
      std::vector<float> want(n), got(n);
      zel_vector_loops::Int16ToFloatScaled<Baseline>(want.data(), src.data(), n, scale);
      zel_vector_loops::avx::Int16ToFloatScaled(got.data(), src.data(), n, scale);
      EXPECT_TRUE(Same(got, want));
    }
  }
}

}  // namespace
#endif
