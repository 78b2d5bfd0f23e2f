#include "src/agc/agc_ebur128.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/agc/internal/k_weighting.h"
#include "src/common/audio_utils.h"
#include "src/common/zel_log.h"
#include "tests/src/common/dsp_test_signals.h"
#include "tests/support/command_output.h"

namespace {

using dsp_test::Samples;

struct AgcDeleter {
  void operator()(ZelAgcEbuR128* agc) const { ZelAgcEbuR128_Free(agc); }
};
using AgcPtr = std::unique_ptr<ZelAgcEbuR128, AgcDeleter>;

// An independent loudness meter: the published 48 kHz K-weighting (other
// rates are resampled to 48 kHz first), 400 ms blocks with 75 % overlap,
// the absolute gate at -70 LUFS and the relative gate 10 LU below.
constexpr char kLoudnessMeter[] = R"(
import sys, numpy as np
from scipy import signal
x = np.frombuffer(sys.stdin.buffer.read(), dtype='<i2').astype(np.float64) / 32768.0
x = x.reshape(-1, channels).T
if rate != 48000:
    x = signal.resample_poly(x, 48000, rate, axis=1)
b1 = [1.53512485958697, -2.69169618940638, 1.19839281085285]
a1 = [1.0, -1.69065929318241, 0.73248077421585]
b2 = [1.0, -2.0, 1.0]
a2 = [1.0, -1.99004745483398, 0.99007225036621]
y = signal.lfilter(b2, a2, signal.lfilter(b1, a1, x, axis=1), axis=1)
step, size = 4800, 19200
energies = []
for start in range(0, y.shape[1] - size + 1, step):
    energies.append(np.sum(np.mean(y[:, start:start + size] ** 2, axis=1)))
e = np.array(energies)
loud = -0.691 + 10 * np.log10(np.maximum(e, 1e-20))
e = e[loud > -70]
gate = -0.691 + 10 * np.log10(np.mean(e)) - 10
e = e[-0.691 + 10 * np.log10(e) > gate]
print('%.3f' % (-0.691 + 10 * np.log10(np.mean(e))))
)";

double MeasureLufs(const Samples& samples, int32_t rate, int32_t channels) {
  const std::string program =
      "rate, channels = " + std::to_string(rate) + ", " + std::to_string(channels) + kLoudnessMeter;
  const std::string output = test_support::RunPython(program, dsp_test::ToBytes(samples));
  return atof(output.c_str());
}

// Speech at |rate| repeated to |seconds| on |channels| channels (the same
// on both), scaled by |gain_db|.
Samples SpeechSignal(int32_t rate, int32_t channels, double seconds, double gain_db) {
  const Samples speech = dsp_test::Speech(rate);
  const size_t frames = static_cast<size_t>(seconds * rate);
  const double scale = pow(10.0, gain_db / 20.0);
  Samples signal(frames * channels);
  for (size_t t = 0; t < frames; ++t) {
    for (int32_t c = 0; c < channels; ++c)
      signal[t * channels + c] = static_cast<int16_t>(lrint(speech[t % speech.size()] * scale));
  }
  return signal;
}

// Runs 20 ms frames through |agc|, the voice probability set for every
// frame; answers the output.
Samples RunFrames(ZelAgcEbuR128* agc,
                  const Samples& in,
                  int32_t rate,
                  int32_t channels,
                  float voice_probability,
                  float music = -1.0f) {
  Samples out = in;
  const size_t frame = static_cast<size_t>(rate / 50) * channels;
  for (size_t start = 0; start + frame <= out.size(); start += frame) {
    ZelAgcEbuR128_SetVoiceProbability(agc, voice_probability);
    ZelAgcEbuR128_SetMusicResult(agc, music);
    ZelAgcEbuR128_Process(agc, out.data() + start, rate, channels, rate / 50);
  }
  return out;
}

// Three steady tones with a slow swell: music-like content whose peaks stay
// below the limiter's knee at -14 LUFS.
Samples Chord(int32_t rate, int32_t channels, double seconds, double gain_db) {
  const size_t frames = static_cast<size_t>(seconds * rate);
  const double scale = 8000.0 * pow(10.0, gain_db / 20.0);
  Samples signal(frames * channels);
  for (size_t t = 0; t < frames; ++t) {
    const double time = static_cast<double>(t) / rate;
    const double swell = 0.85 + 0.15 * sin(2.0 * M_PI * 0.3 * time);
    const double value =
        swell * (sin(2.0 * M_PI * 500.0 * time) + sin(2.0 * M_PI * 1500.0 * time + 1.0) +
                 sin(2.0 * M_PI * 3000.0 * time + 2.0));
    for (int32_t c = 0; c < channels; ++c)
      signal[t * channels + c] = static_cast<int16_t>(lrint(scale * value));
  }
  return signal;
}

struct RateCase {
  const char* name;
  int32_t rate;
  int32_t channels;
};
// The independent meter's loudness is the controller's at 48 kHz only: at
// another rate the controller's 48 kHz weighting acts as if every frequency
// were higher (SixteenKilohertzKeepsThe48kHzWeightingAndBlockLength).
const RateCase kRates[] = {{"48 kHz stereo", 48000, 2}, {"48 kHz mono", 48000, 1}};

TEST(ZelAgcEbuR128Test, MeasuresSpeechAt48kHz) {
  for (const RateCase& test : kRates) {
    SCOPED_TRACE(test.name);
    const double input_lufs =
        MeasureLufs(SpeechSignal(test.rate, test.channels, 20.0, 0.0), test.rate, test.channels);
    // -24 LUFS: 10 dB below the target.
    const Samples speech = SpeechSignal(test.rate, test.channels, 20.0, -24.0 - input_lufs);
    AgcPtr agc(ZelAgcEbuR128_Create());
    ASSERT_TRUE(agc);
    RunFrames(agc.get(), speech, test.rate, test.channels, 0.95f);
    EXPECT_NEAR(agc->desired_gain_db, 10.0f, 0.5f);
  }
}

TEST(ZelAgcEbuR128Test, SettlesAtMinusFourteenLufs) {
  for (const RateCase& test : kRates) {
    SCOPED_TRACE(test.name);
    const double input_lufs =
        MeasureLufs(Chord(test.rate, test.channels, 10.0, 0.0), test.rate, test.channels);
    const Samples chord = Chord(test.rate, test.channels, 20.0, -24.0 - input_lufs);
    AgcPtr agc(ZelAgcEbuR128_Create());
    const Samples out = RunFrames(agc.get(), chord, test.rate, test.channels, 0.95f);
    // The last 10 s, long after the gain has settled.
    const Samples settled(out.begin() + out.size() / 2, out.end());
    EXPECT_NEAR(MeasureLufs(settled, test.rate, test.channels), -14.0, 1.0);
  }
}

// |H(f)| in dB of a fourth-order section at |rate|.
double ResponseDb(const ZelKWeighting& filter, double frequency, int32_t rate) {
  const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * frequency / rate);
  std::complex<double> numerator = 0.0;
  std::complex<double> denominator = 0.0;
  std::complex<double> power = 1.0;
  for (int i = 0; i < 5; ++i) {
    numerator += static_cast<double>(filter.b[i]) * power;
    denominator += static_cast<double>(filter.a[i]) * power;
    power *= z;
  }
  return 20.0 * log10(std::abs(numerator / denominator));
}

TEST(ZelAgcEbuR128Test, WeightingMatchesThe48kHzResponse) {
  // The reference: the two published 48 kHz stages in double precision.
  auto reference_db = [](double frequency) {
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * frequency / 48000.0);
    auto stage = [&z](const double* b, const double* a) {
      return (b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z);
    };
    const double shelf_b[] = {1.53512485958697, -2.69169618940638, 1.19839281085285};
    const double shelf_a[] = {1.0, -1.69065929318241, 0.73248077421585};
    const double high_pass_b[] = {1.0, -2.0, 1.0};
    const double high_pass_a[] = {1.0, -1.99004745483398, 0.99007225036621};
    return 20.0 * log10(std::abs(stage(shelf_b, shelf_a) * stage(high_pass_b, high_pass_a)));
  };
  // One single-precision section is coarse near its high-pass poles (below
  // about 200 Hz it is off by 0.1 dB and more): the comparison covers
  // 300 Hz and up.
  const double kFrequencies[] = {300.0, 1000.0, 1700.0, 3000.0, 6000.0, 12000.0};
  for (const double frequency : kFrequencies) {
    EXPECT_NEAR(ResponseDb(kZelKWeighting, frequency, 48000), reference_db(frequency), 0.2)
        << frequency << " Hz";
  }
}

// At 16000 Hz the 48000 Hz section runs unchanged and a block is still 4800
// frames: the first block energy, after 300 ms, is that of the chord through
// the published section, rendered here in double precision.
TEST(ZelAgcEbuR128Test, SixteenKilohertzKeepsThe48kHzWeightingAndBlockLength) {
  const double b[] = {1.5351248, -5.7619457, 8.11691, -5.0884819, 1.1983927};
  const double a[] = {1.0, -3.6807065, 5.0870447, -3.1315465, 0.72520894};
  const Samples chord = Chord(16000, 1, 0.3, 0.0);
  ASSERT_EQ(chord.size(), 4800u);
  std::vector<double> x(chord.size()), y(chord.size());
  double energy = 0.0;
  for (size_t n = 0; n < chord.size(); ++n) {
    x[n] = chord[n] / 32767.0;
    double value = 0.0;
    for (size_t i = 0; i < 5 && i <= n; ++i)
      value += b[i] * x[n - i] - (i > 0 ? a[i] * y[n - i] : 0.0);
    y[n] = value;
    energy += value * value;
  }
  energy /= 4800.0;

  AgcPtr agc(ZelAgcEbuR128_Create());
  const Samples first(chord.begin(), chord.end() - 320);
  RunFrames(agc.get(), first, 16000, 1, 0.95f);
  EXPECT_EQ(agc->meter.energy_count, 0);  // 280 ms: no block yet
  RunFrames(agc.get(), Samples(chord.end() - 320, chord.end()), 16000, 1, 0.95f);
  ASSERT_EQ(agc->meter.energy_count, 1);
  EXPECT_NEAR(agc->meter.energies[0], energy, 1e-4 * energy);
}

TEST(ZelAgcEbuR128Test, HoldsWithoutVoiceAndKeepsTheGainOverSilence) {
  const Samples chord = Chord(16000, 1, 10.0, -10.0);
  // Never told of voice: holding at 0 dB, the samples pass unchanged.
  AgcPtr agc(ZelAgcEbuR128_Create());
  EXPECT_EQ(RunFrames(agc.get(), chord, 16000, 1, -1.0f), chord);
  EXPECT_EQ(agc->state, 0);
  EXPECT_EQ(agc->desired_gain_db, 0.0f);

  // The floor has learnt the chord's peaks by now, so even voiced it does
  // not start adapting: a level 9 dB above the floor is what starts it.
  RunFrames(agc.get(), chord, 16000, 1, 0.95f);
  EXPECT_EQ(agc->state, 0);

  // Voiced from the start, then silence: adapting ends after three quiet
  // blocks and the gain reached is held.
  agc.reset(ZelAgcEbuR128_Create());
  RunFrames(agc.get(), chord, 16000, 1, 0.95f);
  EXPECT_EQ(agc->state, 1);
  const float reached = agc->smooth_gain_db;
  EXPECT_GT(reached, 3.0f);
  // Five blocks of silence: the first still holds the chord's tail, the
  // third quiet block ends adapting.
  const Samples silence(4800 * 5, 0);
  RunFrames(agc.get(), silence, 16000, 1, 0.95f);
  EXPECT_EQ(agc->state, 0);
  EXPECT_NEAR(agc->held_gain_db, reached, 0.5f);
  EXPECT_NEAR(agc->desired_gain_db, agc->held_gain_db, 1e-6f);

  // Louder than the target: the gain never goes below 0 dB while adapting.
  AgcPtr loud(ZelAgcEbuR128_Create());
  RunFrames(loud.get(), Chord(16000, 1, 5.0, 3.0), 16000, 1, 0.95f);
  EXPECT_EQ(loud->state, 1);
  EXPECT_EQ(loud->desired_gain_db, 0.0f);

  // Invalid calls change nothing.
  Samples frame(320, 1000);
  ZelAgcEbuR128_Process(loud.get(), frame.data(), 16000, 3, 100);
  ZelAgcEbuR128_Process(loud.get(), frame.data(), 0, 1, 320);
  ZelAgcEbuR128_Process(loud.get(), frame.data(), 48000, 2, 961);
  ZelAgcEbuR128_Process(nullptr, frame.data(), 16000, 1, 320);
  EXPECT_EQ(frame, Samples(320, 1000));
}

// Collects the smoothed gains of the loudness controller's log lines.
void CollectSmoothGain(void* context, int32_t event, const char* text) {
  const char* field = strstr(text, "smooth_gain=");
  if (event == kZelLogAgcGainChanged && field)
    static_cast<std::vector<float>*>(context)->push_back(strtof(field + 12, nullptr));
}

TEST(ZelAgcEbuR128Test, MusicSlowsTheGainAndEachLoggedStepExceedsADecibel) {
  const Samples chord = Chord(16000, 1, 6.0, -20.0);
  std::vector<float> logged;
  ZelSetLogDelegate(&CollectSmoothGain, &logged);
  AgcPtr speech(ZelAgcEbuR128_Create());
  RunFrames(speech.get(), chord, 16000, 1, 0.95f, 0.0f);
  ZelSetLogDelegate(nullptr, nullptr);
  AgcPtr music(ZelAgcEbuR128_Create());
  RunFrames(music.get(), chord, 16000, 1, 0.95f, 1.0f);
  // Both want the same gain; with music it rises about twenty times slower.
  EXPECT_NEAR(music->desired_gain_db, speech->desired_gain_db, 0.5f);
  EXPECT_GT(speech->smooth_gain_db, 0.8f * speech->desired_gain_db);
  EXPECT_LT(music->smooth_gain_db, 0.5f * speech->smooth_gain_db);
  EXPECT_EQ(music->music, 1);

  // Each step exceeds 1 dB; the line rounds both gains to 0.1 dB.
  ASSERT_GE(logged.size(), 2u);
  float previous = 0.0f;
  for (const float gain : logged) {
    EXPECT_GT(fabsf(gain - previous), 0.9f);
    previous = gain;
  }
}

}  // namespace
