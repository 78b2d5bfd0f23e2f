// A channel join of two 32x56x56 inputs (Input, Input -> Concat) on the
// machine's OpenCL device next to the same net on the CPU path, same
// process, one thread each (32 channels each: the device joins by region
// copies):
//   BM_ConcatNetCpu     feed both, extract (host Mats in and out);
//   BM_ConcatNetOpenCL  the same on a net loaded with use_opencl_compute,
//                       uploads and downloads included, kernels built;
//   BM_ConcatNetOpenCLFirstRun  load, fix the input shapes (plan memory and
//                       build kernels) and run once, one iteration.
// Run on PoCL limited to one thread:
//   POCL_MAX_PTHREAD_COUNT=1 MIRAVA_VEXA_OPENCL_DEVICE_TYPE=cpu nn_opencl_concat_bench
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
using mirava::vexa::Mat;
using mirava::vexa::MemoryByteReader;
using mirava::vexa::NamedInputShape;
using mirava::vexa::Net;

constexpr int kW = 56;
constexpr int kH = 56;
constexpr int kC = 32;
const char kText[] = "7767517\n3 3\nInput in0 0 1 a\nInput in1 0 1 b\nConcat cat 2 1 a b out\n";

Mat input_mat(int offset) {
  Mat m;
  m.create(kW, kH, kC, 4u);
  for (int q = 0; q < kC; ++q) {
    float* plane = static_cast<float*>(m.data) + q * m.cstep;
    for (int i = 0; i < kW * kH; ++i)
      plane[i] = static_cast<float>((q * 131 + i * 17 + offset) % 97) / 8.f - 6.f;
  }
  return m;
}

bool load(Net& net, bool opencl) {
  net.opt.num_threads = 1;
  net.opt.use_opencl_compute = opencl;
  const std::string text = kText;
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
  return net.set_input_layer_shapes({NamedInputShape{"a", shape}, NamedInputShape{"b", shape}}) ==
         0;
}

bool run(Net& net, const Mat& a, const Mat& b) {
  Extractor ex = net.make_extractor();
  Mat out;
  return ex.input("a", a) == 0 && ex.input("b", b) == 0 && ex.extract("out", out) == 0 &&
         out.c == 2 * kC;
}

void run_net(benchmark::State& state, bool opencl) {
  mirava::vexa::install_opencl_backend();
  Net net;
  const Mat a = input_mat(0);
  const Mat b = input_mat(5);
  if (!load(net, opencl) || !run(net, a, b)) {
    state.SkipWithError("the net did not load or run");
    return;
  }
  for (auto _ : state) {
    if (!run(net, a, b)) {
      state.SkipWithError("run failed");
      return;
    }
  }
}

void BM_ConcatNetCpu(benchmark::State& state) {
  run_net(state, false);
}
BENCHMARK(BM_ConcatNetCpu)->Unit(benchmark::kMillisecond);

void BM_ConcatNetOpenCL(benchmark::State& state) {
  run_net(state, true);
}
BENCHMARK(BM_ConcatNetOpenCL)->Unit(benchmark::kMillisecond);

void BM_ConcatNetOpenCLFirstRun(benchmark::State& state) {
  mirava::vexa::install_opencl_backend();
  const Mat a = input_mat(0);
  const Mat b = input_mat(5);
  for (auto _ : state) {
    Net net;
    if (!load(net, true) || !run(net, a, b)) {
      state.SkipWithError("the net did not load or run");
      return;
    }
  }
}
BENCHMARK(BM_ConcatNetOpenCLFirstRun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
