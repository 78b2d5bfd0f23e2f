/*
 * Checks BlendPads, which removes the PAD tokens named by index from PCM and overlaps the samples
 * on either side of each one. Inputs are number ramps whose length is hop times the summed
 * durations, so an expected output sample can be computed from its source positions. The
 * successful runs check sizes, averaged samples and the optional mask; the refusals expect -1, a
 * specific log message and unchanged PCM.
 */
#include "sdk/sonaric/tts/offline/internal/audio_postprocess/pad_blend_processor.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/sdk/sonaric/tts/offline/offline_log_lines.h"

namespace sonaric {
namespace pad_blend_test {

// Sample k holds k, so a moved sample shows where it came from. Floats hold integers exactly up to
// 2^24, which is why the exact comparisons below work.
std::vector<float> Ramp(size_t count) {
  std::vector<float> pcm(count);
  for (size_t k = 0; k < count; ++k)
    pcm[k] = static_cast<float>(k);
  return pcm;
}

size_t Sum(const std::vector<int32_t>& values) {
  size_t sum = 0;
  for (int32_t v : values)
    sum += v;
  return sum;
}

TEST(PadBlendProcessorTest, PadGoesAndItsNeighboursOverlap) {
  const int hop = 256;
  const std::vector<int32_t> durations = {1, 3, 4, 6, 2, 5, 1};
  std::vector<float> pcm = Ramp(hop * Sum(durations));
  const std::vector<float> in = pcm;
  std::vector<uint8_t> mask(pcm.size(), 0);
  mask[(1 + 3 + 4) * hop - 1] = 1;  // the last sample before the PAD
  mask[(1 + 3 + 4 + 6) * hop] = 2;  // the first after it
  ASSERT_EQ(BlendPads(durations, hop, {3}, &pcm, &mask), 0);

  // n = hop x min(4, 2) = 512 samples of overlap; the PCM loses the PAD and n.
  const size_t n = 512;
  // The PAD covers frames 8 to 13, samples 2048 to 3583. Of 5632 samples, 1536 go with the PAD and
  // 512 with the overlap, which leaves 3584.
  const size_t pad_start = 8 * hop;
  const size_t pad_end = 14 * hop;
  ASSERT_EQ(pcm.size(), in.size() - (6 * hop + n));
  ASSERT_EQ(mask.size(), pcm.size());
  for (size_t k = 0; k < pad_start - n; ++k)
    ASSERT_EQ(pcm[k], in[k]) << k;
  // The overlap is a plain average, not a ramp: the last 512 samples before the PAD are mixed with
  // the first 512 after it.
  for (size_t t = 0; t < n; ++t)
    ASSERT_EQ(pcm[pad_start - n + t], (in[pad_start - n + t] + in[pad_end + t]) * 0.5f) << t;
  for (size_t k = pad_start; k < pcm.size(); ++k)
    ASSERT_EQ(pcm[k], in[k + (pad_end + n - pad_start)]) << k;
  // The overlapped bytes are the or of both sides.
  EXPECT_EQ(mask[pad_start - n], 2);
  EXPECT_EQ(mask[pad_start - 1], 1);
  EXPECT_EQ(mask[pad_start - 2], 0);
  EXPECT_EQ(durations.size(), 7u);
}

TEST(PadBlendProcessorTest, TwoPadsThreeApart) {
  const int hop = 2;
  const std::vector<int32_t> durations = {2, 1, 3, 2, 2, 4, 2, 1};
  std::vector<float> pcm = Ramp(hop * Sum(durations));
  const size_t before = pcm.size();
  // Tokens 3 and 4 lie between the PADs, so the first overlap draws on token 3 and the second on
  // token 4. The overlaps are min(1, 2) = 1 and min(2, 2) = 2 frames, so 34 samples shrink by 8
  // and 12 to 14.
  ASSERT_EQ(BlendPads(durations, hop, {2, 5}, &pcm, nullptr), 0);
  EXPECT_EQ(pcm.size(), before - hop * (3 + 1) - hop * (4 + 2));
}

TEST(PadBlendProcessorTest, EmptyListChangesNothing) {
  std::vector<float> pcm = Ramp(10);
  ASSERT_EQ(BlendPads({5, 5}, 1, {}, &pcm, nullptr), 0);
  EXPECT_EQ(pcm, Ramp(10));
}

TEST(PadBlendProcessorTest, RefusesWithoutChanging) {
  struct Case {
    const char* name;
    std::vector<int32_t> durations;
    std::vector<size_t> pads;
    int hop;
    size_t pcm_size;
    size_t mask_size;  // SIZE_MAX: no mask
    const char* message;
  };
  const std::vector<int32_t> d = {2, 1, 3, 2, 2, 4, 2, 1};
  // The sum of d; at hop 1 it is also the matching PCM length, so each case using it breaks just
  // the rule it names.
  const size_t n = 17;
  const Case kCases[] = {
      {"gap below three", d, {3, 5}, 1, n, SIZE_MAX, "PAD blend boundary is invalid"},
      {"equal indexes", d, {3, 3}, 1, n, SIZE_MAX, "PAD blend boundary is invalid"},
      {"first token", d, {0}, 1, n, SIZE_MAX, "PAD blend boundary is invalid"},
      {"last token", d, {7}, 1, n, SIZE_MAX, "PAD blend boundary is invalid"},
      {"hop zero", d, {3}, 0, n, SIZE_MAX, "PAD blend input is invalid"},
      {"mask size", d, {3}, 1, n, n - 1, "PAD blend PCM and mask sizes differ"},
      {"zero duration", {2, 0, 3}, {1}, 1, 5, SIZE_MAX, "PAD blend token duration is invalid"},
      {"misaligned", d, {3}, 1, n + 1, SIZE_MAX, "PAD blend duration does not align with PCM"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    offline_test::OfflineLogLines log;
    std::vector<float> pcm = Ramp(c.pcm_size);
    std::vector<uint8_t> mask(c.mask_size == SIZE_MAX ? 0 : c.mask_size, 1);
    EXPECT_EQ(
        BlendPads(c.durations, c.hop, c.pads, &pcm, c.mask_size == SIZE_MAX ? nullptr : &mask), -1);
    EXPECT_EQ(log.Last(), c.message);
    EXPECT_EQ(pcm, Ramp(c.pcm_size));
  }
}

}  // namespace pad_blend_test
}  // namespace sonaric
