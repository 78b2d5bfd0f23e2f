// The six AI echo-cancellation filters, run on a scripted inference object
// (fake_vexa_inference.h): model loading and its messages, the neutral
// answers, blobs of unexpected shapes, the network plumbing, and the
// mask-to-gain and PCEN arithmetic against numpy.
#include "src/aiec/aiec_filters.h"

#include <float.h>
#include <math.h>
#include <stdio.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/aiec/80m_mdf/aiec_filter_80m_mdf.h"
#include "src/aiec/80m_smdf/aiec_filter_80m_smdf.h"
#include "src/aiec/aiec_processor.h"
#include "src/aiec/internal/aiec_gains.h"
#include "src/common/zel_log.h"
#include "tests/src/aiec/fake_vexa_inference.h"
#include "tests/support/command_output.h"

namespace {

using aiec_test::FakeBlob;
using aiec_test::FakeScript;
using aiec_test::FakeTensor;
using aiec_test::MakeFakeInference;

constexpr int kBins = 513;

struct LogLine {
  int32_t event;
  std::string text;
};

void CollectLine(void* context, int32_t event, const char* text) {
  static_cast<std::vector<LogLine>*>(context)->push_back({event, text});
}

// The four spectra of a frame (capture, far end, error, echo estimate).
struct Frame {
  explicit Frame(int bins = kBins) {
    for (int i = 0; i < 4; ++i) {
      re[i].assign(bins, 0.0f);
      im[i].assign(bins, 0.0f);
      views[i] = {re[i].data(), im[i].data(), bins, false};
    }
  }
  void Randomize(std::mt19937* rng, float scale) {
    std::normal_distribution<float> normal(0.0f, scale);
    for (int i = 0; i < 4; ++i)
      for (size_t k = 0; k < re[i].size(); ++k) {
        re[i][k] = normal(*rng);
        im[i][k] = normal(*rng);
      }
  }
  int Run(AiecFilter* filter, int count, float* gains, float* value) {
    return filter->Process(&views[0], &views[1], &views[2], &views[3], count, gains, value);
  }
  std::vector<float> re[4], im[4];
  ZelSpectrumView views[4];
};

std::vector<float> Constant(size_t n, float value) {
  return std::vector<float>(n, value);
}

struct Member {
  const char* name;
  AiecFilter* (*factory)(InferenceFactory);
  const char* model_name;
  float initial_value;
  bool checks_runner;  // Process answers -13 without a model object
  int32_t gain_blob;   // the blob the gains come from (mask or gains)
  int32_t gain_values;
  int32_t state_output;  // a state's refreshing blob and where it is bound
  int32_t state_input;
  // Blobs a healthy network gives beside the states.
  void (*healthy)(FakeScript*);
};

void Healthy105m(FakeScript* s) {
  s->blobs[62] = {96, 1, 9, {0.1f}};
  s->blobs[64] = {128, 1, 1, {0.2f}};
  s->blobs[65] = {128, 1, 1, {0.3f}};
  s->blobs[118] = {513, 1, 1, {0.5f}};
  s->blobs[81] = {1, 1, 1, {0.05f}};
}
void Healthy95mAmdf(FakeScript* s) {
  s->blobs[61] = {96, 1, 9, {0.1f}};
  s->blobs[63] = {128, 1, 1, {0.2f}};
  s->blobs[64] = {128, 1, 1, {0.3f}};
  s->blobs[107] = {514, 1, 1, {0.5f}};
  s->blobs[72] = {1, 1, 1, {0.6f}};
}
void Healthy95mMdf(FakeScript* s) {
  s->blobs[196] = {514, 1, 1, {0.5f}};
  s->blobs[197] = {1, 1, 1, {0.6f}};
}
void Healthy140m(FakeScript* s) {
  s->blobs[1386] = {512, 1, 1, {0.5f}};
  s->blobs[1388] = {512, 1, 1, {0.0f}};
  s->blobs[1389] = {512, 1, 1, {0.0f}};
}
void Healthy80m(FakeScript* s) {
  s->blobs[551] = {512, 1, 1, {0.7f}};
}

const Member kMembers[] = {
    {"105m_mdf", CreateAiecFilter105mMdf, "Large-KTV-32K", 0.0f, true, 118, 513, 110, 10,
     Healthy105m},
    {"95m_amdf", CreateAiecFilter95mAmdf, "Large-HiFi", 0.0f, false, 107, 514, 101, 9,
     Healthy95mAmdf},
    {"95m_mdf", CreateAiecFilter95mMdf, "Large-KTV", 0.0f, false, 196, 514, 129, 13, Healthy95mMdf},
    {"140m_mdf", CreateAiecFilter140mMdf, "Large-Speech-32K-ICCRN-CF", 1.0f, true, 1386, 512, 1387,
     6, Healthy140m},
    {"80m_mdf", CreateAiecFilter80mMdf, "Large-Speech-32K-ICCRN", 1.0f, true, 551, 512, 553, 7,
     Healthy80m},
    {"80m_smdf", CreateAiecFilter80mSmdf, "Large-KTV-32K-ICCRN", 1.0f, true, 551, 512, 552, 8,
     Healthy80m},
};

// The gains a class sets when its network does not run: the 257-bin
// classes their own bins, the others the whole 32 kHz frame.
int NeutralBins(const Member& member) {
  return std::string(member.name).rfind("95m", 0) == 0 ? 257 : kBins;
}

class AiecFiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZelSetLogDelegate(&CollectLine, &lines_);
    aiec_test::SetScript(&script_);
  }
  void TearDown() override {
    aiec_test::SetScript(nullptr);
    ZelSetLogDelegate(nullptr, nullptr);
  }
  // A filter on a healthy |script| (script_ by default), loaded and enabled.
  std::unique_ptr<AiecFilter> Ready(const Member& member, FakeScript* script = nullptr) {
    script = script != nullptr ? script : &script_;
    member.healthy(script);
    aiec_test::SetScript(script);
    std::unique_ptr<AiecFilter> filter(member.factory(MakeFakeInference));
    aiec_test::SetScript(&script_);
    EXPECT_EQ(filter->SetModelFilePath("aiec.bin", "aiec.param"), kZelAiFilterOk);
    filter->SetEnabled(1);
    lines_.clear();
    return filter;
  }
  void ExpectNeutral(const float* gains, int count) {
    for (int k = 0; k < count; ++k)
      ASSERT_EQ(gains[k], 1.0f) << "bin " << k;
  }

  FakeScript script_;
  std::vector<LogLine> lines_;
};

TEST_F(AiecFiltersTest, LoadsOncePerPathPairAndAnswersNeutrallyUntilLoaded) {
  for (const Member& member : kMembers) {
    SCOPED_TRACE(member.name);
    script_ = FakeScript();
    lines_.clear();
    std::unique_ptr<AiecFilter> filter(member.factory(MakeFakeInference));
    Frame frame;
    float gains[kBins], value = -7.0f;
    std::fill(gains, gains + kBins, 7.0f);

    // Disabled: neutral, whatever the model. The 257-bin classes set their
    // own bins only and leave the caller's upper bins alone.
    EXPECT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterOk);
    const int neutral = NeutralBins(member);
    ExpectNeutral(gains, neutral);
    for (int k = neutral; k < kBins; ++k)
      ASSERT_EQ(gains[k], 7.0f) << "bin " << k;
    EXPECT_EQ(value, member.initial_value);
    filter->SetEnabled(1);
    EXPECT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterModelNotLoaded);
    ExpectNeutral(gains, NeutralBins(member));
    filter->SetEnabled(2);  // kept as given: the handle runs only exactly 1
    EXPECT_EQ(filter->IsEnabled(), 2);

    // Two empty paths equal the stored ones: nothing loads or logs.
    EXPECT_EQ(filter->SetModelFilePath("", ""), kZelAiFilterModelNotLoaded);
    EXPECT_TRUE(script_.loads.empty());
    EXPECT_TRUE(lines_.empty());

    EXPECT_EQ(filter->SetModelFilePath("m.bin", "m.param"), kZelAiFilterOk);
    EXPECT_EQ(filter->SetModelFilePath("m.bin", "m.param"), kZelAiFilterOk);
    ASSERT_EQ(script_.loads.size(), 1u);
    EXPECT_EQ(script_.loads[0].first, "m.param");  // the description goes first
    EXPECT_EQ(script_.loads[0].second, "m.bin");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].event, kZelLogPlain);
    EXPECT_EQ(lines_[0].text, std::string("Load AIEC ") + member.model_name + " Model Successful");

    EXPECT_EQ(filter->SetModelFilePath("m.bin", "other.param"), kZelAiFilterOk);
    EXPECT_EQ(script_.loads.size(), 2u);

    script_.load_result = -1;
    EXPECT_EQ(filter->SetModelFilePath("broken.bin", "m.param"), kZelAiFilterModelNotLoaded);
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[2].event, kZelLogAiModelLoadFailed);
    EXPECT_EQ(lines_[2].text, std::string("Load AIEC ") + member.model_name + " Model Failed");
    filter->SetEnabled(1);
    EXPECT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterModelNotLoaded);
    ExpectNeutral(gains, NeutralBins(member));

    // A path that does not fit the path buffer is refused, not cut.
    script_.load_result = 0;
    const std::string long_path(aiec::kPathBufferSize, 'p');
    EXPECT_EQ(filter->SetModelFilePath(long_path.c_str(), "m.param"), kZelAiFilterModelNotLoaded);
    EXPECT_EQ(script_.loads.size(), 3u);
    EXPECT_EQ(lines_.back().event, kZelLogAiModelLoadFailed);
    // ... and any path after it loads again, the one loaded before included.
    EXPECT_EQ(filter->SetModelFilePath("m.bin", "other.param"), kZelAiFilterOk);
    EXPECT_EQ(script_.loads.size(), 4u);

    filter.reset();
    EXPECT_EQ(script_.inferences, 1);
    EXPECT_EQ(script_.inferences_deleted, 1);
  }
}

VexaInference* NoInference() {
  return nullptr;
}

TEST_F(AiecFiltersTest, WithoutModelObjectAnswersMinus13) {
  for (const Member& member : kMembers) {
    SCOPED_TRACE(member.name);
    for (InferenceFactory factory : {static_cast<InferenceFactory>(nullptr), &NoInference}) {
      std::unique_ptr<AiecFilter> filter(member.factory(factory));
      ASSERT_NE(filter, nullptr);
      EXPECT_EQ(filter->SetModelFilePath("m.bin", "m.param"), kZelAiFilterNoModelObject);
      filter->SetEnabled(1);
      Frame frame;
      float gains[kBins], value = -7.0f;
      // The 95m classes test for a loaded model only.
      EXPECT_EQ(frame.Run(filter.get(), kBins, gains, &value),
                member.checks_runner ? kZelAiFilterNoModelObject : kZelAiFilterModelNotLoaded);
      ExpectNeutral(gains, NeutralBins(member));
      filter->Reset();
    }
  }
}

TEST_F(AiecFiltersTest, RefusesOutputsAndSpectraItCannotUse) {
  for (const Member& member : kMembers) {
    SCOPED_TRACE(member.name);
    script_ = FakeScript();
    std::unique_ptr<AiecFilter> filter = Ready(member);
    Frame frame;
    float gains[kBins], value = 0.0f;
    EXPECT_EQ(frame.Run(filter.get(), kBins, nullptr, &value), kZelAiFilterNoModelObject);
    EXPECT_EQ(frame.Run(filter.get(), kBins, gains, nullptr), kZelAiFilterNoModelObject);
    EXPECT_EQ(frame.Run(filter.get(), 0, gains, &value), kZelAiFilterNotSupported);
    EXPECT_EQ(frame.Run(filter.get(), kBins + 1, gains, &value), kZelAiFilterNotSupported);
    Frame short_frame(200);  // fewer bins than any member reads for 257
    EXPECT_EQ(short_frame.Run(filter.get(), 257, gains, &value), kZelAiFilterNotSupported);
    ExpectNeutral(gains, 257);
    EXPECT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterOk);
  }
}

// Downloaded networks may answer blobs of other shapes than the class binds:
// the run fails (-22, logged) with neutral gains, nothing is read or written
// out of bounds, and a state of the wrong shape is not bound again.
TEST_F(AiecFiltersTest, NetworkFailuresAndForeignShapesGiveNeutralGains) {
  const struct {
    const char* name;
    void (*spoil)(FakeScript*, const Member&);
  } kFaults[] = {
      {"failed extract", [](FakeScript* s, const Member& m) { s->failing.insert(m.gain_blob); }},
      {"short gain blob",
       [](FakeScript* s, const Member& m) {
         s->blobs[m.gain_blob] = {100, 1, 1, {0.5f}};
       }},
      {"long gain blob",
       [](FakeScript* s, const Member& m) {
         s->blobs[m.gain_blob] = {m.gain_values, 2, 3, {0.5f}};
       }},
      {"state of another shape",
       [](FakeScript* s, const Member& m) {
         s->blobs[m.state_output] = {3, 1, 1, {0.5f}};
       }},
      {"empty state", [](FakeScript* s, const Member& m) { s->emptied.insert(m.state_output); }},
  };
  for (const Member& member : kMembers) {
    for (const auto& fault : kFaults) {
      SCOPED_TRACE(std::string(member.name) + ": " + fault.name);
      script_ = FakeScript();
      std::unique_ptr<AiecFilter> filter = Ready(member);
      Frame frame;
      std::mt19937 rng(5);
      frame.Randomize(&rng, 100.0f);
      float gains[kBins], value = 0.0f;
      fault.spoil(&script_, member);
      EXPECT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterInferenceFailed);
      ExpectNeutral(gains, NeutralBins(member));
      // 95m_mdf refreshes its states after it has delivered v (0.6 here).
      const bool after_value = std::string(member.name) == "95m_mdf" &&
                               std::string(fault.name).find("state") != std::string::npos;
      EXPECT_EQ(value, after_value ? 0.6f : member.initial_value);
      ASSERT_FALSE(lines_.empty());
      EXPECT_EQ(lines_.back().event, kZelLogAiInferenceFailed);
      EXPECT_EQ(lines_.back().text, "aiec model inference error");

      // Healthy again: the next frame runs, with the state bound in its own
      // shape.
      script_.failing.clear();
      script_.emptied.clear();
      script_.blobs.clear();
      member.healthy(&script_);
      script_.bound.clear();
      EXPECT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterOk);
      ASSERT_EQ(script_.bound.count(member.state_input), 1u);
      EXPECT_GT(script_.bound[member.state_input].Values().size(), 3u);
    }
  }
}

// A state of another shape fails the run and is bound zeroed, in its own
// shape, next frame; the states refreshed before it in that frame keep
// their new values. The 80m network refreshes 6, 7, 8 from 554, 553, 552.
TEST_F(AiecFiltersTest, ForeignStateShapeKeepsTheStatesRefreshedBeforeIt) {
  const Member& member = kMembers[4];  // 80m_mdf
  std::unique_ptr<AiecFilter> filter = Ready(member);
  Frame frame;
  float gains[kBins], value = 0.0f;
  script_.blobs[552] = {3, 1, 1, {0.5f}};
  EXPECT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterInferenceFailed);
  script_.blobs.clear();
  member.healthy(&script_);
  script_.bound.clear();
  EXPECT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterOk);
  for (int32_t blob : {6, 7}) {
    SCOPED_TRACE(blob);
    const std::vector<float> values = script_.bound[blob].Values();
    ASSERT_GT(values.size(), 3u);
    EXPECT_EQ(values, std::vector<float>(values.size(), script_.state_value));
  }
  const std::vector<float> remade = script_.bound[8].Values();
  ASSERT_GT(remade.size(), 3u);
  EXPECT_EQ(remade, std::vector<float>(remade.size(), 0.0f));
}

TEST_F(AiecFiltersTest, HandleRunsAnInstalledFilter) {
  const Member& member = kMembers[4];  // 80m_mdf
  member.healthy(&script_);
  ZelAiProcessor* handle = ZelAiProcessor_Create();
  ZelAiProcessor_SetFilter(handle, member.factory(MakeFakeInference));
  ZelAiProcessor_SetModelFilePath(handle, "aiec.bin", "aiec.param");
  ZelAiProcessor_SetActive(handle, 1);
  Frame frame;
  float gains[kBins], value = 0.0f;
  ZelAiecProcessor_Process(handle, &frame.views[0], &frame.views[1], &frame.views[2],
                           &frame.views[3], kBins, gains, &value);
  EXPECT_FLOAT_EQ(gains[0], 0.7f);
  EXPECT_FLOAT_EQ(gains[512], 0.7f);
  EXPECT_EQ(value, 1.0f);
  ZelAiProcessor_Free(handle);
  EXPECT_EQ(script_.inferences_deleted, 1);
}

// The 80m classes hand on the network's 512 gains and repeat the gain of bin
// 511 in bin 512. A network answer that differs from bin to bin shows which
// of its values each gain took.
TEST_F(AiecFiltersTest, PcenGainsAreTheNetworksWithBin511Repeated) {
  std::vector<float> answer(512);
  for (int k = 0; k < 512; ++k)
    answer[k] = 0.1f + 0.001f * static_cast<float>(k);
  for (int member : {4, 5}) {
    SCOPED_TRACE(kMembers[member].name);
    script_ = FakeScript();
    std::unique_ptr<AiecFilter> filter = Ready(kMembers[member]);
    script_.blobs[551] = {512, 1, 1, answer};
    Frame frame;
    std::mt19937 rng(member);
    frame.Randomize(&rng, 100.0f);
    float gains[kBins], value = 0.0f;
    ASSERT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterOk);
    for (int k = 0; k < 512; ++k)
      ASSERT_EQ(gains[k], answer[k]) << "bin " << k;
    EXPECT_EQ(gains[512], answer[511]);
    EXPECT_EQ(value, 1.0f);
  }
}

// The 105m runner: stage 1, nine group steps each with its own extractor and
// its row of the group state, stage 3 with the gathered group outputs.
TEST_F(AiecFiltersTest, GroupedNetworkCarriesEachGroupsStateRow) {
  std::unique_ptr<AiecFilter> filter = Ready(kMembers[0]);
  // Group inputs: channel i holds i. A group's output is its input plus
  // 1000 times its state; its new state is 10 plus its input.
  std::vector<float> group_inputs;
  for (int i = 0; i < 9; ++i)
    group_inputs.insert(group_inputs.end(), 96, static_cast<float>(i));
  script_.blobs[62] = {96, 1, 9, group_inputs};
  FakeScript* s = &script_;
  script_.on_extract = [s](int32_t blob, FakeTensor* out) {
    if (blob == 64 || blob == 65) {
      const float input = s->bound[62].Values()[0];
      const float state = s->bound[63].Values()[0];
      out->Resize(128, 1, 1);
      out->SetValues({blob == 64 ? input + 1000.0f * state : 10.0f + input});
      return 0;
    }
    const FakeBlob* known = s->blobs.count(blob) ? &s->blobs[blob] : nullptr;
    if (known != nullptr) {
      out->Resize(known->w, known->h, known->c);
      out->SetValues(known->values);
    } else if (out->Empty()) {
      out->Resize(1, 1, 1);
    }
    return 0;
  };
  Frame frame;
  float gains[kBins], value = 0.0f;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    script_.extractors = 0;
    ASSERT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterOk);
    EXPECT_EQ(script_.extractors, 11);
    const FakeTensor& outputs = script_.bound[64];  // stage 3's view of all groups
    ASSERT_EQ(outputs.Width(), 128);
    ASSERT_EQ(outputs.Height(), 9);
    const std::vector<float> values = outputs.Values();
    for (int i = 0; i < 9; ++i) {
      const float state = round == 0 ? 0.0f : 10.0f + i;
      EXPECT_EQ(values[i * 128], i + 1000.0f * state) << "group " << i;
      EXPECT_EQ(values[i * 128 + 127], i + 1000.0f * state) << "group " << i;
    }
  }
  // Reset zeroes the group state again.
  filter->Reset();
  ASSERT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterOk);
  EXPECT_EQ(script_.bound[64].Values()[5 * 128], 5.0f);
  // Group inputs for eight groups only: refused before any group runs.
  script_.on_extract = nullptr;
  script_.blobs[62] = {96, 1, 8, {0.1f}};
  script_.extractors = 0;
  EXPECT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterInferenceFailed);
  EXPECT_EQ(script_.extractors, 1);
  ExpectNeutral(gains, kBins);
}

TEST_F(AiecFiltersTest, WorkedValuesOfTheGainRules) {
  // 105m: the mask's magnitude limited to 1; the value 10 v within [0, 1].
  {
    script_ = FakeScript();
    std::unique_ptr<AiecFilter> filter = Ready(kMembers[0]);
    std::vector<float> mask = Constant(513, 1.3f);
    mask[1] = -0.5f;
    script_.blobs[118] = {513, 1, 1, mask};
    Frame frame;
    frame.re[2].assign(kBins, 300.0f);
    float gains[kBins], value = 0.0f;
    const struct {
      float v, reported;
    } kValues[] = {{0.05f, 0.5f}, {0.2f, 1.0f}, {-0.3f, 0.0f}, {NAN, 0.0f}};
    for (const auto& c : kValues) {
      script_.blobs[81] = {1, 1, 1, {c.v}};
      ASSERT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterOk);
      EXPECT_FLOAT_EQ(value, c.reported) << c.v;
    }
    EXPECT_NEAR(gains[0], 1.0f, 1e-6);
    EXPECT_NEAR(gains[1], 0.5f, 1e-6);
    // 257 bins: gains above stay 1.
    ASSERT_EQ(frame.Run(filter.get(), 257, gains, &value), kZelAiFilterOk);
    EXPECT_EQ(gains[257], 1.0f);
    const std::vector<float> features = script_.bound[0].Values();
    EXPECT_GT(features[2 * 513 + 256], 0.0f);  // c(E), bin 256
    EXPECT_EQ(features[2 * 513 + 257], 0.0f);
  }
  // 95m_amdf: mask (0.5, 0) gives g = 0.5, r = 0.5^0.25 and gain r g; (1, 0)
  // gives 1.
  {
    script_ = FakeScript();
    std::unique_ptr<AiecFilter> filter = Ready(kMembers[1]);
    std::vector<float> mask = Constant(514, 0.0f);
    for (int k = 0; k < 257; ++k)
      mask[k] = k == 0 ? 1.0f : 0.5f;
    script_.blobs[107] = {514, 1, 1, mask};
    Frame frame;
    frame.re[2].assign(kBins, 300.0f);
    float gains[kBins], value = 0.0f;
    ASSERT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterOk);
    EXPECT_NEAR(gains[0], 1.0f, 1e-6);
    EXPECT_NEAR(gains[1], 0.420448f, 1e-5);
    EXPECT_FLOAT_EQ(value, 0.6f);
    // Upper bins take the mean of 192..255; bin 256 keeps its own gain.
    EXPECT_NEAR(gains[256], 0.420448f, 1e-5);
    for (int k = 257; k < kBins; ++k)
      ASSERT_NEAR(gains[k], 0.420448f, 1e-5) << k;
  }
  // 95m_mdf with v = 0.85: s = 0.5 after the first frame, g ignored, so the
  // gains are min(0.5 |M|, 1) in mode 1 and min(|M|, 1) in mode 0. With
  // v = 0.3: m is about 0.055, s moves toward 0.3 at rate 0.05, and the
  // gains are about min(s g |M|, 1).
  {
    script_ = FakeScript();
    std::unique_ptr<AiecFilter> filter = Ready(kMembers[2]);
    script_.blobs[196].values.assign(514, 0.0f);  // (0.8, 0) in every bin
    for (int k = 0; k < 257; ++k)
      script_.blobs[196].values[k] = 0.8f;
    script_.blobs[197] = {1, 1, 1, {0.85f}};
    Frame frame;
    frame.re[2].assign(kBins, 300.0f);
    float gains[kBins], value = 0.0f;
    ASSERT_EQ(frame.Run(filter.get(), 257, gains, &value), kZelAiFilterOk);
    EXPECT_NEAR(gains[10], 0.4f, 1e-5);
    filter->Reset();
    filter->SetVariantFlag(0);
    ASSERT_EQ(frame.Run(filter.get(), 257, gains, &value), kZelAiFilterOk);
    EXPECT_NEAR(gains[10], 0.8f, 1e-5);
    filter->Reset();
    filter->SetVariantFlag(1);
    script_.blobs[197] = {1, 1, 1, {0.3f}};
    ASSERT_EQ(frame.Run(filter.get(), 257, gains, &value), kZelAiFilterOk);
    const float s = 0.05f * 0.3f;                   // one step from 0 toward 0.3
    EXPECT_NEAR(gains[10], s * 0.8f * 0.8f, 1e-6);  // g = 0.8 as well
  }
  // 95m_mdf with v = 1 over many frames: s and q tend to 1, so bins 256 to
  // 512 approach the mean gain of 192..255, here 0.4.
  {
    script_ = FakeScript();
    std::unique_ptr<AiecFilter> filter = Ready(kMembers[2]);
    script_.blobs[196].values.assign(514, 0.0f);
    for (int k = 0; k < 257; ++k)
      script_.blobs[196].values[k] = 0.4f;
    script_.blobs[197] = {1, 1, 1, {1.0f}};
    Frame frame;
    frame.re[2].assign(kBins, 300.0f);
    float gains[kBins], value = 0.0f;
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterOk);
    EXPECT_NEAR(gains[255], 0.4f, 1e-5);
    for (int k = 256; k < kBins; ++k)
      ASSERT_NEAR(gains[k], 0.4f, 1e-5) << k;
  }
  // 140m: M = 0.5, R = 0 gives 0.420 in mode 1 and 0.5 otherwise; M = 2
  // gives 1 and 2. Bin 512 takes M of bin 511.
  {
    script_ = FakeScript();
    std::unique_ptr<AiecFilter> filter = Ready(kMembers[3]);
    std::vector<float> mask = Constant(512, 0.5f);
    mask[1] = 2.0f;
    mask[511] = 0.3f;
    script_.blobs[1386] = {512, 1, 1, mask};
    Frame frame;
    frame.re[2].assign(kBins, 300.0f);
    frame.im[2].assign(kBins, -40.0f);
    float gains[kBins], value = 0.0f;
    for (int mode : {1, 0}) {
      SCOPED_TRACE(mode);
      filter->SetVariantFlag(mode);
      ASSERT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterOk);
      EXPECT_NEAR(gains[0], mode == 1 ? 0.420448f : 0.5f, 1e-5);
      EXPECT_NEAR(gains[1], mode == 1 ? 1.0f : 2.0f, 1e-5);
      EXPECT_EQ(gains[512], 0.3f);
      EXPECT_EQ(value, 1.0f);
    }
    // The network sees 2 E and 2 Ŷ with their magnitudes.
    EXPECT_EQ(script_.bound[0].Values()[3], 600.0f);
    EXPECT_EQ(script_.bound[1].Values()[3], -80.0f);
    EXPECT_NEAR(script_.bound[4].Values()[3], 2.0f * hypotf(300.0f, 40.0f), 1e-3);
  }
}

// ---------------------------------------------------------------------------
// numpy oracles (aiec_filter_reference.py)

std::string Numbers(const std::vector<float>& values) {
  std::string text;
  char number[32];
  for (float x : values) {
    snprintf(number, sizeof(number), " %.9g", x);
    text += number;
  }
  return text;
}

std::vector<float> Join(std::initializer_list<const std::vector<float>*> parts, size_t each) {
  std::vector<float> out;
  for (const std::vector<float>* part : parts)
    out.insert(out.end(), part->begin(), part->begin() + each);
  return out;
}

std::vector<std::vector<double>> Reference(const std::string& input) {
  std::istringstream lines(test_support::RunCommand(
      test_support::PythonPath() + " " + AIEC_FILTER_REFERENCE_SCRIPT + " lines", input));
  std::vector<std::vector<double>> out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream numbers(line);
    out.emplace_back();
    double x;
    while (numbers >> x)
      out.back().push_back(x);
  }
  return out;
}

void ExpectClose(const std::vector<float>& computed,
                 const std::vector<double>& expected,
                 double tolerance,
                 const std::string& what) {
  ASSERT_EQ(computed.size(), expected.size()) << what;
  for (size_t i = 0; i < computed.size(); ++i)
    ASSERT_NEAR(computed[i], expected[i], tolerance * (1.0 + fabs(expected[i])))
        << what << ", value " << i;
}

// Random spectra with a share of quiet and silent bins, so that the 1e-10
// terms and the clamps of the gain rules matter.
void Spectra(std::mt19937* rng, Frame* frame) {
  frame->Randomize(rng, 200.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  for (int k = 0; k < kBins; ++k) {
    const int kind = pick(*rng);
    if (kind == 0) {
      frame->re[2][k] = frame->im[2][k] = 0.0f;  // silent error bin
    } else if (kind == 1) {
      frame->re[2][k] *= 1e-4f;
      frame->im[2][k] *= 1e-4f;
    }
  }
}

std::vector<float> Masks(std::mt19937* rng, size_t n) {
  std::uniform_real_distribution<float> uniform(-1.5f, 1.5f);
  std::vector<float> mask(n);
  for (float& m : mask)
    m = uniform(*rng);
  return mask;
}

TEST_F(AiecFiltersTest, MaskToGainFormulasMatchNumpy) {
  std::mt19937 rng(31);
  std::string input;
  std::vector<std::vector<float>> computed;
  std::vector<std::string> labels;
  float gains[kBins], value = 0.0f;

  // 105m: features and gains, for 513 and 257 bins.
  {
    script_ = FakeScript();
    std::unique_ptr<AiecFilter> filter = Ready(kMembers[0]);
    for (int count : {513, 257}) {
      Frame frame;
      Spectra(&rng, &frame);
      const std::vector<float> mask = Masks(&rng, 513);
      script_.blobs[118] = {513, 1, 1, mask};
      script_.blobs[81] = {1, 1, 1, {0.07f}};
      ASSERT_EQ(frame.Run(filter.get(), count, gains, &value), kZelAiFilterOk);
      std::vector<float> spectra;
      for (int i = 0; i < 4; ++i) {
        spectra.insert(spectra.end(), frame.re[i].begin(), frame.re[i].end());
        spectra.insert(spectra.end(), frame.im[i].begin(), frame.im[i].end());
      }
      input += "feat " + std::to_string(count) + Numbers(spectra) + "\n";
      computed.push_back(script_.bound[0].Values());
      labels.push_back("105m features " + std::to_string(count));
      input += "105 " + std::to_string(count) + " 0.07" + Numbers(mask) +
               Numbers(Join({&frame.re[2], &frame.im[2]}, 513)) + "\n";
      computed.emplace_back(1, value);
      computed.back().insert(computed.back().end(), gains, gains + kBins);
      labels.push_back("105m gains " + std::to_string(count));
    }
  }
  // The 95m classes: complex masks; a worked row (0.5, 0), (1, 0), (0, 0)
  // at the front; 257 and 513 bins; 95m_mdf over a run of values of v in
  // both modes, its factors carried from frame to frame.
  const struct {
    const char* kind;
    int member;
    int count;
    int mode;
    float v;
  } kMaskCases[] = {
      {"amdf", 1, 513, 1, 0.4f}, {"amdf", 1, 257, 1, 0.9f}, {"mdf", 2, 513, 1, 0.3f},
      {"mdf", 2, 513, 1, 0.6f},  {"mdf", 2, 257, 1, 0.85f}, {"mdf", 2, 513, 0, 0.95f},
      {"mdf", 2, 513, 1, 0.75f}, {"mdf", 2, 513, 1, 0.5f},
  };
  script_ = FakeScript();
  FakeScript mdf_script;
  std::unique_ptr<AiecFilter> amdf = Ready(kMembers[1]);
  std::unique_ptr<AiecFilter> mdf = Ready(kMembers[2], &mdf_script);
  input += "reset\n";
  for (const auto& c : kMaskCases) {
    AiecFilter* filter = c.member == 1 ? amdf.get() : mdf.get();
    Frame frame;
    Spectra(&rng, &frame);
    std::vector<float> mask = Masks(&rng, 514);
    mask[0] = 0.5f, mask[257] = 0.0f;
    mask[1] = 1.0f, mask[258] = 0.0f;
    mask[2] = 0.0f, mask[259] = 0.0f;
    FakeScript& script = c.member == 1 ? script_ : mdf_script;
    script.blobs[c.member == 1 ? 107 : 196] = {514, 1, 1, mask};
    script.blobs[c.member == 1 ? 72 : 197] = {1, 1, 1, {c.v}};
    filter->SetVariantFlag(c.mode);
    ASSERT_EQ(frame.Run(filter, c.count, gains, &value), kZelAiFilterOk);
    EXPECT_EQ(value, c.v);
    char head[64];
    snprintf(head, sizeof(head), "%s %d %d %.9g", c.kind, c.count, c.mode, c.v);
    input += head + Numbers(mask) + Numbers(Join({&frame.re[2], &frame.im[2]}, 257)) + "\n";
    computed.emplace_back(gains, gains + std::max(c.count, 257));
    labels.push_back(std::string(c.kind) + " " + std::to_string(c.count));
  }
  // 140m in both modes.
  {
    script_ = FakeScript();
    std::unique_ptr<AiecFilter> filter = Ready(kMembers[3]);
    for (int mode : {1, 0}) {
      Frame frame;
      Spectra(&rng, &frame);
      const std::vector<float> mask = Masks(&rng, 512), r_imag = Masks(&rng, 512),
                               r_real = Masks(&rng, 512);
      script_.blobs[1386] = {512, 1, 1, mask};
      script_.blobs[1388] = {512, 1, 1, r_imag};
      script_.blobs[1389] = {512, 1, 1, r_real};
      filter->SetVariantFlag(mode);
      ASSERT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterOk);
      input += "140 513 " + std::to_string(mode) + Numbers(mask) + Numbers(r_imag) +
               Numbers(r_real) + Numbers(Join({&frame.re[2], &frame.im[2]}, 512)) + "\n";
      computed.emplace_back(gains, gains + kBins);
      labels.push_back("140m mode " + std::to_string(mode));
    }
  }

  const std::vector<std::vector<double>> expected = Reference(input);
  ASSERT_EQ(expected.size(), computed.size());
  for (size_t i = 0; i < computed.size(); ++i)
    ExpectClose(computed[i], expected[i], 2e-5, labels[i]);
  // The worked values among them: mask (0.5, 0) gives r g = 0.5^1.25, (1, 0)
  // gives 1, (0, 0) gives 0 (95m_amdf, the first mask case).
  const size_t amdf_row = 4;
  EXPECT_NEAR(expected[amdf_row][0], 0.420448, 1e-5);
  EXPECT_NEAR(expected[amdf_row][1], 1.0, 1e-6);
  EXPECT_NEAR(expected[amdf_row][2], 0.0, 1e-6);
}

TEST_F(AiecFiltersTest, PcenFeaturesMatchNumpyAndStayFiniteWithoutEcho) {
  for (int member : {4, 5}) {
    SCOPED_TRACE(kMembers[member].name);
    const float* weights = member == 4 ? AiecFilter80mMdf::Weights() : AiecFilter80mSmdf::Weights();
    std::unique_ptr<AiecFilter> filter = Ready(kMembers[member]);
    std::mt19937 rng(member);
    std::string input = "pcen" + Numbers(std::vector<float>(weights, weights + 1024));
    std::vector<std::vector<float>> computed;
    float gains[kBins], value = 0.0f;
    for (int f = 0; f < 4; ++f) {
      Frame frame;
      frame.Randomize(&rng, 50.0f + 40.0f * f);
      if (f == 2) {
        // Far-end silence: no echo estimate at all, and silent error bins.
        frame.re[3].assign(kBins, 0.0f);
        frame.im[3].assign(kBins, 0.0f);
        for (int k = 0; k < 512; k += 7)
          frame.re[2][k] = frame.im[2][k] = 0.0f;
      }
      ASSERT_EQ(frame.Run(filter.get(), kBins, gains, &value), kZelAiFilterOk);
      input += Numbers(Join({&frame.re[3], &frame.im[3], &frame.re[2], &frame.im[2]}, 512));
      std::vector<float> inputs;
      for (int blob = 0; blob < 6; ++blob) {
        const std::vector<float> values = script_.bound[blob].Values();
        for (float x : values)
          ASSERT_TRUE(std::isfinite(x)) << "frame " << f << " blob " << blob;
        inputs.insert(inputs.end(), values.begin(), values.end());
      }
      computed.push_back(inputs);
    }
    input += "\n";
    const std::vector<std::vector<double>> expected = Reference(input);
    ASSERT_EQ(expected.size(), computed.size());
    for (size_t f = 0; f < computed.size(); ++f)
      ExpectClose(computed[f], expected[f], 2e-5, "frame " + std::to_string(f));
  }
}

TEST_F(AiecFiltersTest, PcenAveragesOutliveResetAndReload) {
  std::unique_ptr<AiecFilter> fresh = Ready(kMembers[4]);
  std::unique_ptr<AiecFilter> used = Ready(kMembers[4]);
  Frame frame;
  std::mt19937 rng(9);
  frame.Randomize(&rng, 100.0f);
  float gains[kBins], value = 0.0f;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(frame.Run(used.get(), kBins, gains, &value), kZelAiFilterOk);
  used->Reset();
  ASSERT_EQ(used->SetModelFilePath("other.bin", "other.param"), kZelAiFilterOk);
  ASSERT_EQ(frame.Run(used.get(), kBins, gains, &value), kZelAiFilterOk);
  const std::vector<float> after_reset = script_.bound[0].Values();
  ASSERT_EQ(frame.Run(fresh.get(), kBins, gains, &value), kZelAiFilterOk);
  const std::vector<float> first = script_.bound[0].Values();
  EXPECT_NE(after_reset, first);
  // The states are bound zeroed after Reset, as on the first frame.
  fresh->Reset();
  ASSERT_EQ(frame.Run(fresh.get(), kBins, gains, &value), kZelAiFilterOk);
  EXPECT_EQ(script_.bound[6].Values(), Constant(32 * 64, 0.0f));
}

// The weight tables hold all 1024 entries: the trained values known at the
// front of each half, the rest within the trained range, which they span.
TEST_F(AiecFiltersTest, PcenWeightTablesAreComplete) {
  const struct {
    const char* name;
    const float* weights;
    float head[8];
    float lo, hi;
    bool four_decimals;
  } kTables[] = {
      {"80m_mdf",
       AiecFilter80mMdf::Weights(),
       {0.64747155f, 0.5074476f, 0.92709821f, 0.045583569f, 0.99920684f, 0.063363530f,
        0.00018212419f, 0.20518841f},
       0.000016f,
       0.99973f,
       false},
      {"80m_smdf",
       AiecFilter80mSmdf::Weights(),
       {0.005f, 0.8821f, 0.6785f, 0.5994f, 0.9711f, 0.0016f, 0.0663f, 0.6608f},
       0.0016f,
       0.9711f,
       true},
  };
  for (const auto& t : kTables) {
    SCOPED_TRACE(t.name);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(t.weights[i], t.head[i]);
      EXPECT_EQ(t.weights[512 + i], t.head[4 + i]);
    }
    float lo = 1.0f, hi = 0.0f;
    for (int j = 0; j < aiec::kPcenEntries; ++j) {
      lo = std::min(lo, t.weights[j]);
      hi = std::max(hi, t.weights[j]);
      if (t.four_decimals) {
        ASSERT_NEAR(t.weights[j] * 1e4, roundf(t.weights[j] * 1e4f), 1e-2) << j;
      }
    }
    EXPECT_EQ(lo, t.lo);
    EXPECT_EQ(hi, t.hi);
  }
}

}  // namespace
