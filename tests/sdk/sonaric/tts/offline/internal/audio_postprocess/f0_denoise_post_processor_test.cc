/*
 * Checks the F0 denoise stage from its small helpers up to the complete processor, on signals made
 * in the test. Mask, region, frame and crossfade helpers are held against worked tables. The
 * transforms, the frame classifier and the vocoder synthesis are compared with numpy programs,
 * which receive their input as text from Join and answer with numbers that ParseNumbers reads.
 * Voice is imitated by PulseTrain sent through ThroughResonances, hiss by HighNoise, and
 * ResponseDb supplies the true envelope. The processor tests then measure the lost harmonics and
 * demand that closed samples and refused input come back bit for bit. The random generators have
 * fixed seeds, so every run sees the same signals.
 */
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/f0_denoise_post_processor.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <complex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/internal/vocoder_analysis.h"
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/internal/vocoder_fft.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"
#include "tests/support/command_output.h"

namespace sonaric {
namespace {

constexpr int kRate = 16000;

std::string Join(const std::vector<double>& values) {
  std::ostringstream out;
  // 17 significant digits bring a double back unchanged, so the numpy side works on exactly the
  // same input.
  out.precision(17);
  for (size_t i = 0; i < values.size(); ++i)
    out << (i ? " " : "") << values[i];
  return out.str();
}

// Stops at the first token that is not a number, for instance in a Python error message. The
// callers therefore compare the number of values before they use them.
std::vector<double> ParseNumbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> values;
  double v;
  while (in >> v)
    values.push_back(v);
  return values;
}

// Runs of 1s of a mask as "start-end" texts.
std::vector<std::string> Runs(const std::vector<uint8_t>& mask) {
  // The end is exclusive: {0, 1, 1, 0, 1} gives "1-3" and "4-5". A run that reaches the end of the
  // mask is closed there.
  std::vector<std::string> runs;
  for (size_t i = 0; i < mask.size();) {
    if (!mask[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < mask.size() && mask[j])
      ++j;
    runs.push_back(std::to_string(i) + "-" + std::to_string(j));
    i = j;
  }
  return runs;
}

TEST(F0DenoiseMaskTest, MarksTargetsAndThePauseBeforeThem) {
  constexpr int32_t kPad = 0;
  const std::vector<int32_t> kTargets = {7, 8};
  // A token covers its duration times the hop in samples, and the durations together must account
  // for every sample. In the first row 2 + 3 + 1 frames of 4 samples make 24; token 7 takes frames
  // 2 to 5 and so samples 8 to 20. With a pause of 2 frames before it, the run grows by 8 samples
  // at the front.
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    std::vector<int32_t> durations;
    size_t samples;
    int32_t hop;
    int32_t pad;
    bool ok;
    std::vector<std::string> runs;
  };
  const Case kCases[] = {
      {"a target token", {3, 7, 4}, {2, 3, 1}, 24, 4, kPad, true, {"8-20"}},
      {"a pause before a target joins it", {3, 0, 7, 4}, {2, 2, 3, 1}, 32, 4, kPad, true, {"8-28"}},
      {"a pause after a target does not", {7, 0, 4}, {1, 2, 1}, 8, 2, kPad, true, {"0-2"}},
      {"a target first", {8, 3}, {2, 2}, 8, 2, kPad, true, {"0-4"}},
      {"no target", {3, 4}, {1, 1}, 2, 1, kPad, true, {}},
      {"durations short of the PCM", {3, 7}, {1, 1}, 3, 1, kPad, false, {}},
      {"a zero duration", {3, 7}, {0, 2}, 2, 1, kPad, false, {}},
      {"counts differ", {3, 7}, {1}, 1, 1, kPad, false, {}},
      {"no hop", {7}, {1}, 0, 0, kPad, false, {}},
      {"negative PAD id", {7}, {1}, 1, 1, -1, false, {}},
      {"overflowing durations", {7, 7}, {INT32_MAX, INT32_MAX}, 0, INT32_MAX, kPad, false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts with five stale ones, so a mask that was extended instead of rebuilt would fail in
    // both size and runs.
    std::vector<uint8_t> mask(5, 1);
    EXPECT_EQ(c.ok,
              BuildF0DenoiseMask(c.ids, c.durations, c.samples, c.hop, c.pad, kTargets, &mask));
    if (c.ok) {
      EXPECT_EQ(c.samples, mask.size());
      EXPECT_EQ(c.runs, Runs(mask));
    }
  }
  EXPECT_FALSE(BuildF0DenoiseMask({7}, {1}, 1, 1, kPad, kTargets, nullptr));
}

TEST(F0DenoiseRegionsTest, WidensByTenMillisecondsAndMerges) {
  struct Case {
    const char* name;
    size_t samples;
    std::vector<std::pair<size_t, size_t>> runs;
    // Each run grows by 160 samples on both sides and is then clipped to the signal. With a gap of
    // 320 the first run ends at 1100 + 160 = 1260 and the second starts at 1420 - 160 = 1260;
    // touching regions become one. One more sample of gap keeps them apart.
    std::vector<std::pair<size_t, size_t>> regions;
  };
  // 16 kHz: the margin is 160 samples; gaps up to 320 merge.
  const Case kCases[] = {
      {"a run at sample 0 starts at 0", 2000, {{0, 100}}, {{0, 260}}},
      {"a run at the end is clipped", 2000, {{1950, 2000}}, {{1790, 2000}}},
      {"a gap of 320 merges", 4000, {{1000, 1100}, {1420, 1500}}, {{840, 1660}}},
      {"a gap of 321 does not", 4000, {{1000, 1100}, {1421, 1500}}, {{840, 1260}, {1261, 1660}}},
      {"a piece shorter than the margin", 100, {{50, 60}}, {{0, 100}}},
      {"no run", 500, {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> mask(c.samples, 0);
    // The runs are half-open, like the regions expected back.
    for (const auto& [from, to] : c.runs)
      std::fill(mask.begin() + from, mask.begin() + to, 1);
    EXPECT_EQ(c.regions, F0DenoiseRegions(mask, kRate));
  }
}

TEST(F0DenoiseFramesTest, PositionsCountsAndCrossfade) {
  // Frames are 5 ms apart, 80 samples at 16 kHz. 1000 samples hold 12 whole steps, and the frame
  // at position 0 makes 13.
  EXPECT_EQ(13, F0DenoiseFrameCount(1000, kRate));
  EXPECT_EQ(560, F0DenoiseFramePosition(7, kRate, 1000));
  // Frame 13 would lie at 1040 and is clipped to the length; negative frames are clipped to 0.
  EXPECT_EQ(1000, F0DenoiseFramePosition(13, kRate, 1000));
  EXPECT_EQ(0, F0DenoiseFramePosition(-2, kRate, 1000));
  EXPECT_EQ(110, F0DenoiseFramePosition(1, 22050, 1000));  // 110.25

  // One flagged frame at 16 kHz: 80 samples, ramps of 40.
  for (int64_t i = 0; i < 80; ++i) {
    // Both ends start at exactly 0 and reach 1 at the fortieth sample, so the divisor is 39 and
    // not 40. The two middle samples, 39 and 40, both have full weight.
    const double expected = i < 40 ? i / 39.0 : (79 - i) / 39.0;
    EXPECT_EQ(expected, F0DenoiseCrossfadeWeight(i, 80, 40)) << i;
  }
  // A ramp of one sample has no slope, and ramp - 1 would be a divisor of 0. The outer sample must
  // come out as 0 and the middle one as 1; with no ramp at all the weight is 1 from the start.
  EXPECT_EQ(0.0, F0DenoiseCrossfadeWeight(0, 3, 1));
  EXPECT_EQ(1.0, F0DenoiseCrossfadeWeight(1, 3, 1));
  EXPECT_EQ(1.0, F0DenoiseCrossfadeWeight(0, 1, 0));
}

TEST(VocoderFftTest, MatchesNumpyAtEverySizeAndRefusesBeyondTheLargest) {
  const std::vector<int> kSizes = {16, 32, 64, 1024};
  std::mt19937 random(5);
  std::normal_distribution<double> gauss;
  std::string input;
  std::vector<std::vector<double>> signals;
  for (int n : kSizes) {
    std::vector<double> x(n);
    for (double& v : x)
      v = gauss(random);
    // The signals are kept for the C++ transforms, while the same values go to Python as one line
    // per size.
    signals.push_back(x);
    input += Join(x) + "\n";
  }
  const std::string output = test_support::RunPython(
      "import sys, numpy as np\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    x = np.array([float(v) for v in line.split()])\n"
      "    r = np.fft.rfft(x)\n"
      "    c = np.fft.fft(x + 1j * x[::-1])\n"
      "    print(' '.join(repr(v) for v in np.concatenate([r.real, r.imag, c.real, c.imag])))\n",
      input);
  std::istringstream lines(output);
  for (size_t s = 0; s < kSizes.size(); ++s) {
    const int n = kSizes[s];
    SCOPED_TRACE(n);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const std::vector<double> expected = ParseNumbers(line);
    // For each signal come the real and then the imaginary parts of the half spectrum, followed by
    // those of the full complex spectrum. For n = 16 that is 2 * 9 + 2 * 16 = 50 numbers.
    ASSERT_EQ(static_cast<size_t>((n / 2 + 1) * 2 + 2 * n), expected.size());
    VocoderRealFft real(n);
    ASSERT_TRUE(real.ok());
    std::vector<std::complex<double>> bins(n / 2 + 1);
    real.Forward(signals[s].data(), bins.data());
    // Grows with the size because the bins are sums over n values; it also leaves room for
    // transforms that run in single precision.
    const double tolerance = 1e-5 * n;
    for (int k = 0; k <= n / 2; ++k) {
      EXPECT_NEAR(expected[k], bins[k].real(), tolerance) << k;
      EXPECT_NEAR(expected[n / 2 + 1 + k], bins[k].imag(), tolerance) << k;
    }
    std::vector<double> back(n);
    real.Inverse(bins.data(), back.data());
    // The inverse does not divide by the length, so a round trip returns n times the signal.
    // Callers have to scale it themselves.
    for (int j = 0; j < n; ++j)
      EXPECT_NEAR(signals[s][j] * n, back[j], tolerance) << j;
    // The complex transform: the signal forwards and backwards.
    const int m = n;
    VocoderComplexFft complex_fft(m);
    ASSERT_TRUE(complex_fft.ok());
    std::vector<std::complex<double>> z(m), spectrum(m), restored(m);
    for (int j = 0; j < m; ++j)
      z[j] = {signals[s][j], signals[s][n - 1 - j]};
    complex_fft.Forward(z.data(), spectrum.data());
    // Skips the real transform's numbers: 18 of them for n = 16, after which the complex spectrum
    // begins.
    const size_t base = (n / 2 + 1) * 2;
    for (int k = 0; k < m; ++k) {
      EXPECT_NEAR(expected[base + k], spectrum[k].real(), tolerance) << k;
      EXPECT_NEAR(expected[base + m + k], spectrum[k].imag(), tolerance) << k;
    }
    complex_fft.Inverse(spectrum.data(), restored.data());
    for (int j = 0; j < m; ++j)
      EXPECT_NEAR(std::abs(z[j] * static_cast<double>(m) - restored[j]), 0.0, tolerance) << j;
  }
  // These sizes are refused, but not for being too large. The distinction matters to the
  // processor, which leaves a region unchanged when its transform would be too large and does not
  // treat that as an error.
  for (int size : {8, 48, 100}) {
    EXPECT_FALSE(VocoderRealFft(size).ok()) << size;
    EXPECT_FALSE(VocoderRealFft(size).TooLarge()) << size;
  }
  EXPECT_FALSE(VocoderRealFft(32768).ok());
  EXPECT_TRUE(VocoderRealFft(32768).TooLarge());
  EXPECT_TRUE(VocoderRealFft(16384).ok());
}

// A 150 Hz unit pulse train through two resonances (700 and 1800 Hz) and
// the filter's magnitude response.
struct Resonator {
  double hz;
  // Sets how quickly the resonance rings out through the pole radius exp(-pi * bandwidth / rate),
  // about 0.977 for 120 Hz. It stays below 1 for any positive bandwidth, which keeps the recursion
  // stable.
  double bandwidth_hz;
};
const Resonator kResonances[] = {{700.0, 120.0}, {1800.0, 200.0}};

std::vector<double> ThroughResonances(const std::vector<double>& input) {
  std::vector<double> y = input;
  // The resonances act one after the other on the same buffer, each as a recursive filter with two
  // poles. The state starts from zero for each of them; carrying it over would mix the first
  // filter's tail into the second.
  for (const Resonator& r : kResonances) {
    const double radius = exp(-M_PI * r.bandwidth_hz / kRate);
    const double a1 = 2.0 * radius * cos(2.0 * M_PI * r.hz / kRate);
    const double a2 = -radius * radius;
    double y1 = 0.0, y2 = 0.0;
    for (double& v : y) {
      const double out = v + a1 * y1 + a2 * y2;
      // The older value has to be moved first, otherwise both delays would hold the newest output.
      y2 = y1;
      y1 = out;
      v = out;
    }
  }
  return y;
}

// Evaluates the same two filters on the unit circle instead of running them. The coefficients must
// stay in step with ThroughResonances: a2 is -radius * radius there, which turns into a plus sign
// in this denominator.
double ResponseDb(double hz) {
  std::complex<double> h = 1.0;
  const std::complex<double> z = std::exp(std::complex<double>(0.0, -2.0 * M_PI * hz / kRate));
  for (const Resonator& r : kResonances) {
    const double radius = exp(-M_PI * r.bandwidth_hz / kRate);
    const double a1 = 2.0 * radius * cos(2.0 * M_PI * r.hz / kRate);
    h /= 1.0 - a1 * z + radius * radius * z * z;
  }
  return 20.0 * log10(std::abs(h));
}

std::vector<double> PulseTrain(int samples, double hz) {
  std::vector<double> x(samples, 0.0);
  // The position keeps its fraction and is cut only for the index. At 150 Hz the spacing is 106.67
  // samples, so pulses land at 0, 106 and 213 and the average pitch stays exact, where a rounded
  // period would drift.
  for (double t = 0.0; t < samples; t += kRate / hz)
    x[static_cast<size_t>(t)] = 1.0;
  return x;
}

std::vector<double> HighNoise(int samples, double gain, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> gauss;
  // Two extra values, because each output sample looks two places ahead.
  std::vector<double> white(samples + 2);
  for (double& v : white)
    v = gauss(random);
  // A second difference: most of its magnitude lies above 3 kHz.
  std::vector<double> x(samples);
  // This difference has no gain at 0 Hz, about 1.2 at 3 kHz and 4 at 8 kHz, so the result is hiss
  // with very little in the low band where voice has its harmonics.
  for (int i = 0; i < samples; ++i)
    x[i] = gain * (white[i + 2] - 2.0 * white[i + 1] + white[i]);
  return x;
}

TEST(F0DenoiseClassifierTest, FlagsEqualANumpyClassifier) {
  // 0.6 s: voiced, loud high noise, quiet high noise, voiced plus noise.
  const int n = 9600;
  std::vector<double> voiced = ThroughResonances(PulseTrain(n, 150.0));
  std::vector<double> loud = HighNoise(n, 0.2, 1);
  std::vector<double> quiet = HighNoise(n, 0.002, 2);
  std::vector<double> x(n);
  // Each quarter is 2400 samples or 30 frames: voiced from frame 0, loud from 30, quiet from 60
  // and mixed from 90. The quiet noise has a hundredth of the loud one's amplitude and falls below
  // the level threshold of 5 % of the loudest frame.
  for (int i = 0; i < n; ++i) {
    if (i < 2400)
      x[i] = 0.05 * voiced[i];
    else if (i < 4800)
      x[i] = loud[i];
    else if (i < 7200)
      x[i] = quiet[i];
    else
      x[i] = 0.05 * voiced[i] + 0.5 * loud[i];
  }
  // The mask opens over all of it but 0.2 to 0.25 s.
  std::vector<uint8_t> mask(n, 1);
  // Closes frames 40 to 49, which lie in the middle of the loud noise and would be flagged
  // otherwise.
  std::fill(mask.begin() + 3200, mask.begin() + 4000, 0);
  std::vector<uint8_t> flags;
  ASSERT_EQ(0, ClassifyF0DenoiseFrames(x, mask, kRate, &flags));
  // 9600 samples are 120 steps of 80, plus the frame at 0.
  ASSERT_EQ(static_cast<size_t>(121), flags.size());

  // Sent as a second line of numbers. The script analyses only frames whose 400-sample window fits
  // into the signal and prints "0 0" for the rest. It opens a frame when any mask sample from its
  // position up to the next frame's is set.
  std::vector<double> mask_values(mask.begin(), mask.end());
  // Python prints per frame the flag and whether a feature lies within 1e-4
  // of a threshold, where float transforms may tip the decision.
  const std::string output = test_support::RunPython(
      "import sys, numpy as np\n"
      "lines = sys.stdin.read().split('\\n')\n"
      "x = np.array([float(v) for v in lines[0].split()])\n"
      "mask = np.array([float(v) for v in lines[1].split()])\n"
      "fs = 16000; n = len(x); d = int(0.025 * fs)\n"
      "count = n * 1000 // (5 * fs) + 1\n"
      "def pos(k):\n"
      "    v = fs * 5.0 * k / 1000.0\n"
      "    return 0 if v <= 0 else (n if v >= n else int(np.floor(v + 0.5)))\n"
      "w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(d) / (d - 1))\n"
      "frames = [k for k in range(count) if pos(k) <= n - d]\n"
      "freq = np.arange(d // 2 + 1) * fs / d\n"
      "rms, high, mid = [], [], []\n"
      "for k in frames:\n"
      "    seg = x[pos(k):pos(k) + d] * w\n"
      "    rms.append(np.sqrt(np.sum(seg * seg) / d))\n"
      "    m = np.abs(np.fft.fft(seg, d))[: d // 2 + 1]\n"
      "    total = 1e-12 + m.sum()\n"
      "    high.append(m[freq > 3000].sum() / total)\n"
      "    mid.append(m[(freq >= 1000) & (freq <= 3000)].sum() / total)\n"
      "thr = 0.05 * max(rms)\n"
      "out = []\n"
      "for i in range(count):\n"
      "    if i >= len(frames):\n"
      "        out.append('0 0'); continue\n"
      "    allowed = mask[pos(i):pos(i + 1)].max(initial=0) > 0\n"
      "    h, m_ = high[i], mid[i]\n"
      "    flag = allowed and rms[i] > thr and ((h > 0.6 and m_ < 0.15) or (h > 0.55 and m_ >= "
      "0.3))\n"
      "    near = any(abs(a - b) < 1e-4 for a, b in ((h, 0.6), (h, 0.55), (m_, 0.15), (m_, 0.3), "
      "(rms[i], thr)))\n"
      "    out.append('%d %d' % (flag, near))\n"
      "print(' '.join(out))\n",
      Join(x) + "\n" + Join(mask_values) + "\n");
  const std::vector<double> expected = ParseNumbers(output);
  ASSERT_EQ(flags.size() * 2, expected.size());
  int flagged = 0;
  for (size_t k = 0; k < flags.size(); ++k) {
    flagged += flags[k];
    // Frames close to a threshold are passed over, as either answer would be right for them;
    // everywhere else the flags must be equal.
    if (expected[2 * k + 1] == 0.0) {
      EXPECT_EQ(static_cast<int>(expected[2 * k]), flags[k]) << "frame " << k;
    }
  }
  // The loud noise and the noisy voiced part are flagged, not the rest.
  EXPECT_GT(flagged, 40);
  // Frames picked from inside their sections, away from the borders where a window covers two
  // kinds of signal.
  EXPECT_EQ(0, flags[10]);  // voiced
  EXPECT_EQ(1, flags[35]);  // loud noise
  EXPECT_EQ(0, flags[45]);  // loud noise, mask closed
  EXPECT_EQ(0, flags[85]);  // quiet noise
}

TEST(F0DenoiseClassifierTest, ShortPiecesAndQuietFramesStayUnflagged) {
  std::vector<uint8_t> flags;
  // Shorter than the 25 ms window.
  ASSERT_EQ(0, ClassifyF0DenoiseFrames(std::vector<double>(399, 0.1), std::vector<uint8_t>(399, 1),
                                       kRate, &flags));
  EXPECT_EQ(std::vector<uint8_t>(5, 0), flags);
  // 1000 samples: frames 0..7 analysed; the loud noise of the first half
  // is flagged, its quiet copy (under 5 % of the loudest rms) is not.
  std::vector<double> x = HighNoise(1000, 1.0, 3);
  // From here the noise has 1 % of its former amplitude, below the 5 % that a frame needs.
  for (int i = 500; i < 1000; ++i)
    x[i] *= 0.01;
  ASSERT_EQ(0, ClassifyF0DenoiseFrames(x, std::vector<uint8_t>(1000, 1), kRate, &flags));
  // Frame 7 starts at 560 and its 400-sample window ends at 960, inside the signal and wholly
  // within the quiet half. Frame 8 would need samples up to 1040, so it and the later ones are not
  // analysed, yet they still get a flag of 0.
  ASSERT_EQ(13u, flags.size());
  EXPECT_EQ(1, flags[0]);
  EXPECT_EQ(0, flags[7]);
  for (size_t k = 8; k < 13; ++k)
    EXPECT_EQ(0, flags[k]) << k;  // not analysed
}

// Sorts its own copy, so the caller's order is kept. For an even count it returns the upper of the
// two middle values; the input must not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

TEST(VocoderTest, AnalysesAPulseTrainThroughTwoResonances) {
  const int n = 8000;
  const std::vector<double> x = ThroughResonances(PulseTrain(n, 150.0));
  VocoderAnalysis analysis;
  ASSERT_EQ(0, AnalyzeVocoder(x, kRate, &analysis));
  // 8000 samples are 500 ms, which gives 100 steps of 5 ms and one more frame.
  ASSERT_EQ(101u, analysis.f0.size());
  EXPECT_EQ(80, analysis.hop);
  EXPECT_EQ(1024, analysis.fft_size);
  const int half = analysis.fft_size / 2;
  // Frames away from the ends: F0, envelope shape (up to one gain) and
  // aperiodicity.
  std::vector<double> offsets;
  // Leaves out 50 ms at either end, where the analysis windows reach beyond the signal.
  for (size_t k = 10; k < 90; ++k) {
    EXPECT_NEAR(150.0, analysis.f0[k], 1.5) << k;
    for (int i = 0; i <= half; ++i) {
      const double hz = static_cast<double>(i) * kRate / analysis.fft_size;
      // The spectrogram holds power, hence the factor 10, whereas ResponseDb takes 20 for a
      // magnitude. The difference should be the same everywhere, because an unknown overall gain
      // is all that may separate the two.
      if (hz >= 200.0 && hz <= 0.4 * kRate)
        offsets.push_back(10.0 * log10(analysis.spectrogram[k][i]) - ResponseDb(hz));
      if (hz < 3000.0) {
        // Aperiodicity is an amplitude ratio, so -20 dB means that less than a tenth of the
        // amplitude is noise.
        EXPECT_LT(20.0 * log10(analysis.aperiodicity[k][i]), -20.0) << k << " " << hz;
      }
    }
  }
  // The median serves as the common gain because a few bad bins cannot shift it. Afterwards every
  // single bin has to lie within 3 dB of it.
  const double gain = Median(offsets);
  for (double offset : offsets)
    ASSERT_NEAR(gain, offset, 3.0);
}

// Harvest's refinement (instantaneous frequency under a Blackman window)
// follows a pitch that glides from 120 to 180 Hz within a small fraction of
// a hertz; the channels' zero crossings alone are off by more.
TEST(VocoderTest, HarvestFollowsAGlidingPitch) {
  const int n = 8000;
  std::vector<double> pulses(n, 0.0);
  std::vector<double> pitch(n);
  double phase = 0.0;
  for (int i = 0; i < n; ++i) {
    pitch[i] = 120.0 + 60.0 * i / n;
    // The phase counts periods. Crossing 1 sets a pulse, and only the whole period is subtracted:
    // the remainder carries over, so rounding the pulses to samples does not build up into a pitch
    // error.
    phase += pitch[i] / kRate;
    if (phase >= 1.0) {
      phase -= 1.0;
      pulses[i] = 1.0;
    }
  }
  std::vector<double> f0;
  ASSERT_EQ(0, HarvestF0(ThroughResonances(pulses), kRate, 71.0, 800.0, &f0));
  ASSERT_EQ(101u, f0.size());
  double worst = 0.0;
  for (size_t k = 10; k < 90; ++k)
    worst = std::max(worst, fabs(f0[k] - pitch[k * kRate / 200]));
  EXPECT_LT(worst, 0.5);
}

TEST(VocoderTest, WhiteNoiseIsAperiodic) {
  std::mt19937 random(9);
  std::normal_distribution<double> gauss;
  std::vector<double> x(8000);
  for (double& v : x)
    v = 0.1 * gauss(random);
  VocoderAnalysis analysis;
  ASSERT_EQ(0, AnalyzeVocoder(x, kRate, &analysis));
  // Every frame and every bin counts here, those at the ends included. -3 dB is an amplitude ratio
  // of about 0.71.
  for (size_t k = 0; k < analysis.f0.size(); ++k) {
    for (double a : analysis.aperiodicity[k])
      ASSERT_GE(20.0 * log10(a), -3.0) << k;
  }
}

TEST(VocoderTest, ShortSignals) {
  struct Case {
    size_t samples;
    int status;
  };
  // Only an empty signal is an error. One or two samples are far shorter than any analysis window
  // and must still be accepted.
  const Case kCases[] = {{0, -1}, {1, 0}, {2, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.samples);
    VocoderAnalysis analysis;
    EXPECT_EQ(c.status, AnalyzeVocoder(std::vector<double>(c.samples, 0.1), kRate, &analysis));
  }
}

// The synthesis against numpy's rendering of its steps: per-sample voicing
// and F0, pulses with fractional shifts, the generator's noise, minimum-phase
// periodic and aperiodic responses (the periodic one with its DC removed
// from the pulse on and the half before the pulse replaced by the remover),
// each frame's aperiodicity clamped before it is interpolated. The frames
// glide from 120 to 200 Hz, turn unvoiced, and hold aperiodicities of 0 and
// 1 at either end of the clamp.
TEST(VocoderTest, SynthesisEqualsANumpyRendering) {
  const int fs = 8000;
  VocoderAnalysis analysis;
  analysis.fft_size = VocoderFftSize(fs);
  ASSERT_EQ(512, analysis.fft_size);
  const int half = analysis.fft_size / 2;
  const int frames = 40;
  // 200 ms, exactly the 40 frames of 5 ms. Positions after the last frame have no right neighbour
  // to interpolate with, so the rendering uses that frame for both sides.
  const int64_t samples = 1600;
  std::vector<double> f0(frames);
  std::string input =
      std::to_string(fs) + " " + std::to_string(analysis.fft_size) + " " + std::to_string(samples);
  for (int k = 0; k < frames; ++k) {
    // Rises from 120 Hz at frame 0 to 200 Hz at frame 27; the 0 from frame 28 on marks the frames
    // as unvoiced.
    f0[k] = k < 28 ? 120.0 + 80.0 * k / 27 : 0.0;
    std::vector<double> envelope(half + 1), ratio(half + 1);
    for (int i = 0; i <= half; ++i) {
      const double hz = static_cast<double>(i) * fs / analysis.fft_size;
      // One hump that moves up by 20 Hz per frame, so an error in interpolating between frames
      // becomes visible. The small constant keeps the envelope above zero for the logarithm in the
      // minimum-phase step.
      envelope[i] = 1e-3 / (1.0 + pow((hz - 500.0 - 20.0 * k) / 300.0, 2.0)) + 1e-6;
      // Most frames rise from 0.02 to 0.92 across the band. Frames 3, 10, 17 and so on are wholly
      // aperiodic, and frames 5, 12, 19 and so on wholly periodic, which puts both clamp limits
      // next to ordinary frames.
      ratio[i] = k % 7 == 3 ? 1.0 : k % 7 == 5 ? 0.0 : 0.02 + 0.9 * i / half;
    }
    analysis.spectrogram.push_back(envelope);
    analysis.aperiodicity.push_back(ratio);
    input += "\n" + Join(envelope) + "\n" + Join(ratio);
  }
  // The script reads by line number: the frame count, the F0 values, then rate, transform size and
  // length, and from the fourth line envelope and ratio in turn. The frame count and F0 are
  // therefore put in front of what the loop has gathered.
  input = std::to_string(frames) + "\n" + Join(f0) + "\n" + input + "\n";
  analysis.f0 = f0;
  std::vector<double> out;
  ASSERT_EQ(0, SynthesizeVocoder(f0, analysis, fs, samples, &out));
  ASSERT_EQ(static_cast<size_t>(samples), out.size());

  const std::string output = test_support::RunPython(
      "import sys, math, numpy as np\n"
      "lines = sys.stdin.read().split('\\n')\n"
      "frames = int(lines[0]); f0 = np.array([float(v) for v in lines[1].split()])\n"
      "fs, n_fft, n = [int(v) for v in lines[2].split()]\n"
      "rows = [np.array([float(v) for v in l.split()]) for l in lines[3:3 + 2 * frames]]\n"
      "sp, ap = np.array(rows[0::2]), np.array(rows[1::2])\n"
      "half, last = n_fft // 2, frames - 1\n"
      "# 1. per-sample voicing and F0\n"
      "v = np.arange(n) / fs / 0.005\n"
      "i0 = np.minimum(np.floor(v).astype(int), last); i1 = np.minimum(i0 + 1, last)\n"
      "frac = v - np.floor(v)\n"
      "low = fs / n_fft + 1.0\n"
      "fa = np.where(f0[i0] < low, 0.0, f0[i0]); fb = np.where(f0[i1] < low, 0.0, f0[i1])\n"
      "voiced = (1 - frac) * (fa > 0) + frac * (fb > 0) > 0.5\n"
      "sf0 = np.where(voiced, (1 - frac) * fa + frac * fb, 500.0)\n"
      "# 2. pulses where the wrapped phase jumps by more than pi\n"
      "wrapped = np.fmod(np.cumsum(2 * math.pi * sf0 / fs), 2 * math.pi)\n"
      "pulses, shifts = [], []\n"
      "for t in range(n - 1):\n"
      "    if abs(wrapped[t + 1] - wrapped[t]) > math.pi:\n"
      "        y1, y2 = wrapped[t] - 2 * math.pi, wrapped[t + 1]\n"
      "        pulses.append(t); shifts.append(min(max(-y1 / (y2 - y1), 0.0), 1.0) / fs)\n"
      "# 3. noise: xorshift128 from its seeds, twelve 28-bit uniforms minus 6\n"
      "state = [123456789, 362436069, 521288629, 88675123]\n"
      "def draw():\n"
      "    x, y, z, w = state\n"
      "    t = (x ^ (x << 11)) & 0xffffffff\n"
      "    state[:] = [y, z, w, (w ^ (w >> 19)) ^ (t ^ (t >> 8))]\n"
      "    return state[3]\n"
      "def gauss():\n"
      "    return sum(draw() >> 4 for _ in range(12)) / 268435456.0 - 6.0\n"
      "noise = []\n"
      "for p in range(len(pulses)):\n"
      "    if len(pulses) == 1: size = max(1, fs // 500)\n"
      "    elif p + 1 < len(pulses): size = max(1, pulses[p + 1] - pulses[p])\n"
      "    else: size = max(1, pulses[p] - pulses[p - 1])\n"
      "    block = np.array([gauss() for _ in range(min(n_fft, size))])\n"
      "    noise.append(block - block.mean())\n"
      "# the DC remover: a Hann bump of unit sum\n"
      "i = np.arange(half)\n"
      "bump = 0.5 - 0.5 * np.cos(2 * math.pi * (i + 1.0) / (1.0 + n_fft))\n"
      "remover = np.concatenate([bump, bump[::-1]]) / (2 * bump.sum())\n"
      "def minimum_phase(power):\n"
      "    c = np.fft.irfft(np.log(np.maximum(power, 1e-18)) / 2, n_fft)\n"
      "    c[1:half] *= 2; c[half + 1:] = 0\n"
      "    return np.exp(np.fft.rfft(c))\n"
      "def interpolate(table, pos, lo=-np.inf, hi=np.inf):\n"
      "    a, b = min(int(math.floor(pos)), last), min(min(int(math.floor(pos)), last) + 1, last)\n"
      "    x, y = np.clip(table[a], lo, hi), np.clip(table[b], lo, hi)\n"
      "    return x if a == b else (1 - (pos - math.floor(pos))) * x + (pos - math.floor(pos)) * "
      "y\n"
      "shift = lambda h: np.concatenate([h[half:], h[:half]])\n"
      "out = np.zeros(n)\n"
      "bins = np.arange(half + 1)\n"
      "for p, index in enumerate(pulses):\n"
      "    pos = index / fs / 0.005\n"
      "    env = interpolate(sp, pos)\n"
      "    ratio = interpolate(ap, pos, 1e-12, 1 - 1e-12) ** 2\n"
      "    periodic = np.zeros(n_fft)\n"
      "    if voiced[index] and ratio[0] <= 0.999:\n"
      "        spectrum = minimum_phase(env * (1 - ratio) + 1e-12)\n"
      "        spectrum = spectrum * np.exp(-1j * 2 * math.pi * shifts[p] * fs / n_fft * bins)\n"
      "        periodic = shift(np.fft.irfft(spectrum, n_fft) * n_fft)\n"
      "        dc = periodic[half:].sum()\n"
      "        periodic[:half] = -dc * remover[:half]\n"
      "        periodic[half:] -= dc * remover[half:]\n"
      "    spectrum = minimum_phase(env * ratio if voiced[index] else env)\n"
      "    aperiodic = shift(np.fft.irfft(spectrum * np.fft.rfft(noise[p], n_fft), n_fft) * "
      "n_fft)\n"
      "    response = (periodic * math.sqrt(len(noise[p])) + aperiodic) / n_fft\n"
      "    for j in range(n_fft):\n"
      "        s = index - half + 1 + j\n"
      "        if 0 <= s < n: out[s] += response[j]\n"
      "print(len(pulses)); print(' '.join(repr(v) for v in out))\n",
      input);
  std::istringstream lines(output);
  std::string count, line;
  ASSERT_TRUE(std::getline(lines, count)) << output;
  // Guards against a comparison of almost nothing. Unvoiced stretches get pulses as well, at 500
  // Hz, so the count should be well above this bound.
  EXPECT_GT(std::stoi(count), 20);
  ASSERT_TRUE(std::getline(lines, line));
  const std::vector<double> expected = ParseNumbers(line);
  ASSERT_EQ(out.size(), expected.size());
  // The tolerance is relative to the loudest expected sample. A peak of 0 is ruled out first,
  // since two silent signals would agree without proving anything.
  double peak = 0.0;
  for (double v : expected)
    peak = std::max(peak, fabs(v));
  ASSERT_GT(peak, 0.0);
  // The transforms run in single precision.
  for (size_t t = 0; t < out.size(); ++t)
    ASSERT_NEAR(expected[t], out[t], 1e-4 * peak) << t;
}

// Harmonic-to-noise ratio (dB) of |x| over [from, to): power at the first
// six harmonics of 150 Hz over the power half-way between them.
double HarmonicToNoiseDb(const std::vector<float>& x, size_t from, size_t to) {
  const size_t n = to - from;
  // A single Fourier bin at any chosen frequency, under a Hann window. The window keeps the strong
  // harmonics from leaking into the points 75 Hz away from them. It divides by n - 1, so the range
  // needs at least two samples.
  auto power_at = [&](double hz) {
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * cos(2.0 * M_PI * i / (n - 1));
      sum += w * x[from + i] * std::exp(std::complex<double>(0.0, -2.0 * M_PI * hz * i / kRate));
    }
    return std::norm(sum);
  };
  double harmonics = 0.0, between = 0.0;
  for (int h = 1; h <= 6; ++h) {
    harmonics += power_at(150.0 * h);
    // Half-way points such as 225 and 375 Hz, where a steady 150 Hz voice has no power and only
    // noise remains.
    between += power_at(150.0 * (h + 0.5));
  }
  return 10.0 * log10(harmonics / between);
}

TEST(F0DenoisePostProcessorTest, FlaggedFramesLoseTheirHarmonics) {
  const int n = 8000;
  const std::vector<double> voiced = ThroughResonances(PulseTrain(n, 150.0));
  const std::vector<double> noise = HighNoise(n, 0.3, 4);
  std::vector<float> pcm(n);
  for (int i = 0; i < n; ++i)
    pcm[i] = static_cast<float>(0.02 * voiced[i] + noise[i]);
  std::vector<uint8_t> mask(n, 1);
  std::vector<double> as_double(pcm.begin(), pcm.end());
  std::vector<uint8_t> flags;
  ASSERT_EQ(0, ClassifyF0DenoiseFrames(as_double, mask, kRate, &flags));
  // Makes sure that the classifier really picks these frames, which start at samples 1600 to 6320.
  // The measurement below uses 2400 to 5600, well inside them; without the flags the processor
  // would have no reason to change anything there.
  for (size_t k = 20; k < 80; ++k)
    ASSERT_EQ(1, flags[k]) << k;

  std::vector<float> out;
  ASSERT_EQ(0, F0DenoisePostProcessor().Process(pcm, kRate, mask, &out));
  ASSERT_EQ(pcm.size(), out.size());
  const double before = HarmonicToNoiseDb(pcm, 2400, 5600);
  const double after = HarmonicToNoiseDb(out, 2400, 5600);
  // A fall of 10 dB means that the harmonics stand out ten times less, in power, than before.
  EXPECT_GE(before - after, 10.0) << before << " -> " << after;
}

TEST(F0DenoisePostProcessorTest, KeepsMaskedOutSamplesAndHandlesBadInput) {
  const int n = 8000;
  const std::vector<double> noise = HighNoise(n, 0.3, 6);
  const std::vector<double> voiced = ThroughResonances(PulseTrain(n, 150.0));
  std::vector<float> pcm(n);
  for (int i = 0; i < n; ++i)
    pcm[i] = static_cast<float>(0.02 * voiced[i] + noise[i]);
  // Every other 10 ms block open: the region covers them all, yet only
  // open samples may change.
  std::vector<uint8_t> mask(n, 0);
  // The blocks alternate in lengths of 160 samples, starting closed. Each open one is widened by
  // 160 on both sides, so the gaps vanish and the region runs from 0 to the end, closed samples
  // included.
  for (int i = 0; i < n; ++i)
    mask[i] = (i / 160) % 2;
  std::vector<float> out;
  ASSERT_EQ(0, F0DenoisePostProcessor().Process(pcm, kRate, mask, &out));
  int changed = 0;
  for (int i = 0; i < n; ++i) {
    if (!mask[i])
      ASSERT_EQ(0, memcmp(&pcm[i], &out[i], sizeof(float))) << i;
    else
      changed += pcm[i] != out[i];
  }
  // Half of the samples are open, 4000 in all, and more than half of those must differ. A
  // processor that merely copied its input would pass the loop above but not this.
  EXPECT_GT(changed, n / 4);

  struct Case {
    const char* name;
    std::vector<float> pcm;
    int rate;
    std::vector<uint8_t> mask;
    int status;
    const char* message;
  };
  std::vector<float> with_nan = pcm;
  // Lies inside the region, as that row's mask is open everywhere.
  with_nan[4000] = NAN;
  const Case kCases[] = {
      {"all zero mask", pcm, kRate, std::vector<uint8_t>(n, 0), 0, ""},
      {"no rate", pcm, 0, std::vector<uint8_t>(n, 1), -1, "F0 denoise input is invalid"},
      {"short mask", pcm, kRate, std::vector<uint8_t>(n - 1, 1), -1,
       "F0 denoise allowed PCM mask size does not match input"},
      {"NaN in a region", with_nan, kRate, std::vector<uint8_t>(n, 1), -1,
       "F0 denoise input contains a non-finite sample"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so the row with the empty message also shows that an all-zero
    // mask logs nothing.
    offline_test::OfflineLogLines log;
    // Starts with a stale value, since the output has to become a copy of the input even when the
    // call answers -1.
    std::vector<float> result = {1.0f};
    EXPECT_EQ(c.status, F0DenoisePostProcessor().Process(c.pcm, c.rate, c.mask, &result));
    ASSERT_EQ(c.pcm.size(), result.size());
    // A comparison of bytes also works for the row with the NaN, which does not equal itself as a
    // float.
    EXPECT_EQ(0, memcmp(c.pcm.data(), result.data(), c.pcm.size() * sizeof(float)));
    EXPECT_EQ(c.message, log.Last());
  }
  EXPECT_EQ(-1, F0DenoisePostProcessor().Process(pcm, kRate, mask, nullptr));
}

TEST(F0DenoisePostProcessorTest, ARegionBeyondTheLargestFftStaysUnchanged) {
  // Three seconds of noise in one region: its F0 analysis would need a
  // transform of 32768 points.
  const int n = 3 * kRate;
  const std::vector<double> noise = HighNoise(n, 0.3, 8);
  std::vector<float> pcm(noise.begin(), noise.end());
  offline_test::OfflineLogLines log;
  std::vector<float> out;
  // Unlike bad input, a region that is too long is no error: the status stays 0, the audio passes
  // through as it was, and only the log tells that it was left out.
  ASSERT_EQ(0, F0DenoisePostProcessor().Process(pcm, kRate, std::vector<uint8_t>(n, 1), &out));
  EXPECT_EQ(pcm, out);
  EXPECT_EQ(
      "F0 denoise region of 48000 samples needs a larger FFT than 24576 points; region left "
      "unchanged",
      log.Last());
}

}  // namespace
}  // namespace sonaric
