// Per-frame cost of the AI echo-cancellation filters' own work around their
// networks: one 20 ms frame at 32 kHz (513 bins) through each of the six
// classes, on a scripted stand-in network that answers each blob with
// constant values of the shape the class binds. What is measured: features
// (compressed magnitudes or PCEN), tensor copies, binding and state
// refresh calls, and the mask-to-gain rules; not the networks themselves.
// BM_AiecNetworkFrame measures the whole filter with a real network.
//   BM_AiecFrame/0 .. /5   105m_mdf, 95m_amdf, 95m_mdf, 140m_mdf, 80m_mdf,
//                          80m_smdf
//   BM_Pcen                the PCEN step of the 80m filters alone
//   BM_AiecNetworkFrame/0 .. /4
//                          the whole filter on the runtime with a network
//                          of each blob contract at benchmark size (105m_mdf,
//                          95m_amdf, 95m_mdf, 140m_mdf, 80m_mdf for both PCEN
//                          filters), next to PyTorch's time for the same
//                          graph on the same frames (one thread).
// "audio_s" is seconds of audio per second of CPU (the inverse of the
// real-time factor).
//
//   aiec_bench [--benchmark_filter=...]
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "nn_runtime/net.h"
#include "nn_runtime/runtime_hooks.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "src/aiec/80m_mdf/aiec_filter_80m_mdf.h"
#include "src/aiec/aiec_filters.h"
#include "src/aiec/internal/aiec_gains.h"
#include "src/common/zel_log.h"
#include "tests/sdk/common/vexa_inference/forwarding_inference.h"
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

// The networks of aiec_networks.py at benchmark size (its use_bench_sizes:
// a context of 256 values, 3x3 convolutions over the 3-D states, 3-wide
// 1-D ones over the 2-D states, inner products over single-row states, the
// grouped networks' GRU cells of 96 inputs and 128 units), written and
// enciphered once into a temporary folder.
class BenchNetworks {
 public:
  BenchNetworks() {
    char folder[] = "/tmp/aiec_bench_XXXXXX";
    if (mkdtemp(folder) == nullptr)
      return;
    folder_ = folder;
    const std::string command = "/usr/bin/python3 " AIEC_NETWORKS_SCRIPT " write-bench " + folder_;
    if (system(command.c_str()) != 0)
      return;
    for (const char* name : kNames) {
      const std::string base = folder_ + "/" + name;
      if (!forwarding_inference::EncipherModelFile(base + ".param.txt", base + ".param",
                                                   mirava::vexa::kParamKeySet, 0) ||
          !forwarding_inference::EncipherModelFile(base + ".bin.raw", base + ".bin",
                                                   mirava::vexa::kModelKeySet,
                                                   mirava::vexa::kModelPrefixSize))
        return;
    }
    ready_ = true;
  }
  ~BenchNetworks() {
    if (!folder_.empty())
      system(("rm -rf " + folder_).c_str());
  }
  bool ready() const { return ready_; }
  const std::string& folder() const { return folder_; }

  static constexpr const char* kNames[] = {"105m_mdf", "95m_amdf", "95m_mdf", "140m_mdf", "pcen"};

 private:
  std::string folder_;
  bool ready_ = false;
};

double ThreadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec * 1e-9;
}

// PyTorch's milliseconds per frame for network |name| over |frames| (and
// its weight count), from aiec_networks.py; 0 when it did not run. Then
// ONNX Runtime's for the same graph exported (0 when the export failed).
void TimePyTorch(const std::string& folder,
                 const char* name,
                 bool pcen,
                 const std::vector<std::vector<float>>& frames,
                 double* torch_ms,
                 double* weights,
                 double* onnxruntime_ms) {
  const std::string input = folder + "/" + name + ".frames";
  const std::string output = folder + "/" + name + ".torch";
  {
    std::ofstream out(input);
    out.precision(9);
    if (pcen) {
      const float* table = AiecFilter80mMdf::Weights();
      for (int i = 0; i < aiec::kPcenEntries; ++i)
        out << table[i] << ' ';
    }
    out << frames.size();
    for (const std::vector<float>& values : frames) {
      for (float v : values)
        out << ' ' << v;
    }
  }
  const std::string command =
      std::string("PYTHONPATH=" BENCH_SOURCE_DIR " MIRAVA_BENCH_NODE=" BENCH_NODE_DIR
                  " /usr/bin/python3 " AIEC_NETWORKS_SCRIPT " bench ") +
      folder + " " + name + " 1 " + std::to_string(kBins) + " < " + input + " > " + output;
  *torch_ms = 0.0;
  *onnxruntime_ms = 0.0;
  if (system(command.c_str()) == 0) {
    std::ifstream in(output);
    double onnxruntime_us = 0.0;
    in >> *torch_ms >> *weights;
    if (in >> onnxruntime_us)
      *onnxruntime_ms = onnxruntime_us / 1000.0;
  }
  unlink(input.c_str());
  unlink(output.c_str());
}

// Counters: frame_ms, the filter's CPU time per 20 ms frame on this thread
// (features, network, gains); budget_pct, that share of the frame;
// torch_ms, PyTorch 1.13's time per frame for the graph's ops on one thread
// over the features of the same frames; vs_torch, frame_ms / torch_ms;
// onnxruntime_ms, ONNX Runtime's CPU time per frame for the same graph
// exported (one thread, graph optimisation on), and vs_onnxruntime;
// weights, the network's weight count.
void BM_AiecNetworkFrame(benchmark::State& state) {
  static BenchNetworks networks;
  struct Shape {
    AiecFilter* (*factory)(InferenceFactory);
    float spectrum_scale;  // as in the tests: compressed features near 1
  };
  const Shape kShapes[] = {{CreateAiecFilter105mMdf, 4000},
                           {CreateAiecFilter95mAmdf, 4000},
                           {CreateAiecFilter95mMdf, 4000},
                           {CreateAiecFilter140mMdf, 30},
                           {CreateAiecFilter80mMdf, 30}};
  const int index = static_cast<int>(state.range(0));
  const char* name = BenchNetworks::kNames[index];
  state.SetLabel(index == 4 ? "80m_mdf" : name);
  ZelSetLogDelegate(&DropLine, nullptr);
  if (!networks.ready()) {
    state.SkipWithError("networks not written");
    return;
  }
  std::unique_ptr<AiecFilter> filter(kShapes[index].factory(CreateVexaInference));
  const std::string base = networks.folder() + "/" + name;
  if (filter->SetModelFilePath((base + ".bin").c_str(), (base + ".param").c_str()) !=
      kZelAiFilterOk) {
    state.SkipWithError("not loaded");
    return;
  }
  filter->SetEnabled(1);
  constexpr int kFrames = 50;
  std::mt19937 rng(66);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> frames(kFrames, std::vector<float>(8 * kBins));
  for (std::vector<float>& frame : frames) {
    std::normal_distribution<float> normal(
        0.0f, kShapes[index].spectrum_scale * powf(10.0f, -2.0f * unit(rng)));
    for (float& v : frame)
      v = normal(rng);
  }
  float gains[kBins], value = 0.0f;
  size_t frame = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    float* base_values = frames[frame].data();
    ZelSpectrumView views[4];
    for (int i = 0; i < 4; ++i)
      views[i] = {base_values + 2 * i * kBins, base_values + (2 * i + 1) * kBins, kBins, false};
    const double start = ThreadSeconds();
    const int result =
        filter->Process(&views[0], &views[1], &views[2], &views[3], kBins, gains, &value);
    seconds += ThreadSeconds() - start;
    if (result != kZelAiFilterOk) {
      state.SkipWithError("inference failed");
      return;
    }
    benchmark::DoNotOptimize(gains[0]);
    frame = (frame + 1) % frames.size();
  }
  const double frame_ms = 1000.0 * seconds / static_cast<double>(state.iterations());
  state.counters["frame_ms"] = frame_ms;
  state.counters["budget_pct"] = 100.0 * frame_ms / (1000.0 * kFrameSeconds);

  // PyTorch on the same frames, in this run; once per shape, although the
  // library calls this function more than once.
  static double torch_figures[5][3] = {};
  double& torch_ms = torch_figures[index][0];
  double& weights = torch_figures[index][1];
  double& onnxruntime_ms = torch_figures[index][2];
  if (torch_ms <= 0.0)
    TimePyTorch(networks.folder(), name, index == 4, frames, &torch_ms, &weights, &onnxruntime_ms);
  if (torch_ms <= 0.0) {
    state.SkipWithError("no PyTorch figure");
    return;
  }
  state.counters["torch_ms"] = torch_ms;
  state.counters["vs_torch"] = frame_ms / torch_ms;
  state.counters["onnxruntime_ms"] = onnxruntime_ms;
  state.counters["vs_onnxruntime"] = onnxruntime_ms > 0.0 ? frame_ms / onnxruntime_ms : 0.0;
  state.counters["weights"] = weights;
}
BENCHMARK(BM_AiecNetworkFrame)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
