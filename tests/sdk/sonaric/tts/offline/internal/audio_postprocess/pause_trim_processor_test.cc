/*
 * Checks TrimLongPads, which shortens PAD tokens longer than a threshold to a target length and
 * keeps ids, durations and PCM in step. The tests run it on ramp PCM sized as hop times the summed
 * durations, then compare the edited durations, the surviving samples and the optional stats. They
 * cover the crossfaded cut, PADs that must stay, the hard cut at target 1, and refusals that
 * return -1 with a logged message.
 */
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/pause_trim_processor.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"

namespace sonaric {
namespace pause_trim_test {

// The PAD and comma ids are passed to TrimLongPads as arguments, so these values only need to
// differ from one another.
constexpr int kPad = 0;
constexpr int kComma = 7;
constexpr int kPhone = 3;

// Sample k holds k, so every surviving sample names its source.
std::vector<float> Ramp(size_t count) {
  std::vector<float> pcm(count);
  for (size_t k = 0; k < count; ++k)
    pcm[k] = static_cast<float>(k);
  return pcm;
}

int Sum(const std::vector<int32_t>& values) {
  int sum = 0;
  for (int32_t v : values)
    sum += v;
  return sum;
}

TEST(PauseTrimProcessorTest, LongPadLosesItsMiddleWithACrossfade) {
  const int hop = 256;
  const std::vector<int32_t> ids = {kPhone, kPad, kPhone, kPad, kPhone, kPad, kPhone};
  // Only the 30-frame PAD exceeds the threshold of 20. It drops to the target of 10, so 20 frames,
  // or 5120 samples, leave the PCM; the 2-frame PADs are untouched.
  std::vector<int32_t> durations = {3, 2, 4, 30, 5, 2, 3};
  std::vector<float> pcm = Ramp(hop * Sum(durations));
  const std::vector<float> original = pcm;
  LongPadTrimStats stats;
  ASSERT_EQ(TrimLongPads(ids, &durations, kPad, {kComma}, hop, 20, 10, &pcm, &stats), 0);

  EXPECT_EQ(stats.trimmed_count, 1u);
  EXPECT_EQ(stats.removed_frames, 20);
  EXPECT_EQ(durations, (std::vector<int32_t>{3, 2, 4, 10, 5, 2, 3}));
  ASSERT_EQ(pcm.size(), original.size() - 20u * hop);
  // The PAD starts at frame 9: its first 5 frames stay, the cut runs to 5
  // frames before its end, and 32 samples fade from the cut's start to its
  // end.
  const size_t cut_start = (9 + 5) * hop;
  const size_t cut_end = (9 + 30 - 5) * hop;
  for (size_t k = 0; k < cut_start; ++k)
    ASSERT_EQ(pcm[k], original[k]) << k;
  // The weight runs from 0 to 1 inclusive, hence the division by 31: the first sample is purely
  // the head side and the last purely the tail side. The head side reads on past cut_start into
  // audio that is otherwise dropped, so the fade costs no extra length.
  for (size_t k = 0; k < 32; ++k) {
    const float x = static_cast<float>(k) / 31.0f;
    EXPECT_FLOAT_EQ(pcm[cut_start + k],
                    (1 - x) * original[cut_start + k] + x * original[cut_end + k])
        << k;
  }
  // After the fade each sample comes from 5120 positions later in the original.
  for (size_t k = cut_start + 32; k < pcm.size(); ++k)
    ASSERT_EQ(pcm[k], original[k + (cut_end - cut_start)]) << k;
}

TEST(PauseTrimProcessorTest, PadsThatStay) {
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    std::vector<int32_t> durations;
  };
  // A PAD of exactly 20 frames stays, so the length test is strictly greater than the threshold. A
  // 30-frame PAD also stays at index 1, and when the token directly before or after it is in the
  // comma list.
  const Case kCases[] = {
      {"exactly the threshold",
       {kPhone, kPad, kPhone, kPad, kPhone, kPad, kPhone},
       {1, 1, 1, 20, 1, 1, 1}},
      {"at index 1", {kPhone, kPad, kPhone, kPad, kPhone, kPad}, {1, 30, 1, 1, 1, 1}},
      {"second to last", {kPhone, kPad, kPhone, kPad, kPhone, kPad}, {1, 1, 1, 1, 30, 1}},
      {"after a comma", {kPhone, kPad, kComma, kPad, kPhone, kPad, kPhone}, {1, 1, 1, 30, 1, 1, 1}},
      {"before a comma",
       {kPhone, kPad, kPhone, kPad, kComma, kPad, kPhone},
       {1, 1, 1, 30, 1, 1, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> durations = c.durations;
    std::vector<float> pcm = Ramp(4 * Sum(durations));
    const std::vector<float> original = pcm;
    LongPadTrimStats stats;
    ASSERT_EQ(TrimLongPads(c.ids, &durations, kPad, {kComma}, 4, 20, 10, &pcm, &stats), 0);
    EXPECT_EQ(stats.trimmed_count, 0u);
    EXPECT_EQ(durations, c.durations);
    EXPECT_EQ(pcm, original);
  }
}

TEST(PauseTrimProcessorTest, TargetOneCutsHard) {
  const int hop = 8;
  const std::vector<int32_t> ids = {kPhone, kPad, kPhone, kPad, kPhone, kPad, kPhone};
  std::vector<int32_t> durations = {1, 1, 1, 6, 1, 1, 1};
  std::vector<float> pcm = Ramp(hop * Sum(durations));
  // Null stats are accepted, and an empty comma list exempts no neighbour. The 6-frame PAD starts
  // at frame 3 and keeps that frame alone, so 12 frames become 7 and output sample 32 is source
  // sample 72.
  ASSERT_EQ(TrimLongPads(ids, &durations, kPad, {}, hop, 2, 1, &pcm, nullptr), 0);
  // Head = one hop, tail none: the samples of frames 4..8 go, no fade.
  ASSERT_EQ(pcm.size(), 7u * hop);
  for (size_t k = 0; k < pcm.size(); ++k)
    EXPECT_EQ(pcm[k], static_cast<float>(k < 4 * hop ? k : k + 5 * hop)) << k;
  EXPECT_EQ(durations[3], 1);
}

TEST(PauseTrimProcessorTest, RefusesWithoutChanging) {
  struct Case {
    const char* name;
    std::vector<int32_t> durations;
    size_t pcm_size;
    int hop;
    int threshold;
    int target;
    const char* message;
  };
  const std::vector<int32_t> ids = {kPhone, kPad, kPhone, kPad, kPhone, kPad, kPhone};
  // Apart from the rule it names, each case is kept consistent. The zero-duration and six-duration
  // cases sum to 35 frames and get 35 * 4 samples, and hop zero gets an empty PCM, so the length
  // check cannot be what refuses them.
  const Case kCases[] = {
      {"target above threshold",
       {1, 1, 1, 30, 1, 1, 1},
       36 * 4,
       4,
       5,
       6,
       "long PAD trim input is invalid"},
      {"target zero", {1, 1, 1, 30, 1, 1, 1}, 36 * 4, 4, 5, 0, "long PAD trim input is invalid"},
      {"hop zero", {1, 1, 1, 30, 1, 1, 1}, 0, 0, 20, 10, "long PAD trim input is invalid"},
      {"fewer durations", {1, 1, 1, 30, 1, 1}, 35 * 4, 4, 20, 10, "long PAD trim input is invalid"},
      {"zero duration",
       {1, 0, 1, 30, 1, 1, 1},
       35 * 4,
       4,
       20,
       10,
       "long PAD trim duration is invalid"},
      {"short PCM",
       {1, 1, 1, 30, 1, 1, 1},
       36 * 4 - 1,
       4,
       20,
       10,
       "long PAD trim duration does not align with PCM"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    offline_test::OfflineLogLines log;
    std::vector<int32_t> durations = c.durations;
    std::vector<float> pcm = Ramp(c.pcm_size);
    // Starts nonzero so that the last check proves a refused call resets trimmed_count instead of
    // leaving the caller's old value.
    LongPadTrimStats stats{5, 5};
    EXPECT_EQ(TrimLongPads(ids, &durations, kPad, {}, c.hop, c.threshold, c.target, &pcm, &stats),
              -1);
    EXPECT_EQ(log.Last(), c.message);
    EXPECT_EQ(durations, c.durations);
    EXPECT_EQ(pcm.size(), c.pcm_size);
    EXPECT_EQ(stats.trimmed_count, 0u);
  }
}

}  // namespace pause_trim_test
}  // namespace sonaric
