// The DCCRN filter around a stand-in network (fake_dccrn_network.h), whose
// answers each test chooses (dccrn_network_test runs a real one): the
// per-frame arithmetic (band features, interpolation, power law or weak
// floor, far-field damping, upper bins, statistics and their flags) against
// a numpy reference; the result codes; failed inferences and model files
// whose outputs do not fit; the reload rule; state feedback and Reset. The
// numpy reference is dccrn_filter_reference.py.
#include "src/ains/dccrn/ains_filter_dccrn.h"

#include <math.h>
#include <string.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/aecns/zel_post_processor.h"
#include "src/ains/ains_processor_dccrn.h"
#include "src/common/zel_log.h"
#include "tests/src/ains/fake_dccrn_network.h"
#include "tests/support/command_output.h"

namespace {

using dccrn_test::CreateFakeInference;
using dccrn_test::FakeNetwork;
using dccrn_test::InstalledNetwork;
using dccrn_test::Shape;

constexpr int kBins = 257;
constexpr float kWeakFloor = 0.14125374f;

// Installs a fake network for one test and records the DSP log.
class AinsFilterDccrnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstalledNetwork() = &network_;
    ZelSetLogDelegate(&AinsFilterDccrnTest::OnLog, this);
  }
  void TearDown() override {
    ZelSetLogDelegate(nullptr, nullptr);
    InstalledNetwork() = nullptr;
  }

  // A loaded, active filter.
  std::unique_ptr<AinsDccrnFilter> MakeLoadedFilter() {
    std::unique_ptr<AinsDccrnFilter> filter(CreateAinsFilterDccrn(CreateFakeInference));
    EXPECT_EQ(filter->SetModelFilePath("/models/dccrn.bin", "/models/dccrn.param"), kZelAiFilterOk);
    filter->SetActive(1);
    return filter;
  }

  int LogLines(int32_t event, const char* text) const {
    int lines = 0;
    for (const auto& line : log_) {
      if (line.first == event && line.second == text)
        ++lines;
    }
    return lines;
  }

  static void OnLog(void* context, int32_t event, const char* text) {
    static_cast<AinsFilterDccrnTest*>(context)->log_.emplace_back(event, text);
  }

  FakeNetwork network_;
  std::vector<std::pair<int32_t, std::string>> log_;
};

// Power spectra: 0 silence, 1 quiet noise, 2 to 4 speech-like frames whose
// speech band (bins 3..128) spans one decade from 10^5, 10^1 or 10^2.
constexpr float kSpeechBandExponent[] = {0.0f, 0.0f, 5.0f, 1.0f, 2.0f};
std::vector<float> TestSpectrum(int kind, std::mt19937* rng) {
  std::uniform_real_distribution<float> exponent(0.0f, 1.0f);
  std::vector<float> power(kBins, 0.0f);
  for (int k = 0; k < kBins; ++k) {
    const float e = exponent(*rng);
    if (kind == 1)  // quiet noise
      power[k] = powf(10.0f, 3.0f * e);
    else if (kind >= 2)  // a speech band, 94 Hz to 4 kHz: loud, about -45 or -36 dBFS
      power[k] =
          (k >= 3 && k <= 128) ? powf(10.0f, kSpeechBandExponent[kind] + e) : powf(10.0f, 2.0f * e);
  }
  return power;
}

struct ArithmeticCase {
  const char* name;
  int weak;
  int gain_count;
  std::vector<float> thresholds;  // SetFarFieldThreshold calls before the first frame
  float knee;                     // the network's band gains f / (f + knee)
  std::vector<int> frames;        // TestSpectrum kinds
};

TEST_F(AinsFilterDccrnTest, GainsAndLevelsMatchNumpy) {
  // Silent frames (ratio 0), quiet noise, loud speech, quiet noise again.
  const std::vector<int> kNoiseSpeechNoise = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2,
                                              2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1};
  const ArithmeticCase kCases[] = {
      {"power_law", 0, 257, {}, 5.0f, kNoiseSpeechNoise},
      {"weak_suppress_with_upper_bins", 1, 513, {}, 5.0f, kNoiseSpeechNoise},
      // Speech lifts the level over the threshold; the noise after it lets
      // it fall back below within a few frames.
      {"far_field", 0, 513, {0.95f}, 5.0f, kNoiseSpeechNoise},
      // The repeated 0.3 regenerates nothing, so 0.6 takes the generator's
      // second block.
      {"far_field_weak_regenerated", 1, 257, {0.3f, 0.3f, 0.6f}, 5.0f, kNoiseSpeechNoise},
      {"far_field_switched_off", 0, 257, {0.3f, 1.5f}, 5.0f, kNoiseSpeechNoise},
      // High gains on soft frames: speech needs -40 dBFS as well.
      {"speech_level_threshold", 0, 257, {}, 0.02f, {3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 3, 4, 4}},
  };

  for (const ArithmeticCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(30);
    std::vector<std::vector<float>> frames;
    for (int kind : c.frames)
      frames.push_back(TestSpectrum(kind, &rng));
    network_.gain_knee = c.knee;
    std::unique_ptr<AinsDccrnFilter> filter = MakeLoadedFilter();
    filter->SetWeakSuppress(c.weak);
    for (float threshold : c.thresholds)
      filter->SetFarFieldThreshold(threshold);

    std::ostringstream input;
    input.precision(9);
    input << c.weak << ' ' << c.gain_count << ' ' << network_.gain_knee << ' '
          << c.thresholds.size();
    for (float threshold : c.thresholds)
      input << ' ' << threshold;
    input << ' ' << frames.size();
    for (const auto& frame : frames) {
      for (float p : frame)
        input << ' ' << p;
    }
    std::istringstream reference(test_support::RunCommand(
        test_support::PythonPath() + " " + DCCRN_FILTER_REFERENCE_SCRIPT + " knee", input.str()));

    bool below_floor = false;
    for (size_t f = 0; f < frames.size(); ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      std::vector<float> gains(c.gain_count, -5.0f);
      ASSERT_EQ(filter->Process(frames[f].data(), gains.data(), c.gain_count), kZelAiFilterOk);
      for (int k = 0; k < c.gain_count; ++k) {
        double expected = 0.0;
        ASSERT_TRUE(reference >> expected);
        ASSERT_NEAR(gains[k], expected, 2e-5 + 1e-4 * fabs(expected)) << "bin " << k;
        below_floor = below_floor || gains[k] < kWeakFloor;
      }
      double noise_level = 0.0, speech_level = 0.0;
      ASSERT_TRUE(reference >> noise_level >> speech_level);
      EXPECT_NEAR(filter->GetNoiseLevel(), noise_level, 1e-3);
      EXPECT_NEAR(filter->GetSpeechLevel(), speech_level, 1e-3);
    }
    // The weak floor holds until far-field damping multiplies the gains.
    if (c.weak != 0) {
      EXPECT_EQ(below_floor, !c.thresholds.empty());
    }
  }
}

// The statistics the DSP status reports: silence counts as noise at the
// floor level once five frames exist, five loud frames make speech, and
// Reset keeps them.
TEST_F(AinsFilterDccrnTest, LevelsNeedFiveFramesAndSurviveReset) {
  std::unique_ptr<AinsDccrnFilter> filter = MakeLoadedFilter();
  const std::vector<float> silence(kBins, 0.0f);
  float gains[kBins];
  for (int f = 0; f < 4; ++f) {
    ASSERT_EQ(filter->Process(silence.data(), gains, kBins), kZelAiFilterOk);
    EXPECT_EQ(filter->GetNoiseLevel(), 0.0f);
  }
  ASSERT_EQ(filter->Process(silence.data(), gains, kBins), kZelAiFilterOk);
  EXPECT_FLOAT_EQ(filter->GetNoiseLevel(), -90.3f);
  EXPECT_EQ(filter->GetSpeechLevel(), 0.0f);

  network_.constant_gain = 1.0f;
  const std::vector<float> loud(kBins, 1e6f);
  for (int f = 0; f < 5; ++f)
    ASSERT_EQ(filter->Process(loud.data(), gains, kBins), kZelAiFilterOk);
  // 20 log10(sqrt(6.4 * 257e6) / 32768): the speech power of all bins.
  const float speech_dbfs = 20.0f * log10f(sqrtf(6.4f * 257e6f) / 32768.0f);
  EXPECT_NEAR(filter->GetSpeechLevel(), speech_dbfs, 1e-3);
  filter->Reset();
  EXPECT_NEAR(filter->GetSpeechLevel(), speech_dbfs, 1e-3);
  EXPECT_EQ(filter->GetNoiseLevel(), 0.0f);  // the oldest of these five was speech
}

// A network answering gains above 1 makes the noise power sum negative: its
// level reads as the floor, not NaN.
TEST_F(AinsFilterDccrnTest, NegativeNoisePowerReadsAsTheFloor) {
  std::unique_ptr<AinsDccrnFilter> filter = MakeLoadedFilter();
  network_.constant_gain = 1.5f;
  // Nothing in bins 3..128 (ratio 0, so every record counts as noise).
  std::vector<float> power(kBins, 1e6f);
  for (int k = 3; k <= 128; ++k)
    power[k] = 0.0f;
  float gains[kBins];
  for (int f = 0; f < 5; ++f)
    ASSERT_EQ(filter->Process(power.data(), gains, kBins), kZelAiFilterOk);
  EXPECT_EQ(filter->GetNoiseLevel(), -90.3f);
}

// A downloaded model may answer finite band gains outside [0, 1]: they are
// clamped before the shaping (a negative one would be NaN under the power
// law), logged once per loaded model, and the post-processor's audio stays
// finite.
TEST_F(AinsFilterDccrnTest, OutOfRangeGainsAreClampedAndLoggedOnce) {
  struct Case {
    const char* name;
    float band_gain;
    int weak;
    float far_field_threshold;  // off outside [0.01, 1]
    float shaped;               // every bin gain the filter answers
  };
  const Case kCases[] = {
      {"negative_power_law", -0.5f, 0, -1.0f, 0.0f},
      {"negative_power_law_far_field", -0.5f, 0, 0.5f, 0.0f},
      {"negative_weak_suppress", -0.5f, 1, -1.0f, kWeakFloor},
      {"above_one", 2.0f, 0, -1.0f, 1.0f},
  };
  const char* kClamped = "ains dccrn model gains out of [0, 1], clamped";
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 1000.0f);
  std::vector<float> capture(320 * 30);
  for (float& v : capture)
    v = noise(rng);
  const std::vector<float> silence(320, 0.0f);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    network_ = FakeNetwork();
    network_.constant_gain = c.band_gain;
    log_.clear();
    std::unique_ptr<AinsDccrnFilter> filter = MakeLoadedFilter();
    filter->SetWeakSuppress(c.weak);
    filter->SetFarFieldThreshold(c.far_field_threshold);
    std::mt19937 spectrum_rng(9);
    const std::vector<float> power = TestSpectrum(2, &spectrum_rng);
    std::vector<float> gains(513, -5.0f);
    for (int f = 0; f < 3; ++f) {
      ASSERT_EQ(filter->Process(power.data(), gains.data(), 513), kZelAiFilterOk);
      for (int k = 0; k < 513; ++k)
        ASSERT_FLOAT_EQ(gains[k], c.shaped) << "bin " << k;  // bins 257.. a mean
    }

    // The same filter in the post-processor, as the DSP runs it.
    ZelPostProcessor* post = ZelPostProcessor_Create(320, 16000, 0);
    ASSERT_NE(post, nullptr);
    ZelPostProcessor_InstallDccrnFilter(post, filter.release());
    ZelPostProcessor_SetAiNsType(post, 5);
    ZelPostProcessor_SetClassicNsLevel(post, 2);
    std::vector<float> out(capture.size(), NAN);
    for (size_t start = 0; start < capture.size(); start += 320) {
      // A new model halfway: its gains are logged again.
      if (start == capture.size() / 2)
        ZelPostProcessor_SetDccrnModelPaths(post, "/models/other.bin", "/models/dccrn.param");
      ZelPostProcessor_Process(post, &capture[start], &capture[start], silence.data(),
                               silence.data(), &out[start], 320);
    }
    ZelPostProcessor_Free(post);
    for (size_t i = 0; i < out.size(); ++i)
      ASSERT_TRUE(isfinite(out[i])) << "sample " << i;
    EXPECT_EQ(LogLines(kZelLogPlain, kClamped), 2);
    EXPECT_EQ(LogLines(kZelLogAiInferenceFailed, "ains model inference error"), 0);
  }
}

// What the filter answers before it can run, and the handle's road to it.
TEST_F(AinsFilterDccrnTest, ResultCodes) {
  const std::vector<float> power(kBins, 100.0f);
  std::vector<float> gains(300, 0.25f);

  // No model object: a null factory, or one that answers null.
  InstalledNetwork() = nullptr;
  for (InferenceFactory factory : {static_cast<InferenceFactory>(nullptr),
                                   static_cast<InferenceFactory>(CreateFakeInference)}) {
    std::unique_ptr<AinsDccrnFilter> filter(CreateAinsFilterDccrn(factory));
    EXPECT_EQ(filter->SetModelFilePath("m", "p"), kZelAiFilterNoModelObject);
    filter->SetActive(1);
    EXPECT_EQ(filter->Process(power.data(), gains.data(), 300), kZelAiFilterModelNotLoaded);
  }
  InstalledNetwork() = &network_;

  std::unique_ptr<AinsDccrnFilter> filter(CreateAinsFilterDccrn(CreateFakeInference));
  EXPECT_EQ(network_.inferences_made, 1);
  EXPECT_EQ(filter->IsActive(), 0);
  // Inactive: unit gains over 257 bins, success, the rest untouched.
  EXPECT_EQ(filter->Process(power.data(), gains.data(), 300), kZelAiFilterOk);
  EXPECT_EQ(gains[0], 1.0f);
  EXPECT_EQ(gains[256], 1.0f);
  EXPECT_EQ(gains[257], 0.25f);
  // Active but not loaded.
  EXPECT_EQ(filter->SetActive(2), kZelAiFilterOk);
  EXPECT_EQ(filter->IsActive(), 2);
  gains.assign(300, 0.25f);
  EXPECT_EQ(filter->Process(power.data(), gains.data(), 300), kZelAiFilterModelNotLoaded);
  EXPECT_EQ(gains[256], 1.0f);
  EXPECT_EQ(gains[257], 0.25f);
  // A failed load.
  network_.load_result = -1;
  EXPECT_EQ(filter->SetModelFilePath("/m.bin", "/m.param"), kZelAiFilterModelNotLoaded);
  EXPECT_EQ(LogLines(kZelLogAiModelLoadFailed, "ains dccrn load model failed"), 1);
  EXPECT_EQ(filter->Process(power.data(), gains.data(), 300), kZelAiFilterModelNotLoaded);
  // Null arrays and outputs.
  EXPECT_EQ(filter->Process(power.data(), nullptr, 300), kZelAiFilterNoModelObject);
  EXPECT_EQ(filter->Process(nullptr, gains.data(), 300), kZelAiFilterNoModelObject);
  EXPECT_EQ(filter->GetFarFieldThreshold(nullptr), kZelAiFilterNoModelObject);
  EXPECT_EQ(filter->GetWeakSuppress(nullptr), kZelAiFilterNoModelObject);
  int weak = -1;
  EXPECT_EQ(filter->SetWeakSuppress(1), kZelAiFilterOk);
  EXPECT_EQ(filter->GetWeakSuppress(&weak), kZelAiFilterOk);
  EXPECT_EQ(weak, 1);

  // Loaded, through the DSP's handle: gains from the network.
  network_.load_result = 0;
  network_.constant_gain = 0.5f;
  EXPECT_EQ(filter->SetModelFilePath("/m2.bin", "/m.param"), kZelAiFilterOk);
  EXPECT_EQ(LogLines(kZelLogPlain, "ains dccrn load model successful"), 1);
  ZelAiProcessor* handle = ZelAiProcessor_Create();
  ZelAiProcessor_SetFilter(handle, filter.release());
  ZelAiProcessor_SetActive(handle, 1);
  gains.assign(300, 0.25f);
  ZelAinsProcessorDccrn_Process(handle, power.data(), gains.data(), 300);
  for (int k : {0, 256, 257, 299})
    EXPECT_FLOAT_EQ(gains[k], 0.5f) << k;  // weak suppress keeps 0.5 unshaped
  ZelAiProcessor_Free(handle);
  EXPECT_EQ(network_.inferences_deleted, 1);
}

struct ThresholdCase {
  float value;
  float read_back;
};

TEST_F(AinsFilterDccrnTest, FarFieldThresholdRange) {
  const ThresholdCase kCases[] = {
      {0.005f, -1.0f}, {1.5f, -1.0f},  {0.01f, 0.01f}, {1.0f, 1.0f},
      {0.5f, 0.5f},    {-1.0f, -1.0f}, {NAN, -1.0f},
  };
  std::unique_ptr<AinsDccrnFilter> filter(CreateAinsFilterDccrn(CreateFakeInference));
  float threshold = 0.0f;
  EXPECT_EQ(filter->GetFarFieldThreshold(&threshold), kZelAiFilterOk);
  EXPECT_EQ(threshold, -1.0f);
  for (const ThresholdCase& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(filter->SetFarFieldThreshold(c.value), kZelAiFilterOk);
    EXPECT_EQ(filter->GetFarFieldThreshold(&threshold), kZelAiFilterOk);
    EXPECT_EQ(threshold, c.read_back);
  }
}

// A run that fails at any step: -22, unit gains over 257 bins, the bins
// past them untouched, one log line per frame, no record and the history as
// it was; the next good run carries on from there. Model outputs of other
// shapes count as failures and are never read or written past their size.
TEST_F(AinsFilterDccrnTest, FailedInferenceGivesUnitGainsAndKeepsState) {
  struct Case {
    const char* name;
    void (*breaks)(FakeNetwork*);
  };
  const Case kCases[] = {
      {"no_extractor", [](FakeNetwork* n) { n->extractor_fails = true; }},
      {"input_refused", [](FakeNetwork* n) { n->failing_input = 5; }},
      {"gains_not_computed", [](FakeNetwork* n) { n->failing_blob = 78; }},
      {"state_not_computed", [](FakeNetwork* n) { n->failing_blob = 58; }},
      {"gains_short",
       [](FakeNetwork* n) {
         n->blob_shapes[78] = Shape{71, 1, 1};
       }},
      {"gains_long",
       [](FakeNetwork* n) {
         n->blob_shapes[78] = Shape{73, 1, 1};
       }},
      {"gains_two_channels",
       [](FakeNetwork* n) {
         n->blob_shapes[78] = Shape{72, 1, 2};
       }},
      // Not finite: no NaN reaches the gains, nor the states fed back.
      {"gains_nan", [](FakeNetwork* n) { n->gain_knee = NAN; }},
      {"gains_infinite", [](FakeNetwork* n) { n->constant_gain = INFINITY; }},
      {"gains_empty",
       [](FakeNetwork* n) {
         n->blob_shapes[78] = Shape{0, 0, 0};
       }},
      {"state_smaller",
       [](FakeNetwork* n) {
         n->blob_shapes[29] = Shape{18, 1, 47};
       }},
      {"state_larger",
       [](FakeNetwork* n) {
         n->blob_shapes[77] = Shape{72, 3, 24};
       }},
      {"state_flattened",
       [](FakeNetwork* n) {
         n->blob_shapes[44] = Shape{288, 1, 1};
       }},
  };
  std::mt19937 rng(7);
  const std::vector<float> first = TestSpectrum(2, &rng);
  const std::vector<float> second = TestSpectrum(1, &rng);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    network_ = FakeNetwork();
    log_.clear();
    std::unique_ptr<AinsDccrnFilter> filter = MakeLoadedFilter();
    std::vector<float> gains(513, 0.25f);
    ASSERT_EQ(filter->Process(first.data(), gains.data(), 513), kZelAiFilterOk);
    const std::vector<float> first_features = network_.last_inputs[0];

    c.breaks(&network_);
    for (int f = 0; f < 5; ++f) {
      gains.assign(513, 0.25f);
      ASSERT_EQ(filter->Process(second.data(), gains.data(), 513), kZelAiFilterInferenceFailed);
      for (int k = 0; k < kBins; ++k)
        ASSERT_EQ(gains[k], 1.0f) << k;
      EXPECT_EQ(gains[257], 0.25f);
      EXPECT_EQ(gains[512], 0.25f);
    }
    EXPECT_EQ(LogLines(kZelLogAiInferenceFailed, "ains model inference error"), 5);
    // Five failures and one success make one record: no level yet.
    EXPECT_EQ(filter->GetNoiseLevel(), 0.0f);

    // Mended: the next run sees the first frame as the newest history row
    // and, for every state the model answered in its shape, one step.
    network_ = FakeNetwork();
    ASSERT_EQ(filter->Process(second.data(), gains.data(), 513), kZelAiFilterOk);
    const std::vector<float>& history = network_.last_inputs[1];
    ASSERT_EQ(history.size(), 144u);
    for (int i = 0; i < 72; ++i) {
      ASSERT_EQ(history[i], 0.0f);
      ASSERT_EQ(history[72 + i], first_features[i]);
    }
    // States answered in the wrong shape went back to theirs (the stand-in
    // refuses any other, so the run above would have failed).
    for (int i = 2; i < dccrn_test::kInputCount; ++i) {
      const dccrn_test::Shape shape = dccrn_test::kInputShapes[i];
      EXPECT_EQ(network_.last_inputs[i].size(), static_cast<size_t>(shape.w) * shape.h * shape.c);
    }
  }
}

// The gains blob may come in any layout of 72 values.
TEST_F(AinsFilterDccrnTest, GainsInAnyLayoutOf72Values) {
  for (Shape shape : {Shape{1, 1, 72}, Shape{36, 2, 1}, Shape{8, 9, 1}}) {
    network_ = FakeNetwork();
    network_.constant_gain = 0.75f;
    network_.blob_shapes[78] = shape;
    std::unique_ptr<AinsDccrnFilter> filter = MakeLoadedFilter();
    filter->SetWeakSuppress(1);
    const std::vector<float> power(kBins, 1000.0f);
    float gains[kBins];
    ASSERT_EQ(filter->Process(power.data(), gains, kBins), kZelAiFilterOk);
    for (float gain : gains)
      ASSERT_FLOAT_EQ(gain, 0.75f);
  }
}

// States come back from their outputs every frame; the history holds the
// two previous frames' features, oldest first; Reset clears both.
TEST_F(AinsFilterDccrnTest, StatesAndHistoryFeedBackUntilReset) {
  std::unique_ptr<AinsDccrnFilter> filter = MakeLoadedFilter();
  std::mt19937 rng(11);
  std::vector<std::vector<float>> features;
  float gains[kBins];
  for (int f = 0; f < 4; ++f) {
    const std::vector<float> power = TestSpectrum(1 + f % 2, &rng);
    ASSERT_EQ(filter->Process(power.data(), gains, kBins), kZelAiFilterOk);
    features.push_back(network_.last_inputs[0]);
    const std::vector<float>& history = network_.last_inputs[1];
    for (int i = 0; i < 72; ++i) {
      ASSERT_EQ(history[i], f >= 2 ? features[f - 2][i] : 0.0f);
      ASSERT_EQ(history[72 + i], f >= 1 ? features[f - 1][i] : 0.0f);
    }
    for (int i = 2; i < dccrn_test::kInputCount; ++i) {
      const dccrn_test::Shape shape = dccrn_test::kInputShapes[i];
      ASSERT_EQ(network_.last_inputs[i].size(), static_cast<size_t>(shape.w) * shape.h * shape.c);
      for (float value : network_.last_inputs[i])
        ASSERT_EQ(value, static_cast<float>(f)) << "input " << i;
    }
  }
  filter->Reset();
  const std::vector<float> power = TestSpectrum(1, &rng);
  ASSERT_EQ(filter->Process(power.data(), gains, kBins), kZelAiFilterOk);
  for (int i = 1; i < dccrn_test::kInputCount; ++i) {
    for (float value : network_.last_inputs[i])
      ASSERT_EQ(value, 0.0f) << "input " << i;
  }
}

// A pair reloads only when a path differs; the description goes to the
// runtime as the param path and the weights as the model path.
TEST_F(AinsFilterDccrnTest, ReloadOnlyWhenAPathDiffers) {
  std::unique_ptr<AinsDccrnFilter> filter(CreateAinsFilterDccrn(CreateFakeInference));
  // The empty pair is what a new filter holds: nothing to load.
  EXPECT_EQ(filter->SetModelFilePath("", nullptr), kZelAiFilterModelNotLoaded);
  EXPECT_TRUE(network_.loads.empty());

  EXPECT_EQ(filter->SetModelFilePath("/a.bin", "/a.param"), kZelAiFilterOk);
  EXPECT_EQ(filter->SetModelFilePath("/a.bin", "/a.param"), kZelAiFilterOk);
  network_.load_result = -1;
  EXPECT_EQ(filter->SetModelFilePath("/a.bin", "/a.param"), kZelAiFilterOk);  // not reloaded
  EXPECT_EQ(filter->SetModelFilePath("/a.bin", "/b.param"), kZelAiFilterModelNotLoaded);
  EXPECT_EQ(filter->SetModelFilePath("/a.bin", "/b.param"), kZelAiFilterModelNotLoaded);
  network_.load_result = 0;
  EXPECT_EQ(filter->SetModelFilePath("/b.bin", "/b.param"), kZelAiFilterOk);
  EXPECT_EQ(filter->SetModelFilePath(nullptr, "/b.param"), kZelAiFilterOk);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/a.param", "/a.bin"}, {"/b.param", "/a.bin"}, {"/b.param", "/b.bin"}, {"/b.param", ""}};
  EXPECT_EQ(network_.loads, expected);
  EXPECT_EQ(LogLines(kZelLogPlain, "ains dccrn load model successful"), 3);
  EXPECT_EQ(LogLines(kZelLogAiModelLoadFailed, "ains dccrn load model failed"), 1);

  // A path longer than the 2048-byte buffer loads whole; kept cut, it never
  // compares equal, so repeating it loads again rather than miss a change.
  const std::string long_path = "/" + std::string(3000, 'm');
  network_.loads.clear();
  EXPECT_EQ(filter->SetModelFilePath(long_path.c_str(), "/b.param"), kZelAiFilterOk);
  EXPECT_EQ(filter->SetModelFilePath(long_path.c_str(), "/b.param"), kZelAiFilterOk);
  ASSERT_EQ(network_.loads.size(), 2u);
  EXPECT_EQ(network_.loads[0].second, long_path);
}

}  // namespace
