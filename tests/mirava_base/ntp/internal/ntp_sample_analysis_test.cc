/*
 * Checks how NTP samples are trimmed and then judged, using hand-made {offset, rtt} pairs in
 * microseconds, while the RTT results come out in milliseconds. Trimming and analysis are tested
 * apart, so the analysis cases run on exactly the samples listed. The RTT verdict and the overall
 * verdict are checked separately, because a wide spread of offsets spoils only the second.
 */
#include "mirava_base/ntp/internal/ntp_sample_analysis.h"

#include <stdint.h>

#include <limits>
#include <vector>

#include "gtest/gtest.h"

namespace mirava {
namespace {

TEST(NtpSampleAnalysisTest, TrimDropsAQuarterAtEachEnd) {
  struct Case {
    int count;
    int kept;
  };
  // Each end loses count / 4 samples, rounded down: 2 and 3 lose none, 5 and 6 lose one per end,
  // 20 loses five per end.
  const Case kCases[] = {{2, 2}, {3, 3}, {5, 3}, {6, 4}, {8, 4}, {20, 10}};
  for (const Case& c : kCases) {
    // Offsets count-1 .. 0, so sorting matters.
    std::vector<NtpSample> samples;
    for (int i = c.count - 1; i >= 0; --i)
      samples.push_back({i, 1000 * i});
    TrimNtpSamples(&samples);
    ASSERT_EQ(static_cast<int>(samples.size()), c.kept) << c.count;
    // For 8 samples 4 are kept, so dropped is 2 and the offsets left must be 2, 3, 4, 5 in rising
    // order.
    const int dropped = (c.count - c.kept) / 2;
    for (int i = 0; i < c.kept; ++i) {
      EXPECT_EQ(samples[i].offset, dropped + i) << c.count;
      EXPECT_EQ(samples[i].rtt, 1000 * (dropped + i)) << c.count;
    }
  }
}

TEST(NtpSampleAnalysisTest, MeansAndDeviations) {
  // The offsets average (100 - 50 + 250) / 3 = 100, and both -50 and 250 lie 150 away from that.
  const NtpSampleAnalysis analysis = AnalyzeNtpSamples({{100, 2000}, {-50, 4000}, {250, 6000}});
  EXPECT_EQ(analysis.mean_offset, 100);
  EXPECT_EQ(analysis.max_offset_deviation, 150);
  EXPECT_DOUBLE_EQ(analysis.mean_rtt_ms, 4.0);
  // Population deviation: sqrt((4 + 0 + 4) / 3).
  EXPECT_NEAR(analysis.rtt_stdev_ms, 1.63299, 1e-5);
  EXPECT_TRUE(analysis.rtt_reliable);
  EXPECT_TRUE(analysis.reliable);

  // Integer mean of the offsets, truncating toward zero.
  EXPECT_EQ(AnalyzeNtpSamples({{-1, 0}, {-2, 0}}).mean_offset, -1);

  const NtpSampleAnalysis none = AnalyzeNtpSamples({});
  EXPECT_EQ(none.mean_offset, std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(none.rtt_reliable);
  EXPECT_FALSE(none.reliable);
}

// Two samples mean +- d around the mean RTT give a population deviation of d
// (the sample deviation would be d * sqrt(2), the root of the sum over m
// only d / sqrt(2)).
TEST(NtpSampleAnalysisTest, RttReliabilityThresholds) {
  struct Case {
    double mean_ms;
    double deviation_ms;
    bool rtt_reliable;
  };
  // The deviation must stay strictly below a limit that grows with the mean: 15 ms for means under
  // 100 ms, 20 ms from 100 ms, 30 ms from 200 ms.
  const Case kCases[] = {
      {50, 14.9, true},  {50, 15, false},    {99.9, 14.9, true}, {100, 19.9, true},
      {150, 19.9, true}, {150, 20, false},   {199, 20, false},   {200, 29.9, true},
      {200, 30, false},  {1000, 29.9, true}, {150, 25, false},
  };
  for (const Case& c : kCases) {
    // Adding 0.5 rounds to the nearest microsecond; a plain cast could turn 35099.999 into 35099
    // and miss the 1e-6 tolerance below.
    const int64_t low = static_cast<int64_t>((c.mean_ms - c.deviation_ms) * 1000 + 0.5);
    const int64_t high = static_cast<int64_t>((c.mean_ms + c.deviation_ms) * 1000 + 0.5);
    const NtpSampleAnalysis analysis = AnalyzeNtpSamples({{0, low}, {0, high}});
    EXPECT_NEAR(analysis.rtt_stdev_ms, c.deviation_ms, 1e-6) << c.mean_ms << "/" << c.deviation_ms;
    EXPECT_EQ(analysis.rtt_reliable, c.rtt_reliable) << c.mean_ms << "/" << c.deviation_ms;
  }
}

TEST(NtpSampleAnalysisTest, OffsetsWithin30MsOfTheMeanAreReliable) {
  EXPECT_TRUE(AnalyzeNtpSamples({{-29999, 1000}, {29999, 1000}}).reliable);
  const NtpSampleAnalysis spread = AnalyzeNtpSamples({{-30000, 1000}, {30000, 1000}});
  EXPECT_EQ(spread.max_offset_deviation, 30000);
  EXPECT_FALSE(spread.reliable);
  EXPECT_TRUE(spread.rtt_reliable);
}

}  // namespace
}  // namespace mirava
