// The df2 ASR-friendly filter with a test double of its network, for what a
// real network cannot show: answers chosen per hop (unit gains, a sudden
// drop), states counted run by run, and model files that fail to load or
// give outputs of the wrong shape. Its 30 ms latency, the level guard, the
// upper bands and the network's inputs and recurrent states. (The filter on
// the runtime with a real network: tests/sdk/common/vexa_inference/
// df2_network_test.cc.)
#include "src/ains/df2/asr_friendly/ains_filter_df2_asr_friendly.h"

#include <math.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "tests/src/ains/df2_test_support.h"
#include "tests/src/ains/fake_vexa_inference.h"

namespace {

using df2_test::Noise;
using fake_vexa::Constant;
using fake_vexa::FakeTensor;
using fake_vexa::Inputs;
using fake_vexa::Script;

constexpr int kBand = 320;
constexpr int kHop = 160;
constexpr int kLatency = 480;

// The network's answers: |gain| for every band, states fed back plus one.
fake_vexa::Producer Df2Network(const float* gain) {
  return [gain](int index, const Inputs& inputs, FakeTensor* out) {
    switch (index) {
      case 73:
        return Constant(out, 24, *gain);
      case 41:
      case 50:
        return df2_test::FedBackPlusOne(inputs.at(index == 41 ? 2 : 3), out);
      default:
        return -1;
    }
  };
}

class AinsFilterDf2AsrFriendlyTest : public df2_test::Df2FilterTest {
 protected:
  std::unique_ptr<AinsFilter> MakeFilter(bool load) {
    std::unique_ptr<AinsFilter> filter(
        CreateAinsFilterDf2AsrFriendly(fake_vexa::CreateFakeInference));
    filter->SetEnabled(1);
    if (load) {
      EXPECT_EQ(filter->SetModelFilePath("df2.bin", "df2.param"), kZelAiFilterOk);
    }
    return filter;
  }

  // Runs |input| through Process in 320-sample single-band frames.
  static std::vector<int16_t> Run(AinsFilter* filter, std::vector<int16_t> input) {
    for (size_t at = 0; at + kBand <= input.size(); at += kBand)
      filter->Process(input.data() + at, kBand, kBand);
    return input;
  }
};

// With unit gains, and without a model, speech comes out as the input
// delayed by 480 samples, silence before.
TEST_F(AinsFilterDf2AsrFriendlyTest, UnitGainsDelayTheLowBandBy30ms) {
  script_.producer = Df2Network(&gain_);
  const std::vector<int16_t> input = Noise(40 * kBand, 3000.0, 1);
  for (bool load : {true, false}) {
    SCOPED_TRACE(load ? "unit gains" : "no model");
    std::unique_ptr<AinsFilter> filter = MakeFilter(load);
    const std::vector<int16_t> output = Run(filter.get(), input);
    for (int i = 0; i < kLatency; ++i)
      ASSERT_EQ(output[i], 0) << i;
    for (size_t i = kLatency; i < output.size(); ++i)
      ASSERT_EQ(output[i], input[i - kLatency]) << i;
    // Reset starts over with the silent prefill.
    filter->Reset();
    const std::vector<int16_t> again = Run(filter.get(), input);
    EXPECT_EQ(again, output);
  }
  EXPECT_GT(script_.runs, 70);
}

// Upper bands are delayed like the low band and scaled by the mean gain of
// bins 120..159.
TEST_F(AinsFilterDf2AsrFriendlyTest, UpperBandsFollowTheTopGains) {
  script_.producer = Df2Network(&gain_);
  gain_ = 0.5f;
  std::unique_ptr<AinsFilter> filter = MakeFilter(true);
  const int frames = 20;
  const std::vector<int16_t> low = Noise(frames * kBand, 3000.0, 2);
  const std::vector<int16_t> mid = Noise(frames * kBand, 3000.0, 3);
  const std::vector<int16_t> top = Noise(frames * kBand, 3000.0, 4);
  std::vector<int16_t> out_mid;
  std::vector<int16_t> out_top;
  for (int f = 0; f < frames; ++f) {
    std::vector<int16_t> frame(low.begin() + f * kBand, low.begin() + (f + 1) * kBand);
    frame.insert(frame.end(), mid.begin() + f * kBand, mid.begin() + (f + 1) * kBand);
    frame.insert(frame.end(), top.begin() + f * kBand, top.begin() + (f + 1) * kBand);
    filter->Process(frame.data(), 3 * kBand, kBand);
    out_mid.insert(out_mid.end(), frame.begin() + kBand, frame.begin() + 2 * kBand);
    out_top.insert(out_top.end(), frame.begin() + 2 * kBand, frame.end());
  }
  for (size_t i = kLatency; i < out_mid.size(); ++i) {
    ASSERT_EQ(out_mid[i], static_cast<int16_t>(mid[i - kLatency] * 0.5f)) << i;
    ASSERT_EQ(out_top[i], static_cast<int16_t>(top[i - kLatency] * 0.5f)) << i;
  }
}

float Rms(const int16_t* samples, int count) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return static_cast<float>(sqrt(sum / count));
}

// Hops whose suppressed level is far below the mean speech level come out
// at that level, after a hangover of 20 hops; right after Reset a quiet
// suppressed hop is not speech.
TEST_F(AinsFilterDf2AsrFriendlyTest, LevelGuardScalesNoiseAfterTheHangover) {
  script_.producer = Df2Network(&gain_);
  std::unique_ptr<AinsFilter> filter = MakeFilter(true);
  const std::vector<int16_t> input = Noise(60 * kBand, 3000.0, 5);
  const int switch_hop = 40;  // gains drop to -60 dB from this hop on
  std::vector<int16_t> output = input;
  for (int f = 0; f < 60; ++f) {
    // Two hops per frame: the gain of the frame's hops.
    gain_ = 2 * f >= switch_hop ? 0.001f : 1.0f;
    filter->Process(output.data() + f * kBand, kBand, kBand);
  }
  auto unscaled = [&](int hop) {
    for (int i = hop * kHop; i < (hop + 1) * kHop; ++i) {
      if (output[i] != input[i - kLatency])
        return false;
    }
    return true;
  };
  for (int hop = 3; hop <= switch_hop + 20; ++hop)
    EXPECT_TRUE(unscaled(hop)) << hop;
  for (int hop = switch_hop + 22; hop < 120; ++hop) {
    EXPECT_FALSE(unscaled(hop)) << hop;
    const float ratio = Rms(&output[hop * kHop], kHop) / Rms(&input[hop * kHop - kLatency], kHop);
    EXPECT_LT(ratio, 0.01f) << hop;
  }

  // From Reset on, every hop is quiet after suppression: none is speech.
  gain_ = 0.001f;
  filter->Reset();
  output = Run(filter.get(), input);
  for (int hop = 3; hop < 120; ++hop) {
    const float ratio = Rms(&output[hop * kHop], kHop) / Rms(&input[hop * kHop - kLatency], kHop);
    EXPECT_LT(ratio, 0.01f) << hop;
  }
}

// The network sees the last three hops oldest first and its own recurrent
// states from the hop before.
TEST_F(AinsFilterDf2AsrFriendlyTest, FeedsHistoriesAndStatesToTheNetwork) {
  script_.producer = Df2Network(&gain_);
  std::unique_ptr<AinsFilter> filter = MakeFilter(true);
  Run(filter.get(), Noise(4 * kBand, 3000.0, 6));
  ASSERT_EQ(script_.fed.size(), 8u);
  for (size_t run = 1; run < script_.fed.size(); ++run) {
    const Inputs& now = script_.fed[run];
    const Inputs& before = script_.fed[run - 1];
    ASSERT_NO_FATAL_FAILURE(df2_test::ExpectHistoriesMoveOn(now, before, 24, 128));
    EXPECT_EQ(now.at(2), std::vector<float>(64, static_cast<float>(run)));
    EXPECT_EQ(now.at(3), std::vector<float>(64, static_cast<float>(run)));
  }
  // Reset zeroes the states and histories.
  filter->Reset();
  Run(filter.get(), Noise(kBand, 3000.0, 7));
  EXPECT_EQ(script_.fed[8].at(2), std::vector<float>(64, 0.0f));
  EXPECT_EQ(std::vector<float>(script_.fed[8].at(0).begin(), script_.fed[8].at(0).begin() + 48),
            std::vector<float>(48, 0.0f));
}

// Model files are downloads: a failed load, or a network whose outputs are
// too small or not finite, never reaches the audio; the filter keeps
// delaying with unit gains.
TEST_F(AinsFilterDf2AsrFriendlyTest, BadModelsLeaveTheDelayedInput) {
  const std::vector<int16_t> input = Noise(10 * kBand, 3000.0, 8);
  struct Case {
    const char* name;
    int load_result;
    int gain_count;
    float gain;
    int expected;
  };
  const Case kCases[] = {
      {"load fails", -1, 24, 1.0f, kZelAiFilterModelNotLoaded},
      {"too few gains", 0, 10, 0.001f, kZelAiFilterOk},
      {"gains not finite", 0, 24, NAN, kZelAiFilterOk},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    script_ = Script();
    script_.load_result = c.load_result;
    script_.producer = [&c](int index, const Inputs&, FakeTensor* out) {
      return Constant(out, index == 73 ? c.gain_count : 64, c.gain);
    };
    std::unique_ptr<AinsFilter> filter(
        CreateAinsFilterDf2AsrFriendly(fake_vexa::CreateFakeInference));
    filter->SetEnabled(1);
    EXPECT_EQ(filter->SetModelFilePath("m.bin", "m.param"), c.expected);
    EXPECT_EQ(script_.loaded_paths, std::vector<std::string>{"m.param|m.bin"});
    // The same paths again do not reload.
    EXPECT_EQ(filter->SetModelFilePath("m.bin", "m.param"), c.expected);
    EXPECT_EQ(script_.loads, 1);
    const std::vector<int16_t> output = Run(filter.get(), input);
    for (size_t i = kLatency; i < output.size(); ++i)
      ASSERT_EQ(output[i], input[i - kLatency]) << i;
  }
}

TEST_F(AinsFilterDf2AsrFriendlyTest, WithoutInferenceObjectOrEnabling) {
  std::unique_ptr<AinsFilter> bare(CreateAinsFilterDf2AsrFriendly(nullptr));
  EXPECT_EQ(bare->SetModelFilePath("m.bin", "m.param"), kZelAiFilterNoModelObject);
  EXPECT_EQ(bare->SetWeakSuppress(1), kZelAiFilterNotSupported);
  EXPECT_EQ(bare->GetPendingFrames(), 0);
  // Disabled: both entry points leave the audio alone.
  const std::vector<int16_t> input = Noise(2 * kBand, 3000.0, 9);
  std::vector<int16_t> frame = input;
  bare->Process32khz(frame.data(), 2 * kBand);
  bare->Process(frame.data(), kBand, kBand);
  EXPECT_EQ(frame, input);
}

}  // namespace
