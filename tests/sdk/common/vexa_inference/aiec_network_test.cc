// The six AI echo filters on the real adapter and runtime, each with a
// network of its blob contract built in PyTorch (aiec_networks.py; the two
// PCEN filters share one): for 50 frames in a row, states fed back, every
// blob the filter extracts equals PyTorch's forward on the inputs the filter
// bound, those inputs equal numpy's from the spectra, and the filter's gains
// and value equal numpy's rendering of its arithmetic over the network's
// outputs. Each network runs packed and unpacked; CTest runs this once per
// instruction-set cap as well.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nn_runtime/cpu.h"
#include "src/aiec/80m_mdf/aiec_filter_80m_mdf.h"
#include "src/aiec/80m_smdf/aiec_filter_80m_smdf.h"
#include "src/aiec/aiec_filters.h"
#include "src/common/zel_ai_processor.h"
#include "tests/sdk/common/vexa_inference/network_tap.h"
#include "tests/support/command_output.h"
#include "tests/support/test_ca.h"

namespace {

using network_tap::g_packing;
using network_tap::g_tap;
using network_tap::Tap;

constexpr int kSpectrumBins = 513;
constexpr int kFrames = 50;

// What the test knows of each network's contract beyond what it taps.
struct Network {
  const char* name;                 // as aiec_networks.py names it
  int inputs;                       // the network inputs are blobs 0 .. inputs-1
  int written;                      // gains the filter writes: max(count, this)
  std::vector<int32_t> gain_blobs;  // the outputs the gains are made of
  float spectrum_scale;             // loudest frame's standard deviation
};
const Network k105m = {"105m_mdf", 1, 513, {118, 81}, 4000};
const Network k95mAmdf = {"95m_amdf", 1, 257, {107, 72}, 4000};
const Network k95mMdf = {"95m_mdf", 1, 257, {196, 197}, 4000};
const Network k140m = {"140m_mdf", 6, 0, {1386, 1388, 1389}, 30};
const Network kPcen = {"pcen", 6, 0, {551}, 30};

struct Case {
  const char* name;
  AiecFilter* (*factory)(InferenceFactory);
  const Network& network;
  bool packing;
  int mode;
  int count;
  const float* pcen_weights;  // null but for the PCEN filters
};

// The four spectra of each frame (capture, far end, error, echo estimate),
// from near silence to |scale| in the standard deviation.
struct Frames {
  Frames(unsigned seed, float scale) : values(kFrames, std::vector<float>(8 * kSpectrumBins)) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (std::vector<float>& frame : values) {
      std::normal_distribution<float> normal(0.0f, scale * powf(10.0f, -2.0f * unit(rng)));
      for (float& v : frame)
        v = normal(rng);
    }
  }
  std::vector<ZelSpectrumView> Views(int frame) {
    std::vector<ZelSpectrumView> views;
    float* base = values[frame].data();
    for (int i = 0; i < 4; ++i) {
      views.push_back(
          {base + 2 * i * kSpectrumBins, base + (2 * i + 1) * kSpectrumBins, kSpectrumBins, false});
    }
    return views;
  }
  std::vector<std::vector<float>> values;
};

// One filter's run: its gains and values per frame, and what its network
// saw.
struct FilterRun {
  std::vector<std::vector<float>> gains;
  std::vector<float> values;
  Tap tap;
};

// The calls of |blob| in |frame| joined (a grouped network extracts its
// group blobs once per group).
std::vector<float> FrameValues(const std::vector<std::vector<float>>& calls, int frame) {
  std::vector<float> joined;
  const size_t per_frame = calls.size() / kFrames;
  for (size_t i = frame * per_frame; i < (frame + 1) * per_frame; ++i)
    joined.insert(joined.end(), calls[i].begin(), calls[i].end());
  return joined;
}

void RunFilter(const Case& c, const std::string& folder, Frames* frames, FilterRun* run) {
  run->tap.watched_inputs.clear();
  for (int32_t i = 0; i < c.network.inputs; ++i)
    run->tap.watched_inputs.insert(i);
  g_tap = &run->tap;
  g_packing = c.packing;
  std::unique_ptr<AiecFilter> filter(c.factory(network_tap::CreateTappedInference));
  const std::string base = folder + "/" + c.network.name;
  ASSERT_EQ(filter->SetModelFilePath((base + ".bin").c_str(), (base + ".param").c_str()),
            kZelAiFilterOk);
  filter->SetEnabled(1);
  filter->SetVariantFlag(c.mode);
  const int written = std::max(c.count, c.network.written);
  for (int f = 0; f < kFrames; ++f) {
    std::vector<ZelSpectrumView> views = frames->Views(f);
    run->gains.emplace_back(written);
    float value = -1.0f;
    ASSERT_EQ(filter->Process(&views[0], &views[1], &views[2], &views[3], c.count,
                              run->gains.back().data(), &value),
              kZelAiFilterOk)
        << "frame " << f;
    run->values.push_back(value);
  }
  // Reset clears the states in tensors the runtime has written: the first
  // frame again runs as it did, bit for bit (the PCEN averages outlive a
  // reset by design).
  if (c.pcen_weights == nullptr) {
    g_tap = nullptr;
    filter->Reset();
    std::vector<ZelSpectrumView> views = frames->Views(0);
    std::vector<float> again(written);
    float value = -1.0f;
    ASSERT_EQ(
        filter->Process(&views[0], &views[1], &views[2], &views[3], c.count, again.data(), &value),
        kZelAiFilterOk);
    EXPECT_EQ(again, run->gains[0]);
    EXPECT_EQ(value, run->values[0]);
  }
  g_tap = nullptr;
}

void Append(std::ostringstream* out, const std::vector<float>& values) {
  for (float v : values)
    *out << ' ' << v;
}

TEST(AiecNetworkTest, FiltersRunTheirNetworksAsPyTorchDoes) {
  const Case kCases[] = {
      {"105m_mdf", CreateAiecFilter105mMdf, k105m, true, 1, 513, nullptr},
      {"105m_mdf_unpacked_400", CreateAiecFilter105mMdf, k105m, false, 1, 400, nullptr},
      {"95m_amdf", CreateAiecFilter95mAmdf, k95mAmdf, true, 1, 513, nullptr},
      {"95m_amdf_unpacked_257", CreateAiecFilter95mAmdf, k95mAmdf, false, 1, 257, nullptr},
      {"95m_mdf_mode_1", CreateAiecFilter95mMdf, k95mMdf, true, 1, 513, nullptr},
      {"95m_mdf_unpacked_mode_0", CreateAiecFilter95mMdf, k95mMdf, false, 0, 513, nullptr},
      {"140m_mdf_mode_1", CreateAiecFilter140mMdf, k140m, true, 1, 513, nullptr},
      {"140m_mdf_unpacked_mode_0", CreateAiecFilter140mMdf, k140m, false, 0, 513, nullptr},
      {"80m_mdf", CreateAiecFilter80mMdf, kPcen, true, 1, 513, AiecFilter80mMdf::Weights()},
      {"80m_smdf_unpacked_300", CreateAiecFilter80mSmdf, kPcen, false, 1, 300,
       AiecFilter80mSmdf::Weights()},
  };
  SCOPED_TRACE(mirava::vexa::isa_level_name(mirava::vexa::cpu_isa_level()));
  test_support::TempFolder folder;
  const std::string script = AIEC_NETWORKS_SCRIPT;
  test_support::RunCommand(test_support::PythonPath() + " " + script + " write " + folder.path());
  for (const char* network : {"105m_mdf", "95m_amdf", "95m_mdf", "140m_mdf", "pcen"})
    network_tap::WriteModelFiles(folder.path(), network);

  // Every case runs first; one PyTorch process then renders them all.
  const size_t cases = std::size(kCases);
  std::vector<FilterRun> runs(cases);
  std::vector<Frames> frames;
  std::ostringstream input;
  input.precision(9);
  input << cases;
  for (size_t n = 0; n < cases; ++n) {
    const Case& c = kCases[n];
    SCOPED_TRACE(c.name);
    frames.emplace_back(66 + n, c.network.spectrum_scale);
    RunFilter(c, folder.path(), &frames.back(), &runs[n]);
    if (HasFatalFailure())
      return;
    input << ' ' << c.network.name << ' ' << c.mode << ' ' << c.count << ' ' << kFrames;
    if (c.pcen_weights != nullptr)
      Append(&input, std::vector<float>(c.pcen_weights, c.pcen_weights + 1024));
    for (int f = 0; f < kFrames; ++f) {
      for (int32_t i = 0; i < c.network.inputs; ++i)
        Append(&input, FrameValues(runs[n].tap.inputs[i], f));
      Append(&input, frames.back().values[f]);
      for (int32_t blob : c.network.gain_blobs)
        Append(&input, FrameValues(runs[n].tap.outputs[blob], f));
    }
  }
  test_support::RunCommand(test_support::PythonPath() + " " + script + " run " + folder.path(),
                           input.str());

  for (size_t n = 0; n < cases; ++n) {
    const Case& c = kCases[n];
    SCOPED_TRACE(c.name);
    const FilterRun& run = runs[n];
    network_tap::ReferenceFile reference(folder.path() + "/expected" + std::to_string(n) + ".f32");
    auto take = [&](size_t count) { return reference.Take(count); };
    for (const auto& [blob, calls] : run.tap.outputs)
      ASSERT_EQ(calls.size() % kFrames, 0u) << "blob " << blob;
    // Where each frame's values lie in the reference; the scale of a blob is
    // its largest value over all frames (a value near 0 in one frame is
    // compared at the blob's scale, not at its own).
    struct FrameReference {
      std::map<int32_t, const float*> blobs;
      std::vector<const float*> inputs;
      const float* gains;
      const float* value;
    };
    std::vector<FrameReference> expected(kFrames);
    std::map<int32_t, float> scales;
    for (int f = 0; f < kFrames; ++f) {
      for (const auto& [blob, calls] : run.tap.outputs) {
        const size_t count = calls.size() / kFrames * calls[0].size();
        const float* values = take(count);
        ASSERT_NE(values, nullptr) << "blob " << blob;
        expected[f].blobs[blob] = values;
        float& scale = scales[blob];
        for (size_t i = 0; i < count; ++i)
          scale = fmaxf(scale, fabsf(values[i]));
      }
      for (int32_t i = 0; i < c.network.inputs; ++i) {
        expected[f].inputs.push_back(take(run.tap.inputs.at(i)[f].size()));
        ASSERT_NE(expected[f].inputs.back(), nullptr);
      }
      expected[f].gains = take(run.gains[f].size());
      expected[f].value = take(1);
      ASSERT_NE(expected[f].value, nullptr);
    }
    for (int f = 0; f < kFrames; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      for (const auto& [blob, calls] : run.tap.outputs) {
        const std::vector<float> actual = FrameValues(calls, f);
        const float* values = expected[f].blobs[blob];
        const float scale = scales[blob];
        for (size_t i = 0; i < actual.size(); ++i) {
          ASSERT_NEAR(actual[i], values[i], 1e-4 * scale) << "blob " << blob << " value " << i;
        }
      }
      for (int32_t i = 0; i < c.network.inputs; ++i) {
        const std::vector<float>& bound = run.tap.inputs.at(i)[f];
        const float* values = expected[f].inputs[i];
        for (size_t k = 0; k < bound.size(); ++k)
          ASSERT_NEAR(bound[k], values[k], 1e-6 + 1e-5 * fabsf(values[k]))
              << "input " << i << " value " << k;
      }
      const std::vector<float>& gains = run.gains[f];
      for (size_t k = 0; k < gains.size(); ++k) {
        ASSERT_NEAR(gains[k], expected[f].gains[k], 1e-6 + 1e-5 * fabsf(expected[f].gains[k]))
            << "bin " << k;
      }
      EXPECT_NEAR(run.values[f], *expected[f].value, 1e-6);
    }
    EXPECT_TRUE(reference.AllRead()) << "the reference holds more than was read";
  }
}

}  // namespace
