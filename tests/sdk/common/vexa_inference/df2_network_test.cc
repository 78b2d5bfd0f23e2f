// The two df2 noise filters (ASR-friendly at 16 kHz, meeting at 32 kHz) on
// the real adapter and runtime, with networks of their blob contracts built
// in PyTorch (df2_networks.py): for 50 hops in a row, states and cache fed
// back, every output the filter reads equals PyTorch's forward on the
// histories the filter fed, and the filter's output audio equals numpy's
// rendering of its arithmetic over the network's answers; Reset starts the
// network afresh. CTest runs this once per instruction-set cap as well; each
// run covers packing on and off.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nn_runtime/cpu.h"
#include "src/ains/df2/asr_friendly/ains_filter_df2_asr_friendly.h"
#include "src/ains/df2/meeting/ains_filter_df2_meeting.h"
#include "tests/sdk/common/vexa_inference/tapped_inference.h"
#include "tests/support/command_output.h"
#include "tests/support/test_ca.h"

namespace {

using tapped_inference::CreateTappedInference;
using tapped_inference::Tap;

constexpr int kHops = 50;

struct Family {
  const char* name;  // as the script names it
  AinsFilter* (*create)(InferenceFactory);
  // The outputs the filter reads, in the script's order; the first is the
  // band gains.
  std::vector<int32_t> outputs;
  int bands;
  int32_t coefficients_blob;  // -1 without a deep filter
  int coefficients;
  // Samples per hop in and out: three 16 kHz bands of 160, or 640 at 32 kHz.
  int bands_per_hop;
  int band_hop;
};

const Family kAsr = {"asr", CreateAinsFilterDf2AsrFriendly, {73, 41, 50}, 24, -1, 0, 3, 160};
const Family kMeeting = {
    "meeting", CreateAinsFilterDf2Meeting, {79, 99, 92, 45, 56, 85}, 32, 99, 1200, 1, 640};

// Per hop the input audio, band after band. ASR-friendly: a loud low band
// for 20 hops and then a quiet one, so that the level guard scales hops
// by the network's suppression once its hangover ends; loud upper bands.
// Meeting: every hop at its own loudness, from near silence to loud.
std::vector<std::vector<int16_t>> TestAudio(const Family& family) {
  std::mt19937 rng(66);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const bool meeting = family.coefficients_blob >= 0;
  std::vector<std::vector<int16_t>> hops(kHops);
  for (int t = 0; t < kHops; ++t) {
    const double loudness = meeting ? pow(10.0, 1.0 + 2.5 * unit(rng)) : 0.0;
    for (int band = 0; band < family.bands_per_hop; ++band) {
      const double amplitude = meeting ? loudness : band > 0 || t < 20 ? 3000.0 : 100.0;
      for (int i = 0; i < family.band_hop; ++i) {
        const double value = amplitude * normal(rng);
        hops[t].push_back(static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, value))));
      }
    }
  }
  return hops;
}

// Runs |hops| through |filter| a frame at a time (two hops of three bands
// for the ASR-friendly filter, one hop for the meeting filter); answers the
// output hops laid out as the input.
std::vector<std::vector<int16_t>> RunFilter(const Family& family,
                                            AinsFilter* filter,
                                            const std::vector<std::vector<int16_t>>& hops) {
  std::vector<std::vector<int16_t>> out;
  if (family.coefficients_blob >= 0) {
    for (std::vector<int16_t> hop : hops) {
      filter->Process32khz(hop.data(), static_cast<int>(hop.size()));
      out.push_back(hop);
    }
    return out;
  }
  const int hop = family.band_hop;
  const int band = 2 * hop;
  for (size_t t = 0; t + 1 < hops.size(); t += 2) {
    std::vector<int16_t> frame(3 * band);
    for (int b = 0; b < 3; ++b) {
      std::copy_n(hops[t].begin() + b * hop, hop, frame.begin() + b * band);
      std::copy_n(hops[t + 1].begin() + b * hop, hop, frame.begin() + b * band + hop);
    }
    filter->Process(frame.data(), 3 * band, band);
    for (int half = 0; half < 2; ++half) {
      out.emplace_back();
      for (int b = 0; b < 3; ++b) {
        out.back().insert(out.back().end(), frame.begin() + b * band + half * hop,
                          frame.begin() + b * band + (half + 1) * hop);
      }
    }
  }
  return out;
}

struct Case {
  const char* name;
  const Family* family;
  bool packing;
};

TEST(Df2NetworkTest, FiltersRunTheNetworksAsPyTorchDoes) {
  const Case kCases[] = {{"asr_friendly_packing", &kAsr, true},
                         {"asr_friendly_unpacked", &kAsr, false},
                         {"meeting_packing", &kMeeting, true},
                         {"meeting_unpacked", &kMeeting, false}};
  SCOPED_TRACE(mirava::vexa::isa_level_name(mirava::vexa::cpu_isa_level()));
  test_support::TempFolder folder;
  const std::string script = DF2_NETWORKS_SCRIPT;
  for (const Family* family : {&kAsr, &kMeeting}) {
    const std::string family_folder = folder.path() + "/" + family->name;
    test_support::RunCommand("mkdir -p " + family_folder + " && " + test_support::PythonPath() +
                             " " + script + " write " + family->name + " " + family_folder);
    ASSERT_NO_FATAL_FAILURE(tapped_inference::EncipherModelFiles(family_folder));
  }

  // Every case runs first; one PyTorch process then renders them all.
  std::vector<Tap> taps(std::size(kCases));
  std::vector<std::vector<std::vector<int16_t>>> outputs(std::size(kCases));
  std::ostringstream input;
  input.precision(9);
  input << std::size(kCases);
  for (size_t n = 0; n < std::size(kCases); ++n) {
    const Case& c = kCases[n];
    const Family& family = *c.family;
    SCOPED_TRACE(c.name);
    Tap& tap = taps[n];
    tapped_inference::g_tap = &tap;
    tapped_inference::g_packing = c.packing;
    std::unique_ptr<AinsFilter> filter(family.create(CreateTappedInference));
    const std::string model_folder = folder.path() + "/" + family.name;
    ASSERT_EQ(filter->SetModelFilePath((model_folder + "/net.bin").c_str(),
                                       (model_folder + "/net.param").c_str()),
              kZelAiFilterOk);
    filter->SetEnabled(1);
    const std::vector<std::vector<int16_t>> hops = TestAudio(family);
    outputs[n] = RunFilter(family, filter.get(), hops);
    ASSERT_EQ(outputs[n].size(), static_cast<size_t>(kHops));

    // Reset clears states, histories and cache in tensors the runtime has
    // written: the first frame runs again as it did, bit for bit.
    filter->Reset();
    const size_t extra = 2;  // one ASR-friendly frame, two meeting frames
    const std::vector<std::vector<int16_t>> again =
        RunFilter(family, filter.get(),
                  std::vector<std::vector<int16_t>>(hops.begin(), hops.begin() + extra));
    ASSERT_EQ(again.size(), extra);
    for (size_t t = 0; t < extra; ++t)
      EXPECT_EQ(again[t], outputs[n][t]) << "hop " << t;
    for (auto* runs : {&tap.outputs, &tap.inputs}) {
      for (auto& [blob, values] : *runs) {
        ASSERT_EQ(values.size(), kHops + extra) << "blob " << blob;
        for (size_t t = 0; t < extra; ++t)
          EXPECT_EQ(values[kHops + t], values[t]) << "blob " << blob << " hop " << t;
        values.resize(kHops);
      }
    }
    tapped_inference::g_tap = nullptr;
    for (int32_t blob : family.outputs)
      ASSERT_EQ(tap.outputs[blob].size(), static_cast<size_t>(kHops)) << blob;

    input << ' ' << family.name << ' ' << kHops;
    for (int t = 0; t < kHops; ++t) {
      for (int32_t index : {0, 1}) {
        for (float v : tap.inputs[index][t])
          input << ' ' << v;
      }
      for (int16_t sample : hops[t])
        input << ' ' << sample;
    }
    for (int t = 0; t < kHops; ++t) {
      const std::vector<float>& gains = tap.outputs[family.outputs[0]][t];
      ASSERT_GE(gains.size(), static_cast<size_t>(family.bands));
      for (int b = 0; b < family.bands; ++b)
        input << ' ' << gains[b];
      if (family.coefficients_blob >= 0) {
        const std::vector<float>& coefficients = tap.outputs[family.coefficients_blob][t];
        ASSERT_EQ(coefficients.size(), static_cast<size_t>(family.coefficients));
        for (float v : coefficients)
          input << ' ' << v;
      }
    }
  }
  test_support::RunCommand(test_support::PythonPath() + " " + script + " run " + folder.path(),
                           input.str());

  for (size_t n = 0; n < std::size(kCases); ++n) {
    const Case& c = kCases[n];
    const Family& family = *c.family;
    SCOPED_TRACE(c.name);
    Tap& tap = taps[n];
    tapped_inference::ReferenceFile reference(folder.path() + "/expected" + std::to_string(n) +
                                              ".f32");
    for (int t = 0; t < kHops; ++t) {
      SCOPED_TRACE("hop " + std::to_string(t));
      for (int32_t blob : family.outputs) {
        SCOPED_TRACE("blob " + std::to_string(blob));
        const std::vector<float>& actual = tap.outputs[blob][t];
        const float* expected = reference.Take(actual.size());
        ASSERT_NE(expected, nullptr);
        ASSERT_NO_FATAL_FAILURE(tapped_inference::ExpectNearOnScale(actual, expected));
      }
    }
    // Float32 transforms against numpy's float64 ones: a sample may fall on
    // the other side of an integer before truncation.
    for (int t = 0; t < kHops; ++t) {
      const std::vector<int16_t>& actual = outputs[n][t];
      const float* expected = reference.Take(actual.size());
      ASSERT_NE(expected, nullptr) << "hop " << t;
      for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], 1.0f) << "hop " << t << " sample " << i;
    }
    EXPECT_TRUE(reference.AllRead()) << "the reference holds more than was read";
  }
}

// A model file that fails to load between two good loads leaves the filter
// passing audio, and the next good load (the same network under another
// path) runs as the first did once the filter is Reset: the runtime's net
// and the filter's tensors survive a failed load.
TEST(Df2NetworkTest, ReloadAfterAFailedLoad) {
  test_support::TempFolder folder;
  test_support::RunCommand(test_support::PythonPath() + " " + DF2_NETWORKS_SCRIPT + " write asr " +
                           folder.path());
  ASSERT_NO_FATAL_FAILURE(tapped_inference::EncipherModelFiles(folder.path()));
  const std::string model = folder.path() + "/net.bin";
  const std::string param = folder.path() + "/net.param";
  const std::string model_again = folder.path() + "/./net.bin";
  // A param file cut short, with the good weights.
  const std::string cut = folder.path() + "/cut.param";
  std::ofstream(cut, std::ios::binary) << tapped_inference::ReadFile(param).substr(0, 200);

  Tap tap;
  tapped_inference::g_tap = &tap;
  tapped_inference::g_packing = true;
  std::unique_ptr<AinsFilter> filter(CreateAinsFilterDf2AsrFriendly(CreateTappedInference));
  filter->SetEnabled(1);
  std::vector<std::vector<int16_t>> hops = TestAudio(kAsr);
  hops.resize(10);
  ASSERT_EQ(filter->SetModelFilePath(model.c_str(), param.c_str()), kZelAiFilterOk);
  const std::vector<std::vector<int16_t>> first = RunFilter(kAsr, filter.get(), hops);

  ASSERT_EQ(filter->SetModelFilePath(model.c_str(), cut.c_str()), kZelAiFilterModelNotLoaded);
  filter->Reset();
  const size_t runs = tap.outputs[73].size();
  const std::vector<std::vector<int16_t>> unloaded = RunFilter(kAsr, filter.get(), hops);
  EXPECT_EQ(tap.outputs[73].size(), runs) << "a network ran without a model";
  // Unit gains: the input comes out 480 samples (three hops) later.
  for (size_t t = 3; t < hops.size(); ++t)
    EXPECT_EQ(unloaded[t], hops[t - 3]) << "hop " << t;

  ASSERT_EQ(filter->SetModelFilePath(model_again.c_str(), param.c_str()), kZelAiFilterOk);
  filter->Reset();
  EXPECT_EQ(RunFilter(kAsr, filter.get(), hops), first);
  tapped_inference::g_tap = nullptr;
}

}  // namespace
