/*
 * Runs the band splitter on noise, speech and tones and compares what comes out with independent
 * references. Most tests send a signal through SplitStream, which analyses a frame and at once
 * synthesises its bands on the same splitter, so both directions carry their history from frame to
 * frame. Buffers start out filled with a marker value, which shows where nothing was written. The
 * expected samples come from Python models fed through pipes, from a second, fresh splitter, or
 * from a sine fitted to the merged signal. Analysis has to come before synthesis, because a
 * splitter that has analysed nothing has no filter to merge with.
 */
#include "src/common/band_splitter.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/src/common/dsp_test_signals.h"
#include "tests/support/command_output.h"

namespace {

using dsp_test::Samples;

// Frees through the library's own function, so a fatal assertion that leaves a test early still
// releases the splitter.
struct SplitterDeleter {
  void operator()(ZelBandSplitter* splitter) const { ZelBandSplitter_Free(splitter); }
};
using SplitterPtr = std::unique_ptr<ZelBandSplitter, SplitterDeleter>;

// Samples per band, and so the unit of the frame lengths: 640 samples make two bands and 960 make
// three.
constexpr int32_t kBandLength = 320;
// Marker for samples that were not written (21845). A real output may hit this value by chance,
// which is why the checks look at whole ranges instead of single samples.
constexpr int16_t kUntouched = 0x5555;

// EXPECT is used because the fatal ASSERT macros need a function returning void. After a failed
// creation the caller therefore goes on with a null pointer.
SplitterPtr MakeSplitter() {
  SplitterPtr splitter(ZelBandSplitter_Create(kBandLength));
  EXPECT_NE(splitter, nullptr);
  return splitter;
}

// Gaussian noise from a fixed seed, so a failure can be repeated. Values are clamped before the
// cast, since converting a double outside the int16 range is undefined. At a deviation of 20000
// about one sample in ten sits on a limit.
Samples Noise(size_t count, double deviation, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> gaussian(0.0, deviation);
  Samples samples(count);
  for (int16_t& sample : samples)
    sample = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, gaussian(random))));
  return samples;
}

// Splits |input| frame by frame; answers the bands of each frame one after
// another and (in |merged|) the synthesis of those bands.
Samples SplitStream(ZelBandSplitter* splitter,
                    const Samples& input,
                    int32_t frame,
                    Samples* merged = nullptr) {
  Samples bands;
  // A remainder shorter than a frame is dropped: 1000 samples in frames of 640 give one frame of
  // output. Callers that compare lengths pass a whole number of frames.
  for (size_t start = 0; start + frame <= input.size(); start += frame) {
    // Filled anew for each frame, so a band that analysis leaves out shows up as the marker and
    // not as the previous frame's data.
    Samples frame_bands(frame, kUntouched);
    ZelBandSplitter_Analyze(splitter, &input[start], frame, frame_bands.data());
    bands.insert(bands.end(), frame_bands.begin(), frame_bands.end());
    if (merged) {
      Samples out(frame, kUntouched);
      // Merging follows directly on the analysis of the same frame, so the synthesis history
      // advances in step with the analysis history.
      ZelBandSplitter_Synthesize(splitter, frame_bands.data(), frame, out.data());
      merged->insert(merged->end(), out.begin(), out.end());
    }
  }
  return bands;
}

// The range is half open, and an empty one counts as untouched.
bool AllUntouched(const Samples& samples, size_t from, size_t to) {
  return std::all_of(samples.begin() + from, samples.begin() + to,
                     [](int16_t v) { return v == kUntouched; });
}

// Runs analysis and then synthesis for frame lengths of one to four bands and for 700, which is no
// multiple of 320. Synthesis is called after a refused analysis too and must leave its output
// alone as well.
TEST(ZelBandSplitterTest, SplitsFramesByBandCount) {
  struct Case {
    const char* name;
    int32_t count;
    int32_t bands;  // 1 copies, 0 writes nothing
  };
  const Case kCases[] = {
      {"16 kHz: one band, a copy", 320, 1},
      {"32 kHz: two bands", 640, 2},
      {"48 kHz: three bands", 960, 3},
      {"four bands: nothing", 1280, 0},
      {"not a whole number of bands: nothing", 700, 0},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.name);
    // A new splitter per case keeps the filter built for an earlier length from answering for this
    // one.
    SplitterPtr splitter = MakeSplitter();
    const Samples input = Noise(test.count, 3000.0, 1);
    // Room past the frame shows that nothing is written beyond it.
    Samples bands(test.count + 16, kUntouched);
    ZelBandSplitter_Analyze(splitter.get(), input.data(), test.count, bands.data());
    // Looks at the 16 spare samples behind the frame, which must still hold the marker whatever
    // the band count is.
    EXPECT_TRUE(AllUntouched(bands, test.count, bands.size()));
    Samples merged(test.count + 16, kUntouched);
    ZelBandSplitter_Synthesize(splitter.get(), bands.data(), test.count, merged.data());
    EXPECT_TRUE(AllUntouched(merged, test.count, merged.size()));
    if (test.bands == 0) {
      EXPECT_TRUE(AllUntouched(bands, 0, test.count));
      EXPECT_TRUE(AllUntouched(merged, 0, test.count));
    } else if (test.bands == 1) {
      EXPECT_TRUE(std::equal(input.begin(), input.end(), bands.begin()));
      EXPECT_TRUE(std::equal(input.begin(), input.end(), merged.begin()));
    } else {
      // Every band of 320 carries its share of the noise.
      for (int32_t band = 0; band < test.bands; ++band) {
        // Summed in double, because 320 squares of full-scale samples reach about 3.4e11, too much
        // for 32 bits.
        double energy = 0.0;
        for (int32_t i = 0; i < kBandLength; ++i)
          energy +=
              static_cast<double>(bands[band * kBandLength + i]) * bands[band * kBandLength + i];
        // A mean square of 1e5 is an RMS of about 316, far below the input's 3000. The check finds
        // an empty band without fixing how the energy is shared out.
        EXPECT_GT(energy / kBandLength, 1e5) << "band " << band;
      }
      // Shows just that something was written. The values themselves are compared in the model
      // tests below.
      EXPECT_FALSE(AllUntouched(merged, 0, test.count));
    }
  }
  // Synthesis of a length no analysis has seen has no filter: nothing.
  SplitterPtr splitter = MakeSplitter();
  Samples merged(960, kUntouched);
  // The temporary noise vector lives until the end of the full expression, so its data pointer
  // stays valid during the call.
  ZelBandSplitter_Synthesize(splitter.get(), Noise(960, 3000.0, 2).data(), 960, merged.data());
  EXPECT_TRUE(AllUntouched(merged, 0, merged.size()));
  // A band length of zero is refused with null, and freeing null must return without harm.
  EXPECT_EQ(ZelBandSplitter_Create(0), nullptr);
  ZelBandSplitter_Free(nullptr);
}

// A change of frame length rebuilds the filter: the frames after a change
// come out as from a fresh splitter.
TEST(ZelBandSplitterTest, FrameLengthChangeRestartsTheFilter) {
  // 3840 samples are six frames of 640 or four of 960, so both lengths use up the input without a
  // remainder.
  const Samples input = Noise(4 * 960, 3000.0, 3);
  SplitterPtr splitter = MakeSplitter();
  // The return to 640 in the third round shows that the state left by the first round at this
  // length is not picked up again.
  for (int32_t frame : {640, 960, 640}) {
    SCOPED_TRACE(std::to_string(frame));
    SplitterPtr fresh = MakeSplitter();
    Samples merged;
    Samples fresh_merged;
    // The macro evaluates its arguments once, so this runs both streams and fills both merged
    // vectors before they are compared below.
    EXPECT_EQ(SplitStream(splitter.get(), input, frame, &merged),
              SplitStream(fresh.get(), input, frame, &fresh_merged));
    EXPECT_EQ(merged, fresh_merged);
  }
}

// The two-band split against a scipy model of its filters: the odd samples
// through the all-pass cascade (a + z^-1) / (1 + a z^-1) with the first
// coefficient set, the even samples through the second; the low band is
// their mean and the high band half their difference. The merge gives back
// the input through both cascades in z^2. Full-scale noise drives the
// bands past 16 bits, where they must saturate.
TEST(ZelBandSplitterTest, TwoBandSplitMatchesItsAllPassModel) {
  // Takes three rows of int16 samples and gives back three rows of doubles. The row count is fixed
  // at 3 here, in the size checks and in the loop below, so adding a case means changing them
  // together. Filtering along axis 1 starts each row with zero history.
  const char* kModel = R"(
import sys
import numpy as np
from scipy import signal
x = np.frombuffer(sys.stdin.buffer.read(), dtype='<i2').astype(np.float64).reshape(3, -1)
filter1 = [6418, 36982, 57261]
filter2 = [21333, 49062, 63010]
def cascade(data, coefficients, stride):
    b = np.zeros(stride + 1); b[stride] = 1
    for c in coefficients:
        a = c / 65536.0
        b[0] = a
        data = signal.lfilter(b, np.r_[1, np.zeros(stride - 1), a], data, axis=1)
    return data
odd = cascade(x[:, 1::2], filter1, 1)
even = cascade(x[:, 0::2], filter2, 1)
low, high = (odd + even) / 2, (odd - even) / 2
merged = cascade(x, filter1 + filter2, 2)
sys.stdout.buffer.write(np.concatenate([low, high, merged], axis=1).astype('<f8').tobytes())
)";
  struct Case {
    const char* name;
    Samples input;
    // A value of 0 marks the case that is checked for saturation instead of merge quality.
    double min_merge_snr_db;
  };
  constexpr size_t kLength = 32000;  // one second, 50 frames
  const Samples speech = dsp_test::Speech(32000);
  // Fatal, since the speech case below takes kLength samples from the start of this vector.
  ASSERT_GT(speech.size(), kLength);
  const Case kCases[] = {
      {"full-scale noise", Noise(kLength, 20000.0, 4), 0.0},
      {"speech", Samples(speech.begin(), speech.begin() + kLength), 70.0},
      {"noise at -20 dBFS", Noise(kLength, 3276.0, 5), 70.0},
  };
  // One model run for all cases (each a row).
  std::string inputs;
  for (const Case& test : kCases)
    inputs += dsp_test::ToBytes(test.input);
  const std::string model = test_support::RunPython(kModel, inputs);
  // Per case: kLength / 2 low, kLength / 2 high, kLength merged values.
  constexpr size_t kRow = 2 * kLength;
  // 3 rows of 64000 doubles are 1536000 bytes. Another size, for instance after a failed Python
  // run, must stop the test here, because the copy below takes its length from the model's output.
  ASSERT_EQ(model.size(), 3 * kRow * sizeof(double));
  std::vector<double> values(3 * kRow);
  memcpy(values.data(), model.data(), model.size());
  for (size_t row = 0; row < 3; ++row) {
    const Case& test = kCases[row];
    SCOPED_TRACE(test.name);
    const size_t half = kLength / 2;
    const auto first = values.begin() + row * kRow;
    // With 32000 input samples a row holds the low band at 0 to 15999, the high band at 16000 to
    // 31999 and the merged signal from 32000 on.
    const std::vector<double> low(first, first + half);
    const std::vector<double> high(first + half, first + 2 * half);
    const std::vector<double> merged_model(first + 2 * half, first + kRow);

    // The model begins each row with empty filters, so each case needs a splitter without history.
    SplitterPtr splitter = MakeSplitter();
    Samples merged;
    const Samples bands = SplitStream(splitter.get(), test.input, 640, &merged);
    int32_t saturated = 0;
    for (size_t frame = 0; frame < test.input.size() / 640; ++frame) {
      for (int32_t i = 0; i < kBandLength; ++i) {
        // The model keeps each band in one piece, while the splitter alternates them per frame.
        // For frame 1 and i = 5, k is 325 and the high band sample lies at 640 + 320 + 5 = 965.
        const size_t k = frame * kBandLength + i;
        for (int32_t band = 0; band < 2; ++band) {
          const double ideal = band == 0 ? low[k] : high[k];
          const int16_t actual = bands[frame * 640 + band * kBandLength + i];
          // The ideal value is clamped before the comparison, so a band that wraps around instead
          // of saturating misses by tens of thousands. Two steps are allowed for integer rounding.
          ASSERT_NEAR(actual, std::max(-32768.0, std::min(32767.0, ideal)), 2.0)
              << "band " << band << " sample " << k;
          // Counts ideal values more than a full step outside the int16 range, which no rounding
          // could bring back inside.
          saturated += fabs(ideal) > 32769.0;
        }
      }
    }
    // The model merges unclipped bands, so its merged signal is a fair reference just where the
    // bands stayed within 16 bits. The full-scale case has to prove instead that saturation took
    // place.
    if (test.min_merge_snr_db > 0.0) {
      const std::vector<double> actual(merged.begin(), merged.end());
      const double snr = dsp_test::SnrDb(merged_model, actual, 0, actual.size());
      EXPECT_GE(snr, test.min_merge_snr_db);
      printf("[ %s ] merge SNR against the all-pass model: %.1f dB\n", test.name, snr);
    } else {
      EXPECT_GT(saturated, 100);
    }
  }
}

// The three-band bank written out in numpy in single precision from its
// description: every third sample from 2 - b through the sparse low-pass
// filters n = b + 3 s (offset s, history carried), modulated into the bands
// by 2 cos(2 pi n (2k + 1) / 12), and back; int16 by clamping and
// truncation. The synthesis takes the bands our analysis gave.
const char kThreeBandModel[] = R"(
import sys
import numpy as np
f = np.float32
LOWPASS = np.array([
    [-0.00047749, -0.00496888, 0.16547118, 0.00425496],
    [-0.00173287, -0.01585778, 0.14989004, 0.00994113],
    [-0.00304815, -0.02536082, 0.12154542, 0.01157993],
    [-0.00383509, -0.02982767, 0.08543175, 0.00983212],
    [-0.00346946, -0.02587886, 0.04760441, 0.00607594],
    [-0.00154717, -0.01136076, 0.01387458, 0.00186353],
    [0.00186353, 0.01387458, -0.01136076, -0.00154717],
    [0.00607594, 0.04760441, -0.02587886, -0.00346946],
    [0.00983212, 0.08543175, -0.02982767, -0.00383509],
    [0.01157993, 0.12154542, -0.02536082, -0.00304815],
    [0.00994113, 0.14989004, -0.01585778, -0.00173287],
    [0.00425496, 0.16547118, -0.00496888, -0.00047749]], dtype=f)
DCT = np.array([[f(2) * np.cos(f(2 * np.pi * n * (2 * k + 1) / 12)) for k in range(3)]
                for n in range(12)], dtype=f)
data = np.frombuffer(sys.stdin.buffer.read(), dtype='<i2').reshape(-1, 2, 960)

class Sparse:
    def __init__(self, n):
        self.h = LOWPASS[n]
        self.offset = n // 3
        self.history = np.zeros(12 + self.offset, dtype=f)
    def run(self, x):
        padded = np.concatenate((self.history, x))
        start = len(self.history)
        out = np.zeros(len(x), dtype=f)
        for j in range(4):
            at = start - 4 * j - self.offset
            out = out + self.h[j] * padded[at:at + len(x)]
        self.history = padded[-len(self.history):]
        return out

def to_int16(x):
    return np.trunc(np.clip(x, -32768, 32767)).astype(np.int16)

analysis = [Sparse(n) for n in range(12)]
synthesis = [Sparse(n) for n in range(12)]
for frame, ours in data:
    x = frame.astype(f)
    bands = np.zeros((3, 320), dtype=f)
    for b in range(3):
        phase = x[2 - b::3]
        for s in range(4):
            n = b + 3 * s
            out = analysis[n].run(phase)
            for k in range(3):
                bands[k] = bands[k] + DCT[n, k] * out
    given = ours.reshape(3, 320).astype(f)
    merged = np.zeros(960, dtype=f)
    for b in range(3):
        for s in range(4):
            n = b + 3 * s
            mixed = DCT[n, 0] * given[0] + DCT[n, 1] * given[1] + DCT[n, 2] * given[2]
            merged[b::3] = merged[b::3] + f(3) * synthesis[n].run(mixed)
    sys.stdout.buffer.write(np.concatenate((to_int16(bands).ravel(), to_int16(merged))).tobytes())
)";

// The three-band split and merge against the numpy rendering, frame by
// frame within one step of the last bit (the cosines may round apart), on
// speech and on full-scale noise that drives the bands into their clamp.
TEST(ZelBandSplitterTest, ThreeBandSplitMatchesItsNumpyRendering) {
  // Twelve frames of 960 make 11520 samples, 240 ms at 48 kHz.
  constexpr int32_t kFrame = 960;
  constexpr size_t kFrames = 12;
  const Samples speech = dsp_test::Speech(48000);
  ASSERT_GT(speech.size(), kFrames * kFrame);
  const struct {
    const char* name;
    Samples input;
  } kCases[] = {
      {"speech", Samples(speech.begin(), speech.begin() + kFrames * kFrame)},
      {"full-scale noise", Noise(kFrames * kFrame, 25000.0, 6)},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    // Python runs once per case and starts with zero history, and so must the splitter.
    SplitterPtr splitter = MakeSplitter();
    Samples merged;
    const Samples bands = SplitStream(splitter.get(), test.input, kFrame, &merged);
    ASSERT_EQ(bands.size(), test.input.size());
    // One record is 960 input samples followed by 960 band samples, the shape the model reads.
    // Handing it the splitter's bands keeps a small difference in the analysis from leaking into
    // the check of the synthesis.
    Samples rows;  // per frame: the input, then our bands
    for (size_t frame = 0; frame < kFrames; ++frame) {
      rows.insert(rows.end(), test.input.begin() + frame * kFrame,
                  test.input.begin() + (frame + 1) * kFrame);
      rows.insert(rows.end(), bands.begin() + frame * kFrame, bands.begin() + (frame + 1) * kFrame);
    }
    const std::string model = test_support::RunPython(kThreeBandModel, dsp_test::ToBytes(rows));
    ASSERT_EQ(model.size(), 2 * test.input.size() * sizeof(int16_t));
    Samples expected(2 * test.input.size());
    memcpy(expected.data(), model.data(), model.size());
    int clamped = 0;
    for (size_t frame = 0; frame < kFrames; ++frame) {
      for (int32_t i = 0; i < kFrame; ++i) {
        const size_t at = frame * kFrame + i;
        // The model writes 960 band samples and then 960 merged samples per frame. For frame 1 the
        // bands start at 1920 and the merged signal at 2880.
        const int16_t band_model = expected[2 * frame * kFrame + i];
        const int16_t merge_model = expected[(2 * frame + 1) * kFrame + i];
        ASSERT_NEAR(bands[at], band_model, 1) << "frame " << frame << " band sample " << i;
        ASSERT_NEAR(merged[at], merge_model, 1) << "frame " << frame << " sample " << i;
        clamped += band_model == 32767 || band_model == -32768;
      }
    }
    // Picks the noise case by the first letter of its name, so renaming a case can switch this
    // check. Speech is not required to reach the clamp.
    if (test.name[0] == 'f') {
      EXPECT_GT(clamped, 0);
    }
  }
}

// Gain and signal-to-residue ratio of |samples| against a sine of
// |frequency|: a least-squares fit of sine and cosine.
void FitTone(const Samples& samples,
             size_t from,
             double frequency,
             int32_t rate,
             double* gain_amplitude,
             double* snr_db) {
  // Sums for the two normal equations ss a + sc b = ys and sc a + cc b = yc, whose solution
  // minimises the squared error. As both weights are free, a delay through the filters changes the
  // phase and not the amplitude.
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (size_t i = from; i < samples.size(); ++i) {
    const double s = sin(2.0 * M_PI * frequency * i / rate);
    const double c = cos(2.0 * M_PI * frequency * i / rate);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    ys += samples[i] * s;
    yc += samples[i] * c;
  }
  // The determinant is zero when no samples are left after |from| or when the sine vanishes at all
  // of them, as at half the rate. Callers must avoid both.
  const double det = ss * cc - sc * sc;
  // Solved by Cramer's rule. Weights of 6000 and 8000, for example, mean an amplitude of 10000.
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  double fit_energy = 0.0, residue = 0.0;
  for (size_t i = from; i < samples.size(); ++i) {
    const double fit =
        a * sin(2.0 * M_PI * frequency * i / rate) + b * cos(2.0 * M_PI * frequency * i / rate);
    fit_energy += fit * fit;
    residue += (samples[i] - fit) * (samples[i] - fit);
  }
  *gain_amplitude = hypot(a, b);
  *snr_db = 10.0 * log10(fit_energy / std::max(residue, 1e-9));
}

TEST(ZelBandSplitterTest, TonesLandInTheirBandAndComeBack) {
  struct Case {
    int32_t rate;
    double frequency;
    // Bands are 8 kHz wide, so a tone at 18500 Hz belongs to band 2. The tones keep at least 2 kHz
    // away from the edges at 8 and 16 kHz, where neighbouring bands overlap.
    int32_t band;
  };
  const Case kCases[] = {
      {32000, 1000.0, 0},  {32000, 5000.0, 0},  {32000, 11000.0, 1}, {32000, 15000.0, 1},
      {48000, 1000.0, 0},  {48000, 6000.0, 0},  {48000, 10000.0, 1}, {48000, 14000.0, 1},
      {48000, 18500.0, 2}, {48000, 22000.0, 2},
  };
  constexpr double kAmplitude = 10000.0;
  for (const Case& test : kCases) {
    SCOPED_TRACE(std::to_string(test.rate) + " Hz, tone " + std::to_string(test.frequency));
    // A fiftieth of a second: 640 samples and two bands at 32 kHz, 960 samples and three bands at
    // 48 kHz.
    const int32_t frame = test.rate / 50;
    const int32_t bands = frame / kBandLength;
    const Samples tone = dsp_test::Tone(test.rate / 2, test.frequency, test.rate, kAmplitude);
    SplitterPtr splitter = MakeSplitter();
    Samples merged;
    const Samples split = SplitStream(splitter.get(), tone, frame, &merged);
    // Band energies past the first 100 ms.
    std::vector<double> energy(bands, 0.0);
    // The filters start from silence and the tone sets in abruptly, which spreads energy over the
    // bands, so the first five frames are left out.
    for (size_t start = 5 * frame; start + frame <= split.size(); start += frame) {
      for (int32_t band = 0; band < bands; ++band) {
        for (int32_t i = 0; i < kBandLength; ++i)
          energy[band] += static_cast<double>(split[start + band * kBandLength + i]) *
                          split[start + band * kBandLength + i];
      }
    }
    for (int32_t band = 0; band < bands; ++band) {
      if (band != test.band) {
        // 30 dB means at least 1000 times the energy of any other band. The floor of 1 avoids
        // dividing by zero when a band is silent.
        EXPECT_GT(10.0 * log10(energy[test.band] / std::max(energy[band], 1.0)), 30.0)
            << "band " << band;
      }
    }
    double amplitude = 0.0;
    double snr = 0.0;
    FitTone(merged, 5 * frame, test.frequency, test.rate, &amplitude, &snr);
    // A deviation of 0.2 dB allows amplitudes from about 9772 to 10233.
    EXPECT_NEAR(20.0 * log10(amplitude / kAmplitude), 0.0, 0.2);
    // At 40 dB, aliasing, noise and rounding together hold at most a ten-thousandth of the tone's
    // energy.
    EXPECT_GE(snr, 40.0);
    printf("[ %d Hz, %.0f Hz tone ] band %d, merged: gain %.2f dB, SNR %.1f dB\n", test.rate,
           test.frequency, test.band, 20.0 * log10(amplitude / kAmplitude), snr);
  }
}

}  // namespace
