// A net of Input -> Interp (bilinear, x2) of 32x56x56 on the machine's OpenCL device next
// to the same net on the CPU path, same process, one thread each:
//   BM_BilinearUpsampleNetCpu     feed, extract (host Mat in and out);
//   BM_BilinearUpsampleNetOpenCL  the same on a net loaded with use_opencl_compute,
//                        uploads and downloads included, kernels built;
//   BM_BilinearUpsampleNetOpenCLFirstRun  load, fix the input shape (plan memory and
//                        build kernels) and run once, one iteration.
// Run on PoCL limited to one thread:
//   POCL_MAX_PTHREAD_COUNT=1 MIRAVA_VEXA_OPENCL_DEVICE_TYPE=cpu nn_opencl_resize_bench
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "nn_runtime/byte_reader.h"
#include "nn_runtime/extractor.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net.h"
#include "nn_runtime/opencl/opencl_net.h"
#include "tests/support/param_text.h"

namespace {

using mirava::vexa::Extractor;
using mirava::vexa::InputShape;
using mirava::vexa::Mat;
using mirava::vexa::MemoryByteReader;
using mirava::vexa::Net;

constexpr int kW = 56;
constexpr int kH = 56;
constexpr int kC = 32;

// The net's param text; the Interp line's parameters as a scrambled block,
// as stored files hold them.
std::string net_text() {
  const std::string params = "0=2 1=2.0 2=2.0";
  unsigned char key = mirava::vexa::kParamScrambleSeed;
  const std::string hex = mirava::vexa::test::ScrambleParams(params, &key);
  return "7767517\n2 2\nInput in 0 1 data\nInterp up 1 1 data out =" + std::to_string(hex.size()) +
         " " + hex + "\n";
}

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

bool load(Net& net, bool opencl) {
  net.opt.num_threads = 1;
  net.opt.use_opencl_compute = opencl;
  const std::string text = net_text();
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
  return ex.input("data", in) == 0 && ex.extract("out", out) == 0 && out.c == kC && out.w == 2 * kW;
}

void run_net(benchmark::State& state, bool opencl) {
  mirava::vexa::install_opencl_backend();
  Net net;
  const Mat in = input_mat();
  if (!load(net, opencl) || !run(net, in)) {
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

void BM_BilinearUpsampleNetCpu(benchmark::State& state) {
  run_net(state, false);
}
BENCHMARK(BM_BilinearUpsampleNetCpu)->Unit(benchmark::kMillisecond);

void BM_BilinearUpsampleNetOpenCL(benchmark::State& state) {
  run_net(state, true);
}
BENCHMARK(BM_BilinearUpsampleNetOpenCL)->Unit(benchmark::kMillisecond);

void BM_BilinearUpsampleNetOpenCLFirstRun(benchmark::State& state) {
  mirava::vexa::install_opencl_backend();
  const Mat in = input_mat();
  for (auto _ : state) {
    Net net;
    if (!load(net, true) || !run(net, in)) {
      state.SkipWithError("the net did not load or run");
      return;
    }
  }
}
BENCHMARK(BM_BilinearUpsampleNetOpenCLFirstRun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
