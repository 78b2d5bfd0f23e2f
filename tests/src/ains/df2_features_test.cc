// The df2 feature extraction against a numpy reference of the same
// computation, the band matrix and the edge cases of silent hops.
#include "src/ains/df2/df2_features.h"

#include <math.h>
#include <stdio.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/command_output.h"

namespace {

// Runs the df2 feature code on two parameter sets and compares its results with values worked out
// separately: by a Python script fed the same hops, by a running mean computed here for silence,
// and by tables written out in the tests. The features object carries its level means and unit
// norms from one hop to the next, so hops must be computed in order, and each case creates its own
// object to start from the initial state. Arrays inside the object are read straight after a
// compute call, because the next hop changes them. The owning pointer frees the object even when a
// fatal assertion leaves a test early.
struct FeaturesDeleter {
  void operator()(ZelDf2Features* features) const { ZelDf2Features_Free(features); }
};
using FeaturesPtr = std::unique_ptr<ZelDf2Features, FeaturesDeleter>;

// The name goes into the failure trace, which is what tells the two parameter sets apart when a
// shared loop fails.
struct Case {
  const char* name;
  const ZelDf2FeatureParams* params;
};
const Case kCases[] = {
    {"asr_friendly", &kZelDf2AsrFriendlyParams},
    {"meeting", &kZelDf2Meeting32kParams},
};

// The computation in double precision from the same single-precision
// inputs: reads "bins bands df_bins hops", the widths, the parameters, then
// per hop K real and K imaginary values; prints per hop the B ERB features,
// the D real and D imaginary deep-filter features, and after the last hop
// the B ERB means.
constexpr char kReference[] = R"(
import sys
import numpy as np
v = sys.stdin.read().split()
K, B, D, H = (int(x) for x in v[:4]); pos = 4
widths = np.array([int(x) for x in v[pos:pos + B]]); pos += B
c, ae, ce, au, cu = (float(x) for x in v[pos:pos + 5]); pos += 5
data = np.array([float(x) for x in v[pos:]]).reshape(H, 2, K)
mean = -60.0 - np.arange(B) * 30.0 / (B - 1)
unit = 0.001 - np.arange(D) * 0.0009 / (D - 1)
edges = np.concatenate([[0], np.cumsum(widths)])
out = []
for re, im in data:
    s = c * (re + 1j * im)
    p = np.array([np.sum(np.abs(s[edges[b]:edges[b + 1]]) ** 2) / widths[b] for b in range(B)])
    level = 10 * np.log10(p + 1e-10)
    mean = ae * mean + ce * level
    f = (level - mean.mean()) * 0.025
    unit = au * unit + cu * np.abs(s[:D])
    df = s[:D] / np.sqrt(unit + 1e-10)
    out += list(f) + list(df.real) + list(df.imag)
out += list(mean)
print(' '.join('%.10g' % x for x in out))
)";

TEST(Df2FeaturesTest, FeaturesMatchNumpyOverSeveralHops) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ZelDf2FeatureParams& p = *c.params;
    FeaturesPtr features(ZelDf2Features_Create(c.params));
    ASSERT_TRUE(features);
    // Hops of different loudness (spectrum magnitudes from 1e-4 to 1e3 on the
    // 16-bit scale), one silent hop in the middle.
    const int hops = 6;
    // Each entry scales unit-variance noise. The running means and norms carry over, so the two
    // hops after the silent one also check that the state it left behind is right. In the silent
    // hop the band power is 0, and the script's 1e-10 floor keeps the logarithm finite at -100 dB.
    const float levels[hops] = {30.0f, 1000.0f, 0.0f, 0.0001f, 3.0f, 300.0f};
    std::mt19937 rng(1234);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::ostringstream input;
    // The script splits on white space and picks values by position, so the order and number of
    // everything written here must match its reads. Line breaks are only separators.
    input << p.bins << " " << p.erb_bands << " " << p.df_bins << " " << hops << "\n";
    for (int b = 0; b < p.erb_bands; ++b)
      input << p.erb_widths[b] << " ";
    char line[200];
    // The order is that of the script's c, ae, ce, au, cu. Nine significant digits bring a float
    // back unchanged from text and seventeen do so for a double, so rounding in the text adds no
    // difference between the two computations.
    snprintf(line, sizeof(line), "\n%.9g %.9g %.9g %.9g %.17g\n", p.spectrum_scale, p.erb_alpha,
             p.erb_complement, p.unit_norm_alpha, p.unit_norm_complement);
    input << line;
    std::vector<float> computed;
    std::vector<float> re(p.bins), im(p.bins);
    for (int h = 0; h < hops; ++h) {
      for (int k = 0; k < p.bins; ++k) {
        re[k] = levels[h] * normal(rng);
        // The first and last bins of a real signal's spectrum (0 Hz and half the sampling rate)
        // have no imaginary part, so the noise keeps them real.
        im[k] = (k == 0 || k == p.bins - 1) ? 0.0f : levels[h] * normal(rng);
      }
      for (float v : re) {
        snprintf(line, sizeof(line), "%.9g ", v);
        input << line;
      }
      // All real values of a hop come before all its imaginary ones, since the script reshapes the
      // data to (hops, 2, bins).
      for (float v : im) {
        snprintf(line, sizeof(line), "%.9g ", v);
        input << line;
      }
      input << "\n";
      ZelDf2Features_Compute(features.get(), re.data(), im.data());
      // Copied in the order the script prints: ERB features, then real, then imaginary parts. The
      // comparison below pairs values by index alone.
      computed.insert(computed.end(), features->erb_features, features->erb_features + p.erb_bands);
      computed.insert(computed.end(), features->df_real, features->df_real + p.df_bins);
      computed.insert(computed.end(), features->df_imag, features->df_imag + p.df_bins);
    }
    // The means are compared once, as they stand after the last hop, so an error building up over
    // the hops shows here.
    computed.insert(computed.end(), features->erb_mean, features->erb_mean + p.erb_bands);

    std::istringstream reference(test_support::RunPython(kReference, input.str()));
    // With 24 bands and 64 deep-filter bins this is 24 + 2 * 64 = 152 values a hop, so over 6 hops
    // the means start at index 912.
    const size_t per_hop = static_cast<size_t>(p.erb_bands + 2 * p.df_bins);
    for (size_t i = 0; i < computed.size(); ++i) {
      double expected = 0.0;
      ASSERT_TRUE(reference >> expected) << i;
      const size_t within = i % per_hop;
      // This has to be tested before the position within the hop: index 912 gives 912 % 152 = 0,
      // which would otherwise pass for an ERB feature and get the tighter tolerance.
      const bool is_mean = i >= per_hop * hops;
      // ERB features and means: the fast log10 is good to about 1e-4 dB;
      // deep-filter features: single against double precision.
      const double tolerance = is_mean ? 2e-3
                               : within < static_cast<size_t>(p.erb_bands)
                                   ? 1e-4
                                   : 1e-4 * (1.0 + fabs(expected));
      ASSERT_NEAR(computed[i], expected, tolerance) << "hop " << i / per_hop << " value " << within;
    }
  }
}

TEST(Df2FeaturesTest, EveryBinBelongsToExactlyOneBand) {
  struct Expect {
    const ZelDf2FeatureParams* params;
    int top_first;  // first bin of the top band
  };
  // The top band's first bin is the bin count less that band's width: 161 - 24 = 137 and 641 - 82
  // = 559.
  const Expect kExpect[] = {{&kZelDf2AsrFriendlyParams, 137}, {&kZelDf2Meeting32kParams, 559}};
  for (const Expect& e : kExpect) {
    const ZelDf2FeatureParams& p = *e.params;
    SCOPED_TRACE(p.bins);
    FeaturesPtr features(ZelDf2Features_Create(e.params));
    ASSERT_TRUE(features);
    int ones = 0;
    for (int k = 0; k < p.bins; ++k) {
      float column = 0.0f;
      for (int b = 0; b < p.erb_bands; ++b) {
        // The matrix is stored by rows, one row of all bins per band. As entries may only be 0 or
        // 1, a column sum of 1 means exactly one band holds the bin.
        const float v = features->band_matrix[b * p.bins + k];
        EXPECT_TRUE(v == 0.0f || v == 1.0f);
        column += v;
        ones += v == 1.0f;
      }
      EXPECT_EQ(column, 1.0f) << k;
    }
    EXPECT_EQ(ones, p.bins);
    const float* top = features->band_matrix + (p.erb_bands - 1) * p.bins;
    EXPECT_EQ(top[e.top_first - 1], 0.0f);
    for (int k = e.top_first; k < p.bins; ++k)
      EXPECT_EQ(top[k], 1.0f) << k;

    // Gains expand to the gain of the band holding each bin.
    std::vector<float> band_gains(p.erb_bands), bin_gains(p.bins, -1.0f);
    // Every band gets a different gain (0.01, 0.02 and so on), so a bin served from a neighbouring
    // band is noticed. The bin gains start at -1, which no band has, so a bin left unwritten is
    // noticed too.
    for (int b = 0; b < p.erb_bands; ++b)
      band_gains[b] = 0.01f * static_cast<float>(b + 1);
    ZelDf2Features_ExpandGains(features.get(), band_gains.data(), bin_gains.data());
    int bin = 0;
    for (int b = 0; b < p.erb_bands; ++b)
      for (int j = 0; j < p.erb_widths[b]; ++j, ++bin)
        EXPECT_EQ(bin_gains[bin], band_gains[b]) << bin;
    EXPECT_EQ(bin, p.bins);
  }
}

TEST(Df2FeaturesTest, SilentHopsPullTheMeansTowardMinus100Db) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ZelDf2FeatureParams& p = *c.params;
    FeaturesPtr features(ZelDf2Features_Create(c.params));
    ASSERT_TRUE(features);
    std::vector<float> zeros(p.bins, 0.0f);
    std::vector<double> mean(p.erb_bands);
    // The initial means fall evenly from -60 dB in the first band to -90 dB in the last.
    for (int b = 0; b < p.erb_bands; ++b)
      mean[b] = -60.0 - b * 30.0 / (p.erb_bands - 1);
    for (int hop = 0; hop < 3; ++hop) {
      ZelDf2Features_Compute(features.get(), zeros.data(), zeros.data());
      double mu = 0.0;
      for (int b = 0; b < p.erb_bands; ++b) {
        // One silent hop moves a mean 1 % of the way to -100 dB: the first band goes from -60 to
        // 0.99 * -60 - 1 = -60.4.
        mean[b] = 0.99 * mean[b] + 0.01 * -100.0;
        mu += mean[b] / p.erb_bands;
        EXPECT_NEAR(features->erb_mean[b], mean[b], 1e-3) << hop << " " << b;
      }
      // L_b = -100 dB everywhere.
      for (int b = 0; b < p.erb_bands; ++b)
        EXPECT_NEAR(features->erb_features[b], (-100.0 - mu) * 0.025, 1e-4) << b;
      // Zero divided by a norm that is still positive is exactly zero, hence the comparison
      // without tolerance.
      for (int k = 0; k < p.df_bins; ++k) {
        EXPECT_EQ(features->df_real[k], 0.0f);
        EXPECT_EQ(features->df_imag[k], 0.0f);
      }
    }
    // Reset brings back the initial state: the first hop's mean level is
    // that of -60..-90 dB (-75 dB) moved 1 % toward the hop's -100 dB.
    ZelDf2Features_Reset(features.get());
    EXPECT_FLOAT_EQ(features->erb_mean[0], -60.0f);
    EXPECT_FLOAT_EQ(features->erb_mean[p.erb_bands - 1], -90.0f);
    EXPECT_NEAR(features->unit_norm[0], 0.001f, 1e-9);
    EXPECT_NEAR(features->unit_norm[p.df_bins - 1], 0.0001f, 1e-9);
    ZelDf2Features_Compute(features.get(), zeros.data(), zeros.data());
    // The expected mean level is -75.25 dB, giving (-100 + 75.25) * 0.025 = -0.61875. Had the
    // three earlier hops still counted, the result would be about -0.6004, far outside the
    // tolerance.
    EXPECT_NEAR(features->erb_features[0], (-100.0 - (0.99 * -75.0 - 1.0)) * 0.025, 1e-4);
  }
}

// The two band tables and smoothing constants as the models were trained on
// them (the numpy rendering above takes them from the records).
TEST(Df2FeaturesTest, BandWidthsAreTheTrainedTables) {
  struct Constants {
    const ZelDf2FeatureParams* params;
    int32_t fft_size, df_bins;
    float unit_norm_alpha;
    double unit_norm_complement;
  };
  const Constants kConstants[] = {{&kZelDf2AsrFriendlyParams, 320, 64, 0.996f, 0.0040000081},
                                  {&kZelDf2Meeting32kParams, 1280, 200, 0.98f, 0.01999998}};
  for (const Constants& c : kConstants) {
    SCOPED_TRACE(c.fft_size);
    EXPECT_EQ(c.params->fft_size, c.fft_size);
    EXPECT_EQ(c.params->bins, c.fft_size / 2 + 1);
    EXPECT_EQ(c.params->df_bins, c.df_bins);
    EXPECT_EQ(c.params->erb_alpha, 0.99f);
    // The tolerance is tight enough to tell the stored value from a rounded 0.01, which is about
    // 1e-8 away.
    EXPECT_NEAR(c.params->erb_complement, 0.00999999, 5e-9);  // as printed, 8 decimals
    EXPECT_EQ(c.params->unit_norm_alpha, c.unit_norm_alpha);
    EXPECT_NEAR(c.params->unit_norm_complement, c.unit_norm_complement, 5e-9);
  }
  const std::vector<int32_t> asr_friendly = {2, 2, 2, 2, 2, 2,  2,  2,  2,  2,  2,  2,
                                             3, 5, 6, 7, 8, 10, 10, 13, 15, 17, 19, 24};
  // The widths do not rise steadily (4, 5, 4, 6), so the table must not be sorted or smoothed.
  // They add up to 641, the bin count for an FFT size of 1280.
  const std::vector<int32_t> meeting = {2,  2,  2,  2,  2,  2,  2,  3,  4,  5,  4,
                                        6,  7,  7,  8,  10, 11, 12, 15, 16, 19, 21,
                                        25, 28, 31, 37, 41, 48, 54, 62, 71, 82};
  const struct {
    const ZelDf2FeatureParams* params;
    const std::vector<int32_t>* widths;
  } kTables[] = {{&kZelDf2AsrFriendlyParams, &asr_friendly}, {&kZelDf2Meeting32kParams, &meeting}};
  for (const auto& table : kTables) {
    SCOPED_TRACE(table.params->erb_bands);
    ASSERT_EQ(static_cast<size_t>(table.params->erb_bands), table.widths->size());
    EXPECT_EQ(std::vector<int32_t>(table.params->erb_widths,
                                   table.params->erb_widths + table.params->erb_bands),
              *table.widths);
  }
}

TEST(Df2FeaturesTest, RefusesWidthsThatDoNotCoverTheBins) {
  const int32_t widths[3] = {2, 2, 2};
  // An FFT size of 12 gives 12 / 2 + 1 = 7 bins, but the three widths add up to 6, leaving one bin
  // without a band.
  const ZelDf2FeatureParams bad = {12, 7, 1.0f, 3, widths, 4, 0.99f, 0.01f, 0.9f, 0.1};
  EXPECT_EQ(ZelDf2Features_Create(&bad), nullptr);
  EXPECT_EQ(ZelDf2Features_Create(nullptr), nullptr);
  // Freeing and resetting null must simply return; the test passes by getting past both calls.
  ZelDf2Features_Free(nullptr);
  ZelDf2Features_Reset(nullptr);
}

}  // namespace
