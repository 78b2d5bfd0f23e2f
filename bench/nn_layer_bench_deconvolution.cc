// Deconvolution and DeconvolutionDepthWise next to oneDNN's deconvolution.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"
#include "nn_runtime/allocator.h"
#include "nn_runtime/model_bin.h"

namespace nn_layer_bench {

// ------------------------------------------------------------ Deconvolution
// Transposed 2-D convolutions (bias, pads 1) at 28x28, next to oneDNN's
// deconvolution with every operand in the layout it prefers, reordered once.
// Our rows run both paths: the gemm path (the default options) as
// "Deconvolution", the direct path (gemm_conv off) as "DeconvolutionDirect",
// each next to the same oneDNN primitive. DeconvolutionDepthWise runs a
// depthwise 3x3 stride-2 layer on 64 channels at 56x56 and a grouped one
// next to oneDNN's grouped deconvolution. "flop" counts the products
// (2·C_in·C_out / groups·kh·kw per input pixel).

namespace {

// Times our transposed-convolution layers and a oneDNN primitive on the same shapes and registers
// each pair as two benchmark rows. One shape table drives it: registration walks the table, and
// when a row later runs, its closure passes one shape to either runner. Both runners use the same
// seeds (7 for weights, 5 for input, 9 for bias), prepare their data before the timing helper
// starts, and report the same operation count, so the two rows can be compared.
struct DeconvolutionShape {
  const char* name;
  int in_channels, out_channels, h, w, k, stride, pad;
  // Above 1: DeconvolutionDepthWise in this many groups.
  int groups;
};
const DeconvolutionShape kDeconvolutionShapes[] = {
    {"4x4s2_64to32_28", 64, 32, 28, 28, 4, 2, 1, 1},
    {"3x3s1_32to32_28", 32, 32, 28, 28, 3, 1, 1, 1},
    {"depthwise_3x3s2_64_56", 64, 64, 56, 56, 3, 2, 1, 64},
    {"grouped_4x4s2_64to64_g8_28", 64, 64, 28, 28, 4, 2, 1, 8},
};

// Inverts the convolution size formula, with equal padding on both sides: 28 at kernel 4, stride
// 2, pad 1 gives 27 * 2 + 4 - 2 = 56.
int deconvolution_out(const DeconvolutionShape& s, int size) {
  return (size - 1) * s.stride + s.k - 2 * s.pad;
}

// Starting from 2.0 keeps the whole chain in double, so neither the division nor the large product
// is cut to int. The first shape gives 2 * 64 * 32 * 16 * 784 = 51380224.
double deconvolution_flop(const DeconvolutionShape& s) {
  return 2.0 * s.in_channels * s.out_channels / s.groups * s.k * s.k * s.h * s.w;
}

void run_deconvolution_ours(benchmark::State& state, const DeconvolutionShape& s, bool gemm) {
  std::unique_ptr<Layer> layer =
      new_level_layer(s.groups > 1 ? "DeconvolutionDepthWise" : "Deconvolution");
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.gemm_conv = gemm;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  // One kernel per output channel and input channel of its group: 64 * 32 * 16 = 32768 for the
  // first shape, 64 * 64 / 64 * 9 = 576 for the depthwise one.
  const int count = s.out_channels * s.in_channels / s.groups * s.k * s.k;
  pd.set_int(0, s.out_channels);
  pd.set_int(1, s.k);
  pd.set_int(3, s.stride);
  pd.set_int(4, s.pad);
  pd.set_int(5, 1);
  pd.set_int(6, count);
  if (s.groups > 1)
    pd.set_int(7, s.groups);
  // Kernel values first, then one bias per output channel. load_layer gets a bare pointer with no
  // length, so the bias switched on by key 5 needs its record here.
  std::vector<Mat> weights = {
      gemm_blob(1, count, gemm_values(count, 7u), false).reshape(count),
      gemm_blob(1, s.out_channels, gemm_values(s.out_channels, 9u), false).reshape(s.out_channels)};
  if (!load_layer(state, *layer, pd, weights.data(), opt))
    return;
  const Shape shape{"", s.in_channels, s.h, s.w};
  Mat bottom = make_blob(shape, values(shape, 5u, false),
                         packing_for(s.in_channels, layer->supports_packing));
  Mat top;
  time_forward(state, *layer, bottom, top, opt);
  state.counters["flop"] = deconvolution_flop(s);
  // Torn down with the options it was loaded with, while the pools they point to are alive;
  // `layer` is declared before the pools and so is destroyed after them.
  layer->destroy_pipeline(opt);
  top.release();
  bottom.release();
}

void run_deconvolution_dnnl(benchmark::State& state, const DeconvolutionShape& s) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const int ic = s.in_channels;
  const int oc = s.out_channels;
  const int outh = deconvolution_out(s, s.h);
  const int outw = deconvolution_out(s, s.w);
  const dnnl::memory::desc src_desc({1, ic, s.h, s.w}, dt::f32, tag::any);
  const dnnl::memory::desc dst_desc({1, oc, outh, outw}, dt::f32, tag::any);
  const int g = s.groups;
  // The grouped form adds a leading group dimension and counts channels per group: 64 to 64 in 8
  // groups is {8, 8, 8, 4, 4}, 8192 values, the same count our layer loads.
  const dnnl::memory::dims w_dims = g > 1 ? dnnl::memory::dims{g, oc / g, ic / g, s.k, s.k}
                                          : dnnl::memory::dims{oc, ic, s.k, s.k};
  const dnnl::memory::desc w_plain(w_dims, dt::f32, g > 1 ? tag::goihw : tag::oihw);
  const dnnl::memory::desc w_any(w_dims, dt::f32, tag::any);
  const dnnl::memory::desc bias_desc({oc}, dt::f32, tag::a);
  const dnnl::deconvolution_forward::primitive_desc pd(
      dnnl::deconvolution_forward::desc(
          dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct, src_desc,
          w_any, bias_desc, dst_desc, {s.stride, s.stride}, {s.pad, s.pad}, {s.pad, s.pad}),
      engine());
  dnnl::stream stream(engine());
  dnnl::memory w_user(w_plain, engine());
  fill(w_user, gemm_values(static_cast<size_t>(oc) * ic / g * s.k * s.k, 7u));
  // Has to follow the creation of pd, which alone knows the layout that tag::any resolved to.
  const dnnl::memory w_mem = reordered(w_user, pd.weights_desc(), stream);
  dnnl::memory src_user({{1, ic, s.h, s.w}, dt::f32, tag::nchw}, engine());
  fill(src_user, values({"", ic, s.h, s.w}, 5u, false));
  const dnnl::memory src_mem = reordered(src_user, pd.src_desc(), stream);
  dnnl::memory bias_mem(bias_desc, engine());
  fill(bias_mem, gemm_values(oc, 9u));
  // Allocated directly in the chosen layout, with no reorder back, because the result is not read.
  dnnl::memory dst_mem(pd.dst_desc(), engine());
  dnnl::deconvolution_forward deconv(pd);
  std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_SRC, src_mem},
                                                {DNNL_ARG_WEIGHTS, w_mem},
                                                {DNNL_ARG_BIAS, bias_mem},
                                                {DNNL_ARG_DST, dst_mem}};
  time_execute(state, stream, deconv, args);
  state.counters["flop"] = deconvolution_flop(s);
}

}  // namespace

// Gives 12 rows: four for each of the two ungrouped shapes and two for each of the two grouped
// ones.
void register_deconvolution_rows() {
  for (const DeconvolutionShape& s : kDeconvolutionShapes) {
    const std::string suffix = "/" + level().name + "/" + s.name;
    for (bool gemm : {true, false}) {
      // The grouped type has one path per shape: its rows run once.
      if (s.groups > 1 && !gemm)
        continue;
      const std::string row = s.groups > 1 ? "DeconvolutionDepthWise"
                              : gemm       ? "Deconvolution"
                                           : "DeconvolutionDirect";
      benchmark::RegisterBenchmark(("ours/" + row + suffix).c_str(), [s,
                                                                      gemm](benchmark::State& st) {
        run_deconvolution_ours(st, s, gemm);
      })->UseManualTime();
      benchmark::RegisterBenchmark(("reference/" + row + suffix).c_str(),
                                   [s](benchmark::State& st) { run_deconvolution_dnnl(st, s); })
          ->UseManualTime();
    }
  }
}

}  // namespace nn_layer_bench
