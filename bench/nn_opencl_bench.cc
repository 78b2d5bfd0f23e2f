// Small nets (Input -> one layer, 56x56 planes) on the machine's OpenCL
// device next to the same nets on the CPU path, same process, one thread
// each. For every net <N> of the table below:
//   BM_<N>Cpu            feed, extract (host Mats in and out);
//   BM_<N>OpenCL/real_time  the same on a net loaded with
//                        use_opencl_compute, uploads and downloads included,
//                        kernels built; wall time (the device's work runs on
//                        PoCL's thread);
//   BM_<N>OpenCLFirstRun load, fix the input shapes (plan memory, build
//                        kernels, upload weights) and run once, one iteration.
// The nets:
//   SigmoidNet           Sigmoid, 64 channels;
//   MaxPoolingNet        max Pooling 2x2 stride 2, 64 channels;
//   BilinearUpsampleNet  Interp bilinear x2, 32 channels;
//   ConcatNet            Concat of two 32-channel inputs (region copies);
//   BinaryAddNet         BinaryOp add of two 64-channel inputs;
//   HardSigmoidNet, HardSwishNet  64 channels;
//   PixelShuffleNet      factor 2, 64 channels;
//   ReorgNet             stride 2, 64 channels;
//   Conv3x3Net           Convolution 3x3, 32 -> 32, pad 1, bias, ReLU;
//   Conv1x1Net           Convolution 1x1, 64 -> 64, bias, ReLU;
//   Depthwise3x3         ConvolutionDepthWise 3x3, 32 channels, pad 1, bias,
//                        ReLU (the depthwise accelerator);
//   Group2Conv3x3        ConvolutionDepthWise 3x3 group 2, 32 -> 32, pad 1,
//                        bias (the general accelerator over a dense filter).
// PoCL runs on one thread (POCL_MAX_PTHREAD_COUNT=1, set here); the device
// type is cpu unless MIRAVA_VEXA_OPENCL_DEVICE_TYPE says otherwise.
//
//   nn_opencl_bench [--benchmark_filter=...]
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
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
using mirava::vexa::Mat;
using mirava::vexa::MemoryByteReader;
using mirava::vexa::NamedInputShape;
using mirava::vexa::Net;
using mirava::vexa::test::ParamText;

constexpr int kW = 56;
constexpr int kH = 56;

// One input blob of kW x kH x c, filled with ((q * 131 + i * 17 + seed) %
// 97) * step + low.
struct Input {
  const char* blob;
  int c;
  int seed;
  float step;
  float low;
};

struct Case {
  std::string name;
  std::string text;  // plain parameters; ParamText scrambles them
  std::vector<unsigned char> model;
  std::vector<Input> inputs;
  int out_w;
  int out_h;
  int out_c;
};

// A model file of `count` raw floats (a zero tag) from `value(i)`.
template <typename F>
std::vector<unsigned char> raw_floats(size_t count, F value) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i)
    values[i] = value(i);
  std::vector<unsigned char> bytes(4 + count * sizeof(float), 0);
  std::memcpy(bytes.data() + 4, values.data(), count * sizeof(float));
  return bytes;
}

std::string one_layer(const std::string& layer) {
  return "7767517\n2 2\nInput in 0 1 data\n" + layer + "\n";
}

std::string two_inputs(const std::string& layer) {
  return "7767517\n3 3\nInput in0 0 1 a\nInput in1 0 1 b\n" + layer + "\n";
}

// Convolution, kernel k, in_c -> out_c, same padding, bias, ReLU.
Case conv(const char* name, int in_c, int out_c, int k) {
  const int weights = out_c * in_c * k * k;
  const std::string params = "0=" + std::to_string(out_c) + " 1=" + std::to_string(k) +
                             " 4=" + std::to_string(k / 2) + " 5=1 6=" + std::to_string(weights) +
                             " 9=1";
  return {name,
          one_layer("Convolution conv 1 1 data out " + params),
          raw_floats(weights + out_c,
                     [](size_t i) {
                       return static_cast<float>(static_cast<int>(i * 37 % 101) - 50) / 400.f;
                     }),
          {{"data", in_c, 0, 1.f / 48.f, -1.f}},
          kW,
          kH,
          out_c};
}

// ConvolutionDepthWise 3x3 over 32 channels, pad 1, bias, ReLU.
Case depthwise(const char* name, int group) {
  constexpr int kC = 32;
  const int weights = kC * (kC / group) * 9;
  const std::string params = "0=" + std::to_string(kC) +
                             " 1=3 4=1 5=1 6=" + std::to_string(weights) +
                             " 7=" + std::to_string(group) + " 9=1";
  return {name,
          one_layer("ConvolutionDepthWise dw 1 1 data out " + params),
          raw_floats(weights + kC,
                     [](size_t i) { return static_cast<float>((i * 37 + 11) % 23) / 16.f - 0.7f; }),
          {{"data", kC, 0, 1.f / 8.f, -6.f}},
          kW,
          kH,
          kC};
}

Case no_weights(const char* name,
                const std::string& text,
                std::vector<Input> inputs,
                int out_w,
                int out_h,
                int out_c) {
  return {name, text, {}, std::move(inputs), out_w, out_h, out_c};
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = [] {
    auto data = [](int c) { return std::vector<Input>{{"data", c, 0, 1.f / 8.f, -6.f}}; };
    auto pair = [](int c, int seed_b) {
      return std::vector<Input>{{"a", c, 0, 1.f / 8.f, -6.f}, {"b", c, seed_b, 1.f / 8.f, -6.f}};
    };
    return std::vector<Case>{
        no_weights("SigmoidNet", one_layer("Sigmoid s1 1 1 data out"), data(64), 56, 56, 64),
        no_weights("MaxPoolingNet", one_layer("Pooling p 1 1 data out 0=0 1=2 2=2"), data(64), 28,
                   28, 64),
        no_weights("BilinearUpsampleNet", one_layer("Interp up 1 1 data out 0=2 1=2.0 2=2.0"),
                   data(32), 112, 112, 32),
        no_weights("ConcatNet", two_inputs("Concat cat 2 1 a b out"), pair(32, 5), 56, 56, 64),
        no_weights("BinaryAddNet", two_inputs("BinaryOp add 2 1 a b out 0=0"), pair(64, 7), 56, 56,
                   64),
        no_weights("HardSigmoidNet", one_layer("HardSigmoid l 1 1 data out"), data(64), 56, 56, 64),
        no_weights("HardSwishNet", one_layer("HardSwish l 1 1 data out 0=0.16666667 1=0.5"),
                   data(64), 56, 56, 64),
        no_weights("PixelShuffleNet", one_layer("PixelShuffle l 1 1 data out 0=2"), data(64), 112,
                   112, 16),
        no_weights("ReorgNet", one_layer("Reorg l 1 1 data out 0=2"), data(64), 28, 28, 256),
        conv("Conv3x3Net", 32, 32, 3),
        conv("Conv1x1Net", 64, 64, 1),
        depthwise("Depthwise3x3", 32),
        depthwise("Group2Conv3x3", 2),
    };
  }();
  return table;
}

Mat input_mat(const Input& input) {
  Mat m;
  m.create(kW, kH, input.c, 4u);
  for (int q = 0; q < input.c; ++q) {
    float* plane = static_cast<float*>(m.data) + q * m.cstep;
    for (int i = 0; i < kW * kH; ++i)
      plane[i] = static_cast<float>((q * 131 + i * 17 + input.seed) % 97) * input.step + input.low;
  }
  return m;
}

std::vector<Mat> input_mats(const Case& c) {
  std::vector<Mat> mats;
  for (const Input& input : c.inputs)
    mats.push_back(input_mat(input));
  return mats;
}

bool load(Net& net, const Case& c, bool opencl) {
  net.opt.num_threads = 1;
  net.opt.use_opencl_compute = opencl;
  const std::string text = ParamText(c.text);
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
  MemoryByteReader reader(cursor, text.size());
  if (net.load_param(reader) != 0)
    return false;
  const unsigned char* bytes = c.model.empty() ? nullptr : c.model.data();
  MemoryByteReader weights(bytes, c.model.size());
  if (net.load_model(weights) != 0)
    return false;
  if (!opencl)
    return true;
  std::vector<NamedInputShape> shapes;
  for (const Input& input : c.inputs) {
    Mat shape;
    shape.dims = 3;
    shape.w = kW;
    shape.h = kH;
    shape.c = input.c;
    shapes.push_back(NamedInputShape{input.blob, shape});
  }
  return net.set_input_layer_shapes(shapes) == 0;
}

bool run(Net& net, const Case& c, const std::vector<Mat>& in) {
  Extractor ex = net.make_extractor();
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    if (ex.input(c.inputs[i].blob, in[i]) != 0)
      return false;
  }
  Mat out;
  return ex.extract("out", out) == 0 && out.w == c.out_w && out.h == c.out_h && out.c == c.out_c;
}

void run_net(benchmark::State& state, const Case& c, bool opencl) {
  Net net;
  const std::vector<Mat> in = input_mats(c);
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

void first_run(benchmark::State& state, const Case& c) {
  const std::vector<Mat> in = input_mats(c);
  for (auto _ : state) {
    Net net;
    if (!load(net, c, true) || !run(net, c, in)) {
      state.SkipWithError("the net did not load or run");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Read by PoCL when the platform first comes up, at the first OpenCL net.
  setenv("POCL_MAX_PTHREAD_COUNT", "1", 1);
  setenv("MIRAVA_VEXA_OPENCL_DEVICE_TYPE", "cpu", 0);
  mirava::vexa::install_opencl_backend();
  for (const Case& c : cases()) {
    const Case* p = &c;
    benchmark::RegisterBenchmark(("BM_" + c.name + "Cpu").c_str(), [p](benchmark::State& state) {
      run_net(state, *p, false);
    })->Unit(benchmark::kMillisecond);
    // The device's work runs on PoCL's thread, not the timed one: iterations
    // are counted against wall time.
    benchmark::RegisterBenchmark(("BM_" + c.name + "OpenCL").c_str(),
                                 [p](benchmark::State& state) { run_net(state, *p, true); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_" + c.name + "OpenCLFirstRun").c_str(),
                                 [p](benchmark::State& state) { first_run(state, *p); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
