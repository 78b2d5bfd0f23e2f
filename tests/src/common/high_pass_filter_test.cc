#include "src/common/high_pass_filter.h"

#include <math.h>

#include <algorithm>
#include <memory>
#include <string>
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

// The filter written out from its description, one float operation at a
// time: b = g x; y = p (s1 + b); s1' = 2 (y - b) + s2; s2' = b - (s1 + b) q;
// the tenth clipped output moves g to 0.95 and p to the second pole.
struct ReferenceHighPass {
  float p, q, s1 = 0.0f, s2 = 0.0f, g = 1.0f, after_clipping;
  int events = 0;
  ReferenceHighPass(float pole, float second) : p(pole), after_clipping(second) {
    q = (1.0f - p) * (1.0f - p) * 0.7f + p * p;
  }
  float Step(float x) {
    const float b = g * x;
    const float y = p * (s1 + b);
    const float s1_new = 2.0f * (y - b) + s2;
    s2 = b - (s1 + b) * q;
    s1 = s1_new;
    if (events < 10 && ((y <= -32768.0f && b > -32768.0f) || (y >= 32767.0f && b < 32767.0f)) &&
        ++events == 10) {
      g = 0.95f;
      p = after_clipping;
      q = (1.0f - p) * (1.0f - p) * 0.7f + p * p;
    }
    return y;
  }
};

// Every output equals the reference's, bit for bit: noise with a DC offset
// at each rate of the table, and at 16 kHz a full-scale square wave through
// the switch to the second pole, in calls of uneven length.
TEST(ZelHighPassFilterTest, OutputsFollowTheRecurrence) {
  struct Case {
    int32_t rate;
    float pole, second;
    bool square;
  };
  const Case kCases[] = {{8000, 0.91f, 0.9f, false},
                         {16000, 0.982f, 0.998f, false},
                         {32000, 0.992f, 0.999f, false},
                         {16000, 0.982f, 0.998f, true}};
  for (const Case& test : kCases) {
    SCOPED_TRACE(std::to_string(test.rate) + (test.square ? " square" : " noise"));
    FilterPtr filter(ZelHighPassFilter_Create(test.rate));
    ReferenceHighPass reference(test.pole, test.second);
    uint32_t seed = 12345;
    std::vector<float> input(2000);
    for (size_t i = 0; i < input.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      const float noise = static_cast<float>(seed >> 8) / 16777216.0f * 20000.0f - 10000.0f;
      input[i] = test.square ? ((i / 40) % 2 == 0 ? 32767.0f : -32767.0f) : 3000.0f + noise;
    }
    std::vector<float> output(input.size());
    for (size_t at = 0, length = 1; at < input.size(); at += length, length = length % 97 + 13) {
      length = std::min(length, input.size() - at);
      ZelHighPassFilter_Process(filter.get(), input.data() + at, static_cast<int>(length),
                                output.data() + at);
    }
    for (size_t i = 0; i < input.size(); ++i)
      ASSERT_EQ(output[i], reference.Step(input[i])) << "sample " << i;
    EXPECT_EQ(filter->input_gain, reference.g);
    EXPECT_EQ(filter->pole, reference.p);
    EXPECT_EQ(reference.events == 10, test.square);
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
