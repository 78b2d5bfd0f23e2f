// Per-frame cost of the AI noise-suppression pieces:
//   BM_PercepnetFrame/320, /640  one 20 ms frame through the percepnet
//                                filter (16 kHz low band alone, or a 32 kHz
//                                frame with band split and merge), with a
//                                generated network of a realistic size
//                                (conv1d 70 -> 128, two GRUs of 256, two
//                                heads; random weights);
//   BM_Df2Features/161, /641     one hop of df2 feature extraction and gain
//                                expansion (ASR-friendly, meeting);
//   BM_DccrnFrame/0, /1          one 20 ms frame through the DCCRN filter
//                                (257 gains with the power law; 513 gains
//                                with weak suppress and far-field damping)
//                                around a stand-in network that writes 72
//                                gains and leaves the states as they are:
//                                the filter's own work around the network
//                                (features, gains, statistics, binding and
//                                state feedback calls);
//   BM_DccrnNetworkFrame/0, /1   one 20 ms frame through the DCCRN filter
//                                (257 gains, power law) running a network
//                                of its blob contract on the runtime (one
//                                thread, packing on), next to PyTorch
//                                running the same graph on the same
//                                features (one thread): /0 the test network
//                                (tests/sdk/common/vexa_inference/
//                                dccrn_network.py), /1 one of the size the
//                                states imply (dccrn_sized_network.py:
//                                causal convolutions 24, 48 and 96 channels
//                                wide, a GRU of 144 both ways, transposed
//                                convolutions back to 72 gains; 2.26
//                                million weights); random weights.
// The test network's sizes are the states' shapes: per state a 1x1
// convolution (24 -> 24 channels for the three states of 24, depthwise for
// those of 48 and 96) or an inner product (288 -> 288 for the 1x2x144
// state), plus an inner product of the 72 features to the state's size
// (72 -> 288 .. 3456, for six states), and band gains from inner products
// of the features, the history and the 1x2x144 state's new value (72, 144, 288 ->
// 72): 0.77 million weights, 71 layers, 11 of them filler scalings. It
// is lighter than a trained DCCRN of these shapes would be (no 2-D
// kernels, no transposed convolutions).
// "audio_s" is seconds of audio per second of CPU (the inverse of the
// real-time factor).
//
//   ains_bench [--benchmark_filter=...]
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/internal/ains_bench_frames.h"
#include "bench/internal/ains_network_bench.h"
#include "benchmark/benchmark.h"
#include "nn_runtime/net.h"
#include "nn_runtime/runtime_hooks.h"
#include "sdk/common/vexa_inference/inference_impl.h"
#include "src/ains/dccrn/ains_filter_dccrn.h"
#include "src/ains/df2/df2_features.h"
#include "src/ains/percepnet/ains_filter_percepnet.h"
#include "tests/src/ains/fake_dccrn_network.h"

namespace {

constexpr double kHopSeconds = 0.010;

std::string MakeRandomModel() {
  const std::string path = "/tmp/ains_bench_" + std::to_string(getpid()) + ".pellan";
  const std::string command = "/usr/bin/python3 " PERCEPNET_MODEL_SCRIPT " " + path + " random";
  return system(command.c_str()) == 0 ? path : "";
}

void BM_PercepnetFrame(benchmark::State& state) {
  const int frame_length = static_cast<int>(state.range(0));
  const std::string model = MakeRandomModel();
  std::unique_ptr<AinsFilter> filter(CreateAinsFilterPercepnet(nullptr));
  if (model.empty() || filter->SetModelFilePath(model.c_str(), "") != kZelAiFilterOk) {
    state.SkipWithError("no model");
    return;
  }
  unlink(model.c_str());
  filter->SetEnabled(1);
  ains_bench::RunFrames(state, filter.get(), frame_length, frame_length == 320, 5,
                        /*report_level=*/false);
}
BENCHMARK(BM_PercepnetFrame)->Arg(320)->Arg(640);

void BM_Df2Features(benchmark::State& state) {
  const ZelDf2FeatureParams* params =
      state.range(0) == 161 ? &kZelDf2AsrFriendlyParams : &kZelDf2Meeting32kParams;
  ZelDf2Features* features = ZelDf2Features_Create(params);
  std::mt19937 random(6);
  std::normal_distribution<float> gaussian(0.0f, 30.0f);
  std::vector<float> re(params->bins), im(params->bins), gains(params->bins);
  std::vector<float> band_gains(params->erb_bands, 0.7f);
  for (int k = 0; k < params->bins; ++k) {
    re[k] = gaussian(random);
    im[k] = gaussian(random);
  }
  for (auto _ : state) {
    ZelDf2Features_Compute(features, re.data(), im.data());
    ZelDf2Features_ExpandGains(features, band_gains.data(), gains.data());
    benchmark::DoNotOptimize(gains.data());
  }
  state.counters["audio_s"] =
      benchmark::Counter(kHopSeconds, benchmark::Counter::kIsIterationInvariantRate);
  ZelDf2Features_Free(features);
}
BENCHMARK(BM_Df2Features)->Arg(161)->Arg(641);

void BM_DccrnFrame(benchmark::State& state) {
  const bool far_field = state.range(0) == 1;
  const int gain_count = far_field ? 513 : 257;
  dccrn_test::FakeNetwork network;
  network.lean = true;
  dccrn_test::InstalledNetwork() = &network;
  std::unique_ptr<AinsDccrnFilter> filter(CreateAinsFilterDccrn(dccrn_test::CreateFakeInference));
  dccrn_test::InstalledNetwork() = nullptr;  // the filter made its inference object
  if (filter->SetModelFilePath("dccrn.bin", "dccrn.param") != kZelAiFilterOk) {
    state.SkipWithError("no model");
    return;
  }
  filter->SetActive(1);
  if (far_field) {
    filter->SetWeakSuppress(1);
    filter->SetFarFieldThreshold(0.3f);
  }
  std::mt19937 random(8);
  std::uniform_real_distribution<float> exponent(0.0f, 7.0f);
  std::vector<std::vector<float>> spectra(50, std::vector<float>(257));
  for (auto& spectrum : spectra) {
    for (float& power : spectrum)
      power = powf(10.0f, exponent(random));
  }
  std::vector<float> gains(gain_count);
  size_t frame = 0;
  for (auto _ : state) {
    filter->Process(spectra[frame].data(), gains.data(), gain_count);
    benchmark::DoNotOptimize(gains.data());
    frame = (frame + 1) % spectra.size();
  }
  state.counters["audio_s"] =
      benchmark::Counter(ains_bench::kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DccrnFrame)->Arg(0)->Arg(1);

void BM_DccrnNetworkFrame(benchmark::State& state) {
  namespace nb = ains_network_bench;
  const char* script = state.range(0) == 0 ? DCCRN_NETWORK_SCRIPT : DCCRN_SIZED_NETWORK_SCRIPT;
  nb::ModelFolder folder;
  if (!folder.Write(script, "")) {
    state.SkipWithError("no model");
    return;
  }
  nb::Probe probe;
  nb::CurrentProbe() = &probe;
  std::unique_ptr<AinsDccrnFilter> filter(CreateAinsFilterDccrn(nb::CreateTimedInference));
  nb::CurrentProbe() = nullptr;  // the filter made its inference object
  if (filter->SetModelFilePath(folder.model().c_str(), folder.param().c_str()) != kZelAiFilterOk) {
    state.SkipWithError("no model");
    return;
  }
  filter->SetActive(1);
  std::mt19937 random(8);
  std::uniform_real_distribution<float> exponent(0.0f, 7.0f);
  std::vector<std::vector<float>> spectra(50, std::vector<float>(257));
  for (auto& spectrum : spectra) {
    for (float& power : spectrum)
      power = powf(10.0f, exponent(random));
  }
  std::vector<float> gains(257);
  // One pass recording the features the network is fed; PyTorch then runs
  // the same graph on them.
  probe.recording = true;
  for (const auto& spectrum : spectra)
    filter->Process(spectrum.data(), gains.data(), 257);
  probe.recording = false;
  const std::vector<double> torch_us =
      folder.TorchMicroseconds(script, "", nb::RecordedRuns(probe, {0}));
  if (torch_us.empty()) {
    state.SkipWithError("no PyTorch timing");
    return;
  }
  filter->Reset();
  probe.forward_nanoseconds = 0;
  size_t frame = 0;
  const int64_t start = nb::ThreadCpuNanoseconds();
  for (auto _ : state) {
    if (filter->Process(spectra[frame].data(), gains.data(), 257) != kZelAiFilterOk) {
      state.SkipWithError("inference failed");
      return;
    }
    benchmark::DoNotOptimize(gains.data());
    frame = (frame + 1) % spectra.size();
  }
  nb::ReportCounters(state, probe, nb::ThreadCpuNanoseconds() - start, torch_us, 1);
  state.counters["audio_s"] =
      benchmark::Counter(ains_bench::kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
// A fixed count: each start of the benchmark writes the network and starts
// PyTorch.
BENCHMARK(BM_DccrnNetworkFrame)->Arg(0)->Arg(1)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
