// The two df2 noise filters (ASR-friendly at 16 and 32 kHz, meeting at
// 32 kHz with and without weak suppress) on the real adapter and runtime,
// with networks of their blob contracts built in PyTorch (df2_networks.py):
// for every hop in a row, states and cache fed back, every output the filter
// reads equals PyTorch's forward on the histories the filter fed, and the
// filter's output audio equals numpy's rendering of its arithmetic over the
// network's answers (the band split included); Reset starts the network
// afresh. CTest runs this once per instruction-set cap as well; each run
// covers packing on and off.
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
#include "tests/sdk/common/vexa_inference/network_tap.h"
#include "tests/support/command_output.h"
#include "tests/support/test_ca.h"

namespace {

using network_tap::CreateTappedInference;
using network_tap::Tap;

constexpr int kHops = 50;

// How a filter is driven. The audio goes in units: a hop of three 16 kHz
// bands (Process), or a 640-sample frame at 32 kHz (Process32khz).
enum class Drive { kThreeBands, kAsr32khz, kMeeting, kMeetingWeak };

// A network the script writes, and what the filter reads of it.
struct Network {
  const char* name;  // as the script names it, and the folder of its files
  AinsFilter* (*create)(InferenceFactory);
  // The outputs the filter reads, in the script's order; the first is the
  // band gains.
  std::vector<int32_t> outputs;
  int bands;
  int32_t coefficients_blob;  // -1 without a deep filter
  int coefficients;
};

const Network kAsrNetwork = {"asr", CreateAinsFilterDf2AsrFriendly, {73, 41, 50}, 24, -1, 0};
const Network kMeetingNetwork = {
    "meeting", CreateAinsFilterDf2Meeting, {79, 99, 92, 45, 56, 85}, 32, 99, 1200};
// Gains near 1 and a deep filter near 0 (df2_networks.py says why).
const Network kMeetingWeakNetwork = {
    "meeting_weak", CreateAinsFilterDf2Meeting, {79, 99, 92, 45, 56, 85}, 32, 99, 1200};

struct Family {
  const char* name;  // the script's rendering
  const Network* network;
  Drive drive;
  int units;
  int unit_samples;
  int runs;  // of the network over the units
  // Units run again after Reset, the network's first answers again bit for
  // bit; 0 where Reset cannot give the first units back: the band splitter
  // keeps its history, and the weak-suppress latch takes 25 frames.
  int reset_units;
  // Where the instruction-set level cannot change what the case shows
  // beyond the other cases, it runs at the processor's own level only.
  bool every_level;
};

// Weak suppress: 24 frames before the latch; then quiet "noise" long enough
// to clear speechy (100 hops) and to fill the noise records (100 after the
// first 10), and louder "speech" long enough to fill the speech records and
// then to hold a low long-term SNR for 100 hops.
constexpr int kLatchFrames = 24;
constexpr int kWeakNoiseHops = 120;
constexpr int kWeakSpeechHops = 240;
constexpr int kWeakUnits = kLatchFrames + kWeakNoiseHops + kWeakSpeechHops;

const Family kAsr = {"asr", &kAsrNetwork, Drive::kThreeBands, kHops, 480, kHops, 2, true};
const Family kAsr32 = {"asr32", &kAsrNetwork, Drive::kAsr32khz, kHops / 2, 640, kHops, 0, false};
const Family kMeeting = {"meeting", &kMeetingNetwork, Drive::kMeeting, kHops, 640, kHops, 2, true};
const Family kMeetingWeak = {"meeting_weak",
                             &kMeetingWeakNetwork,
                             Drive::kMeetingWeak,
                             kWeakUnits,
                             640,
                             kWeakUnits - kLatchFrames,
                             0,
                             false};

int16_t Saturated(double value) {
  return static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, value)));
}

// |count| sines of random amplitude and phase at frequencies between |low|
// and |high| Hz, as (frequency, amplitude, phase) triples; ToneSample gives
// their sum at sample |n| at 32 kHz.
std::vector<double> Tones(std::mt19937& rng, int count, double low, double high) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> tones;
  for (int i = 0; i < count; ++i) {
    tones.push_back(low + (high - low) * unit(rng));  // Hz
    tones.push_back(0.5 + unit(rng));                 // amplitude
    tones.push_back(2 * M_PI * unit(rng));            // phase
  }
  return tones;
}
double ToneSample(const std::vector<double>& tones, int n) {
  double value = 0.0;
  for (size_t i = 0; i < tones.size(); i += 3)
    value += tones[i + 1] * sin(2 * M_PI * tones[i] * n / 32000.0 + tones[i + 2]);
  return value;
}

// The input audio, unit after unit. Three bands: a loud low band for 20
// hops and then a quiet one, so that the level guard scales hops by the
// network's suppression once its hangover ends; loud upper bands. At 32
// kHz the same: loud then quiet noise, plus loud noise at the top of the
// spectrum. Meeting: every hop at its own loudness, from near silence to
// loud. Weak suppress: the latch frames and the "noise" hops are quiet
// tones below 4 kHz (the network keeps almost nothing of them), the
// "speech" hops tones above 8 kHz three times louder (it keeps nearly all),
// 10 dB apart.
std::vector<std::vector<int16_t>> TestAudio(const Family& family) {
  std::mt19937 rng(66);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::vector<int16_t>> units(family.units);
  const bool weak = family.drive == Drive::kMeetingWeak;
  const std::vector<double> low_tones = weak ? Tones(rng, 8, 300.0, 4000.0) : std::vector<double>();
  const std::vector<double> high_tones =
      weak ? Tones(rng, 8, 8000.0, 14000.0) : std::vector<double>();
  for (int t = 0; t < family.units; ++t) {
    const double loudness =
        family.drive == Drive::kMeeting ? pow(10.0, 1.0 + 2.5 * unit(rng)) : 0.0;
    for (int i = 0; i < family.unit_samples; ++i) {
      const int n = t * family.unit_samples + i;
      double value = 0.0;
      switch (family.drive) {
        case Drive::kThreeBands:
          value = (i >= 160 || t < 20 ? 3000.0 : 100.0) * normal(rng);
          break;
        case Drive::kAsr32khz:
          value =
              (t < 10 ? 3000.0 : 100.0) * normal(rng) + (n % 2 ? -3000.0 : 3000.0) * normal(rng);
          break;
        case Drive::kMeeting:
          value = loudness * normal(rng);
          break;
        case Drive::kMeetingWeak:
          value = t < kLatchFrames + kWeakNoiseHops ? 300.0 * ToneSample(low_tones, n)
                                                    : 1000.0 * ToneSample(high_tones, n);
          break;
      }
      units[t].push_back(Saturated(value));
    }
  }
  return units;
}

// Runs |units| through |filter| (for three bands a frame of two hops at a
// time); answers the output units laid out as the input. The weak-suppress
// case reports a caller's level in range before every frame.
std::vector<std::vector<int16_t>> RunFilter(const Family& family,
                                            AinsFilter* filter,
                                            const std::vector<std::vector<int16_t>>& units) {
  std::vector<std::vector<int16_t>> out;
  if (family.drive != Drive::kThreeBands) {
    for (std::vector<int16_t> frame : units) {
      if (family.drive == Drive::kMeetingWeak)
        filter->SetLevelDbfs(-20.0f);
      filter->Process32khz(frame.data(), static_cast<int>(frame.size()));
      out.push_back(frame);
    }
    return out;
  }
  const int hop = 160;
  const int band = 2 * hop;
  for (size_t t = 0; t + 1 < units.size(); t += 2) {
    std::vector<int16_t> frame(3 * band);
    for (int b = 0; b < 3; ++b) {
      std::copy_n(units[t].begin() + b * hop, hop, frame.begin() + b * band);
      std::copy_n(units[t + 1].begin() + b * hop, hop, frame.begin() + b * band + hop);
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
  const Case kAllCases[] = {
      {"asr_friendly_packing", &kAsr, true},  {"asr_friendly_unpacked", &kAsr, false},
      {"asr_friendly_32khz", &kAsr32, true},  {"meeting_packing", &kMeeting, true},
      {"meeting_unpacked", &kMeeting, false}, {"meeting_weak_suppress", &kMeetingWeak, true}};
  const char* cap = getenv("MIRAVA_VEXA_ISA_CAP");
  const bool capped = cap != nullptr && *cap != '\0';
  std::vector<Case> cases;
  for (const Case& c : kAllCases) {
    if (c.family->every_level || !capped)
      cases.push_back(c);
  }
  SCOPED_TRACE(mirava::vexa::isa_level_name(mirava::vexa::cpu_isa_level()));
  test_support::TempFolder folder;
  const std::string script = DF2_NETWORKS_SCRIPT;
  // One Python process writes every network the cases load.
  std::vector<std::string> networks;
  std::string folders;
  std::string pairs;
  for (const Case& c : cases) {
    const std::string network = c.family->network->name;
    if (std::find(networks.begin(), networks.end(), network) != networks.end())
      continue;
    networks.push_back(network);
    folders += " " + folder.path() + "/" + network;
    pairs += " " + network + " " + folder.path() + "/" + network;
  }
  int exit_code = -1;
  test_support::RunCommand(
      "mkdir -p" + folders + " && " + test_support::PythonPath() + " " + script + " write" + pairs,
      "", &exit_code);
  ASSERT_EQ(exit_code, 0);
  for (const std::string& network : networks)
    ASSERT_NO_FATAL_FAILURE(network_tap::WriteModelFiles(folder.path() + "/" + network, "net"));

  // Every case runs first; one PyTorch process then renders them all.
  std::vector<Tap> taps(cases.size());
  std::vector<std::vector<std::vector<int16_t>>> outputs(cases.size());
  std::ostringstream input;
  input.precision(9);
  input << cases.size();
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const Family& family = *c.family;
    SCOPED_TRACE(c.name);
    Tap& tap = taps[n];
    network_tap::g_tap = &tap;
    network_tap::g_packing = c.packing;
    std::unique_ptr<AinsFilter> filter(family.network->create(CreateTappedInference));
    const std::string model_folder = folder.path() + "/" + family.network->name;
    ASSERT_EQ(filter->SetModelFilePath((model_folder + "/net.bin").c_str(),
                                       (model_folder + "/net.param").c_str()),
              kZelAiFilterOk);
    filter->SetEnabled(1);
    if (family.drive == Drive::kMeetingWeak) {
      ASSERT_EQ(filter->SetWeakSuppress(1), kZelAiFilterOk);
    }
    const std::vector<std::vector<int16_t>> units = TestAudio(family);
    outputs[n] = RunFilter(family, filter.get(), units);
    ASSERT_EQ(outputs[n].size(), static_cast<size_t>(family.units));

    // Reset clears states, histories and cache in tensors the runtime has
    // written: the first frame runs again as it did, bit for bit.
    const size_t extra = family.reset_units;  // runs as many
    if (extra > 0) {
      filter->Reset();
      const std::vector<std::vector<int16_t>> again =
          RunFilter(family, filter.get(),
                    std::vector<std::vector<int16_t>>(units.begin(), units.begin() + extra));
      ASSERT_EQ(again.size(), extra);
      for (size_t t = 0; t < extra; ++t)
        EXPECT_EQ(again[t], outputs[n][t]) << "unit " << t;
    }
    const size_t runs = family.runs;
    for (auto* by_blob : {&tap.outputs, &tap.inputs}) {
      for (auto& [blob, values] : *by_blob) {
        ASSERT_EQ(values.size(), runs + extra) << "blob " << blob;
        for (size_t t = 0; t < extra; ++t)
          EXPECT_EQ(values[runs + t], values[t]) << "blob " << blob << " run " << t;
        values.resize(runs);
      }
    }
    network_tap::g_tap = nullptr;
    for (int32_t blob : family.network->outputs)
      ASSERT_EQ(tap.outputs[blob].size(), runs) << blob;

    input << ' ' << family.name << ' ' << family.units << ' ' << runs;
    for (size_t t = 0; t < runs; ++t) {
      for (int32_t index : {0, 1}) {
        for (float v : tap.inputs[index][t])
          input << ' ' << v;
      }
    }
    for (const std::vector<int16_t>& samples : units) {
      for (int16_t sample : samples)
        input << ' ' << sample;
    }
    for (size_t t = 0; t < runs; ++t) {
      const std::vector<float>& gains = tap.outputs[family.network->outputs[0]][t];
      ASSERT_GE(gains.size(), static_cast<size_t>(family.network->bands));
      for (int b = 0; b < family.network->bands; ++b)
        input << ' ' << gains[b];
      if (family.network->coefficients_blob >= 0) {
        const std::vector<float>& coefficients = tap.outputs[family.network->coefficients_blob][t];
        ASSERT_EQ(coefficients.size(), static_cast<size_t>(family.network->coefficients));
        for (float v : coefficients)
          input << ' ' << v;
      }
    }
  }
  // The rendering also fails when the audio missed a branch it is meant to
  // reach (the weak-suppress stage's).
  test_support::RunCommand(test_support::PythonPath() + " " + script + " run " + folder.path(),
                           input.str(), &exit_code);
  ASSERT_EQ(exit_code, 0);

  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const Family& family = *c.family;
    SCOPED_TRACE(c.name);
    Tap& tap = taps[n];
    network_tap::ReferenceFile reference(folder.path() + "/expected" + std::to_string(n) + ".f32");
    for (int t = 0; t < family.runs; ++t) {
      SCOPED_TRACE("run " + std::to_string(t));
      for (int32_t blob : family.network->outputs) {
        SCOPED_TRACE("blob " + std::to_string(blob));
        const std::vector<float>& actual = tap.outputs[blob][t];
        const float* expected = reference.Take(actual.size());
        ASSERT_NE(expected, nullptr);
        ASSERT_NO_FATAL_FAILURE(network_tap::ExpectNearOnScale(actual, expected));
      }
    }
    // Float32 transforms against numpy's float64 ones: a sample may fall on
    // the other side of an integer before truncation (a hop passed through
    // unchanged comes back as integers, half of them just below). Through
    // the band merge a step of one in a band sample spreads over the
    // samples after it, rounded: allow one more.
    const float tolerance = family.drive == Drive::kAsr32khz ? 2.0f : 1.0f;
    for (int t = 0; t < family.units; ++t) {
      const std::vector<int16_t>& actual = outputs[n][t];
      const float* expected = reference.Take(actual.size());
      ASSERT_NE(expected, nullptr) << "unit " << t;
      for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance) << "unit " << t << " sample " << i;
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
  ASSERT_NO_FATAL_FAILURE(network_tap::WriteModelFiles(folder.path(), "net"));
  const std::string model = folder.path() + "/net.bin";
  const std::string param = folder.path() + "/net.param";
  const std::string model_again = folder.path() + "/./net.bin";
  // A param file cut short, with the good weights.
  const std::string cut = folder.path() + "/cut.param";
  std::ofstream(cut, std::ios::binary) << network_tap::ReadFile(param).substr(0, 200);

  Tap tap;
  network_tap::g_tap = &tap;
  network_tap::g_packing = true;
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
  network_tap::g_tap = nullptr;
}

}  // namespace
