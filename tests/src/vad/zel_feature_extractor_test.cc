// The voice feature extractor against a numpy rendering of its formulas:
// the input high-pass, the silence test, the low-band splitter, the LPC
// analysis and its envelope peak; the pitch features follow from the pitch
// estimator run on numpy's low band.
#include "src/vad/zel_feature_extractor.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/src/vad/vad_test_util.h"

namespace {

using vad_test::Samples;

// Per 480-sample block: "1" for a silent block, else "0", the three
// spectral peaks (Hz) and the 240 low-band samples.
const char kReference[] = R"(
import sys
import numpy as np
from scipy.linalg import solve_toeplitz
from scipy.signal import lfilter
f32 = lambda v: float(np.float32(v))
x = np.frombuffer(sys.stdin.buffer.read(), dtype='<i2').astype(np.float64)
hp = lfilter([f32(0.974827), f32(-1.94965), f32(0.974827)],
             [1.0, f32(-1.971999), f32(0.972457)], x)
a_, b_, c_, d_ = f32(-0.05101826), f32(0.05015484), f32(1.9489596), f32(-0.94984514)
split_hp = ([1.0, a_ - c_, b_ - d_], [1.0, -c_, -d_])
allpass = lambda f: ([f32(f), 1.0], [1.0, f32(f)])
states = {}
def run(name, coefficients, signal):
    b, a = coefficients
    zi = states.get(name, np.zeros(max(len(a), len(b)) - 1))
    y, states[name] = lfilter(b, a, signal, zi=zi)
    return y
window = np.round(np.sin(np.pi * np.arange(240) / 239), 8)
lag_weights = np.round(0.985 ** np.arange(17), 6)
for k in range(len(x) // 480):
    start = 480 * k
    history = np.concatenate((hp[start - 80:start] if start else np.zeros(80), hp[start:start + 480]))
    rms = [np.sqrt(np.mean(hp[start + 160 * j:start + 160 * (j + 1)] ** 2)) for j in range(3)]
    if min(rms) < 5.0:
        print(1)
        continue
    v = run('hp', split_hp, history[80:])
    odd = run('a2', allpass(0.3826), run('a1', allpass(0.0347), v[1::2]))
    even = run('b2', allpass(0.744), run('b1', allpass(0.1544), v[0::2]))
    low = 0.5 * (odd + even)
    peaks = []
    for j in range(3):
        e = history[160 * j:160 * j + 240] * window
        r = np.array([np.dot(e[:240 - i], e[i:]) for i in range(17)])
        r[0] *= 1.0001
        r *= lag_weights
        a = np.concatenate(([1.0], solve_toeplitz(r[:16], -r[1:])))
        P = np.abs(np.fft.rfft(a, 512)) ** 2
        index, t = None, 0.0
        for i in range(1, 255):
            if P[i] < P[i - 1] and P[i] < P[i + 1]:
                prev, curr, nxt = P[i - 1], P[i], P[i + 1]
                index, t = i, 0.5 * (1 / prev - 1 / nxt) / (1 / prev + 1 / nxt - 2 / curr)
                break
        if index is None:
            index = 256 if P[255] < P[254] and P[255] < P[256] else 0
        peaks.append((index + t) * 16000 / 512)
    print(' '.join(['0'] + [repr(p) for p in peaks] + [repr(float(v)) for v in low]))
)";

TEST(ZelFeatureExtractorTest, MatchesNumpyRenderingOnSpeech) {
  // Speech after 0.1 s of silence, with one block whose second subframe is
  // digital silence.
  Samples signal(1600, 0);
  const Samples speech = dsp_test::Speech(16000);
  signal.insert(signal.end(), speech.begin(), speech.end());
  const size_t holed = 480 * 40;
  std::fill(signal.begin() + holed + 160, signal.begin() + holed + 320, 0);

  const std::vector<std::vector<double>> reference =
      vad_test::PythonRows(kReference, dsp_test::ToBytes(signal));
  const std::vector<vad_test::BlockFeatures> blocks = vad_test::ExtractBlocks(signal);
  ASSERT_EQ(reference.size(), blocks.size());
  EXPECT_TRUE(blocks[40].silent);

  // The pitch features from numpy's low band: the interpolation with the
  // last block's values, starting at log gain -2 and lag 50.
  ZelPitchEstimator pitch;
  ZelPitchEstimator_Reset(&pitch);
  double old_log_gain = -2.0;
  double old_lag = 50.0;
  int voiced = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    ASSERT_FALSE(reference[b].empty());
    ASSERT_EQ(blocks[b].silent, reference[b][0] == 1.0);
    if (blocks[b].silent)
      continue;
    ++voiced;
    ASSERT_EQ(reference[b].size(), 1u + 3u + 240u);
    double lags[4];
    double gains[4];
    ZelPitchEstimator_Analyze(&pitch, reference[b].data() + 4, lags, gains);
    double g[4];
    for (int i = 0; i < 4; ++i)
      g[i] = log(gains[i] + 1e-12);
    const double log_gain[3] = {old_log_gain / 6 + 5 * g[0] / 6, 5 * g[1] / 6 + g[2] / 6,
                                (g[2] + g[3]) / 2};
    const double lag[3] = {old_lag / 6 + 5 * lags[0] / 6, 5 * lags[1] / 6 + lags[2] / 6,
                           (lags[2] + lags[3]) / 2};
    old_log_gain = g[3];
    old_lag = lags[3];

    const ZelVoiceFeatures& f = blocks[b].features;
    for (int j = 0; j < 3; ++j) {
      // The extractor's spectrum and parabola are single precision, numpy's
      // double: the same bin, the fraction within 2 % of a bin.
      EXPECT_NEAR(f.spectral_peak[j], reference[b][1 + j], 0.6) << "subframe " << j;
      // The gains, not their logarithms, which grow without bound near 0.
      EXPECT_NEAR(exp(f.log_pitch_gain[j]), exp(log_gain[j]), 2e-4) << "subframe " << j;
      EXPECT_NEAR(f.pitch_frequency[j], 8000.0 / lag[j], 1e-3 * f.pitch_frequency[j])
          << "subframe " << j;
      EXPECT_LE(f.log_pitch_gain[j], log(0.45) + 1e-9);
      EXPECT_GE(f.pitch_frequency[j], 8000.0 / 140 - 1e-9);
      EXPECT_LE(f.pitch_frequency[j], 400.0 + 1e-9);
    }
  }
  EXPECT_GT(voiced, 50);
}

}  // namespace

TEST(ZelIirFilterTest, CreationChecksAndSeamlessCalls) {
  const float b[3] = {0.974827f, -1.94965f, 0.974827f};
  const float a[3] = {1.0f, -1.971999f, 0.972457f};
  const float zero_lead[3] = {0.0f, 1.0f, 0.0f};
  EXPECT_EQ(ZelIirFilter_Create(nullptr, 2, a, 2), nullptr);
  EXPECT_EQ(ZelIirFilter_Create(b, 2, nullptr, 2), nullptr);
  EXPECT_EQ(ZelIirFilter_Create(b, 2, zero_lead, 2), nullptr);
  float long_b[26] = {1.0f};
  EXPECT_EQ(ZelIirFilter_Create(long_b, 25, a, 2), nullptr);

  // A leading denominator coefficient of 2 halves every coefficient.
  const float doubled_a[3] = {2.0f * a[0], 2.0f * a[1], 2.0f * a[2]};
  const float doubled_b[3] = {2.0f * b[0], 2.0f * b[1], 2.0f * b[2]};
  ZelIirFilter* whole = ZelIirFilter_Create(b, 2, a, 2);
  ZelIirFilter* pieces = ZelIirFilter_Create(doubled_b, 2, doubled_a, 2);
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(pieces, nullptr);

  // One call over everything equals calls of 1, 2, 3 ... samples, those
  // shorter than the order included.
  const Samples input = dsp_test::Tone(600, 440.0, 16000, 12000.0);
  std::vector<float> expected(input.size());
  std::vector<float> actual(input.size());
  ASSERT_EQ(ZelIirFilter_Filter(whole, input.data(), 600, expected.data()), 0);
  size_t done = 0;
  for (int32_t length = 1; done < input.size(); ++length) {
    const int32_t count = std::min<int32_t>(length, static_cast<int32_t>(input.size() - done));
    ASSERT_EQ(ZelIirFilter_Filter(pieces, input.data() + done, count, actual.data() + done), 0);
    done += count;
  }
  for (size_t n = 0; n < input.size(); ++n)
    ASSERT_FLOAT_EQ(actual[n], expected[n]) << n;
  EXPECT_EQ(ZelIirFilter_Filter(whole, nullptr, 10, actual.data()), -1);
  EXPECT_EQ(ZelIirFilter_Filter(whole, input.data(), 10, nullptr), -1);
  free(whole);
  free(pieces);
}
