#include "src/common/high_pass_filter.h"

#include <math.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace {

struct FilterDeleter {
  void operator()(ZelHighPassFilter* filter) const { ZelHighPassFilter_Free(filter); }
};
using FilterPtr = std::unique_ptr<ZelHighPassFilter, FilterDeleter>;

TEST(ZelHighPassFilterTest, PolesByRate) {
  struct Case {
    int32_t rate;
    float pole;
  };
  const Case kCases[] = {{8000, 0.91f}, {16000, 0.982f}, {32000, 0.992f}, {48000, 0.0f}};
  for (const Case& test : kCases) {
    FilterPtr filter(ZelHighPassFilter_Create(test.rate));
    EXPECT_EQ(filter->pole, test.pole) << test.rate;
    EXPECT_FLOAT_EQ(filter->coefficient,
                    (1 - test.pole) * (1 - test.pole) * 0.7f + test.pole * test.pole);
    EXPECT_EQ(filter->input_gain, 1.0f);
  }
}

TEST(ZelHighPassFilterTest, RemovesDirectCurrent) {
  for (int32_t rate : {8000, 16000, 32000}) {
    FilterPtr filter(ZelHighPassFilter_Create(rate));
    std::vector<float> samples(rate, 10000.0f);
    ZelHighPassFilter_Process(filter.get(), samples.data(), rate, samples.data());
    // After one second the step has decayed by more than 60 dB.
    EXPECT_LT(fabsf(samples.back()), 10.0f) << rate;
  }
}

// A full-scale square wave makes the output overshoot past full scale at
// every edge. The tenth such sample (output clipped, scaled input not)
// lowers the input gain to 0.95 and moves the pole to 0.998, once until a
// reset.
TEST(ZelHighPassFilterTest, TenClippedOutputsLowerTheGainOnce) {
  FilterPtr filter(ZelHighPassFilter_Create(16000));
  int clipped = 0;
  int switched_at = -1;
  for (int i = 0; i < 16000; ++i) {
    const float x = (i / 40) % 2 == 0 ? 32767.0f : -32767.0f;
    const float scaled = filter->input_gain * x;
    float y = 0.0f;
    ZelHighPassFilter_Process(filter.get(), &x, 1, &y);
    if ((y <= -32768.0f && scaled > -32768.0f) || (y >= 32767.0f && scaled < 32767.0f))
      ++clipped;
    if (switched_at < 0 && filter->input_gain != 1.0f) {
      switched_at = i;
      EXPECT_EQ(clipped, 10) << "switched on the tenth clipped sample";
    }
  }
  ASSERT_GE(switched_at, 0);
  EXPECT_GT(clipped, 10) << "the signal keeps clipping";
  EXPECT_EQ(filter->clip_events, 10);
  EXPECT_EQ(filter->input_gain, 0.95f);
  EXPECT_EQ(filter->pole, 0.998f);

  const float state1 = filter->state1;
  const float state2 = filter->state2;
  ZelHighPassFilter_Reset(filter.get());
  EXPECT_EQ(filter->input_gain, 1.0f);
  EXPECT_EQ(filter->pole, 0.982f);
  EXPECT_EQ(filter->clip_events, 0);
  EXPECT_EQ(filter->state1, state1);
  EXPECT_EQ(filter->state2, state2);
}

TEST(ZelHighPassFilterTest, ResetKeepsThePoleOfOtherRates) {
  FilterPtr filter(ZelHighPassFilter_Create(44100));
  filter->pole = 0.5f;
  ZelHighPassFilter_Reset(filter.get());
  EXPECT_EQ(filter->pole, 0.5f);
  EXPECT_FLOAT_EQ(filter->coefficient, 0.25f * 0.7f + 0.25f);
  ZelHighPassFilter_Reset(nullptr);
  ZelHighPassFilter_Process(nullptr, nullptr, 4, nullptr);
  ZelHighPassFilter_Free(nullptr);
}

}  // namespace
