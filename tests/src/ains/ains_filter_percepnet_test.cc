// The percepnet filter: its plumbing with generated Pellan models of known
// constant outputs (unit gains give the input back delayed by 20 ms), the
// gain arithmetic's edge cases and the pitch analysis on periodic input.
#include "src/ains/percepnet/ains_filter_percepnet.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/ains/percepnet/internal/percepnet_dsp.h"
#include "src/common/band_splitter.h"
#include "src/common/zel_log.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_path.h"

namespace {

constexpr int kLatency = 320;

// Writes a model with constant outputs; answers its path ("" on failure).
std::string MakeModel(const char* gain_bias,
                      const char* strength_bias,
                      const char* outputs_per_head = "34") {
  std::string folder = test_support::TempPattern("percepnet_test_");
  if (mkdtemp(folder.data()) == nullptr)
    return "";
  const std::string path = folder + "/model.pellan";
  int exit_code = -1;
  test_support::RunCommand(test_support::PythonPath() + " " PERCEPNET_MODEL_SCRIPT " " + path +
                               " " + gain_bias + " " + strength_bias + " " + outputs_per_head,
                           "", &exit_code);
  return exit_code == 0 ? path : "";
}

// Voiced-like test signal: harmonics of 150 Hz with a little noise.
std::vector<int16_t> TestSignal(int samples, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 100.0f);
  std::vector<int16_t> signal(samples);
  for (int n = 0; n < samples; ++n) {
    float v = noise(rng);
    for (int h = 1; h <= 12; ++h)
      v += 2000.0f / h * sinf(2.0f * static_cast<float>(M_PI) * 150.0f * h * n / 16000.0f + h);
    signal[n] = static_cast<int16_t>(v);
  }
  return signal;
}

// SNR in dB of |output| against |factor| times |input| delayed by kLatency,
// from sample |from| on.
double DelayedSnrDb(const std::vector<int16_t>& input,
                    const std::vector<int16_t>& output,
                    double factor,
                    size_t from) {
  double signal = 0.0, error = 0.0;
  for (size_t n = from; n < output.size(); ++n) {
    const double expected = factor * input[n - kLatency];
    signal += expected * expected;
    error += (output[n] - expected) * (output[n] - expected);
  }
  return 10.0 * log10(signal / (error + 1e-9));
}

// The energy-compensated gain for equal band gains g and no pitch filter.
double CompensatedGain(double g) {
  const double post = g * sin(M_PI / 2 * g);
  const double ratio = g / post;
  return post * sqrt(1.02 * ratio / (0.02 * ratio * ratio + 1.0));
}

struct ModelCase {
  const char* name;
  const char* gain_bias;
  double factor;  // expected output / delayed input
};

TEST(AinsFilterPercepnetTest, ConstantGainModelsScaleTheDelayedInput) {
  const ModelCase kCases[] = {
      {"unit gains, zero strengths", "20", 1.0},
      {"gains 0.5, zero strengths", "0", CompensatedGain(0.5)},
  };
  for (const ModelCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string model = MakeModel(c.gain_bias, "-1");
    ASSERT_FALSE(model.empty());
    std::unique_ptr<AinsFilter> filter(CreateAinsFilterPercepnet(nullptr));
    ASSERT_EQ(filter->SetModelFilePath(model.c_str(), ""), kZelAiFilterOk);
    filter->SetEnabled(1);
    // A three-band 48 kHz layout: low band, then two upper bands.
    const int frames = 60;
    const std::vector<int16_t> low = TestSignal(frames * 320, 1);
    const std::vector<int16_t> upper = TestSignal(frames * 320, 2);
    std::vector<int16_t> low_out, upper_out;
    for (int f = 0; f < frames; ++f) {
      int16_t frame[960];
      for (int i = 0; i < 320; ++i) {
        frame[i] = low[f * 320 + i];
        frame[320 + i] = upper[f * 320 + i];
        frame[640 + i] = upper[f * 320 + i];
      }
      filter->Process(frame, 960, 320);
      low_out.insert(low_out.end(), frame, frame + 320);
      upper_out.insert(upper_out.end(), frame + 320, frame + 640);
      if (f == 0) {
        // The first 320 samples after a reset come from empty state.
        for (int i = 0; i < 960; ++i)
          ASSERT_EQ(frame[i], 0) << i;
      }
    }
    EXPECT_GT(DelayedSnrDb(low, low_out, c.factor, 2 * kLatency), 40.0);
    // Upper bands: delayed exactly, scaled by the top bins' mean gain and
    // truncated.
    for (size_t n = kLatency; n < upper_out.size(); ++n)
      ASSERT_NEAR(upper_out[n], c.factor * upper[n - kLatency], 1.001) << n;
    unlink(model.c_str());
  }
}

// Counts the DSP log lines of one event; installed for one test.
struct LogCounter {
  int32_t event;
  int lines = 0;
  static void Callback(void* context, int32_t event, const char* text) {
    LogCounter* counter = static_cast<LogCounter*>(context);
    if (event == counter->event && strcmp(text, "ains model inference error") == 0)
      ++counter->lines;
  }
};

TEST(AinsFilterPercepnetTest, WithoutModelTheInputPassesDelayed) {
  LogCounter failures{kZelLogAiInferenceFailed};
  ZelSetLogDelegate(&LogCounter::Callback, &failures);
  std::unique_ptr<AinsFilter> filter(CreateAinsFilterPercepnet(nullptr));
  EXPECT_EQ(filter->SetModelFilePath("/nonexistent/percepnet.pellan", ""),
            kZelAiFilterModelNotLoaded);
  EXPECT_EQ(filter->SetWeakSuppress(1), kZelAiFilterNotSupported);
  int weak = 7;
  EXPECT_EQ(filter->GetWeakSuppress(&weak), kZelAiFilterNotSupported);
  EXPECT_EQ(filter->GetPendingFrames(), 0);

  // Disabled: 32 kHz frames are left alone.
  const std::vector<int16_t> wide = TestSignal(640, 3);
  std::vector<int16_t> frame = wide;
  filter->Process32khz(frame.data(), 640);
  EXPECT_EQ(frame, wide);

  filter->SetEnabled(1);
  EXPECT_EQ(filter->IsEnabled(), 1);
  const std::vector<int16_t> low = TestSignal(30 * 320, 4);
  std::vector<int16_t> out;
  for (int f = 0; f < 30; ++f) {
    int16_t hop[320];
    std::copy(low.begin() + f * 320, low.begin() + (f + 1) * 320, hop);
    filter->Process(hop, 320, 320);
    out.insert(out.end(), hop, hop + 320);
  }
  EXPECT_GT(DelayedSnrDb(low, out, 1.0, 2 * kLatency), 40.0);
  // One failure line per hop.
  EXPECT_EQ(failures.lines, 60);

  // After Reset the first frame is silence again.
  filter->Reset();
  int16_t hop[320];
  std::copy(low.begin(), low.begin() + 320, hop);
  filter->Process(hop, 320, 320);
  for (int16_t v : hop)
    ASSERT_EQ(v, 0);
  ZelSetLogDelegate(nullptr, nullptr);
}

// A 32 kHz frame is split, its bands delayed by 320 samples each and merged:
// with unit gains that is the splitter's own round trip delayed by 640
// samples at 32 kHz.
TEST(AinsFilterPercepnetTest, Process32khzWithUnitGainsDelaysTheSplitRoundTrip) {
  const std::string model = MakeModel("20", "-1");
  ASSERT_FALSE(model.empty());
  std::unique_ptr<AinsFilter> filter(CreateAinsFilterPercepnet(nullptr));
  ASSERT_EQ(filter->SetModelFilePath(model.c_str(), ""), kZelAiFilterOk);
  filter->SetEnabled(1);
  ZelBandSplitter* splitter = ZelBandSplitter_Create(320);
  ASSERT_NE(splitter, nullptr);
  const int frames = 40;
  const std::vector<int16_t> input = TestSignal(frames * 640, 8);
  std::vector<int16_t> output, round_trip;
  for (int f = 0; f < frames; ++f) {
    int16_t frame[640], bands[640], merged[640];
    std::copy(input.begin() + f * 640, input.begin() + (f + 1) * 640, frame);
    ZelBandSplitter_Analyze(splitter, frame, 640, bands);
    ZelBandSplitter_Synthesize(splitter, bands, 640, merged);
    round_trip.insert(round_trip.end(), merged, merged + 640);
    filter->Process32khz(frame, 640);
    output.insert(output.end(), frame, frame + 640);
  }
  ZelBandSplitter_Free(splitter);
  double signal = 0.0, error = 0.0;
  for (size_t n = 2 * 640; n < output.size(); ++n) {
    const double expected = round_trip[n - 640];
    signal += expected * expected;
    error += (output[n] - expected) * (output[n] - expected);
  }
  EXPECT_GT(10.0 * log10(signal / (error + 1e-9)), 40.0);
  unlink(model.c_str());
}

// A model whose heads give fewer than 34 values loads, but every hop fails:
// the filter never reads past the network's outputs and keeps unit gains.
TEST(AinsFilterPercepnetTest, ModelWithShortOutputsFailsEachHop) {
  const std::string model = MakeModel("0", "-1", "10");
  ASSERT_FALSE(model.empty());
  LogCounter failures{kZelLogAiInferenceFailed};
  ZelSetLogDelegate(&LogCounter::Callback, &failures);
  std::unique_ptr<AinsFilter> filter(CreateAinsFilterPercepnet(nullptr));
  ASSERT_EQ(filter->SetModelFilePath(model.c_str(), ""), kZelAiFilterOk);
  filter->SetEnabled(1);
  const std::vector<int16_t> low = TestSignal(10 * 320, 9);
  std::vector<int16_t> out;
  for (int f = 0; f < 10; ++f) {
    int16_t hop[320];
    std::copy(low.begin() + f * 320, low.begin() + (f + 1) * 320, hop);
    filter->Process(hop, 320, 320);
    out.insert(out.end(), hop, hop + 320);
  }
  ZelSetLogDelegate(nullptr, nullptr);
  EXPECT_EQ(failures.lines, 20);
  EXPECT_GT(DelayedSnrDb(low, out, 1.0, 2 * kLatency), 40.0);
  unlink(model.c_str());
}

// Layouts the filter cannot serve (more bands than it has delay rings, a
// band length other than 320) leave the frame alone.
TEST(AinsFilterPercepnetTest, UnsupportedLayoutsAreLeftAlone) {
  std::unique_ptr<AinsFilter> filter(CreateAinsFilterPercepnet(nullptr));
  filter->SetEnabled(1);
  const struct {
    int frame_length;
    int band_length;
  } kLayouts[] = {{1280, 320}, {480, 160}, {330, 320}, {0, 320}, {320, 0}};
  for (const auto& layout : kLayouts) {
    std::vector<int16_t> frame = TestSignal(1280, 10);
    const std::vector<int16_t> before = frame;
    filter->Process(frame.data(), layout.frame_length, layout.band_length);
    EXPECT_EQ(frame, before) << layout.frame_length << "/" << layout.band_length;
  }
}

TEST(AinsFilterPercepnetTest, LowFrequencyStartFollowsThePeriod) {
  const struct {
    int period;
    int lf;
  } kCases[] = {{20, 0}, {99, 0}, {100, 1}, {150, 2}, {256, 4}};
  for (const auto& c : kCases)
    EXPECT_EQ(percepnet::LowFrequencyStart(c.period), c.lf) << c.period;
}

// Gains from the arithmetic alone: X = P everywhere (|X|² = 1), equal band
// gains g and strengths r.
struct GainCase {
  const char* name;
  float g;
  float r;
  int period;
  // expected gain of bins 0..9, the rest expecting |rest|
  float low[10];
  float rest;
};

TEST(AinsFilterPercepnetTest, GainArithmeticEdgeCases) {
  const float half = static_cast<float>(CompensatedGain(0.5));
  const GainCase kCases[] = {
      // All g = 1: g' = 1, R = 1, G = 1.
      {"unit gains", 1.0f, 0.0f, 256, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1.0f},
      // Speech dominates (L > 0): the comb weights raise the mixed spectrum
      // and limit bins lf..9 to 1 / weight; period 256 gives lf = 4.
      {"weighted comb, lf 4",
       1.0f,
       1.0f,
       256,
       {1, 1, 1, 1, 1 / 2.5f, 1 / 2.0f, 1 / 1.8f, 1 / 1.6f, 1 / 1.4f, 1 / 1.2f},
       1.0f},
      // Period 99: lf = 0, every low bin is limited.
      {"weighted comb, lf 0",
       1.0f,
       1.0f,
       99,
       {1 / 3.0f, 1 / 3.0f, 1 / 3.0f, 1 / 3.0f, 1 / 2.5f, 1 / 2.0f, 1 / 1.8f, 1 / 1.6f, 1 / 1.4f,
        1 / 1.2f},
       1.0f},
      // L <= 0 dB: no weights, ratio 1, gains stay those of the bands.
      {"no weighting",
       0.5f,
       1.0f,
       256,
       {half, half, half, half, half, half, half, half, half, half},
       half},
  };
  float ones[percepnet::kBins], zeros[percepnet::kBins];
  for (int k = 0; k < percepnet::kBins; ++k) {
    ones[k] = 1.0f;
    zeros[k] = 0.0f;
  }
  float band_energy[percepnet::kBands];
  percepnet::BandSums(ones, band_energy);
  for (const GainCase& c : kCases) {
    SCOPED_TRACE(c.name);
    float g[percepnet::kBands], r[percepnet::kBands];
    for (int b = 0; b < percepnet::kBands; ++b) {
      g[b] = c.g;
      r[b] = c.r;
    }
    const percepnet::GainInputs in = {ones, zeros, ones, zeros, band_energy, g, r, c.period};
    float speech_ratio = 0.0f;
    float gains[percepnet::kBins];
    percepnet::ComputeBinGains(in, &speech_ratio, gains);
    for (int k = 0; k < 10; ++k)
      EXPECT_NEAR(gains[k], c.low[k], 1e-5) << k;
    for (int k = 10; k < percepnet::kBins; ++k)
      ASSERT_NEAR(gains[k], c.rest, 1e-5) << k;
  }
}

// Steps 5 and 10 to 18 of a hop (band energies, speech ratio, comb mix,
// limit, post-filter, energy compensation, expansion) in numpy, double
// precision. Reads per case: period, speech ratio, then 161 values each of
// Re X, Im X, Re P, Im P and 34 each of g and r; prints the new speech
// ratio and the 161 gains.
constexpr char kGainReference[] = R"(
import sys
import numpy as np
E = np.array([0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 29, 32, 36,
              40, 45, 51, 57, 64, 72, 81, 91, 102, 114, 128, 143, 160])
W = np.array([3, 3, 3, 3, 2.5, 2, 1.8, 1.6, 1.4, 1.2])
def band_sums(v):
    out = np.zeros(34)
    for b in range(33):
        w = E[b + 1] - E[b]
        for j in range(w):
            out[b] += (1 - j / w) * v[E[b] + j]
            out[b + 1] += j / w * v[E[b] + j]
    out[0] *= 2; out[33] *= 2
    return out
def expand(u):
    out = np.zeros(161)
    for b in range(33):
        w = E[b + 1] - E[b]
        for j in range(w):
            out[E[b] + j] = u[b] + (u[b + 1] - u[b]) * j / w
    out[160] = u[33]
    return out
v = [float(t) for t in sys.stdin.read().split()]
results = []
while v:
    period, s = int(v[0]), v[1]; v = v[2:]
    xr, xi, pr, pi = (np.array(v[i * 161:(i + 1) * 161]) for i in range(4)); v = v[644:]
    g, r = np.array(v[:34]), np.array(v[34:68]); v = v[68:]
    X, P = xr + 1j * xi, pr + 1j * pi
    ex = band_sums(np.abs(X) ** 2)
    t = g.mean()
    s = (t / max(1 - t, 1e-4) + s) * 0.5
    L = min(30, max(-30, 20 * np.log10(s))) if s > 0 else -30
    lf = int(period * 161 * 0.000125 - 1.0)
    alpha, beta = expand(1 - r), expand(r)
    weight = np.ones(161)
    if L > 0:
        weight[lf:10] = W[lf:10]
    mixed = alpha * X + beta * weight * P
    rho = np.ones(161)
    rho[lf:10] = np.sqrt(np.abs(mixed[lf:10]) ** 2 / np.maximum(np.abs(X[lf:10]) ** 2, 0.01))
    gp = g * np.sin(np.pi / 2 * g)
    R = np.sum(ex * g) / (np.sum(ex * gp) + 1e-6)
    G = np.sqrt(1.02 * R / (0.02 * R * R + 1))
    gains = expand(gp * G)
    ceiling = 1 / np.maximum(rho, 1e-4)
    gains[lf:] = np.where(gains[lf:] > ceiling[lf:], ceiling[lf:], np.maximum(gains[lf:], 0))
    results += [s] + list(gains)
print(' '.join('%.10g' % x for x in results))
)";

TEST(AinsFilterPercepnetTest, GainArithmeticMatchesNumpy) {
  const struct {
    int period;
    float speech_ratio;
    float gain_scale;  // g drawn from [0, gain_scale]
  } kCases[] = {{60, 0.3f, 1.0f}, {230, 2.0f, 1.0f}, {120, 0.0f, 0.3f}, {256, 5.0f, 1.0f}};
  std::mt19937 rng(77);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::ostringstream input;
  std::vector<float> computed;
  char number[32];
  for (const auto& c : kCases) {
    float x_real[percepnet::kBins], x_imag[percepnet::kBins];
    float p_real[percepnet::kBins], p_imag[percepnet::kBins];
    float g[percepnet::kBands], r[percepnet::kBands];
    for (int k = 0; k < percepnet::kBins; ++k) {
      // Some bins nearly silent, so that the 0.01 floor of the limit matters.
      const float level = k % 7 == 3 ? 0.01f : 50.0f;
      x_real[k] = level * normal(rng);
      x_imag[k] = level * normal(rng);
      p_real[k] = 150.0f * normal(rng);
      p_imag[k] = 150.0f * normal(rng);
    }
    for (int b = 0; b < percepnet::kBands; ++b) {
      g[b] = c.gain_scale * uniform(rng);
      r[b] = uniform(rng);
    }
    snprintf(number, sizeof(number), "%d %.9g\n", c.period, c.speech_ratio);
    input << number;
    for (const float* values : {x_real, x_imag, p_real, p_imag})
      for (int k = 0; k < percepnet::kBins; ++k) {
        snprintf(number, sizeof(number), "%.9g ", values[k]);
        input << number;
      }
    for (const float* values : {g, r})
      for (int b = 0; b < percepnet::kBands; ++b) {
        snprintf(number, sizeof(number), "%.9g ", values[b]);
        input << number;
      }
    input << "\n";
    float energy[percepnet::kBins];
    for (int k = 0; k < percepnet::kBins; ++k)
      energy[k] = x_real[k] * x_real[k] + x_imag[k] * x_imag[k];
    float band_energy[percepnet::kBands];
    percepnet::BandSums(energy, band_energy);
    const percepnet::GainInputs in = {x_real, x_imag, p_real, p_imag, band_energy, g, r, c.period};
    float speech_ratio = c.speech_ratio;
    float gains[percepnet::kBins];
    percepnet::ComputeBinGains(in, &speech_ratio, gains);
    computed.push_back(speech_ratio);
    computed.insert(computed.end(), gains, gains + percepnet::kBins);
  }
  std::istringstream reference(test_support::RunPython(kGainReference, input.str()));
  for (size_t i = 0; i < computed.size(); ++i) {
    double expected = 0.0;
    ASSERT_TRUE(reference >> expected) << i;
    ASSERT_NEAR(computed[i], expected, 2e-5 * (1.0 + fabs(expected)))
        << "case " << i / (percepnet::kBins + 1) << " value " << i % (percepnet::kBins + 1);
  }
}

TEST(AinsFilterPercepnetTest, PitchAnalysisFindsThePeriodOfAPulseTrain) {
  for (int period : {40, 80, 100, 157, 230}) {
    SCOPED_TRACE(period);
    float history[percepnet::kPitchBuffer];
    for (int n = 0; n < percepnet::kPitchBuffer; ++n) {
      // Decaying pulses, period |period|.
      const int phase = n % period;
      history[n] = 8000.0f * expf(-0.15f * phase) * cosf(0.9f * phase);
    }
    int previous_period = 0;
    float previous_gain = 0.0f;
    float correlation = 0.0f;
    const int found =
        percepnet::PitchAnalysis(history, &previous_period, &previous_gain, &correlation);
    EXPECT_NEAR(found, period, 2);
    EXPECT_EQ(previous_period, found);
    EXPECT_GT(previous_gain, 0.5f);
    EXPECT_GT(correlation, 0.5f);
  }
}

}  // namespace
