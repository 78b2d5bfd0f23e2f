// ConvolutionDepthWise nets at 32x56x56 on the machine's OpenCL device next
// to the same nets on the CPU path, same process, one thread each:
//   BM_Depthwise3x3*  3x3 depthwise, stride 1, pad 1, bias, ReLU (the
//                     depthwise accelerator);
//   BM_Group2Conv3x3* 3x3, group 2, 32 -> 32, stride 1, pad 1, bias (the
//                     general accelerator over a dense filter).
// *Cpu and *OpenCL feed and extract (host Mat in and out, kernels built);
// *OpenCLFirstRun loads, fixes the input shape (plans memory, builds
// kernels) and runs once, one iteration.
// Run on PoCL limited to one thread:
//   POCL_MAX_PTHREAD_COUNT=1 MIRAVA_VEXA_OPENCL_DEVICE_TYPE=cpu nn_opencl_depthwise_bench
#include <cstring>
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

struct Layer {
  int group;
  int weights;  // kC outputs × kC / group inputs × 9
};
constexpr Layer kDepthwise = {kC, kC * 9};
constexpr Layer kGroup2 = {2, kC*(kC / 2) * 9};

// The layer's parameters as param files store them (the file's first block,
// so its key starts at the seed).
std::string text(const Layer& layer) {
  const std::string params = "0=" + std::to_string(kC) +
                             " 1=3 4=1 5=1 6=" + std::to_string(layer.weights) +
                             " 7=" + std::to_string(layer.group) + " 9=1";
  unsigned char key = mirava::vexa::kParamScrambleSeed;
  const std::string hex = mirava::vexa::test::ScrambleParams(params, &key);
  return "7767517\n2 2\nInput in 0 1 data\nConvolutionDepthWise dw 1 1 data out =" +
         std::to_string(hex.size()) + " " + hex + "\n";
}

std::vector<unsigned char> model(const Layer& layer) {
  std::vector<float> values(layer.weights + kC);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>((i * 37 + 11) % 23) / 16.f - 0.7f;
  std::vector<unsigned char> bytes(4 + values.size() * sizeof(float), 0);
  std::memcpy(bytes.data() + 4, values.data(), values.size() * sizeof(float));
  return bytes;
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

bool load(Net& net, const Layer& layer, bool opencl) {
  net.opt.num_threads = 1;
  net.opt.use_opencl_compute = opencl;
  const std::string param = text(layer);
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(param.data());
  MemoryByteReader reader(cursor, param.size());
  if (net.load_param(reader) != 0)
    return false;
  const std::vector<unsigned char> bytes = model(layer);
  const unsigned char* weights_cursor = bytes.data();
  MemoryByteReader weights(weights_cursor, bytes.size());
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
  return ex.input("data", in) == 0 && ex.extract("out", out) == 0 && out.c == kC;
}

void run_net(benchmark::State& state, const Layer& layer, bool opencl) {
  mirava::vexa::install_opencl_backend();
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

void first_run(benchmark::State& state, const Layer& layer) {
  mirava::vexa::install_opencl_backend();
  const Mat in = input_mat();
  for (auto _ : state) {
    Net net;
    if (!load(net, layer, true) || !run(net, in)) {
      state.SkipWithError("the net did not load or run");
      return;
    }
  }
}

void BM_Depthwise3x3Cpu(benchmark::State& state) {
  run_net(state, kDepthwise, false);
}
BENCHMARK(BM_Depthwise3x3Cpu)->Unit(benchmark::kMillisecond);

void BM_Depthwise3x3OpenCL(benchmark::State& state) {
  run_net(state, kDepthwise, true);
}
BENCHMARK(BM_Depthwise3x3OpenCL)->Unit(benchmark::kMillisecond);

void BM_Depthwise3x3OpenCLFirstRun(benchmark::State& state) {
  first_run(state, kDepthwise);
}
BENCHMARK(BM_Depthwise3x3OpenCLFirstRun)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Group2Conv3x3Cpu(benchmark::State& state) {
  run_net(state, kGroup2, false);
}
BENCHMARK(BM_Group2Conv3x3Cpu)->Unit(benchmark::kMillisecond);

void BM_Group2Conv3x3OpenCL(benchmark::State& state) {
  run_net(state, kGroup2, true);
}
BENCHMARK(BM_Group2Conv3x3OpenCL)->Unit(benchmark::kMillisecond);

void BM_Group2Conv3x3OpenCLFirstRun(benchmark::State& state) {
  first_run(state, kGroup2);
}
BENCHMARK(BM_Group2Conv3x3OpenCLFirstRun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
