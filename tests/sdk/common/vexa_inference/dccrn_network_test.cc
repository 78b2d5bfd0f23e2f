// The DCCRN noise filter on the real adapter and runtime, with a network of
// its blob contract built in PyTorch (dccrn_network.py): for 50 frames in a
// row, states fed back, every output the filter reads equals PyTorch's
// forward on the features the filter fed, and the filter's gains and the
// noise and speech levels it reports equal numpy's rendering of its
// arithmetic over the network's band gains (dccrn_filter_reference.py), far-
// field damping included; Reset starts the network afresh. CTest runs this once per instruction-set cap as
// well; each run covers packing on and off.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nn_runtime/cpu.h"
#include "src/ains/dccrn/ains_filter_dccrn.h"
#include "src/common/zel_log.h"
#include "tests/sdk/common/vexa_inference/network_tap.h"
#include "tests/support/command_output.h"
#include "tests/support/test_ca.h"

namespace {

constexpr int kBins = 257;
constexpr int kBands = 72;
constexpr int kFrames = 50;
// The outputs the filter reads, in its order: the eight states, then the
// band gains.
constexpr int32_t kOutputBlobs[] = {15, 22, 29, 44, 50, 58, 67, 77, 78};
constexpr int32_t kGainsBlob = 78;

using network_tap::g_packing;
using network_tap::g_tap;
using network_tap::Tap;
using network_tap::WriteModelFiles;

// Power spectra from near silence to loud frames: features from about 1e-3
// to a few tens, so the network's squashing stays in its curved range.
std::vector<std::vector<float>> TestSpectra() {
  std::mt19937 rng(66);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> spectra(kFrames, std::vector<float>(kBins));
  for (int f = 0; f < kFrames; ++f) {
    const float loudness = 3.5f * unit(rng);
    for (float& p : spectra[f])
      p = powf(10.0f, loudness * unit(rng));
  }
  return spectra;
}

struct Case {
  const char* name;
  bool packing;
  int weak;
  int gain_count;
  std::vector<float> thresholds;  // SetFarFieldThreshold calls before the first frame
};

TEST(DccrnNetworkTest, FilterRunsTheNetworkAsPyTorchDoes) {
  const Case kCases[] = {{"packing_power_law_257", true, 0, 257, {}},
                         {"unpacked_weak_513", false, 1, 513, {}},
                         // The far-field level crosses the threshold both ways.
                         {"packing_far_field_513", true, 0, 513, {0.02f}}};
  SCOPED_TRACE(mirava::vexa::isa_level_name(mirava::vexa::cpu_isa_level()));
  test_support::TempFolder folder;
  const std::string script = DCCRN_NETWORK_SCRIPT;
  test_support::RunCommand(test_support::PythonPath() + " " + script + " write " + folder.path());
  const std::string param_path = folder.path() + "/net.param";
  const std::string model_path = folder.path() + "/net.bin";
  WriteModelFiles(folder.path(), "net");
  const std::vector<std::vector<float>> spectra = TestSpectra();

  // Every case runs first; one PyTorch process then renders them all.
  std::vector<Tap> taps(std::size(kCases));
  std::vector<std::vector<std::vector<float>>> gains(std::size(kCases));
  std::vector<std::vector<std::pair<float, float>>> levels(std::size(kCases));
  std::ostringstream input;
  input.precision(9);
  input << std::size(kCases);
  for (size_t n = 0; n < std::size(kCases); ++n) {
    const Case& c = kCases[n];
    SCOPED_TRACE(c.name);
    Tap& tap = taps[n];
    tap.watched_inputs = {0};
    g_tap = &tap;
    g_packing = c.packing;
    std::unique_ptr<AinsDccrnFilter> filter(
        CreateAinsFilterDccrn(network_tap::CreateTappedInference));
    ASSERT_EQ(filter->SetModelFilePath(model_path.c_str(), param_path.c_str()), kZelAiFilterOk);
    filter->SetActive(1);
    filter->SetWeakSuppress(c.weak);
    for (float threshold : c.thresholds)
      ASSERT_EQ(filter->SetFarFieldThreshold(threshold), kZelAiFilterOk);
    gains[n].assign(kFrames, std::vector<float>(c.gain_count));
    for (int f = 0; f < kFrames; ++f) {
      ASSERT_EQ(filter->Process(spectra[f].data(), gains[n][f].data(), c.gain_count),
                kZelAiFilterOk);
      levels[n].emplace_back(filter->GetNoiseLevel(), filter->GetSpeechLevel());
    }
    // Reset clears states and history in tensors the runtime has written:
    // the first frame again runs as it did, bit for bit.
    filter->Reset();
    std::vector<float> again(c.gain_count);
    ASSERT_EQ(filter->Process(spectra[0].data(), again.data(), c.gain_count), kZelAiFilterOk);
    EXPECT_EQ(again, gains[n][0]);
    for (int32_t blob : kOutputBlobs) {
      std::vector<std::vector<float>>& runs = tap.outputs[blob];
      ASSERT_EQ(runs.size(), static_cast<size_t>(kFrames) + 1) << blob;
      EXPECT_EQ(runs.back(), runs.front()) << "blob " << blob;
      runs.pop_back();
    }
    tap.inputs[0].pop_back();
    g_tap = nullptr;
    ASSERT_EQ(tap.inputs[0].size(), static_cast<size_t>(kFrames));
    for (int32_t blob : kOutputBlobs)
      ASSERT_EQ(tap.outputs[blob].size(), static_cast<size_t>(kFrames)) << blob;

    input << ' ' << c.weak << ' ' << c.gain_count << ' ' << c.thresholds.size();
    for (float threshold : c.thresholds)
      input << ' ' << threshold;
    input << ' ' << kFrames;
    for (int f = 0; f < kFrames; ++f) {
      for (float p : spectra[f])
        input << ' ' << p;
      for (float v : tap.inputs[0][f])
        input << ' ' << v;
      for (float v : tap.outputs[kGainsBlob][f])
        input << ' ' << v;
    }
  }
  test_support::RunCommand(test_support::PythonPath() + " " + script + " run " + folder.path(),
                           input.str());

  for (size_t n = 0; n < std::size(kCases); ++n) {
    const Case& c = kCases[n];
    SCOPED_TRACE(c.name);
    Tap& tap = taps[n];
    network_tap::ReferenceFile reference(folder.path() + "/expected" + std::to_string(n) + ".f32");
    auto take = [&](size_t count) { return reference.Take(count); };

    for (int f = 0; f < kFrames; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      for (int32_t blob : kOutputBlobs) {
        const std::vector<float>& actual = tap.outputs[blob][f];
        const float* expected = take(actual.size());
        ASSERT_NE(expected, nullptr) << "blob " << blob;
        float scale = 0.0f;
        for (size_t i = 0; i < actual.size(); ++i)
          scale = fmaxf(scale, fabsf(expected[i]));
        for (size_t i = 0; i < actual.size(); ++i)
          ASSERT_NEAR(actual[i], expected[i], 1e-4 * scale) << "blob " << blob << " value " << i;
      }
      const float* features = take(kBands);
      ASSERT_NE(features, nullptr);
      for (int i = 0; i < kBands; ++i)
        ASSERT_NEAR(tap.inputs[0][f][i], features[i], 1e-6 + 1e-5 * fabsf(features[i])) << i;
      const float* expected_gains = take(c.gain_count);
      ASSERT_NE(expected_gains, nullptr);
      for (int k = 0; k < c.gain_count; ++k) {
        ASSERT_NEAR(gains[n][f][k], expected_gains[k], 1e-6 + 1e-5 * fabsf(expected_gains[k]))
            << "bin " << k;
      }
      const float* expected_levels = take(2);
      ASSERT_NE(expected_levels, nullptr);
      EXPECT_NEAR(levels[n][f].first, expected_levels[0], 1e-3) << "noise level";
      EXPECT_NEAR(levels[n][f].second, expected_levels[1], 1e-3) << "speech level";
    }
    EXPECT_TRUE(reference.AllRead()) << "the reference holds more than was read";
  }
}

}  // namespace
