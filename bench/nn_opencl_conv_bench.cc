// Convolutions at 56x56 on the machine's OpenCL device next to the same nets
// on the CPU path, same process, one thread each:
//   BM_Conv3x3Net{Cpu,OpenCL}  3x3, 32 -> 32 channels, pad 1, bias, ReLU;
//   BM_Conv1x1Net{Cpu,OpenCL}  1x1, 64 -> 64 channels, bias, ReLU;
//   BM_Conv*NetOpenCLFirstRun  load, fix the input shape (plan memory, build
//                              kernels, upload weights) and run once.
// Feed and extract (host Mat in and out) are part of every iteration.
// Run on PoCL limited to one thread:
//   POCL_MAX_PTHREAD_COUNT=1 MIRAVA_VEXA_OPENCL_DEVICE_TYPE=cpu nn_opencl_conv_bench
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

struct ConvNet {
  int in_c;
  int out_c;
  int kernel;
};

constexpr ConvNet k3x3 = {32, 32, 3};
constexpr ConvNet k1x1 = {64, 64, 1};

// The layer's parameters as param files store them: scrambled hexadecimal,
// the key starting at the seed (the file's only block).
std::string param_block(const std::string& text) {
  unsigned char key = mirava::vexa::kParamScrambleSeed;
  const std::string hex = mirava::vexa::test::ScrambleParams(text, &key);
  return " =" + std::to_string(hex.size()) + " " + hex;
}

std::string text_of(const ConvNet& c) {
  const int pad = c.kernel / 2;
  const std::string params = "0=" + std::to_string(c.out_c) + " 1=" + std::to_string(c.kernel) +
                             " 4=" + std::to_string(pad) +
                             " 5=1 6=" + std::to_string(c.out_c * c.in_c * c.kernel * c.kernel) +
                             " 9=1";
  return "7767517\n2 2\nInput in 0 1 data\nConvolution conv 1 1 data out" + param_block(params) +
         "\n";
}

std::vector<unsigned char> model_of(const ConvNet& c) {
  const size_t weights = static_cast<size_t>(c.out_c) * c.in_c * c.kernel * c.kernel;
  std::vector<float> values(weights + c.out_c);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>(static_cast<int>(i * 37 % 101) - 50) / 400.f;
  std::vector<unsigned char> bytes(4 + values.size() * 4, 0);  // a zero tag: raw floats
  std::memcpy(bytes.data() + 4, values.data(), values.size() * 4);
  return bytes;
}

Mat input_mat(const ConvNet& c) {
  Mat m;
  m.create(kW, kH, c.in_c, 4u);
  for (int q = 0; q < c.in_c; ++q) {
    float* plane = static_cast<float*>(m.data) + q * m.cstep;
    for (int i = 0; i < kW * kH; ++i)
      plane[i] = static_cast<float>((q * 131 + i * 17) % 97) / 48.f - 1.f;
  }
  return m;
}

bool load(Net& net, const ConvNet& c, bool opencl) {
  net.opt.num_threads = 1;
  net.opt.use_opencl_compute = opencl;
  const std::string text = text_of(c);
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
  MemoryByteReader reader(cursor, text.size());
  if (net.load_param(reader) != 0)
    return false;
  const std::vector<unsigned char> model = model_of(c);
  const unsigned char* bytes = model.data();
  MemoryByteReader weights(bytes, model.size());
  if (net.load_model(weights) != 0)
    return false;
  if (!opencl)
    return true;
  Mat shape;
  shape.dims = 3;
  shape.w = kW;
  shape.h = kH;
  shape.c = c.in_c;
  return net.set_input_layer_shapes({InputShape{0, shape}}) == 0;
}

bool run(Net& net, const ConvNet& c, const Mat& in) {
  Extractor ex = net.make_extractor();
  Mat out;
  return ex.input("data", in) == 0 && ex.extract("out", out) == 0 && out.c == c.out_c;
}

void run_net(benchmark::State& state, const ConvNet& c, bool opencl) {
  mirava::vexa::install_opencl_backend();
  Net net;
  const Mat in = input_mat(c);
  if (!load(net, c, opencl) || !run(net, c, in)) {
    state.SkipWithError("the net did not load or run");
    return;
  }
  for (auto _ : state) {
    if (!run(net, c, in)) {
      state.SkipWithError("run failed");
      return;
    }
  }
}

void first_run(benchmark::State& state, const ConvNet& c) {
  mirava::vexa::install_opencl_backend();
  const Mat in = input_mat(c);
  for (auto _ : state) {
    Net net;
    if (!load(net, c, true) || !run(net, c, in)) {
      state.SkipWithError("the net did not load or run");
      return;
    }
  }
}

void BM_Conv3x3NetCpu(benchmark::State& state) {
  run_net(state, k3x3, false);
}
BENCHMARK(BM_Conv3x3NetCpu)->Unit(benchmark::kMillisecond);

void BM_Conv3x3NetOpenCL(benchmark::State& state) {
  run_net(state, k3x3, true);
}
BENCHMARK(BM_Conv3x3NetOpenCL)->Unit(benchmark::kMillisecond);

void BM_Conv3x3NetOpenCLFirstRun(benchmark::State& state) {
  first_run(state, k3x3);
}
BENCHMARK(BM_Conv3x3NetOpenCLFirstRun)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Conv1x1NetCpu(benchmark::State& state) {
  run_net(state, k1x1, false);
}
BENCHMARK(BM_Conv1x1NetCpu)->Unit(benchmark::kMillisecond);

void BM_Conv1x1NetOpenCL(benchmark::State& state) {
  run_net(state, k1x1, true);
}
BENCHMARK(BM_Conv1x1NetOpenCL)->Unit(benchmark::kMillisecond);

void BM_Conv1x1NetOpenCLFirstRun(benchmark::State& state) {
  first_run(state, k1x1);
}
BENCHMARK(BM_Conv1x1NetOpenCLFirstRun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
