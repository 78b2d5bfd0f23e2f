// The echo and noise suppression gain: its gain table against scipy, the
// floors of the two passes, the echo pass's high-band cap, the band mapping
// and reset; then the classic noise suppression chain (noise estimator and
// gain on the post-processor's framing) scored with numpy's segmental SNR on
// espeak-ng speech in white, pink and babble-like noise.
#include "src/aecns/zel_suppression_gain.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/aecns/internal/speech_presence_weight.h"
#include "src/aecns/noise_estimator.h"
#include "src/common/audio_utils.h"
#include "src/vad/zel_voice_probability.h"
#include "tests/src/aecns/noise_test_spectra.h"
#include "tests/src/common/dsp_test_signals.h"
#include "tests/support/command_output.h"

namespace {

struct GainDeleter {
  void operator()(ZelSuppressionGain* g) const { ZelSuppressionGain_Free(g); }
};
using GainPtr = std::unique_ptr<ZelSuppressionGain, GainDeleter>;

constexpr float kMinus70Db = 0.00031622776f;

double AmplitudeDb(double gain) {
  return 20.0 * log10(gain);
}

TEST(SuppressionGainTest, GainTableMatchesScipysExponentialIntegral) {
  GainPtr gain(ZelSuppressionGain_Create(16000, 257, 1));
  ASSERT_TRUE(gain);
  const std::string reference = test_support::RunPython(
      "import numpy as np\nfrom scipy.special import exp1\n"
      "t = np.exp(0.5 * exp1(np.arange(1, 512) / 100.0))\n"
      "print(' '.join('%.9g' % v for v in t))\n");
  std::istringstream values(reference);
  for (int i = 0; i < kZelSuppressionGainTableSize - 1; ++i) {
    double expected = 0.0;
    ASSERT_TRUE(values >> expected) << i;
    EXPECT_NEAR(gain->gain_table[i], expected, 2e-6 * expected) << i;
  }
  EXPECT_EQ(gain->gain_table[kZelSuppressionGainTableSize - 1], 1.0f);
}

// Runs |frames| frames of per-bin signal, echo and noise powers through a
// per-bin gain object; answers the last final and echo gains.
void RunFrames(ZelSuppressionGain* gain,
               int frames,
               float signal,
               float echo,
               float noise,
               std::vector<float>* final_gain,
               std::vector<float>* echo_gain) {
  const int32_t n = gain->bins;
  const std::vector<float> y(n, signal), e(n, echo), d(n, noise);
  final_gain->assign(n, -1.0f);
  echo_gain->assign(n, -1.0f);
  for (int f = 0; f < frames; ++f)
    ZelSuppressionGain_Process(gain, y.data(), e.data(), d.data(), final_gain->data(),
                               echo_gain->data());
}

// The weight without the logarithm off the ramp: every float from a
// quarter of the low end to four times the high start, and the special
// values, against the logarithm's answer.
TEST(SuppressionGainTest, SpeechWeightEqualsTheLevelRuleEverywhere) {
  const auto same = [](float snr) {
    const float want = ZelSpeechWeightAtLevel(10.0f * log10f(snr));
    const float got = ZelSpeechWeight(snr);
    return memcmp(&want, &got, sizeof(float)) == 0;
  };
  int mismatches = 0;
  for (float snr = kZelSpeechWeightLowEnd / 4.0f; snr <= 4.0f * kZelSpeechWeightHighStart;
       snr = nextafterf(snr, 1.0f)) {
    if (!same(snr) && ++mismatches <= 3)
      ADD_FAILURE() << "snr " << snr;
  }
  EXPECT_EQ(mismatches, 0);
  for (const float snr :
       {0.0f, -0.0f, 1e-10f, -1e-3f, 1.0f, 1e30f, std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_TRUE(same(snr)) << snr;
  }
}

TEST(SuppressionGainTest, PassesSettleOnTheirFloors) {
  // Noise alone (signal = noise power) drives the noise pass to the floor of
  // the type; an echo estimate above the signal drives the echo pass to
  // -70 dB; an empty band sits on the floor from the first frame.
  struct Case {
    const char* name;
    std::vector<int32_t> types;  // set in this order
    float signal, echo, noise;
    int frames;
    double final_db, echo_db;
  };
  const Case kCases[] = {
      {"noise type 0", {0}, 100.0f, 0.0f, 100.0f, 50, -12.0, 0.0},
      {"noise type 1", {1}, 100.0f, 0.0f, 100.0f, 50, -17.0, 0.0},
      {"noise type 2", {2}, 100.0f, 0.0f, 100.0f, 50, -17.0, 0.0},
      {"noise type 3", {3}, 100.0f, 0.0f, 100.0f, 50, -70.0, 0.0},
      {"noise type 4", {4}, 100.0f, 0.0f, 100.0f, 50, -70.0, 0.0},
      {"noise type -1", {-1}, 100.0f, 0.0f, 100.0f, 50, -20.0, 0.0},
      {"noise type 9", {9}, 100.0f, 0.0f, 100.0f, 50, -20.0, 0.0},
      {"type 5 keeps type 3's floor", {3, 5}, 100.0f, 0.0f, 100.0f, 50, -70.0, 0.0},
      {"type 6 keeps type 0's floor", {0, 6}, 100.0f, 0.0f, 100.0f, 50, -12.0, 0.0},
      {"echo above the signal", {0}, 100.0f, 1e4f, 0.0f, 50, -70.0, -70.0},
      {"empty band, first frame", {0}, 0.0f, 0.0f, 0.0f, 1, -70.0, -70.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GainPtr gain(ZelSuppressionGain_Create(16000, 257, 0));
    ASSERT_TRUE(gain);
    for (int32_t type : c.types)
      ZelSuppressionGain_SetType(gain.get(), type);
    std::vector<float> final_gain, echo_gain;
    RunFrames(gain.get(), c.frames, c.signal, c.echo, c.noise, &final_gain, &echo_gain);
    for (int k = 0; k < 257; k += 32) {
      EXPECT_NEAR(AmplitudeDb(final_gain[k]), c.final_db, 0.1) << k;
      EXPECT_NEAR(AmplitudeDb(echo_gain[k]), c.echo_db, 0.1) << k;
    }
  }
  // A clean signal far above both estimates passes.
  GainPtr gain(ZelSuppressionGain_Create(16000, 257, 0));
  ZelSuppressionGain_SetType(gain.get(), 3);
  std::vector<float> final_gain, echo_gain;
  RunFrames(gain.get(), 20, 1e6f, 1.0f, 1.0f, &final_gain, &echo_gain);
  for (float g : final_gain)
    EXPECT_GT(g, 0.99f);
}

TEST(SuppressionGainTest, HighBandCapFollowsTheMiddleBandsAndTheErle) {
  // 24 bands; the signal is clean in every band, but the echo fills bands 17
  // to 19 so that their echo gain is low. With the cap the bands from 20 up
  // cannot open further than limit = a c + s (a - a c).
  const int32_t bins = 257;
  GainPtr gain(ZelSuppressionGain_Create(16000, bins, 1));
  ASSERT_TRUE(gain);
  ASSERT_EQ(gain->bands, 24);
  const int m = 24;
  std::vector<float> y(m, 1e6f), echo(m, 1.0f), zeros(m, 0.0f), g(m);
  for (int k = 17; k <= 19; ++k)
    echo[k] = 2e6f;
  struct Case {
    float erle_db;
    int32_t cap;
  };
  for (const Case c : {Case{0.0f, 0}, Case{-1.0f, 1}, Case{10.0f, 1}, Case{30.0f, 1}}) {
    SCOPED_TRACE(std::to_string(c.erle_db) + " cap " + std::to_string(c.cap));
    ZelSuppressionGain_Reset(gain.get());
    ZelSuppressionGain_SetErleDb(gain.get(), c.erle_db);
    ZelSuppressionGain_SetHighBandCap(gain.get(), c.cap);
    for (int f = 0; f < 20; ++f) {
      ZelSuppressionGain_ComputeGain(gain.get(), &gain->echo_state, y.data(), echo.data(),
                                     kZelSuppressionEchoPass, g.data());
    }
    const float a = (g[17] + g[18] + g[19]) / 3.0f;
    EXPECT_LT(a, 0.01f);
    if (!c.cap) {
      EXPECT_GT(g[22], 0.99f);
      continue;
    }
    const float s = (gain->presence[17] + gain->presence[18] + gain->presence[19]) / 3.0f;
    const float attenuation = std::min(powf(10.0f, -c.erle_db / 20.0f), 1.0f);
    const float limit = a * attenuation + s * (a - a * attenuation);
    for (int k = 20; k < m; ++k)
      EXPECT_NEAR(g[k], limit, 1e-6f) << k;
    EXPECT_GT(g[16], 0.99f);  // below band 20 untouched
    // The noise pass never takes the cap.
    ZelSuppressionGain_ComputeGain(gain.get(), &gain->noise_state, y.data(), zeros.data(),
                                   kZelSuppressionNoisePass, g.data());
    EXPECT_GT(g[22], 0.99f);
  }

  // With at most two open bands the whole echo gain is the -70 dB floor.
  for (int open : {2, 3}) {
    std::vector<float> mostly_echo(m, 2e6f);
    for (int k = 0; k < open; ++k)
      mostly_echo[k] = 1.0f;
    ZelSuppressionGain_Reset(gain.get());
    ZelSuppressionGain_SetHighBandCap(gain.get(), 1);
    for (int f = 0; f < 20; ++f) {
      ZelSuppressionGain_ComputeGain(gain.get(), &gain->echo_state, y.data(), mostly_echo.data(),
                                     kZelSuppressionEchoPass, g.data());
    }
    if (open == 2)
      EXPECT_EQ(g[0], kMinus70Db);
    else
      EXPECT_GT(g[0], 0.99f);
  }
}

// ComputeGain written out in numpy in single precision from the gain's
// description (the decision-directed SNR, local and global presence, the
// smoothed absence, presence probability, the LSA gain from scipy's E1, the
// floor, and the echo pass's high-band cap). Input: frames of (Y, D) per
// band, ARGUMENTS the pass, floor, cap and ERLE; output per frame: the gains,
// then the clean powers kept.
const char kComputeGainReference[] = R"py(
import sys
import numpy as np
from scipy.special import exp1
f = np.float32
table = np.empty(512, dtype=np.float32)
table[:511] = np.exp(0.5 * exp1(np.arange(1, 512) / 100.0))
table[511] = 1.0
args = ARGUMENTS.split()
echo_pass, floor, cap, erle = int(args[0]), f(args[1]), int(args[2]), f(args[3])
frames = np.frombuffer(sys.stdin.buffer.read(), dtype=np.float32).reshape(-1, 2, 24)
clean = np.zeros(24, f)
smoothed = np.zeros(24, f)
absence = np.zeros(24, f)
with np.errstate(over='ignore', under='ignore'):
    for y, d in frames:
        dp = np.minimum(d, y) + f(1e-10)
        gamma = np.maximum(y / dp, f(1))
        h = f(0.6) * clean / (dp + clean)
        xi = (gamma - f(1)) * (f(0.3) + h) + clean / dp * (f(0.7) - h)
        xi = np.where(xi > 0, xi, f(1e-5)).astype(f)
        smoothed = f(0.8) * xi + f(0.2) * smoothed
        level = f(10) * np.log10(smoothed + f(1e-10))
        local = np.where(level <= -20, f(0.1),
                         np.where(level < -15, f(1.8000001) * level / f(10) + f(3.7), f(1)))
        g_level = f(10) * np.log10(f(np.sum(smoothed, dtype=np.float64) / 24) + f(1e-10))
        glob = f(0.1) if g_level <= -10 else (f(1) if g_level >= -5
                                              else f(1.8000001) * g_level / f(10) + f(1.9000001))
        v = gamma * xi / (f(1) + xi)
        vc = np.clip(v, f(0.01), f(5.12))
        q = np.minimum(f(1) - local * glob, f(0.998))
        absence = f(0.95) * q + f(0.05) * absence
        qa = np.maximum(absence, q)
        p = np.where(qa >= f(0.9), f(0.001),
                     (f(1) - qa) / ((f(1) - qa) + qa * (f(1) + xi) * np.exp(-v)))
        lsa = xi / (f(1) + xi) * table[(vc * f(100) + f(0.5)).astype(np.int32) - 1]
        gain = np.minimum(np.maximum(floor + p * (lsa - floor), floor), f(1))
        clean = gain * gain * y
        if echo_pass and cap:
            a = f(np.sum(gain[17:20], dtype=np.float64) / 3)
            s = f(np.sum(p[17:20], dtype=np.float64) / 3)
            c = min(f(np.exp(f(-0.11512925) * erle)), f(1))
            limit = a * c + s * (a - a * c)
            gain[20:] = np.minimum(gain[20:], limit)
            if np.count_nonzero(gain >= f(0.1)) <= 2:
                gain[:] = f(0.00031622776)
        print(' '.join(repr(float(x)) for x in np.concatenate((gain, clean))))
)py";

// Every gain and kept clean power of both passes, frame by frame, against
// the numpy rendering: 24 bands of random powers at SNRs that cross the
// presence ramps, a band without signal and one whose disturbance exceeds
// the signal; the noise pass at the -17 dB floor, the echo pass with and
// without the high-band cap.
TEST(SuppressionGainTest, ComputeGainMatchesItsNumpyRendering) {
  constexpr int kBands = 24;
  const float kSnrDb[] = {-30, -22, -17, -12, -8, -6, 0, 10, 25, -25, -14, 5, 40, -40, -9, 3};
  uint32_t seed = 7;
  const auto uniform = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  std::vector<float> frames;  // per frame: Y, then D
  for (float snr_db : kSnrDb) {
    std::vector<float> y(kBands), d(kBands);
    for (int k = 0; k < kBands; ++k) {
      d[k] = 1e3f * (0.2f + uniform());
      y[k] = d[k] * powf(10.0f, (snr_db + 12.0f * (uniform() - 0.5f)) / 10.0f);
    }
    y[3] = 0.0f;
    d[5] = 4.0f * y[5];
    frames.insert(frames.end(), y.begin(), y.end());
    frames.insert(frames.end(), d.begin(), d.end());
  }
  const std::string bytes(reinterpret_cast<const char*>(frames.data()),
                          frames.size() * sizeof(float));
  struct Case {
    int32_t pass;
    int32_t type;  // of the noise pass: 1 gives the -17 dB floor
    int32_t cap;
    const char* arguments;
  };
  const Case kCases[] = {
      {kZelSuppressionNoisePass, 1, 0, "0 0.14125374 0 -1"},
      {kZelSuppressionEchoPass, 1, 0, "1 0.00031622776 0 -1"},
      {kZelSuppressionEchoPass, 1, 1, "1 0.00031622776 1 12"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arguments);
    std::istringstream text(test_support::RunPython(
        std::string("ARGUMENTS = '") + c.arguments + "'\n" + kComputeGainReference, bytes));
    GainPtr gain(ZelSuppressionGain_Create(16000, 257, 1));
    ASSERT_EQ(gain->bands, kBands);
    ZelSuppressionGain_SetType(gain.get(), c.type);
    ZelSuppressionGain_SetHighBandCap(gain.get(), c.cap);
    ZelSuppressionGain_SetErleDb(gain.get(), c.cap ? 12.0f : -1.0f);
    ZelSuppressionGainState* state =
        c.pass == kZelSuppressionEchoPass ? &gain->echo_state : &gain->noise_state;
    std::vector<float> g(kBands);
    size_t frame = 0;
    for (std::string line; std::getline(text, line); ++frame) {
      ASSERT_LT(frame, std::size(kSnrDb));
      std::istringstream numbers(line);
      std::vector<double> want(2 * kBands);
      for (double& v : want)
        ASSERT_TRUE(static_cast<bool>(numbers >> v)) << line;
      const float* y = frames.data() + 2 * kBands * frame;
      ZelSuppressionGain_ComputeGain(gain.get(), state, y, y + kBands, c.pass, g.data());
      for (int k = 0; k < kBands; ++k) {
        EXPECT_NEAR(g[k], want[k], 1e-5 * want[k]) << "frame " << frame << " band " << k;
        EXPECT_NEAR(state->previous_clean[k], want[kBands + k], 1e-4 * want[kBands + k] + 1e-30)
            << "frame " << frame << " band " << k;
      }
    }
    EXPECT_EQ(frame, std::size(kSnrDb));
  }
}

TEST(SuppressionGainTest, BandsMapBackToBinsAndResetRepeats) {
  for (int32_t rate : {16000, 32000}) {
    const int32_t bins = rate == 16000 ? 257 : 513;
    SCOPED_TRACE(bins);
    GainPtr gain(ZelSuppressionGain_Create(rate, bins, 1));
    ASSERT_TRUE(gain);
    ZelSuppressionGain_SetType(gain.get(), 0);
    // Noise alone everywhere: every band, and so every bin, at -12 dB.
    const std::vector<float> noise(bins, 50.0f), zeros(bins, 0.0f);
    std::vector<float> g(bins), ge(bins);
    for (int f = 0; f < 50; ++f)
      ZelSuppressionGain_Process(gain.get(), noise.data(), zeros.data(), noise.data(), g.data(),
                                 ge.data());
    for (int32_t k = 0; k < bins; ++k) {
      EXPECT_NEAR(AmplitudeDb(g[k]), -12.0, 0.1) << k;
      EXPECT_NEAR(ge[k], 1.0f, 1e-3f) << k;
    }
    // The same frames after a reset give the same gains, and echo_gain_out
    // may be left out.
    std::vector<float> first(bins), again(bins);
    std::vector<float> speechy(bins);
    for (int32_t k = 0; k < bins; ++k)
      speechy[k] = 50.0f + 5000.0f * static_cast<float>(k % 17);
    ZelSuppressionGain_Reset(gain.get());
    EXPECT_EQ(gain->erle_db, -1.0f);
    ZelSuppressionGain_Process(gain.get(), speechy.data(), zeros.data(), noise.data(), first.data(),
                               nullptr);
    ZelSuppressionGain_Reset(gain.get());
    ZelSuppressionGain_Process(gain.get(), speechy.data(), zeros.data(), noise.data(), again.data(),
                               nullptr);
    EXPECT_EQ(first, again);
  }
  // Refused geometry; a NaN in the input stays inside the table.
  EXPECT_EQ(ZelSuppressionGain_Create(16000, 514, 1), nullptr);
  EXPECT_EQ(ZelSuppressionGain_Create(0, 257, 1), nullptr);
  GainPtr gain(ZelSuppressionGain_Create(16000, 257, 0));
  std::vector<float> nan_signal(257, NAN), noise(257, 1.0f), g(257);
  ZelSuppressionGain_Process(gain.get(), nan_signal.data(), noise.data(), noise.data(), g.data(),
                             nullptr);
  ZelSuppressionGain_Process(nullptr, noise.data(), noise.data(), noise.data(), g.data(), nullptr);
  ZelSuppressionGain_SetType(nullptr, 1);
  ZelSuppressionGain_Reset(nullptr);
  ZelSuppressionGain_Free(nullptr);
}

// --- The classic noise suppression chain -----------------------------------

constexpr int32_t kRate = 16000;
constexpr int32_t kFrame = 320;
// Noise alone before the speech: the type 1 gate needs 250 frames of a
// stable noise before the estimate reaches the gain.
constexpr int32_t kLeadIn = 6 * kRate;

// The noise suppression of one core at a classic level: noise estimator and
// suppression gain of that type, the voice probability of the capture gating
// learning, the estimator's own level as the level after gain control.
std::vector<float> Suppress(const std::vector<float>& input, int32_t level) {
  noise_test::Stft stft(kRate);
  std::unique_ptr<ZelNoiseEstimator, void (*)(ZelNoiseEstimator*)> noise(
      ZelNoiseEstimator_Create(kRate, 257, kFrame), ZelNoiseEstimator_Free);
  GainPtr gain(ZelSuppressionGain_Create(kRate, 257, 1));
  std::unique_ptr<ZelVoiceProbability, void (*)(ZelVoiceProbability*)> vad(
      ZelVoiceProbability_Create(3), ZelVoiceProbability_Free);
  ZelNoiseEstimator_SetType(noise.get(), level);
  ZelSuppressionGain_SetType(gain.get(), level);
  ZelNoiseEstimator_SetMusicResult(noise.get(), -1.0f);
  std::vector<float> output(input.size() + stft.delay(), 0.0f);
  std::vector<float> estimate(257), g(257);
  const std::vector<float> zeros(257, 0.0f);
  std::vector<float> block(kFrame, 0.0f);
  int16_t pcm[kFrame];
  for (size_t at = 0; at < output.size(); at += kFrame) {
    for (int32_t i = 0; i < kFrame; ++i)
      block[i] = at + i < input.size() ? input[at + i] : 0.0f;
    float_to_int16_scaled(block.data(), pcm, kFrame, 1.0f);
    const float voice =
        0.5f * (ZelVoiceProbability_Process(vad.get(), pcm, kRate, 1, kFrame / 2) +
                ZelVoiceProbability_Process(vad.get(), pcm + kFrame / 2, kRate, 1, kFrame / 2));
    ZelNoiseEstimator_SetVoiceProbability(noise.get(), voice);
    ZelNoiseEstimator_SetGainOffset(noise.get(), ZelNoiseEstimator_GetNoiseLevel(noise.get()));
    stft.Analyze(block.data());
    ZelNoiseEstimator_Process(noise.get(), stft.power().data(), estimate.data());
    ZelSuppressionGain_Process(gain.get(), stft.power().data(), zeros.data(), estimate.data(),
                               g.data(), nullptr);
    std::vector<float> out(kFrame);
    stft.Synthesize(g.data(), out.data());
    for (int32_t i = 0; i < kFrame && at + i < output.size(); ++i)
      output[at + i] = out[i];
  }
  // Aligned with the input.
  output.erase(output.begin(), output.begin() + stft.delay());
  output.resize(input.size());
  return output;
}

std::vector<float> Pink(size_t count, uint32_t seed) {
  // White noise through Paul Kellet's economy 1/f filter.
  const std::vector<float> white = noise_test::WhiteNoise(count, 1.0f, seed);
  std::vector<float> pink(count);
  double b0 = 0, b1 = 0, b2 = 0;
  for (size_t i = 0; i < count; ++i) {
    b0 = 0.99765 * b0 + white[i] * 0.0990460;
    b1 = 0.96300 * b1 + white[i] * 0.2965164;
    b2 = 0.57000 * b2 + white[i] * 1.0526913;
    pink[i] = static_cast<float>(b0 + b1 + b2 + white[i] * 0.1848);
  }
  return pink;
}

std::vector<float> Babble(size_t count) {
  // Four talkers of other sentences, pitches and rates, each looped.
  const char* kTalkers[] = {
      "-p 30 -s 150 'Nothing is as hard as it looks from far away, said the old sailor.'",
      "-p 70 -s 190 'Please bring the blue folder to the meeting on Thursday morning.'",
      "-p 50 -s 130 -v en-us 'A gentle rain fell on the market while people talked.'",
      "-p 90 -s 170 'Numbers and letters were written across the whole white board.'",
  };
  std::vector<float> babble(count, 0.0f);
  size_t offset = 0;
  for (const char* talker : kTalkers) {
    const dsp_test::Samples voice =
        dsp_test::RunPipeline(std::string("espeak-ng --stdout ") + talker + " | sox -D -t wav - " +
                              dsp_test::RawFormat(kRate, 1) + " -");
    EXPECT_GT(voice.size(), 1000u);
    if (voice.empty())
      continue;
    offset += voice.size() / 3;
    for (size_t i = 0; i < count; ++i)
      babble[i] += voice[(i + offset) % voice.size()];
  }
  return babble;
}

double Rms(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i)
    sum += static_cast<double>(x[i]) * x[i];
  return sqrt(sum / std::max<size_t>(to - from, 1));
}

std::string Floats(const std::vector<float>& x, size_t from) {
  return std::string(reinterpret_cast<const char*>(x.data() + from), (x.size() - from) * 4);
}

// numpy's segmental SNR of each of |signals| against |clean|, over 20 ms
// segments where the clean speech is within 40 dB of its loudest segment,
// each segment's SNR limited to [-10, 35] dB.
std::vector<double> SegmentalSnr(const std::vector<float>& clean,
                                 const std::vector<std::vector<float>>& signals) {
  std::string input = Floats(clean, kLeadIn);
  for (const std::vector<float>& s : signals)
    input += Floats(s, kLeadIn);
  const std::string program =
      "import sys\nimport numpy as np\n"
      "n = " +
      std::to_string(clean.size() - kLeadIn) +
      "\n"
      "data = np.frombuffer(sys.stdin.buffer.read(), dtype='<f4').astype(np.float64)\n"
      "arrays = data.reshape(-1, n)\n"
      "seg = 320\nm = n // seg\n"
      "c = arrays[0][:m * seg].reshape(m, seg)\n"
      "ce = (c ** 2).sum(axis=1)\n"
      "active = ce > ce.max() * 1e-4\n"
      "for y in arrays[1:]:\n"
      "    e = ((c - y[:m * seg].reshape(m, seg)) ** 2).sum(axis=1)\n"
      "    snr = 10 * np.log10(ce[active] / np.maximum(e[active], 1e-9))\n"
      "    print('%.4f' % np.clip(snr, -10, 35).mean())\n";
  std::istringstream values(test_support::RunPython(program, input));
  std::vector<double> result;
  double v = 0.0;
  while (values >> v)
    result.push_back(v);
  EXPECT_EQ(result.size(), signals.size());
  result.resize(signals.size(), 0.0);
  return result;
}

TEST(NoiseSuppressionChainTest, SegmentalSnrRisesWithTheLevelAndSpeechKeepsItsLevel) {
  const dsp_test::Samples speech = dsp_test::Speech(kRate);
  ASSERT_GT(speech.size(), static_cast<size_t>(kRate));
  const size_t count = kLeadIn + speech.size();
  std::vector<float> clean(count, 0.0f);
  for (size_t i = 0; i < speech.size(); ++i)
    clean[kLeadIn + i] = speech[i];
  const double speech_rms = Rms(clean, kLeadIn, count);

  struct Noise {
    const char* name;
    bool stationary;
    std::vector<float> samples;
  };
  const Noise kNoises[] = {
      {"white", true, noise_test::WhiteNoise(count, 1.0f, 11)},
      {"pink", true, Pink(count, 12)},
      {"babble", false, Babble(count)},
  };
  const double kSnrs[] = {0.0, 5.0, 10.0};
  const int32_t kLevels[] = {1, 2, 3};
  for (const Noise& noise : kNoises) {
    const double noise_rms = Rms(noise.samples, 0, count);
    for (double snr : kSnrs) {
      SCOPED_TRACE(std::string(noise.name) + " at " + std::to_string(snr) + " dB");
      const double scale = speech_rms / noise_rms / pow(10.0, snr / 20.0);
      std::vector<float> noisy(count);
      for (size_t i = 0; i < count; ++i)
        noisy[i] = clean[i] + static_cast<float>(scale * noise.samples[i]);
      std::vector<std::vector<float>> signals = {noisy};
      for (int32_t level : kLevels)
        signals.push_back(Suppress(noisy, level));
      const std::vector<double> seg = SegmentalSnr(clean, signals);
      // Noise reduction over the last half second of the lead-in, where the
      // noise is alone.
      std::vector<double> reduction;
      for (size_t i = 1; i < signals.size(); ++i)
        reduction.push_back(20.0 * log10(Rms(noisy, kLeadIn - kRate / 2, kLeadIn) /
                                         Rms(signals[i], kLeadIn - kRate / 2, kLeadIn)));
      printf(
          "%-6s %4.1f dB: segmental SNR %6.2f noisy, %6.2f / %6.2f / %6.2f at levels 1/2/3; "
          "noise reduced by %5.1f / %5.1f / %5.1f dB\n",
          noise.name, snr, seg[0], seg[1], seg[2], seg[3], reduction[0], reduction[1],
          reduction[2]);
      // Levels 1 and 2 differ only in the start-up gate of level 1; level 3
      // goes down to -70 dB.
      EXPECT_GE(reduction[1], reduction[0] - 0.5);
      EXPECT_GE(reduction[2], reduction[1]);
      if (noise.stationary) {
        for (size_t i = 1; i < seg.size(); ++i)
          EXPECT_GT(seg[i], seg[0] + 3.0) << "level " << kLevels[i - 1];
        EXPECT_GT(reduction[0], 10.0);
        EXPECT_GT(reduction[2], reduction[1] + 20.0);
      } else {
        // Babble is voice to the voice-probability detector: levels 1 and 2
        // do not learn it, level 3 gains a little. None makes it worse.
        for (size_t i = 1; i < seg.size(); ++i)
          EXPECT_GT(seg[i], seg[0] - 0.5) << "level " << kLevels[i - 1];
      }
    }
  }

  // Speech over a faint noise (40 dB below it) keeps its level within 1 dB.
  std::vector<float> faint(count);
  const std::vector<float> hiss = noise_test::WhiteNoise(count, 1.0f, 13);
  const double hiss_scale = speech_rms / Rms(hiss, 0, count) / 100.0;
  for (size_t i = 0; i < count; ++i)
    faint[i] = clean[i] + static_cast<float>(hiss_scale * hiss[i]);
  for (int32_t level : kLevels) {
    SCOPED_TRACE(level);
    const std::vector<float> out = Suppress(faint, level);
    EXPECT_NEAR(20.0 * log10(Rms(out, kLeadIn, count) / speech_rms), 0.0, 1.0);
  }
}

}  // namespace
