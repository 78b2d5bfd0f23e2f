// A net of two Inputs -> BinaryOp (add) at 64x56x56 on the machine's OpenCL
// device next to the same net on the CPU path, same process, one thread
// each:
//   BM_BinaryAddNetCpu     feed both inputs, extract (host Mats in and out);
//   BM_BinaryAddNetOpenCL  the same on a net loaded with use_opencl_compute,
//                          uploads and downloads included, kernels built;
//   BM_BinaryAddNetOpenCLFirstRun  load, fix the input shapes (plan memory
//                          and build kernels) and run once, one iteration.
// Run on PoCL limited to one thread:
//   POCL_MAX_PTHREAD_COUNT=1 MIRAVA_VEXA_OPENCL_DEVICE_TYPE=cpu nn_opencl_binary_bench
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
const char kText[] =
    "7767517\n3 3\nInput in0 0 1 a\nInput in1 0 1 b\nBinaryOp add 2 1 a b out 0=0\n";

Mat input_mat(int seed) {
  Mat m;
  m.create(kW, kH, kC, 4u);
  for (int q = 0; q < kC; ++q) {
    float* plane = static_cast<float*>(m.data) + q * m.cstep;
    for (int i = 0; i < kW * kH; ++i)
      plane[i] = static_cast<float>((q * 131 + i * 17 + seed) % 97) / 8.f - 6.f;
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
  return net.set_input_layer_shapes({InputShape{net.find_blob_index_by_name("a"), shape},
                                     InputShape{net.find_blob_index_by_name("b"), shape}}) == 0;
}

bool run(Net& net, const Mat& a, const Mat& b) {
  Extractor ex = net.make_extractor();
  Mat out;
  return ex.input("a", a) == 0 && ex.input("b", b) == 0 && ex.extract("out", out) == 0 &&
         out.c == kC;
}

void run_net(benchmark::State& state, bool opencl) {
  mirava::vexa::install_opencl_backend();
  Net net;
  const Mat a = input_mat(0);
  const Mat b = input_mat(7);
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

void BM_BinaryAddNetCpu(benchmark::State& state) {
  run_net(state, false);
}
BENCHMARK(BM_BinaryAddNetCpu)->Unit(benchmark::kMillisecond);

void BM_BinaryAddNetOpenCL(benchmark::State& state) {
  run_net(state, true);
}
BENCHMARK(BM_BinaryAddNetOpenCL)->Unit(benchmark::kMillisecond);

void BM_BinaryAddNetOpenCLFirstRun(benchmark::State& state) {
  mirava::vexa::install_opencl_backend();
  const Mat a = input_mat(0);
  const Mat b = input_mat(7);
  for (auto _ : state) {
    Net net;
    if (!load(net, true) || !run(net, a, b)) {
      state.SkipWithError("the net did not load or run");
      return;
    }
  }
}
BENCHMARK(BM_BinaryAddNetOpenCLFirstRun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
