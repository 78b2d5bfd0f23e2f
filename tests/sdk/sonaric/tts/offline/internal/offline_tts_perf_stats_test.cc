#include "sdk/sonaric/tts/offline/internal/offline_tts_perf_stats.h"

#include <vector>

#include "gtest/gtest.h"

namespace sonaric {
namespace {

// One second of 16 kHz mono audio, and a perf of |seconds| of it that took
// |rtf| times as long.
constexpr int64_t kSecondUs = 1000000;

SynthesisPerf Seconds(int64_t seconds, double rtf) {
  SynthesisPerf perf;
  perf.sample_count = seconds * 16000;
  perf.total_us = static_cast<int64_t>(rtf * static_cast<double>(seconds * kSecondUs));
  return perf;
}

TEST(OfflineTTSPerfStatsTest, AverageAndP99OfTheAudioTime) {
  struct Case {
    const char* name;
    std::vector<SynthesisPerf> slices;  // all at 16 kHz mono
    double avg_rtf;
    double p99_rtf;
    int32_t avg_level;
    int32_t p99_level;
    double max_rtf;
    uint64_t rtf_over_1;
    int64_t rtf_over_1_audio_us;
  };
  const Case kCases[] = {
      {"no audio yet", {}, 0.0, 0.0, 0, 0, 0.0, 0, 0},
      // 99 % of the audio time is reached in the bucket of 0.5, the middle
      // of which is the p99.
      {"the slowest 1 % of the audio left out",
       {Seconds(99, 0.5), Seconds(1, 5.0)},
       0.545,
       0.505,
       1,
       1,
       5.0,
       1,
       kSecondUs},
      // Reached in the bucket of 5.0, whose middle 5.005 is held to the
      // largest rtf seen.
      {"more than 1 % slow",
       {Seconds(98, 0.5), Seconds(2, 5.0)},
       0.59,
       5.0,
       1,
       4,
       5.0,
       1,
       2 * kSecondUs},
      // The last bucket gives the largest rtf itself.
      {"ten and more",
       {Seconds(1, 12.0), Seconds(1, 10.0)},
       11.0,
       12.0,
       4,
       4,
       12.0,
       2,
       2 * kSecondUs},
      {"exactly 1.0 is not slow", {Seconds(3, 1.0)}, 1.0, 1.0, 3, 3, 1.0, 0, 0},
      {"medium", {Seconds(1, 0.95)}, 0.95, 0.95, 2, 2, 0.95, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OfflineTTSPerfStats stats;
    for (const SynthesisPerf& perf : c.slices)
      stats.RecordSlice(perf, 16000, 1);
    const OfflineTTSPerfStats::Snapshot s = stats.Take();
    EXPECT_EQ(c.slices.size(), s.slices);
    EXPECT_DOUBLE_EQ(c.avg_rtf, s.rtf.avg_rtf);
    EXPECT_DOUBLE_EQ(c.p99_rtf, s.rtf.p99_rtf);
    EXPECT_EQ(c.avg_level, s.rtf.avg_level);
    EXPECT_EQ(c.p99_level, s.rtf.p99_level);
    EXPECT_DOUBLE_EQ(c.max_rtf, s.max_rtf);
    EXPECT_EQ(c.rtf_over_1, s.rtf_over_1);
    EXPECT_EQ(c.rtf_over_1_audio_us, s.rtf_over_1_audio_us);
  }
}

TEST(OfflineTTSPerfStatsTest, SlicesCountersAndSums) {
  OfflineTTSPerfStats stats;
  stats.CountRequest();
  stats.CountRequest();
  stats.CountFailedSlice();

  // Audio time rounds to whole microseconds of all channels; negative
  // durations count as 0.
  SynthesisPerf odd;
  odd.sample_count = 3;
  odd.frontend_us = -5;
  odd.inference_us = 7;
  odd.vexa_us = -1;
  odd.total_us = -3;
  OfflineTTSPerfStats::Slice slice = stats.RecordSlice(odd, 48000, 2);  // 31.25 us
  EXPECT_EQ(31, slice.audio_us);
  EXPECT_EQ(0.0, slice.rtf);
  EXPECT_FALSE(slice.slow);
  // Less than a microsecond counts as one.
  SynthesisPerf tiny;
  tiny.sample_count = 1;
  tiny.total_us = 3;
  slice = stats.RecordSlice(tiny, 4000000, 1);
  EXPECT_EQ(1, slice.audio_us);
  EXPECT_EQ(3.0, slice.rtf);
  EXPECT_TRUE(slice.slow);
  // Without samples, rate or channels a slice adds nothing but itself.
  SynthesisPerf silent = Seconds(1, 2.0);
  for (int32_t rate : {0, 16000}) {
    silent.sample_count = rate == 0 ? 16000 : 0;
    slice = stats.RecordSlice(silent, rate, 1);
    EXPECT_EQ(0, slice.audio_us);
    EXPECT_FALSE(slice.slow);
  }
  EXPECT_EQ(0, stats.RecordSlice(Seconds(1, 2.0), 16000, 0).audio_us);
  // An audio length past 2^63 us adds nothing either (it has no rounding).
  SynthesisPerf endless;
  endless.sample_count = int64_t{1} << 62;
  endless.total_us = 1;
  slice = stats.RecordSlice(endless, 1, 1);
  EXPECT_EQ(0, slice.audio_us);
  EXPECT_FALSE(slice.slow);

  const OfflineTTSPerfStats::Snapshot s = stats.Take();
  EXPECT_EQ(2u, s.requests);
  EXPECT_EQ(7u, s.slices);
  EXPECT_EQ(1u, s.failed);
  EXPECT_EQ(32, s.audio_us);
  EXPECT_EQ(0, s.frontend_us);
  EXPECT_EQ(7, s.inference_us);
  EXPECT_EQ(0, s.vexa_us);
  EXPECT_EQ(3, s.total_us);
  EXPECT_EQ(1u, s.rtf_over_1);
  EXPECT_EQ(1, s.rtf_over_1_audio_us);
  EXPECT_DOUBLE_EQ(3.0 / 32, s.rtf.avg_rtf);
  // 32 - 0 us are reached only with the slow microsecond (bucket 300).
  EXPECT_DOUBLE_EQ(3.0, s.rtf.p99_rtf);
  EXPECT_EQ(3.0, s.max_rtf);
}

TEST(OfflineTTSPerfStatsTest, LevelsByThreshold) {
  const struct {
    double rtf;
    int32_t level;
  } kCases[] = {{0.0, 1}, {0.899, 1}, {0.9, 2}, {0.999, 2},
                {1.0, 3}, {1.299, 3}, {1.3, 4}, {50.0, 4}};
  for (const auto& c : kCases)
    EXPECT_EQ(c.level, RtfLevel(c.rtf)) << c.rtf;
}

}  // namespace
}  // namespace sonaric
