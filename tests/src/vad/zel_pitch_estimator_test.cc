// The pitch estimator, alone and through the feature extractor's pitch
// frequency: synthetic pulse trains and espeak-ng vowels against their
// known or measured fundamental.
#include "src/vad/zel_pitch_estimator.h"

#include <math.h>
#include <string.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/src/vad/vad_test_util.h"
#include "tests/support/command_output.h"
#if defined(__x86_64__)
#include "src/vad/x86/pitch_correlations_avx.h"
#endif

namespace {

using vad_test::Samples;

TEST(ZelPitchEstimatorTest, PulseTrainsGiveTheirPitchWithinTwoPercent) {
  const double kFrequencies[] = {80.0, 97.3, 120.0, 150.0, 181.5, 220.0, 256.0, 300.0};
  for (double f0 : kFrequencies) {
    SCOPED_TRACE("f0 " + std::to_string(f0));
    const std::vector<vad_test::BlockFeatures> blocks =
        vad_test::ExtractBlocks(vad_test::PulseTrain(f0, 16000));
    // The first block interpolates from the start values.
    for (size_t b = 1; b < blocks.size(); ++b) {
      ASSERT_FALSE(blocks[b].silent) << "block " << b;
      for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(blocks[b].features.pitch_frequency[j], f0, 0.02 * f0)
            << "block " << b << " subframe " << j;
    }
  }
}

}  // namespace

namespace {

// The fundamental at the end of each 480-sample block, by the YIN method
// on the last 15 ms (the span of the block's second-half lag), or 0 where
// the signal is not clearly periodic.
const char kBlockEndPitch[] = R"(
import sys
import numpy as np
x = np.frombuffer(sys.stdin.buffer.read(), dtype='<i2').astype(np.float64)
W, LMIN, LMAX = 240, 40, 280
np.seterr(all='ignore')
for end in range(480, len(x) + 1, 480):
    start = end - W - LMAX
    if start < 0:
        print(0.0)
        continue
    seg = x[start:end]
    cur = seg[LMAX:]
    d = np.array([np.sum((cur - seg[LMAX - L:LMAX - L + W]) ** 2) for L in range(1, LMAX + 1)])
    cmnd = d * np.arange(1, LMAX + 1) / np.cumsum(d)
    f0 = 0.0
    L = LMIN + int(np.argmin(cmnd[LMIN - 1:LMAX - 1]))
    if cmnd[L - 1] < 0.2:
        # The deepest dip may be a multiple of the period: take the shortest
        # sub-multiple that is nearly as deep.
        for k in (4, 3, 2):
            s = int(round(L / k))
            if s >= LMIN:
                lo = max(s - 2, LMIN)
                m = lo + int(np.argmin(cmnd[lo - 1:s + 2]))
                if cmnd[m - 1] < cmnd[L - 1] + 0.06:
                    L = m
                    break
        a, b, c = cmnd[L - 2], cmnd[L - 1], cmnd[L]
        shift = 0.5 * (a - c) / (a - 2 * b + c) if a - 2 * b + c > 0 else 0.0
        f0 = 16000.0 / (L + shift)
    print(f0)
)";

}  // namespace

TEST(ZelPitchEstimatorTest, EspeakVowelsGiveTheirPitchWithinTwoPercent) {
  struct Case {
    const char* voice;  // espeak-ng pitch option
    const char* speed;  // sox speed factor: raises pitch and formants
  };
  const Case kCases[] = {
      {"-p 50", "1.0"},   // about 100 down to 75 Hz
      {"-p 99", "1.0"},   // about 170 down to 145 Hz
      {"-p 99", "1.4"},   // about 240 down to 200 Hz
      {"-p 99", "1.75"},  // about 300 down to 250 Hz
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(std::string(test.voice) + " speed " + test.speed);
    const Samples vowel = dsp_test::RunPipeline(
        std::string("espeak-ng -v en ") + test.voice + " -s 60 --stdout 'ah' | sox -D -t wav - " +
        dsp_test::RawFormat(16000, 1) + " - speed " + test.speed + " rate 16000");
    ASSERT_GT(vowel.size(), 9600u);
    const std::vector<std::vector<double>> truth =
        vad_test::PythonRows(kBlockEndPitch, dsp_test::ToBytes(vowel));
    const std::vector<vad_test::BlockFeatures> blocks = vad_test::ExtractBlocks(vowel);
    ASSERT_EQ(truth.size(), blocks.size());
    // Octave confusions (of the estimate or of the reference) are the one
    // error allowed, in at most 30 % of the blocks (near 300 Hz this voice
    // gives the estimator a stronger correlation at twice the period).
    int compared = 0;
    int octave_errors = 0;
    for (size_t b = 1; b < blocks.size(); ++b) {
      const double f0 = truth[b].empty() ? 0.0 : truth[b][0];
      // Voiced blocks that follow voiced blocks: away from the onset.
      if (f0 <= 0.0 || blocks[b].silent || blocks[b - 1].silent || truth[b - 1][0] <= 0.0)
        continue;
      ++compared;
      const double estimate = blocks[b].features.pitch_frequency[2];
      if (fabs(estimate - f0) <= 0.02 * f0)
        continue;
      ++octave_errors;
      EXPECT_TRUE(fabs(estimate - 2.0 * f0) <= 0.04 * f0 || fabs(estimate - 0.5 * f0) <= 0.01 * f0)
          << "block " << b << ": " << estimate << " Hz for " << f0 << " Hz";
    }
    EXPECT_GE(compared, 10);
    EXPECT_LE(octave_errors * 10, compared * 3);
    printf("[ vowel    ] %s speed %s: %d of %d blocks within 2 %%\n", test.voice, test.speed,
           compared - octave_errors, compared);
  }
}

namespace {

struct Analysis {
  double lags[4];
  double gains[4];
};

// Analyses |blocks| consecutive blocks of |signal| (8 kHz) from reset;
// answers the last block's result.
Analysis AnalyzeBlocks(const std::vector<double>& signal, int blocks) {
  ZelPitchEstimator estimator;
  ZelPitchEstimator_Reset(&estimator);
  Analysis result = {};
  for (int b = 0; b < blocks; ++b)
    ZelPitchEstimator_Analyze(&estimator, signal.data() + 240 * b, result.lags, result.gains);
  return result;
}

std::vector<double> Periodic(int period, int count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-3000.0, 3000.0);
  std::vector<double> cycle(period);
  for (double& v : cycle)
    v = uniform(random);
  std::vector<double> signal(count);
  for (int n = 0; n < count; ++n)
    signal[n] = cycle[n % period];
  return signal;
}

}  // namespace

TEST(ZelPitchEstimatorTest, PeriodicBlocksGiveTheirPeriod) {
  // A strictly periodic block: lags at the period, and the second half's
  // gains at the limit (the gain fit's filter starts empty on every block,
  // so the first subframes predict less).
  for (int period : {80, 37, 113}) {
    SCOPED_TRACE("period " + std::to_string(period));
    const Analysis a = AnalyzeBlocks(Periodic(period, 240 * 6, 7), 6);
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(a.lags[k], period, 0.5) << k;
      EXPECT_GE(a.gains[k], 0.0) << k;
      EXPECT_LE(a.gains[k], 0.45) << k;
    }
    EXPECT_GE(a.gains[2], 0.4);
    EXPECT_GE(a.gains[3], 0.4);
  }
  // A period of 10 is below the search range: a multiple of it, at least 20.
  const Analysis a = AnalyzeBlocks(Periodic(10, 240 * 6, 7), 6);
  for (int k = 0; k < 4; ++k) {
    EXPECT_GE(a.lags[k], 20.0) << k;
    EXPECT_NEAR(a.lags[k] / 10.0, round(a.lags[k] / 10.0), 0.05) << k;
  }
}

TEST(ZelPitchEstimatorTest, LagsAndGainsStayInRangeOnNoise) {
  std::mt19937 random(11);
  std::normal_distribution<double> normal(0.0, 2000.0);
  std::vector<double> noise(240 * 40);
  for (double& v : noise)
    v = normal(random);
  ZelPitchEstimator estimator;
  ZelPitchEstimator_Reset(&estimator);
  for (int b = 0; b < 40; ++b) {
    double lags[4];
    double gains[4];
    ZelPitchEstimator_Analyze(&estimator, noise.data() + 240 * b, lags, gains);
    for (int k = 0; k < 4; ++k) {
      EXPECT_GE(lags[k], 20.0);
      EXPECT_LE(lags[k], 140.0);
      EXPECT_GE(gains[k], 0.0);
      EXPECT_LE(gains[k], 0.45);
    }
  }
}

// Without any peak on the surface (here a block of zeros, all of it 0) the
// lags come from the largest cell, the first one: decimated lags 6 and 17,
// that is 12 and 34 at 8 kHz, the first limited to 20. Taken undoubled
// they would both have been cut to 20.
TEST(ZelPitchEstimatorTest, LagsWithoutAPeakAreDoubledTo8kHz) {
  const Analysis a = AnalyzeBlocks(std::vector<double>(240, 0.0), 1);
  EXPECT_EQ(a.lags[0], 20.0);
  EXPECT_EQ(a.lags[1], 20.0);
  EXPECT_EQ(a.lags[2], 34.0);
  EXPECT_EQ(a.lags[3], 34.0);
}

TEST(ZelPitchEstimatorTest, AutocorrelationAndLevinsonDurbinMatchScipy) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> x(240);
  for (double& v : x)
    v = uniform(random);
  for (size_t n = 1; n < x.size(); ++n)
    x[n] += 0.9 * x[n - 1];  // some colour, so the polynomial is not trivial
  double r[17];
  ZelAutocorrelation(r, x.data(), 240, 16);
  double a[17];
  double k[16];
  const double error = ZelLevinsonDurbin(a, k, r, 16);

  std::string input;
  for (double v : x)
    input += std::to_string(v) + " ";
  // The normal equations R a = -r solved directly; the error is r . a.
  const std::vector<std::vector<double>> expected = vad_test::PythonRows(
      "import sys\nimport numpy as np\nfrom scipy.linalg import solve_toeplitz\n"
      "x = np.array([float(v) for v in sys.stdin.read().split()])\n"
      "r = np.array([np.dot(x[:len(x) - i], x[i:]) for i in range(17)])\n"
      "a = np.concatenate(([1.0], solve_toeplitz(r[:16], -r[1:17])))\n"
      "print(' '.join(repr(v) for v in r))\n"
      "print(' '.join(repr(v) for v in a))\n"
      "print(repr(float(np.dot(r, a))))\n",
      input);
  ASSERT_EQ(expected.size(), 3u);
  // The text round trip of x costs about 1e-6 relative.
  for (int i = 0; i <= 16; ++i) {
    EXPECT_NEAR(r[i], expected[0][i], 1e-5 * fabs(expected[0][0])) << i;
    EXPECT_NEAR(a[i], expected[1][i], 1e-4) << i;
  }
  EXPECT_NEAR(error, expected[2][0], 1e-4 * fabs(expected[2][0]));
  EXPECT_NEAR(k[15], a[16], 1e-15);

  // Below 1e-10 of energy: all zero.
  const double tiny[3] = {1e-11, 0.0, 0.0};
  double zero_a[3] = {9.0, 9.0, 9.0};
  EXPECT_EQ(ZelLevinsonDurbin(zero_a, nullptr, tiny, 2), 0.0);
  EXPECT_EQ(zero_a[0], 1.0);
  EXPECT_EQ(zero_a[1], 0.0);
  EXPECT_EQ(zero_a[2], 0.0);
}

// A pulse train whose period glides from 22 to 130 samples under noise:
// every lag step and fraction of the gain fit's filter.
std::vector<double> GlidingPulseTrain(int blocks) {
  std::mt19937 random(21);
  std::normal_distribution<double> noise(0.0, 300.0);
  std::vector<double> signal(240 * blocks);
  double phase = 0.0;
  for (size_t n = 0; n < signal.size(); ++n) {
    const double period = 22.0 + 108.0 * n / signal.size();
    phase += 1.0 / period;
    signal[n] = 4000.0 * exp(-8.0 * (phase - floor(phase))) + noise(random);
  }
  return signal;
}

// Lags and gains of every block against the estimator written out from its
// description in Python (pitch_estimator_reference.py): the conditioning,
// the lag surface with its peaks and refinement, and the gain fit, block
// after block with the carried states.
TEST(ZelPitchEstimatorTest, LagsAndGainsMatchTheDescribedEstimator) {
  constexpr int kBlocks = 60;
  const std::vector<double> signal = GlidingPulseTrain(kBlocks);
  const std::string bytes(reinterpret_cast<const char*>(signal.data()),
                          signal.size() * sizeof(double));
  int exit_code = -1;
  std::istringstream text(test_support::RunCommand(
      test_support::PythonPath() + " " PITCH_REFERENCE_SCRIPT, bytes, &exit_code));
  ASSERT_EQ(exit_code, 0);
  ZelPitchEstimator estimator;
  ZelPitchEstimator_Reset(&estimator);
  int blocks = 0;
  for (std::string line; std::getline(text, line); ++blocks) {
    ASSERT_LT(blocks, kBlocks);
    std::istringstream numbers(line);
    double want[8];
    for (double& v : want)
      ASSERT_TRUE(static_cast<bool>(numbers >> v)) << line;
    double values[8];
    ZelPitchEstimator_Analyze(&estimator, signal.data() + 240 * blocks, values, values + 4);
    for (int i = 0; i < 8; ++i)
      EXPECT_NEAR(values[i], want[i], 1e-9)
          << "block " << blocks << (i < 4 ? " lag " : " gain ") << i % 4;
  }
  EXPECT_EQ(blocks, kBlocks);
}

// A regression pin of the estimator's arithmetic: the lags and gains over
// the gliding pulse train hash to what the plain one-sample-at-a-time
// filter gave. Faster forms must keep every value bit for bit.
TEST(ZelPitchEstimatorTest, LagsAndGainsKeepTheirValuesBitForBit) {
  constexpr int kBlocks = 60;
  const std::vector<double> signal = GlidingPulseTrain(kBlocks);
  ZelPitchEstimator estimator;
  ZelPitchEstimator_Reset(&estimator);
  uint64_t hash = 1469598103934665603ull;
  for (int b = 0; b < kBlocks; ++b) {
    double values[8];
    ZelPitchEstimator_Analyze(&estimator, signal.data() + 240 * b, values, values + 4);
    unsigned char bytes[sizeof(values)];
    memcpy(bytes, values, sizeof(values));
    for (unsigned char byte : bytes)
      hash = (hash ^ byte) * 1099511628211ull;
  }
  EXPECT_EQ(hash, 0xf3ab0318181b2d49ull);
}

#if defined(__x86_64__)
// The AVX correlation sums against plain sums, one lag after the other in
// the order of n: the same doubles bit for bit, for orders that fill the
// four lanes, leave some over, and lags as long as the signal.
TEST(ZelPitchEstimatorTest, AvxCorrelationSumsEqualPlainSums) {
  if (!__builtin_cpu_supports("avx"))
    GTEST_SKIP() << "no AVX on this processor";
  std::mt19937 random(3);
  std::normal_distribution<double> gaussian(0.0, 1000.0);
  std::vector<double> x(245);
  for (double& v : x)
    v = gaussian(random);
  const auto plain = [&](const double* a, const double* b, int count) {
    double sum = 0.0;
    for (int n = 0; n < count; ++n)
      sum += a[n] * b[n];
    return sum;
  };

  struct Case {
    int length;
    int order;
  };
  const Case kCases[] = {{240, 16}, {240, 3}, {240, 14}, {7, 6}, {5, 5}, {13, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << " order " << c.order);
    std::vector<double> got(c.order + 1);
    zel_pitch::avx::Autocorrelation(got.data(), x.data(), c.length, c.order);
    for (int i = 0; i <= c.order; ++i) {
      const double want = plain(x.data(), x.data() + i, c.length - i);
      EXPECT_EQ(memcmp(&got[i], &want, sizeof(double)), 0) << "lag " << i;
    }
  }

  for (int count : {60, 1, 9}) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    const double* current = x.data() + 100;
    const double* delayed = x.data() + 30;
    double product[4], energy[4];
    zel_pitch::avx::LagFourSums(current, delayed, count, product, energy);
    for (int l = 0; l < 4; ++l) {
      const double want_product = plain(current, delayed - l, count);
      const double want_energy = plain(delayed - l, delayed - l, count);
      EXPECT_EQ(memcmp(&product[l], &want_product, sizeof(double)), 0) << "lag " << l;
      EXPECT_EQ(memcmp(&energy[l], &want_energy, sizeof(double)), 0) << "lag " << l;
    }
  }

  // The gain fit's runs: nine taps forward, five back, in runs of twelve and
  // of what is left at the end of a block.
  const double taps[9] = {-0.02, 0.07, -0.17, 0.61, 0.65, -0.2, 0.1, -0.05, 0.02};
  const double damper[5] = {-0.07, 0.25, 0.64, 0.25, -0.07};
  for (int count : {12, 7, 1, 4}) {
    SCOPED_TRACE(testing::Message() << "run " << count);
    double got[12];
    const double* signal = x.data() + 50;
    zel_pitch::avx::TappedRun(taps, signal, count, got);
    for (int n = 0; n < count; ++n) {
      const double want = plain(taps, signal + n, 9);
      EXPECT_EQ(memcmp(&got[n], &want, sizeof(double)), 0) << "tapped " << n;
    }
    zel_pitch::avx::DampedRun(damper, signal, count, got);
    for (int n = 0; n < count; ++n) {
      const double line[5] = {signal[n], signal[n - 1], signal[n - 2], signal[n - 3],
                              signal[n - 4]};
      const double want = plain(damper, line, 5);
      EXPECT_EQ(memcmp(&got[n], &want, sizeof(double)), 0) << "damped " << n;
    }
  }
}
#endif
