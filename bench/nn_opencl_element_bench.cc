// One-layer nets at 64x56x56 on the machine's OpenCL device next to the
// same nets on the CPU path, same process, one thread each: HardSigmoid,
// HardSwish, PixelShuffle (factor 2) and Reorg (stride 2).
//   BM_ElementNetCpu/<layer>     feed, extract (host Mat in and out);
//   BM_ElementNetOpenCL/<layer>  the same on a net loaded with
//                                use_opencl_compute, transfers included,
//                                kernels built;
//   BM_ElementNetOpenCLFirstRun/<layer>  load, fix the input shape (plan
//                                memory and build kernels) and run once.
// Run on PoCL limited to one thread:
//   POCL_MAX_PTHREAD_COUNT=1 MIRAVA_VEXA_OPENCL_DEVICE_TYPE=cpu nn_opencl_element_bench
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net.h"
#include "nn_runtime/opencl/opencl_net.h"

namespace {

using mirava::vexa::Extractor;
using mirava::vexa::InputShape;
using mirava::vexa::Mat;
using mirava::vexa::MemoryByteReader;
using mirava::vexa::Net;

constexpr int kW = 56;
constexpr int kH = 56;
constexpr int kC = 64;
const char* const kLayers[] = {
    "HardSigmoid l 1 1 data out",
    "HardSwish l 1 1 data out 0=0.16666667 1=0.5",
    "PixelShuffle l 1 1 data out 0=2",
    "Reorg l 1 1 data out 0=2",
};
const char* const kNames[] = {"HardSigmoid", "HardSwish", "PixelShuffle", "Reorg"};

Mat input_mat() {
  Mat m;
  m.create(kW, kH, kC, 4u);
  for (int q = 0; q < kC; ++q) {
    float* plane = static_cast<float*>(m.data) + q * m.cstep;
    for (int i = 0; i < kW * kH; ++i)
      plane[i] = static_cast<float>((q * 131 + i * 17) % 97) / 8.f - 6.f;
  }
  return m;
}

bool load(Net& net, int layer, bool opencl) {
  net.opt.num_threads = 1;
  net.opt.use_opencl_compute = opencl;
  const std::string text = std::string("7767517\n2 2\nInput in 0 1 data\n") + kLayers[layer] + "\n";
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
  MemoryByteReader reader(cursor, text.size());
  if (net.load_param(reader) != 0)
    return false;
  const unsigned char* nothing = nullptr;
  MemoryByteReader weights(nothing, 0);
  if (net.load_model(weights) != 0)
    return false;
  if (!opencl)
    return true;
  Mat shape;
  shape.dims = 3;
  shape.w = kW;
  shape.h = kH;
  shape.c = kC;
  return net.set_input_layer_shapes({InputShape{0, shape}}) == 0;
}

bool run(Net& net, const Mat& in) {
  Extractor ex = net.make_extractor();
  Mat out;
  return ex.input("data", in) == 0 && ex.extract("out", out) == 0 &&
         out.w * out.h * out.c == kW * kH * kC;
}

void run_net(benchmark::State& state, bool opencl) {
  mirava::vexa::install_opencl_backend();
  const int layer = static_cast<int>(state.range(0));
  state.SetLabel(kNames[layer]);
  Net net;
  const Mat in = input_mat();
  if (!load(net, layer, opencl) || !run(net, in)) {
    state.SkipWithError("the net did not load or run");
    return;
  }
  for (auto _ : state) {
    if (!run(net, in)) {
      state.SkipWithError("run failed");
      return;
    }
  }
}

void BM_ElementNetCpu(benchmark::State& state) {
  run_net(state, false);
}
BENCHMARK(BM_ElementNetCpu)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_ElementNetOpenCL(benchmark::State& state) {
  run_net(state, true);
}
BENCHMARK(BM_ElementNetOpenCL)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_ElementNetOpenCLFirstRun(benchmark::State& state) {
  mirava::vexa::install_opencl_backend();
  const int layer = static_cast<int>(state.range(0));
  state.SetLabel(kNames[layer]);
  const Mat in = input_mat();
  for (auto _ : state) {
    Net net;
    if (!load(net, layer, true) || !run(net, in)) {
      state.SkipWithError("the net did not load or run");
      return;
    }
  }
}
BENCHMARK(BM_ElementNetOpenCLFirstRun)
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
