// The df2 meeting filter with a test double of its network, for what a
// real network cannot show: answers chosen per hop (unit gains, a deep
// filter that passes the middle spectrum), states counted run by run, and
// networks that misbehave. Its 60 ms latency on both paths, the latch and
// the weak-suppress stage, the network's inputs, and the pending frames
// that must never hold the output back for good. (The filter on the
// runtime with a real network: tests/sdk/common/vexa_inference/
// df2_network_test.cc.)
#include "src/ains/df2/meeting/ains_filter_df2_meeting.h"

#include <math.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "src/aecns/zel_aecns_impl.h"
#include "src/ains/df2/asr_friendly/ains_filter_df2_asr_friendly.h"
#include "tests/src/ains/df2_test_support.h"
#include "tests/src/ains/fake_vexa_inference.h"

namespace {

using df2_test::Noise;
using fake_vexa::Constant;
using fake_vexa::FakeTensor;
using fake_vexa::Inputs;
using fake_vexa::Script;

constexpr int kFrame = 640;
constexpr int kLatency = 1920;

// The network's answers: |gain| for every band, the deep filter passing the
// middle spectrum (w1 = 1), the cache and states fed back plus one.
fake_vexa::Producer MeetingNetwork(const float* gain) {
  return [gain](int index, const Inputs& inputs, FakeTensor* out) {
    switch (index) {
      case 79:
        return Constant(out, 32, *gain);
      case 99:
        // As 200 x 3 x 2 channels of a tensor, read channel by channel.
        out->Resize(6, 1, 200);
        out->Fill(0.0f);
        for (int k = 0; k < 200; ++k)
          out->values()[6 * k + 2] = 1.0f;
        return 0;
      case 92:
      case 45:
      case 56:
      case 85: {
        const int fed_index = index == 92 ? 5 : index == 45 ? 2 : index == 56 ? 3 : 4;
        return df2_test::FedBackPlusOne(inputs.at(fed_index), out);
      }
      default:
        return -1;
    }
  };
}

// 10 log10(signal / error) of |output| against |input| delayed by
// |latency|, over the samples from |from| on.
double DelayedSnrDb(const std::vector<int16_t>& input,
                    const std::vector<int16_t>& output,
                    size_t latency,
                    size_t from) {
  double signal = 0.0;
  double error = 0.0;
  for (size_t i = from; i < output.size(); ++i) {
    const double expected = input[i - latency];
    signal += expected * expected;
    error += (output[i] - expected) * (output[i] - expected);
  }
  return 10.0 * log10(signal / (error + 1e-9));
}

double Rms(const int16_t* samples, int count) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return sqrt(sum / count);
}

class AinsFilterDf2MeetingTest : public df2_test::Df2FilterTest {
 protected:
  void SetUp() override {
    Df2FilterTest::SetUp();
    script_.producer = MeetingNetwork(&gain_);
  }

  std::unique_ptr<AinsFilter> MakeFilter(int weak) {
    std::unique_ptr<AinsFilter> filter(CreateAinsFilterDf2Meeting(fake_vexa::CreateFakeInference));
    filter->SetEnabled(1);
    filter->SetWeakSuppress(weak);
    EXPECT_EQ(filter->SetModelFilePath("meeting.bin", "meeting.param"), kZelAiFilterOk);
    return filter;
  }

  // Runs |count| frames of |input| from frame |first| on, with |level| as
  // the caller's level before each; answers the outputs.
  static std::vector<int16_t> Run(AinsFilter* filter,
                                  const std::vector<int16_t>& input,
                                  int first,
                                  int count,
                                  float level = 0.0f) {
    std::vector<int16_t> output(input.begin() + first * kFrame,
                                input.begin() + (first + count) * kFrame);
    for (int f = 0; f < count; ++f) {
      filter->SetLevelDbfs(level);
      filter->Process32khz(output.data() + f * kFrame, kFrame);
    }
    return output;
  }
};

// Unit gains with the deep filter on the middle spectrum give the input back
// 1920 samples later.
TEST_F(AinsFilterDf2MeetingTest, ProcessedPathDelaysBy60ms) {
  std::unique_ptr<AinsFilter> filter = MakeFilter(0);
  const std::vector<int16_t> input = Noise(30 * kFrame, 3000.0, 1);
  const std::vector<int16_t> output = Run(filter.get(), input, 0, 30);
  EXPECT_GT(DelayedSnrDb(input, output, kLatency, 5 * kFrame), 40.0);
  EXPECT_EQ(script_.runs, 30);
  EXPECT_EQ(filter->GetPendingFrames(), 0);

  // The network sees the last three hops oldest first, its own cache and
  // states from the hop before.
  ASSERT_EQ(script_.fed.size(), 30u);
  for (size_t run = 1; run < script_.fed.size(); ++run) {
    const Inputs& now = script_.fed[run];
    const Inputs& before = script_.fed[run - 1];
    ASSERT_NO_FATAL_FAILURE(df2_test::ExpectHistoriesMoveOn(now, before, 32, 400));
    for (int input = 2; input <= 5; ++input)
      ASSERT_EQ(now.at(input), std::vector<float>(now.at(input).size(), run)) << input;
    EXPECT_EQ(now.at(5).size(), 12800u);
  }
}

// In weak-suppress mode a level outside (-40, 0) dBFS never latches: the
// input comes out delayed by 1920 samples, silence first; exactly 25 frames
// in range latch, the 25th processed.
TEST_F(AinsFilterDf2MeetingTest, WeakSuppressLatchesAfter25Frames) {
  std::unique_ptr<AinsFilter> filter = MakeFilter(1);
  const std::vector<int16_t> input = Noise(40 * kFrame, 3000.0, 2);
  std::vector<int16_t> output = Run(filter.get(), input, 0, 10, 0.0f);
  for (int i = 0; i < kLatency; ++i)
    ASSERT_EQ(output[i], 0) << i;
  for (size_t i = kLatency; i < output.size(); ++i)
    ASSERT_EQ(output[i], input[i - kLatency]) << i;
  EXPECT_EQ(filter->GetPendingFrames(), 3);
  EXPECT_EQ(script_.runs, 0);

  Run(filter.get(), input, 10, 24, -20.0f);
  EXPECT_EQ(script_.runs, 0);
  Run(filter.get(), input, 34, 1, -20.0f);
  EXPECT_EQ(script_.runs, 1);
  EXPECT_EQ(filter->GetPendingFrames(), 4);
  // Latched for good, whatever the level says now.
  Run(filter.get(), input, 35, 2, 0.0f);
  EXPECT_EQ(script_.runs, 3);
}

// Weak suppress on strongly suppressed audio: unprocessed while speechy
// (100 hops after Reset), then floored at -17 dB; music bypasses it.
TEST_F(AinsFilterDf2MeetingTest, WeakSuppressFloorsAt17dB) {
  gain_ = 0.01f;  // -40 dB
  const std::vector<int16_t> input = Noise(160 * kFrame, 3000.0, 3);
  for (float music : {0.0f, 0.7f}) {
    SCOPED_TRACE(music);
    std::unique_ptr<AinsFilter> filter = MakeFilter(1);
    filter->SetMusicProbability(music);
    const std::vector<int16_t> output = Run(filter.get(), input, 0, 160, -20.0f);
    // Latched at frame 25; the first 100 processed hops stay unprocessed.
    const std::vector<int16_t> early(output.begin() + 30 * kFrame, output.begin() + 120 * kFrame);
    const std::vector<int16_t> early_input(input.begin() + 30 * kFrame - kLatency,
                                           input.begin() + 120 * kFrame - kLatency);
    EXPECT_GT(DelayedSnrDb(early_input, early, 0, 0), 40.0);
    const double ratio =
        Rms(&output[140 * kFrame], 20 * kFrame) / Rms(&input[140 * kFrame - kLatency], 20 * kFrame);
    if (music == 0.0f)
      EXPECT_NEAR(ratio, 0.14125, 0.01);
    else
      EXPECT_NEAR(ratio, 1.0, 0.01);
  }
}

// The long-term SNR of weak-suppress mode, seen through its effect: while
// the audio is speechy the output is unprocessed unless the SNR has been low
// (below 25 dB) for 100 hops in a row. A hop is classed by its ratio, which
// is the gain the network answered one run before: 0.6 speech, 0.1 noise,
// 0.35 neither. Ten hops of a kind in a row add a record of that kind (the
// oldest of the ten, with its frame number), the SNR is measured while both
// kinds hold 100 records, and a record is forgotten once it is 1501 frames
// old. Here 109 noise hops (records at frames 31..130) come early; the
// speech hops start late enough that the 100th low-SNR hop falls on the
// last frame before the first noise record ages (it latches), or on the
// frame it ages (the noise records no longer number 100: never latches).
TEST_F(AinsFilterDf2MeetingTest, LowLongTermSnrLatchesAfter100HopsUnlessItsRecordsAge) {
  constexpr int kFrames = 1600;
  constexpr int kNoiseHops[] = {30, 138};  // first and last; hop n is call n (from 0)
  struct Case {
    const char* name;
    int first_speech_hop;
    int latch_hop;  // -1: never
  };
  // Speech records from hop first + 9, 100 of them at first + 108: the SNR
  // is low from there on, so the 100th low hop is first + 207. The first
  // noise record (frame 31) is forgotten on hop 1531 (frame 1532).
  const Case kCases[] = {
      {"latched on the last hop before the noise records age", 1323, 1530},
      {"the noise records age on the hop that would latch", 1324, -1},
  };
  // 9 dB between the speech and the noise hops' levels; the energy of hop h
  // is that of input frames h - 3 and h - 2.
  const std::vector<int16_t> quiet = Noise(kFrames * kFrame, 1000.0, 8);
  std::vector<int16_t> loud(quiet.size());
  for (size_t i = 0; i < quiet.size(); ++i)
    loud[i] = static_cast<int16_t>(std::max(-32768, std::min(32767, 3 * quiet[i])));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    script_ = Script();
    // The network's answers without its recurrent outputs fed back (zeros
    // instead), which this test does not look at: 3000 runs cost less.
    const fake_vexa::Producer network = MeetingNetwork(&gain_);
    script_.producer = [network](int index, const Inputs& inputs, FakeTensor* out) {
      if (index == 92)
        return Constant(out, 12800, 0.0f);
      if (index == 45 || index == 56 || index == 85)
        return Constant(out, 192, 0.0f);
      return network(index, inputs, out);
    };
    script_.keep_history = false;
    std::unique_ptr<AinsFilter> filter = MakeFilter(1);
    std::vector<int16_t> input = quiet;
    std::copy(loud.begin() + (c.first_speech_hop - 3) * kFrame, loud.end(),
              input.begin() + (c.first_speech_hop - 3) * kFrame);
    std::vector<int16_t> output = input;
    for (int f = 0; f < kFrames; ++f) {
      // The gain answered on this call is the ratio of the next hop.
      const int hop = f + 1;
      gain_ = hop >= c.first_speech_hop                        ? 0.6f
              : (hop >= kNoiseHops[0] && hop <= kNoiseHops[1]) ? 0.1f
                                                               : 0.35f;
      filter->SetLevelDbfs(-20.0f);  // latched (processing) from frame 24 on
      filter->Process32khz(output.data() + f * kFrame, kFrame);
    }
    ASSERT_EQ(script_.runs, kFrames - 24);

    // Output frame f is input frame f - 3; the stage of hop f decides the
    // first half of output frame f and the second half of frame f + 1.
    const int unprocessed_until = c.latch_hop >= 0 ? c.latch_hop : kFrames;
    const int check_from = 1500;
    const std::vector<int16_t> held(output.begin() + check_from * kFrame,
                                    output.begin() + unprocessed_until * kFrame);
    const std::vector<int16_t> held_input(input.begin() + check_from * kFrame - kLatency,
                                          input.begin() + unprocessed_until * kFrame - kLatency);
    EXPECT_GT(DelayedSnrDb(held_input, held, 0, 0), 40.0);
    if (c.latch_hop >= 0) {
      const int from = c.latch_hop + 1;
      const int count = kFrames - from;
      EXPECT_NEAR(Rms(&output[from * kFrame], count * kFrame) /
                      Rms(&input[from * kFrame - kLatency], count * kFrame),
                  0.6, 0.01);
    }
  }
}

// Mended: once the filter stops processing (switched off by the caller,
// with or without weak suppress), the frames it still holds come out in
// order and it then passes frames through: the count of pending frames
// falls to 0 and the output never stays silent or delayed.
TEST_F(AinsFilterDf2MeetingTest, PendingFramesDrainAndOutputResumes) {
  const std::vector<int16_t> input = Noise(80 * kFrame, 3000.0, 4);
  struct Case {
    const char* name;
    float level;        // latched (processing) or not before the switch
    bool weak_off_too;  // weak suppress switched off with the filter
  };
  const Case kCases[] = {
      {"processing, then disabled", -20.0f, false},
      {"delaying unlatched, then disabled", 0.0f, false},
      {"delaying unlatched, weak suppress off, then disabled", 0.0f, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<AinsFilter> filter = MakeFilter(1);
    const int before = 40;
    const std::vector<int16_t> head = Run(filter.get(), input, 0, before, c.level);
    EXPECT_GE(filter->GetPendingFrames(), 3);
    filter->SetEnabled(0);
    if (c.weak_off_too)
      filter->SetWeakSuppress(0);
    // The caller drains while frames are pending.
    int drained = 0;
    std::vector<int16_t> tail;
    while (filter->GetPendingFrames() > 0) {
      ASSERT_LT(drained, 5) << "pending frames never run out";
      const std::vector<int16_t> frame = Run(filter.get(), input, before + drained, 1);
      tail.insert(tail.end(), frame.begin(), frame.end());
      drained++;
    }
    EXPECT_EQ(drained, 3);
    // What was held is the audio that followed the last output frame.
    for (int i = 0; i < drained * kFrame; ++i)
      ASSERT_EQ(tail[i], input[before * kFrame - kLatency + i]) << i;
    // Then frames pass unchanged.
    const std::vector<int16_t> after = Run(filter.get(), input, before + drained, 5);
    EXPECT_TRUE(
        std::equal(after.begin(), after.end(), input.begin() + (before + drained) * kFrame));
    EXPECT_EQ(filter->GetPendingFrames(), 0);
  }
}

// Mended, in the echo-suppression core: after a switch from the meeting
// filter to any other noise filter (or none), the frames it holds are
// drained within three frames and it then stops holding any; none is left
// to come out later out of its time.
TEST_F(AinsFilterDf2MeetingTest, CoreDrainsTheMeetingFilterAfterASwitch) {
  const std::vector<int16_t> capture = Noise(30 * kFrame, 3000.0, 7);
  const std::vector<int16_t> far(kFrame, 0);
  for (int next_type : {7, 6, 0}) {
    SCOPED_TRACE(next_type);
    ZelAecAnsCore* core = ZelAecAnsCore_Create(1, 0);
    ASSERT_NE(core, nullptr);
    AinsFilter* meeting = CreateAinsFilterDf2Meeting(fake_vexa::CreateFakeInference);
    ZelAecAnsCoreAiFilters filters = {};
    filters.df2_meeting = meeting;
    filters.df2_asr = CreateAinsFilterDf2AsrFriendly(nullptr);
    ZelAecAnsCore_InstallAiFilters(core, &filters);  // the core owns them now
    ZelAecAnsCore_SetWeakSuppress(core, 1);
    ZelAecAnsCore_SetAiNsType(core, 8);
    std::vector<int16_t> out(kFrame);
    int frame = 0;
    for (; frame < 10; ++frame) {
      ZelAecAnsCore_Process(core, &capture[frame * kFrame], 32000, 1, kFrame, far.data(), 32000, 1,
                            kFrame, out.data());
    }
    EXPECT_EQ(meeting->GetPendingFrames(), 3);
    ZelAecAnsCore_SetAiNsType(core, next_type);
    for (; frame < 13; ++frame) {
      ZelAecAnsCore_Process(core, &capture[frame * kFrame], 32000, 1, kFrame, far.data(), 32000, 1,
                            kFrame, out.data());
    }
    EXPECT_EQ(meeting->GetPendingFrames(), 0);
    for (; frame < 30; ++frame) {
      ZelAecAnsCore_Process(core, &capture[frame * kFrame], 32000, 1, kFrame, far.data(), 32000, 1,
                            kFrame, out.data());
    }
    EXPECT_EQ(meeting->GetPendingFrames(), 0);
    ZelAecAnsCore_Free(core);
  }
}

// Leaving weak-suppress mode while processing drops the ring, whose frames
// the processed path already covers: nothing stays pending to replay later.
TEST_F(AinsFilterDf2MeetingTest, LeavingWeakSuppressWhileEnabledHoldsNothing) {
  std::unique_ptr<AinsFilter> filter = MakeFilter(1);
  const std::vector<int16_t> input = Noise(40 * kFrame, 3000.0, 5);
  Run(filter.get(), input, 0, 30, -20.0f);
  EXPECT_EQ(filter->GetPendingFrames(), 4);
  filter->SetWeakSuppress(0);
  Run(filter.get(), input, 30, 1);
  EXPECT_EQ(filter->GetPendingFrames(), 0);
  int weak = -1;
  EXPECT_EQ(filter->GetWeakSuppress(&weak), kZelAiFilterOk);
  EXPECT_EQ(weak, 0);
  EXPECT_EQ(filter->GetWeakSuppress(nullptr), kZelAiFilterNoModelObject);
}

// Model files are downloads: outputs of the wrong size or not finite fail
// the hop (logged), which then outputs its current spectrum, 640 samples
// late; a failed load leaves the filter unready. A cache that came out
// sound is taken even when a state after it fails.
TEST_F(AinsFilterDf2MeetingTest, BadModelsNeverReachTheAudio) {
  const std::vector<int16_t> input = Noise(20 * kFrame, 3000.0, 6);
  struct Case {
    const char* name;
    int load_result;
    int bad_blob;
    int bad_count;
    float bad_value;
    int expected;
    bool cache_taken;
  };
  const Case kCases[] = {
      {"load fails", -1, -1, 0, 0.0f, kZelAiFilterModelNotLoaded, false},
      {"short coefficients", 0, 99, 1199, 1.0f, kZelAiFilterOk, false},
      {"short cache", 0, 92, 100, 1.0f, kZelAiFilterOk, false},
      {"gains not finite", 0, 79, 32, NAN, kZelAiFilterOk, false},
      {"cache not finite", 0, 92, 12800, INFINITY, kZelAiFilterOk, false},
      {"state missing", 0, 56, 0, 0.0f, kZelAiFilterOk, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    script_ = Script();
    script_.load_result = c.load_result;
    const fake_vexa::Producer good = MeetingNetwork(&gain_);
    script_.producer = [&c, good](int index, const Inputs& inputs, FakeTensor* out) {
      if (index != c.bad_blob)
        return good(index, inputs, out);
      if (c.bad_count == 0)
        return -1;
      return Constant(out, c.bad_count, c.bad_value);
    };
    std::unique_ptr<AinsFilter> filter(CreateAinsFilterDf2Meeting(fake_vexa::CreateFakeInference));
    filter->SetEnabled(1);
    EXPECT_EQ(filter->SetModelFilePath("m.bin", "m.param"), c.expected);
    const std::vector<int16_t> output = Run(filter.get(), input, 0, 20);
    EXPECT_GT(DelayedSnrDb(input, output, kFrame, 3 * kFrame), 40.0);
    for (size_t run = 0; run < script_.fed.size(); ++run) {
      const float cache = script_.fed[run].at(5).at(0);
      ASSERT_EQ(cache, c.cache_taken ? static_cast<float>(run) : 0.0f) << "run " << run;
    }
  }
  std::unique_ptr<AinsFilter> bare(CreateAinsFilterDf2Meeting(nullptr));
  EXPECT_EQ(bare->SetModelFilePath("m.bin", "m.param"), kZelAiFilterNoModelObject);
  // The 16 kHz entry point is not this filter's.
  std::vector<int16_t> frame(input.begin(), input.begin() + 320);
  bare->Process(frame.data(), 320, 320);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), input.begin()));
}

}  // namespace
