// Spectral activity statistics against a numpy rendering of their formulas on
// speech and noise, and the Bark band map.
#include "src/common/zel_spectral_activity.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/common/zel_bark_bands.h"
#include "src/common/zel_fft.h"
#include "tests/src/common/dsp_test_signals.h"
#include "tests/support/command_output.h"

namespace {

struct ActivityDeleter {
  void operator()(ZelSpectralActivity* a) const { ZelSpectralActivity_Free(a); }
};
using ActivityPtr = std::unique_ptr<ZelSpectralActivity, ActivityDeleter>;
struct BarkDeleter {
  void operator()(ZelBarkBands* b) const { ZelBarkBands_Free(b); }
};
using BarkPtr = std::unique_ptr<ZelBarkBands, BarkDeleter>;

// A 512-point real transform has 512 / 2 + 1 distinct bins. The reference script has the same 257
// written into it, so the two must change together.
constexpr int32_t kBins = 257;

ActivityPtr MakeActivity() {
  ActivityPtr activity(ZelSpectralActivity_Create(kBins));
  EXPECT_TRUE(activity);
  // The reference starts its averages and minima at 100 and its ratios at 0. The comparison holds
  // only if the object starts from the same state, since every later frame builds on it.
  ZelSpectralActivity_Reset(activity.get());
  return activity;
}

// Power spectra (257 bins, 512-point frames hopping by 256) of |signal|.
std::vector<std::vector<float>> PowerFrames(const std::vector<float>& signal) {
  std::unique_ptr<ZelFft, void (*)(ZelFft*)> fft(ZelFft_Create(512, 256, true), ZelFft_Free);
  std::vector<std::vector<float>> frames;
  std::vector<float> re(kBins), im(kBins);
  // Adding 512 to start, instead of subtracting it from the unsigned size, keeps a signal shorter
  // than one frame from wrapping around; it simply gives no frames. A tail shorter than 512
  // samples is dropped.
  for (size_t start = 0; start + 512 <= signal.size(); start += 256) {
    ZelFft_Forward(fft.get(), &signal[start], re.data(), im.data(), 512);
    std::vector<float> power(kBins);
    // Multiplying the power by 512 squared equals scaling both re and im by 512. The level matters
    // because the statistics compare against fixed values such as the starting 100 and the lower
    // bound of 0.1.
    for (int k = 0; k < kBins; ++k)
      power[k] = 512.0f * 512.0f * (re[k] * re[k] + im[k] * im[k]);
    frames.push_back(power);
  }
  return frames;
}

// Both trackers frame by frame in float32: per frame the activity, the
// presence, then the ratios of the activity tracker.
const char kReference[] = R"(
import sys
import numpy as np
f32 = np.float32
n = 257
x = np.frombuffer(sys.stdin.buffer.read(), dtype=np.float32).reshape(-1, n)
def tracker():
    return {'A': np.full(n, 100, f32), 'M': np.full(n, 100, f32), 'C': np.full(n, 100, f32),
            'R': np.zeros(n, f32), 'frames': 0, 'floor': f32(100)}
def update(t, p, window):
    t['A'] = ((t['A'] + p) * f32(0.5)).astype(f32)
    t['frames'] += 1
    if t['frames'] % window:
        t['M'] = np.minimum(t['M'], t['A']); t['C'] = np.minimum(t['C'], t['A'])
    else:
        t['M'] = np.minimum(t['C'], t['A']); t['C'] = t['A'].copy()
act, pres = tracker(), tracker()
for p in x:
    update(act, p, 200)
    median = np.sort(act['M'])[n // 2]
    act['floor'] = f32(f32(0.1) * median + f32(0.9) * act['floor'])
    ratio = np.minimum(f32(0.01) * act['A'] / np.maximum(act['M'], f32(0.1)), f32(1))
    act['R'] = ((ratio + act['R']) * f32(0.5)).astype(f32)
    s = np.sum(act['A'].astype(np.float64) / max(float(act['floor']), 0.1))
    a = min(0.01 * s / n, 1.0)
    update(pres, p, 50)
    e = np.mean(p.astype(np.float64)) / 512
    m = n * 6000 // 8000
    present = e * pres['A'][:m] / np.maximum(pres['M'][:m], f32(0.1)) > 20
    pres['R'][:m] = f32(0.5) * pres['R'][:m] + np.where(present, f32(0.5), f32(0))
    print(repr(a), repr(float(np.sum(pres['R'][:m], dtype=np.float64) / m)))
print(' '.join(repr(float(v)) for v in act['R']))
)";

// The expected values come from the Python script above. Each tracker averages the power with
// weight one half and keeps two minima: M is reported, while C restarts at each window boundary
// and then seeds the next M. A quiet level therefore stays in M for at least one window and at
// most two. Since the state carries over, one wrong frame would spoil the rest, which is why the
// comparisons stop at the first mismatch.
TEST(ZelSpectralActivityTest, AgreesWithNumpyRenderingOnSpeechAndNoise) {
  const dsp_test::Samples speech = dsp_test::Speech(16000);
  ASSERT_GT(speech.size(), 32000u);
  std::mt19937 random(3);
  std::normal_distribution<float> gaussian(0.0f, 1000.0f);
  struct Case {
    const char* name;
    std::vector<float> signal;
  };
  std::vector<Case> cases;
  cases.push_back({"speech", std::vector<float>(speech.begin(), speech.end())});
  std::vector<float> noisy(speech.begin(), speech.end());
  for (float& sample : noisy)
    sample = 0.5f * sample + 0.3f * gaussian(random);
  cases.push_back({"speech in noise", noisy});
  // Noise for 2 s, silence for 2 s, noise again: beyond one 200-frame window.
  std::vector<float> noise(3 * 64000, 0.0f);
  for (size_t i = 0; i < noise.size(); ++i) {
    if (i < 64000 || i >= 128000)
      noise[i] = gaussian(random);
  }
  cases.push_back({"noise with a pause", noise});

  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<std::vector<float>> frames = PowerFrames(test.signal);
    std::string input;
    // The frames go to the script as raw float32 without separators. It cuts the stream into rows
    // of 257, so every frame must have exactly kBins values.
    for (const std::vector<float>& frame : frames)
      input.append(reinterpret_cast<const char*>(frame.data()), frame.size() * sizeof(float));
    std::istringstream expected(test_support::RunPython(kReference, input));
    ActivityPtr activity = MakeActivity();
    // The reference keeps a separate tracker for each statistic, with windows of 200 and 50
    // frames, so each method gets an object of its own.
    ActivityPtr presence = MakeActivity();
    float largest_activity = 0.0f;
    for (size_t f = 0; f < frames.size(); ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      double want_activity, want_presence;
      // The script prints two numbers per frame and, after the last frame, the 257 final ratios.
      // Reads must follow that order, and a script that failed or stopped early ends the test
      // here.
      ASSERT_TRUE(expected >> want_activity >> want_presence);
      const float got = ZelSpectralActivity_Process(activity.get(), frames[f].data(), kBins);
      // The tolerance is relative, since activity varies widely between frames. The small absolute
      // part keeps it usable when the expected value is close to zero.
      ASSERT_NEAR(got, want_activity, 1e-4 * want_activity + 1e-7);
      ASSERT_NEAR(ZelSpectralActivity_ProcessPresence(presence.get(), frames[f].data(), kBins),
                  want_presence, 1e-5);
      largest_activity = std::max(largest_activity, got);
    }
    std::vector<float> ratios(kBins);
    ZelSpectralActivity_GetRatios(activity.get(), ratios.data(), kBins);
    for (int k = 0; k < kBins; ++k) {
      double want;
      ASSERT_TRUE(expected >> want);
      ASSERT_NEAR(ratios[k], want, 1e-5) << k;
    }
    // Two results that stay at zero would agree with each other, so this requires that the signal
    // produced some activity.
    EXPECT_GT(largest_activity, 0.0f);
  }
}

TEST(ZelSpectralActivityTest, ConstantSpectrumAndForgottenQuietPeriod) {
  ActivityPtr activity = MakeActivity();
  const std::vector<float> hundred(kBins, 100.0f);
  float result = 0.0f;
  for (int frame = 0; frame < 100; ++frame)
    result = ZelSpectralActivity_Process(activity.get(), hundred.data(), kBins);
  // With a constant 100, the average, the minimum and the floor all stay at 100. Each bin
  // contributes 100 / 100 = 1, and 0.01 times the mean of 1 is 0.01.
  EXPECT_NEAR(result, 0.01f, 1e-6f);

  // Loud, quiet for 50 frames ending at frame 300, loud again: the minimum
  // holds the quiet level for at least 200 frames and forgets it within 400.
  activity = MakeActivity();
  const std::vector<float> loud(kBins, 1e6f), quiet(kBins, 1.0f);
  for (int frame = 1; frame <= 300; ++frame)
    ZelSpectralActivity_Process(activity.get(), frame > 250 ? quiet.data() : loud.data(), kBins);
  // By the reference's rule, the boundary at frame 400 still takes the quiet level from the
  // running minimum and restarts that minimum from loud frames. The boundary at frame 600 then
  // drops the quiet level, 300 frames after it ended and within the limits checked below.
  int forgotten_at = 0;
  for (int frame = 301; frame <= 800 && !forgotten_at; ++frame) {
    ZelSpectralActivity_Process(activity.get(), loud.data(), kBins);
    if (activity->minimum[10] > 1000.0f)
      forgotten_at = frame;
  }
  EXPECT_GE(forgotten_at, 300 + 200);
  EXPECT_LE(forgotten_at, 300 + 400);
}

TEST(ZelSpectralActivityTest, RefusesBadCountsAndNullObjects) {
  EXPECT_EQ(ZelSpectralActivity_Create(0), nullptr);
  EXPECT_EQ(ZelSpectralActivity_Create(514), nullptr);
  ActivityPtr activity = MakeActivity();
  // The vector holds 600 values, so even the refused count of 514 describes memory that exists.
  const std::vector<float> power(600, 5.0f);
  EXPECT_EQ(ZelSpectralActivity_Process(activity.get(), power.data(), 514), 0.0f);
  // For one bin the reference's band limit, 1 * 6000 // 8000, is 0, which would leave no bins to
  // average over.
  EXPECT_EQ(ZelSpectralActivity_ProcessPresence(activity.get(), power.data(), 1), 0.0f);
  // A refused call must not count as a frame, because the count decides when the minimum window
  // restarts.
  EXPECT_EQ(activity->frame_count, 0);
  EXPECT_EQ(ZelSpectralActivity_Process(nullptr, power.data(), 10), 0.0f);
  EXPECT_EQ(ZelSpectralActivity_ProcessPresence(nullptr, power.data(), 10), 0.0f);
  ZelSpectralActivity_Reset(nullptr);
  ZelSpectralActivity_GetRatios(nullptr, nullptr, 10);
  ZelSpectralActivity_Free(nullptr);
}

TEST(ZelBarkBandsTest, MapMatchesNumpyRenderingAndRoundTrips) {
  struct Case {
    int32_t bands, rate, bins;
  };
  const Case kCases[] = {{24, 16000, 257}, {2, 16000, 257}, {24, 32000, 513}, {4, 8000, 65}};
  for (const Case& test : kCases) {
    SCOPED_TRACE(std::to_string(test.bands) + " bands at " + std::to_string(test.rate));
    BarkPtr map(ZelBarkBands_Create(test.bands, test.rate, test.bins));
    ASSERT_TRUE(map);
    // The script places each bin on the Bark scale and divides that scale into B - 1 equal steps.
    // The whole part of the position is the lower band and the fraction is the weight of the upper
    // one. With 2 bands the step equals the full range, so every bin lies in band 0 with weight z
    // / top. The bin spacing is an integer division: 16000 // 514 gives 31 Hz.
    const std::string program =
        "import numpy as np\n"
        "f32 = np.float32\n"
        "B, fs, n = " +
        std::to_string(test.bands) + ", " + std::to_string(test.rate) + ", " +
        std::to_string(test.bins) +
        "\n"
        "def z(f):\n"
        "    f = f32(f)\n"
        "    return f32(13.1 * np.arctan(np.float64(f32(0.00074) * f)) + "
        "2.24 * np.arctan(np.float64(f32(1.85e-8) * f * f)) + np.float64(f32(0.0001) * f))\n"
        "top = z(fs // 2); width = f32(top / f32(B - 1))\n"
        "for i in range(n):\n"
        "    zi = z(i * (fs // (2 * n)))\n"
        "    if zi > top: print(0, 0.0); continue\n"
        "    g = int(np.floor(zi / width))\n"
        "    h = 1.0 if g > B - 2 else float(f32(f32(zi - f32(g) * width) / width))\n"
        "    if g > B - 2: g = B - 2\n"
        "    print(g, h)\n";
    std::istringstream expected(test_support::RunPython(program));
    std::vector<float> unit_bins(test.bins, 1.0f);
    std::vector<float> band_values(test.bands);
    for (int32_t i = 0; i < test.bins; ++i) {
      int32_t band;
      double high;
      ASSERT_TRUE(expected >> band >> high);
      ASSERT_EQ(map->low_band[i], band) << i;
      ASSERT_NEAR(map->high_weight[i], high, 1e-5) << i;
      ASSERT_FLOAT_EQ(map->low_weight[i] + map->high_weight[i], 1.0f) << i;
    }
    // Bin 0 is at 0 Hz, which maps to position 0, so its full weight belongs to the first band.
    EXPECT_EQ(map->low_band[0], 0);
    EXPECT_EQ(map->low_weight[0], 1.0f);
    // Band sums of ones are the weight sums the norms invert; ones spread
    // back give ones.
    ZelBarkBands_BinsToBands(map.get(), unit_bins.data(), band_values.data());
    for (int32_t b = 0; b < test.bands; ++b)
      ASSERT_NEAR(band_values[b] * map->band_norm[b], 1.0f, 1e-5f) << b;
    std::vector<float> bins(test.bins);
    std::vector<float> ones(test.bands, 1.0f);
    ZelBarkBands_BandsToBins(map.get(), ones.data(), bins.data());
    for (float value : bins)
      ASSERT_NEAR(value, 1.0f, 1e-6f);
  }
  // Over few bins some bands receive no weight: their norm is 1 / 0.
  {
    // Nine bins with two bands each can reach at most 18 of the 24 bands, so at least six bands
    // stay empty.
    BarkPtr sparse(ZelBarkBands_Create(24, 16000, 9));
    ASSERT_TRUE(sparse);
    std::vector<float> sums(24, 0.0f);
    for (int32_t i = 0; i < 9; ++i) {
      sums[sparse->low_band[i]] += sparse->low_weight[i];
      sums[sparse->high_band[i]] += sparse->high_weight[i];
    }
    int empty = 0;
    for (int32_t b = 0; b < 24; ++b) {
      // For an empty band both sides are infinity, which compares equal. The comparison is exact,
      // so the sums above must add the weights bin by bin, as float rounding depends on the order.
      EXPECT_EQ(sparse->band_norm[b], 1.0f / sums[b]) << b;
      empty += sums[b] == 0.0f ? 1 : 0;
    }
    EXPECT_GT(empty, 0);
  }
  // One band would leave B - 1 = 0 steps to divide the scale into.
  EXPECT_EQ(ZelBarkBands_Create(1, 16000, 257), nullptr);
  EXPECT_EQ(ZelBarkBands_Create(24, 16000, 0), nullptr);
  ZelBarkBands_Free(nullptr);
}

// Band sums against adding each bin's two terms in memory, one bin after the
// other: the same floats bit for bit, for the bark scale's maps and for a
// hand-made one whose bins go back to earlier bands and send both terms to
// one band, over values with zeros of either sign.
TEST(ZelBarkBandsTest, BandSumsAddEachBandsTermsInBinOrder) {
  const auto reference = [](const ZelBarkBands* map, const float* bins, float* bands) {
    for (int32_t b = 0; b < map->band_count; ++b)
      bands[b] = 0.0f;
    // The lower term is added before the upper one, bin after bin. Float addition is not
    // associative, so an implementation that groups the terms differently can differ in the last
    // bit.
    for (int32_t i = 0; i < map->bin_count; ++i) {
      bands[map->low_band[i]] += bins[i] * map->low_weight[i];
      bands[map->high_band[i]] += bins[i] * map->high_weight[i];
    }
  };
  std::mt19937 random(17);
  std::uniform_real_distribution<float> value(-100.0f, 100.0f);
  const auto check = [&](const ZelBarkBands* map) {
    std::vector<float> bins(map->bin_count);
    for (float& v : bins)
      v = value(random);
    bins[0] = -0.0f;
    bins[map->bin_count - 1] = 0.0f;
    // The output starts at 7, so a band that is skipped, or added to without being cleared first,
    // does not match.
    std::vector<float> want(map->band_count), got(map->band_count, 7.0f);
    reference(map, bins.data(), want.data());
    ZelBarkBands_BinsToBands(map, bins.data(), got.data());
    // Comparing bytes also tells -0.0 from 0.0, which == treats as equal.
    EXPECT_EQ(memcmp(got.data(), want.data(), sizeof(float) * want.size()), 0);
  };
  for (const int32_t bins : {257, 513}) {
    SCOPED_TRACE(bins);
    BarkPtr map(ZelBarkBands_Create(24, 16000, bins));
    ASSERT_TRUE(map);
    check(map.get());
  }
  // Bin 4 returns to band 0 after bins 2 and 3 used band 1, and bin 9 sends both its terms to band
  // 0. Code that assumes ascending bands, or two different bands per bin, would fail here.
  int32_t low[] = {0, 0, 1, 1, 0, 2, 2, 3, 3, 0};
  int32_t high[] = {1, 1, 2, 2, 1, 3, 3, 4, 4, 0};
  float low_weight[] = {1.0f, 0.75f, 0.5f, 0.25f, 0.5f, 0.9f, 0.1f, 0.6f, 0.3f, 0.0f};
  float high_weight[] = {0.0f, 0.25f, 0.5f, 0.75f, 0.5f, 0.1f, 0.9f, 0.4f, 0.7f, 0.0f};
  // The map borrows the local arrays above. It is passed by address and not held in a BarkPtr,
  // whose deleter would hand stack memory to ZelBarkBands_Free.
  ZelBarkBands hand_made = {low, high, low_weight, high_weight, nullptr, 5, 10};
  check(&hand_made);
}

}  // namespace
