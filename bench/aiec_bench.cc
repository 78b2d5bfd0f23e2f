// Per-frame cost of the AI echo-cancellation filters' own work around their
// networks: one 20 ms frame at 32 kHz (513 bins) through each of the six
// classes, on a scripted stand-in network (the runtime has no recurrent or
// convolution layers for these models yet) that answers each blob with
// constant values of the shape the class binds. What is measured: features
// (compressed magnitudes or PCEN), tensor copies, binding and state
// refresh calls, and the mask-to-gain rules; not the networks themselves.
//   BM_AiecFrame/0 .. /5   105m_mdf, 95m_amdf, 95m_mdf, 140m_mdf, 80m_mdf,
//                          80m_smdf
//   BM_Pcen                the PCEN step of the 80m filters alone
// "audio_s" is seconds of audio per second of CPU (the inverse of the
// real-time factor).
//
//   aiec_bench [--benchmark_filter=...]
#include <memory>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "src/aiec/80m_mdf/aiec_filter_80m_mdf.h"
#include "src/aiec/aiec_filters.h"
#include "src/aiec/internal/aiec_gains.h"
#include "src/common/zel_log.h"
#include "tests/src/aiec/fake_vexa_inference.h"

namespace {

constexpr double kFrameSeconds = 0.020;
constexpr int kBins = 513;

void DropLine(void*, int32_t, const char*) {}

struct Member {
  const char* name;
  AiecFilter* (*factory)(InferenceFactory);
  std::vector<std::pair<int32_t, aiec_test::FakeBlob>> blobs;
};

const std::vector<Member>& Members() {
  static const std::vector<Member> members = {
      {"105m_mdf",
       CreateAiecFilter105mMdf,
       {{62, {96, 1, 9, {0.1f}}},
        {64, {128, 1, 1, {0.2f}}},
        {65, {128, 1, 1, {0.3f}}},
        {118, {513, 1, 1, {0.6f}}},
        {81, {1, 1, 1, {0.05f}}}}},
      {"95m_amdf",
       CreateAiecFilter95mAmdf,
       {{61, {96, 1, 9, {0.1f}}},
        {63, {128, 1, 1, {0.2f}}},
        {64, {128, 1, 1, {0.3f}}},
        {107, {514, 1, 1, {0.6f, 0.1f}}},
        {72, {1, 1, 1, {0.6f}}}}},
      {"95m_mdf",
       CreateAiecFilter95mMdf,
       {{196, {514, 1, 1, {0.6f, 0.1f}}}, {197, {1, 1, 1, {0.6f}}}}},
      {"140m_mdf",
       CreateAiecFilter140mMdf,
       {{1386, {512, 1, 1, {0.6f}}}, {1388, {512, 1, 1, {0.1f}}}, {1389, {512, 1, 1, {0.1f}}}}},
      {"80m_mdf", CreateAiecFilter80mMdf, {{551, {512, 1, 1, {0.7f}}}}},
      {"80m_smdf", CreateAiecFilter80mSmdf, {{551, {512, 1, 1, {0.7f}}}}},
  };
  return members;
}

struct Spectra {
  Spectra() {
    std::mt19937 random(3);
    std::normal_distribution<float> gaussian(0.0f, 500.0f);
    for (int i = 0; i < 4; ++i) {
      re[i].resize(kBins);
      im[i].resize(kBins);
      for (int k = 0; k < kBins; ++k) {
        re[i][k] = gaussian(random);
        im[i][k] = gaussian(random);
      }
      views[i] = {re[i].data(), im[i].data(), kBins, false};
    }
  }
  std::vector<float> re[4], im[4];
  ZelSpectrumView views[4];
};

void BM_AiecFrame(benchmark::State& state) {
  const Member& member = Members()[state.range(0)];
  state.SetLabel(member.name);
  ZelSetLogDelegate(&DropLine, nullptr);  // the load message, once per run
  aiec_test::FakeScript script;
  script.record = false;
  for (const auto& blob : member.blobs)
    script.blobs[blob.first] = blob.second;
  aiec_test::SetScript(&script);
  std::unique_ptr<AiecFilter> filter(member.factory(aiec_test::MakeFakeInference));
  aiec_test::SetScript(nullptr);
  if (filter->SetModelFilePath("aiec.bin", "aiec.param") != kZelAiFilterOk) {
    state.SkipWithError("not loaded");
    return;
  }
  filter->SetEnabled(1);
  Spectra spectra;
  float gains[kBins], value = 0.0f;
  for (auto _ : state) {
    const int result = filter->Process(&spectra.views[0], &spectra.views[1], &spectra.views[2],
                                       &spectra.views[3], kBins, gains, &value);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(gains[0]);
  }
  state.counters["audio_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrameSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AiecFrame)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

void BM_Pcen(benchmark::State& state) {
  std::vector<float> magnitudes(aiec::kPcenEntries), fast(aiec::kPcenEntries),
      slow(aiec::kPcenEntries), pcen(aiec::kPcenEntries), ratio(aiec::kPcenEntries);
  std::mt19937 random(4);
  std::uniform_real_distribution<float> uniform(0.0f, 1000.0f);
  for (float& v : magnitudes)
    v = uniform(random);
  const float* weights = AiecFilter80mMdf::Weights();
  for (auto _ : state) {
    aiec::Pcen(weights, magnitudes.data(), fast.data(), slow.data(), pcen.data(), ratio.data());
    benchmark::DoNotOptimize(ratio[0]);
  }
  state.counters["audio_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrameSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pcen)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
