// ConvolutionDepthWise, fp32 and int8, next to oneDNN's grouped direct
// convolution.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"
#include "nn_runtime/allocator.h"
#include "nn_runtime/model_bin.h"

namespace nn_layer_bench {

// ------------------------------------------------------ ConvolutionDepthWise
// Depthwise 2-D convolutions (group = channels, bias) on 64 channels at
// 56x56 and at shapes of the small mobile networks, next to oneDNN's
// grouped direct convolution with every operand in the layout it prefers,
// reordered once. "flop" counts the direct products
// (2·C·kh·kw per output).

namespace {

struct DepthwiseShape {
  const char* name;
  int channels, h, w, k, stride, pad;
};
const DepthwiseShape kDepthwiseShapes[] = {
    {"3x3s1_64_56", 64, 56, 56, 3, 1, 1},
    {"3x3s2_64_56", 64, 56, 56, 3, 2, 1},
    {"5x5s1_64_56", 64, 56, 56, 5, 1, 2},
};
// Shapes of the small mobile networks (float rows only): channel counts
// running at 16, 8, 4 and 1 lanes.
const DepthwiseShape kDepthwiseNetworkShapes[] = {
    {"3x3s1_32_112", 32, 112, 112, 3, 1, 1},
    {"3x3s2_96_112", 96, 112, 112, 3, 2, 1},
    {"3x3s1_144_56", 144, 56, 56, 3, 1, 1},
    {"3x3s1_960_7", 960, 7, 7, 3, 1, 1},
    {"3x3s1_58_28", 58, 28, 28, 3, 1, 1},
    {"3x3s2_58_56", 58, 56, 56, 3, 2, 1},
    {"3x3s1_116_14", 116, 14, 14, 3, 1, 1},
    {"3x3s1_232_7", 232, 7, 7, 3, 1, 1},
    {"5x5s2_96_14", 96, 14, 14, 5, 2, 2},
    {"5x5s1_240_7", 240, 7, 7, 5, 1, 2},
    // The other depthwise layers of mobilenet_v2, mobilenet_v3_small and
    // shufflenet_v2_x1_0 (channels, input size, window, stride).
    {"3x3s2_144_56", 144, 56, 56, 3, 2, 1},
    {"3x3s1_192_28", 192, 28, 28, 3, 1, 1},
    {"3x3s2_192_28", 192, 28, 28, 3, 2, 1},
    {"3x3s1_384_14", 384, 14, 14, 3, 1, 1},
    {"3x3s1_576_14", 576, 14, 14, 3, 1, 1},
    {"3x3s2_576_14", 576, 14, 14, 3, 2, 1},
    {"3x3s2_16_112", 16, 112, 112, 3, 2, 1},
    {"3x3s2_72_56", 72, 56, 56, 3, 2, 1},
    {"3x3s1_88_28", 88, 28, 28, 3, 1, 1},
    {"5x5s2_96_28", 96, 28, 28, 5, 2, 2},
    {"5x5s1_240_14", 240, 14, 14, 5, 1, 2},
    {"5x5s1_120_14", 120, 14, 14, 5, 1, 2},
    {"5x5s2_288_14", 288, 14, 14, 5, 2, 2},
    {"5x5s1_576_7", 576, 7, 7, 5, 1, 2},
    {"3x3s2_24_56", 24, 56, 56, 3, 2, 1},
    {"3x3s2_116_28", 116, 28, 28, 3, 2, 1},
    {"3x3s2_232_14", 232, 14, 14, 3, 2, 1},
};

int depthwise_out(const DepthwiseShape& s, int size) {
  return (size + 2 * s.pad - s.k) / s.stride + 1;
}

double depthwise_flop(const DepthwiseShape& s) {
  return 2.0 * s.channels * s.k * s.k * depthwise_out(s, s.h) * depthwise_out(s, s.w);
}

// The parameters both precisions share (bias on, group = channels).
void set_depthwise_params(const DepthwiseShape& s, ParamDict& pd) {
  pd.set_int(0, s.channels);
  pd.set_int(1, s.k);
  pd.set_int(3, s.stride);
  pd.set_int(4, s.pad);
  pd.set_int(5, 1);
  pd.set_int(6, s.channels * s.k * s.k);
  pd.set_int(7, s.channels);
}

// Times the loaded layer's forwards on `bottom`, then destroys its pipeline
// and releases the blobs while the caller's pools still hold them.
void time_depthwise_forward(benchmark::State& state,
                            const DepthwiseShape& s,
                            Layer& layer,
                            Mat& bottom,
                            const NetOptions& opt) {
  Mat top;
  time_forward(state, layer, bottom, top, opt);
  state.counters["flop"] = depthwise_flop(s);
  layer.destroy_pipeline(opt);
  top.release();
  bottom.release();
}

void run_depthwise_ours(benchmark::State& state, const DepthwiseShape& s) {
  std::unique_ptr<Layer> layer = new_level_layer("ConvolutionDepthWise");
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  set_depthwise_params(s, pd);
  const int count = s.channels * s.k * s.k;
  std::vector<Mat> weights = {
      gemm_blob(1, count, gemm_values(count, 7u), false).reshape(count),
      gemm_blob(1, s.channels, gemm_values(s.channels, 9u), false).reshape(s.channels)};
  if (!load_layer(state, *layer, pd, weights.data(), opt))
    return;
  const Shape shape{"", s.channels, s.h, s.w};
  Mat bottom =
      make_blob(shape, values(shape, 5u, false), packing_for(s.channels, layer->supports_packing));
  time_depthwise_forward(state, s, *layer, bottom, opt);
}

// Values in [-1, 1] as the int8 rows quantise them (scale 100).
std::vector<int8_t> depthwise_int8_values(const std::vector<float>& v) {
  std::vector<int8_t> bytes(v.size());
  for (size_t i = 0; i < v.size(); i++)
    bytes[i] = static_cast<int8_t>(std::lround(std::max(-1.f, std::min(1.f, v[i])) * 100.f));
  return bytes;
}

// oneDNN's grouped direct convolution: f32 throughout, or (`int8`) s8
// source and weights with per-channel output scales into f32.
void run_depthwise_dnnl(benchmark::State& state, const DepthwiseShape& s, bool int8) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const int c = s.channels;
  const int outh = depthwise_out(s, s.h);
  const int outw = depthwise_out(s, s.w);
  const dt in_type = int8 ? dt::s8 : dt::f32;
  const dnnl::memory::desc src_desc({1, c, s.h, s.w}, in_type, tag::any);
  const dnnl::memory::desc dst_desc({1, c, outh, outw}, dt::f32, tag::any);
  const dnnl::memory::desc w_plain({c, 1, 1, s.k, s.k}, in_type, tag::goihw);
  const dnnl::memory::desc w_any({c, 1, 1, s.k, s.k}, in_type, tag::any);
  const dnnl::memory::desc bias_desc({c}, dt::f32, tag::a);
  dnnl::primitive_attr attr;
  if (int8)
    attr.set_output_scales(2, std::vector<float>(c, 1.f / 10000.f));
  const dnnl::convolution_forward::primitive_desc pd(
      dnnl::convolution_forward::desc(
          dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src_desc, w_any,
          bias_desc, dst_desc, {s.stride, s.stride}, {0, 0}, {s.pad, s.pad}, {s.pad, s.pad}),
      attr, engine());
  dnnl::stream stream(engine());
  auto fill_inputs = [int8](dnnl::memory& m, const std::vector<float>& v) {
    if (!int8) {
      fill(m, v);
      return;
    }
    const std::vector<int8_t> bytes = depthwise_int8_values(v);
    std::memcpy(m.get_data_handle(), bytes.data(), bytes.size());
  };
  dnnl::memory w_user(w_plain, engine());
  fill_inputs(w_user, gemm_values(static_cast<size_t>(c) * s.k * s.k, 7u));
  const dnnl::memory w_mem = reordered(w_user, pd.weights_desc(), stream);
  dnnl::memory src_user({{1, c, s.h, s.w}, in_type, tag::nchw}, engine());
  fill_inputs(src_user, values({"", c, s.h, s.w}, 5u, false));
  const dnnl::memory src_mem = reordered(src_user, pd.src_desc(), stream);
  dnnl::memory bias_mem(bias_desc, engine());
  fill(bias_mem, gemm_values(c, 9u));
  dnnl::memory dst_mem(pd.dst_desc(), engine());
  dnnl::convolution_forward conv(pd);
  std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_SRC, src_mem},
                                                {DNNL_ARG_WEIGHTS, w_mem},
                                                {DNNL_ARG_BIAS, bias_mem},
                                                {DNNL_ARG_DST, dst_mem}};
  time_execute(state, stream, conv, args);
  state.counters["flop"] = depthwise_flop(s);
}

}  // namespace

void register_depthwise_rows() {
  std::vector<DepthwiseShape> shapes(std::begin(kDepthwiseShapes), std::end(kDepthwiseShapes));
  shapes.insert(shapes.end(), std::begin(kDepthwiseNetworkShapes),
                std::end(kDepthwiseNetworkShapes));
  for (const DepthwiseShape& s : shapes) {
    const std::string suffix = "/" + level().name + "/" + s.name;
    benchmark::RegisterBenchmark(("ours/ConvolutionDepthWise" + suffix).c_str(),
                                 [s](benchmark::State& st) { run_depthwise_ours(st, s); })
        ->UseManualTime();
    benchmark::RegisterBenchmark(("reference/ConvolutionDepthWise" + suffix).c_str(),
                                 [s](benchmark::State& st) { run_depthwise_dnnl(st, s, false); })
        ->UseManualTime();
  }
}

// ------------------------------------------------ ConvolutionDepthWise int8
// The same shapes with int8 weights and an int8 input (quantised before the
// timing, as a chain of int8 layers passes it), float output
// (`int8_scale_mode` 1): with packing on (the packed-8 loop; 64 channels)
// and off ("_p1": the 3x3 kernels, the plain loop for 5x5), next to
// oneDNN's s8 x s8 convolution with per-channel output scales into f32.

namespace {

void run_depthwise_int8_ours(benchmark::State& state, const DepthwiseShape& s, bool packing) {
  // The pools outlive the layer, whose prepared weights come from them.
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  std::unique_ptr<Layer> layer = new_level_layer("ConvolutionDepthWise");
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = packing;
  opt.int8_inference = true;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  set_depthwise_params(s, pd);
  pd.set_int(8, 1);
  const int count = s.channels * s.k * s.k;
  Mat weights;
  weights.create(count, 1u);
  const std::vector<int8_t> weight_bytes = depthwise_int8_values(gemm_values(count, 7u));
  std::memcpy(weights.data, weight_bytes.data(), weight_bytes.size());
  Mat weight_scales;
  weight_scales.create(s.channels, 4u);
  for (int q = 0; q < s.channels; q++)
    static_cast<float*>(weight_scales.data)[q] = 100.f;
  Mat input_scale;
  input_scale.create(1, 4u);
  static_cast<float*>(input_scale.data)[0] = 100.f;
  std::vector<Mat> records = {
      weights, gemm_blob(1, s.channels, gemm_values(s.channels, 9u), false).reshape(s.channels),
      weight_scales, input_scale};
  if (!load_layer(state, *layer, pd, records.data(), opt))
    return;
  // The int8 input at the packing the x86 classes keep (8 for 64 channels
  // with packing on).
  const int p = packing && layer->supports_packing ? 8 : 1;
  const std::vector<int8_t> x =
      depthwise_int8_values(values({"", s.channels, s.h, s.w}, 5u, false));
  Mat bottom;
  bottom.create(s.w, s.h, s.channels / p, static_cast<size_t>(p), p, nullptr);
  const size_t plane = static_cast<size_t>(s.w) * s.h;
  for (int q = 0; q < s.channels; q++)
    for (size_t i = 0; i < plane; i++)
      static_cast<int8_t*>(bottom.data)[bottom.cstep * p * (q / p) + i * p + q % p] =
          x[q * plane + i];
  time_depthwise_forward(state, s, *layer, bottom, opt);
}

}  // namespace

void register_depthwise_int8_rows() {
  for (const DepthwiseShape& s : kDepthwiseShapes) {
    for (bool packing : {true, false}) {
      const std::string suffix =
          "/" + level().name + "/" + s.name + (packing ? "_int8" : "_int8_p1");
      benchmark::RegisterBenchmark(
          ("ours/ConvolutionDepthWise" + suffix).c_str(),
          [s, packing](benchmark::State& st) { run_depthwise_int8_ours(st, s, packing); })
          ->UseManualTime();
      benchmark::RegisterBenchmark(("reference/ConvolutionDepthWise" + suffix).c_str(),
                                   [s](benchmark::State& st) { run_depthwise_dnnl(st, s, true); })
          ->UseManualTime();
    }
  }
}

}  // namespace nn_layer_bench
