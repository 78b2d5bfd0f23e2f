// Convolution: the baseline Winograd drivers, the fp32 layer on the shapes
// of every class's paths (the common table, the FMA and AVX classes', few
// channels, the mobile networks' pointwise layers), int8 (every level's and
// the AVX-512 class's algorithms), each next to oneDNN's convolution; and
// DeformableConv2D, next to oneDNN's direct convolution of its shape.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"
#include "nn_runtime/allocator.h"
#include "nn_runtime/layer/x86/convolution_winograd.h"
#include "nn_runtime/layer/x86/internal/convolution_winograd_avx512.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"

namespace nn_layer_bench {

// ---------------------------------------------------------------- Winograd convolution
// The baseline Winograd drivers (F(2,3), F(4,3), F(6,3)) on a 3x3 stride-1
// convolution of 64 to 64 channels at 56x56, weights prepared once, input
// already padded to 58x58 and packed by 4 (the layer pads before it calls
// them), next to oneDNN's convolution with padding 1, direct ("reference")
// and Winograd ("winograd"; oneDNN has it only from AVX-512 on, so the row
// skips below that level), every operand in the layout oneDNN prefers,
// reordered once. The drivers are SSE2 code at every level.

namespace {

struct WinogradRow {
  const char* name;
  void (*pack_weights)(const Mat&, Mat&, int, int, const NetOptions&);
  int (*forward)(const Mat&, Mat&, const Mat&, const Mat&, int, const NetOptions&);
};
const WinogradRow kWinogradRows[] = {
    {"Conv3x3_F23", mirava::vexa::sse2::conv3x3s1_winograd23_pack_weights,
     mirava::vexa::sse2::conv3x3s1_winograd23_sse2},
    {"Conv3x3_F43", mirava::vexa::sse2::conv3x3s1_winograd43_pack_weights,
     mirava::vexa::sse2::conv3x3s1_winograd43_sse2},
    {"Conv3x3_F63", mirava::vexa::sse2::conv3x3s1_winograd63_pack_weights,
     mirava::vexa::sse2::conv3x3s1_winograd63_sse2},
};
// The AVX-512 drivers of Convolution_avx512, on blobs packed by 16; their
// rows run at the AVX-512 level only.
const WinogradRow kWinogradRowsAvx512[] = {
    {"Conv3x3_F23_avx512", mirava::vexa::avx512::winograd23_kernel_transform,
     mirava::vexa::avx512::winograd23_forward_avx512},
    {"Conv3x3_F43_avx512", mirava::vexa::avx512::winograd43_kernel_transform,
     mirava::vexa::avx512::winograd43_forward_avx512},
    {"Conv3x3_F63_avx512", mirava::vexa::avx512::winograd63_kernel_transform,
     mirava::vexa::avx512::winograd63_forward_avx512},
};
constexpr int kWinogradChannels = 64;
constexpr int kWinogradSide = 56;

void set_winograd_counters(benchmark::State& state) {
  // The direct FLOP count: 2 per multiply-add of a 3x3 kernel per output.
  state.counters["flop"] =
      2.0 * kWinogradChannels * kWinogradChannels * 9 * kWinogradSide * kWinogradSide;
}

void run_winograd_ours(benchmark::State& state, const WinogradRow& row, int packing = 4) {
  const int C = kWinogradChannels, S = kWinogradSide;
  mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.temp_alloc = &temp_pool;
  Mat weights_flat;
  weights_flat.create(C * C * 9, 4u);
  const std::vector<float> w = gemm_values(static_cast<size_t>(C) * C * 9, 11u);
  std::memcpy(weights_flat.data, w.data(), w.size() * 4);
  Mat bias;
  bias.create(C, 4u);
  std::memcpy(bias.data, w.data(), C * 4);
  Mat weights;
  row.pack_weights(weights_flat, weights, C, C, opt);
  const Shape padded{"", C, S + 2, S + 2};
  const Mat bottom = make_blob(padded, values(padded, 12u, false), packing);
  Mat top;
  top.create(S, S, C / packing, 4u * packing, packing, nullptr);
  for (auto _ : state) {
    int result = 0;
    const double seconds =
        seconds_of([&] { result = row.forward(bottom, top, weights, bias, 1, opt); });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  set_winograd_counters(state);
}

void run_winograd_dnnl(benchmark::State& state, dnnl::algorithm algorithm) {
  using tag = dnnl::memory::format_tag;
  using dt = dnnl::memory::data_type;
  const int C = kWinogradChannels, S = kWinogradSide;
  const dnnl::memory::desc src_any({1, C, S, S}, dt::f32, tag::any);
  const dnnl::memory::desc w_any({C, C, 3, 3}, dt::f32, tag::any);
  const dnnl::memory::desc b_desc({C}, dt::f32, tag::x);
  const dnnl::memory::desc dst_any({1, C, S, S}, dt::f32, tag::any);
  dnnl::convolution_forward::primitive_desc pd;
  try {
    pd = dnnl::convolution_forward::primitive_desc(
        dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, algorithm, src_any,
                                        w_any, b_desc, dst_any, {1, 1}, {1, 1}, {1, 1}),
        engine());
  } catch (const dnnl::error&) {
    state.SkipWithError("oneDNN has no such convolution at this level");
    return;
  }
  dnnl::stream stream(engine());
  auto prepared = [&](const dnnl::memory::desc& plain, const dnnl::memory::desc& wanted,
                      unsigned seed) {
    dnnl::memory user(plain, engine());
    fill(user, gemm_values(plain.get_size() / 4, seed));
    return reordered(user, wanted, stream);
  };
  const dnnl::memory src = prepared({{1, C, S, S}, dt::f32, tag::nchw}, pd.src_desc(), 12u);
  const dnnl::memory wts = prepared({{C, C, 3, 3}, dt::f32, tag::oihw}, pd.weights_desc(), 11u);
  const dnnl::memory b = prepared(b_desc, b_desc, 11u);
  dnnl::memory dst(pd.dst_desc(), engine());
  dnnl::convolution_forward conv(pd);
  std::unordered_map<int, dnnl::memory> args = {
      {DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wts}, {DNNL_ARG_BIAS, b}, {DNNL_ARG_DST, dst}};
  time_execute(state, stream, conv, args);
  set_winograd_counters(state);
}

}  // namespace

void register_winograd_rows() {
  const std::string suffix = "/" + level().name + "/64x56x56";
  for (const WinogradRow& row : kWinogradRows) {
    benchmark::RegisterBenchmark(("ours/" + std::string(row.name) + suffix).c_str(),
                                 [row](benchmark::State& st) { run_winograd_ours(st, row); })
        ->UseManualTime();
    benchmark::RegisterBenchmark(
        ("reference/" + std::string(row.name) + suffix).c_str(),
        [](benchmark::State& st) { run_winograd_dnnl(st, dnnl::algorithm::convolution_direct); })
        ->UseManualTime();
    benchmark::RegisterBenchmark(
        ("winograd/" + std::string(row.name) + suffix).c_str(),
        [](benchmark::State& st) { run_winograd_dnnl(st, dnnl::algorithm::convolution_winograd); })
        ->UseManualTime();
  }
  if (level().name == "avx512") {
    for (const WinogradRow& row : kWinogradRowsAvx512) {
      benchmark::RegisterBenchmark(("ours/" + std::string(row.name) + suffix).c_str(),
                                   [row](benchmark::State& st) { run_winograd_ours(st, row, 16); })
          ->UseManualTime();
      benchmark::RegisterBenchmark(
          ("reference/" + std::string(row.name) + suffix).c_str(),
          [](benchmark::State& st) { run_winograd_dnnl(st, dnnl::algorithm::convolution_direct); })
          ->UseManualTime();
    }
  }
}

// ---------------------------------------------------------------- Convolution
// fp32 2-D convolutions on blobs packed as the extractor packs them at the
// level, next to oneDNN's direct convolution with every operand in the
// layout it prefers, reordered once. "flop" counts the
// direct products (2·C_out·C_in·kh·kw per output). The multiply-add row
// ("peak/ConvolutionMulAdd") times a register-bound loop of separate 4-lane
// multiplies and adds, the baseline level's peak, to which the effective
// rates are compared.

namespace {

struct ConvolutionShape {
  const char* name;
  int c_in, c_out, h, w, k, stride, dilation, pad;
  // The pad above and below when it differs from `pad` (left and right).
  int pad_h = -1;
  // Ours with `gemm_conv` off (the direct kernels where gemm would be chosen).
  bool direct = false;
  // -1: the options' Winograd settings; 0: `winograd_conv` off; 1, 2, 3:
  // only F(2,3), F(4,3) or F(6,3) enabled, with the input's size as the
  // layer's shape hint (so that the kind is the one enabled), and oneDNN
  // with the algorithm of its own choice.
  int winograd = -1;
  // The input's size as the layer's shape hint, as a network gives it (the
  // Winograd kind then follows the size rule).
  bool shape_hint = false;
  // The fused activation (layer.h: 5 Mish); oneDNN gets it as a post-op.
  int activation = 0;
  int pad_top() const { return pad_h < 0 ? pad : pad_h; }
};
const ConvolutionShape kConvolutionShapes[] = {
    {"3x3s1_64to64_56", 64, 64, 56, 56, 3, 1, 1, 1},
    {"3x3s2_32to64_56", 32, 64, 56, 56, 3, 2, 1, 1},
    {"1x1_256to64_28", 256, 64, 28, 28, 1, 1, 1, 0},
    {"5x5_16to32_28", 16, 32, 28, 28, 5, 1, 1, 2},
    {"3x3d2_32to32_28", 32, 32, 28, 28, 3, 1, 2, 2},
    {"3x3s1_13to29_13x7", 13, 29, 13, 7, 3, 1, 1, 1},
    {"3x3s1_3to16_56", 3, 16, 56, 56, 3, 1, 1, 1},
    // The wide-packing shapes of the AVX-512 class.
    {"3x3s1_128to128_28", 128, 128, 28, 28, 3, 1, 1, 1},
    {"3x3s1_256to256_14", 256, 256, 14, 14, 3, 1, 1, 1},
    {"3x3s2_3to32_224", 3, 32, 224, 224, 3, 2, 1, 1},
    // mobilenet_v3_small's first layer.
    {"3x3s2_3to16_224", 3, 16, 224, 224, 3, 2, 1, 1},
    // The CRNN's three layers (80 x 200 mel frames, pooled along frequency
    // between them).
    {"3x3s1_1to32_80x200", 1, 32, 80, 200, 3, 1, 1, 1},
    {"3x3s1_32to64_40x200", 32, 64, 40, 200, 3, 1, 1, 1},
    {"3x3s1_64to64_20x200", 64, 64, 20, 200, 3, 1, 1, 1},
    {"1x1_256to256_28", 256, 256, 28, 28, 1, 1, 1, 0},
    // The rest of resnet18's shapes (the stem, the strided 3x3 and the 1x1
    // downsamples of its stages, the last stage's 3x3).
    {"7x7s2_3to64_224", 3, 64, 224, 224, 7, 2, 1, 3},
    {"3x3s2_64to128_56", 64, 128, 56, 56, 3, 2, 1, 1},
    {"3x3s2_128to256_28", 128, 256, 28, 28, 3, 2, 1, 1},
    {"3x3s2_256to512_14", 256, 512, 14, 14, 3, 2, 1, 1},
    {"3x3s1_512to512_7", 512, 512, 7, 7, 3, 1, 1, 1},
    {"1x1s2_64to128_56", 64, 128, 56, 56, 1, 2, 1, 0},
    {"1x1s2_128to256_28", 128, 256, 28, 28, 1, 2, 1, 0},
    {"1x1s2_256to512_14", 256, 512, 14, 14, 1, 2, 1, 0},
    // squeezenet1_1's 3x3 expand layers.
    {"3x3s1_16to64_55", 16, 64, 55, 55, 3, 1, 1, 1, -1, false, -1, true},
    {"3x3s1_32to128_27", 32, 128, 27, 27, 3, 1, 1, 1, -1, false, -1, true},
    {"3x3s1_48to192_13", 48, 192, 13, 13, 3, 1, 1, 1, -1, false, -1, true},
    {"3x3s1_64to256_13", 64, 256, 13, 13, 3, 1, 1, 1, -1, false, -1, true},
    // resnet18's last 3x3 as the network runs it (with the shape hint).
    {"3x3s1_512to512_7_net", 512, 512, 7, 7, 3, 1, 1, 1, -1, false, -1, true},
    // The kinds the size rule leaves aside for two shapes it gives F(2,3)
    // (resnet18's last 3x3, squeezenet1_1's 48 to 192 expand).
    {"3x3s1_512to512_7_F23", 512, 512, 7, 7, 3, 1, 1, 1, -1, false, 1},
    {"3x3s1_512to512_7_F43", 512, 512, 7, 7, 3, 1, 1, 1, -1, false, 2},
    {"3x3s1_48to192_13_F23", 48, 192, 13, 13, 3, 1, 1, 1, -1, false, 1},
    {"3x3s1_48to192_13_F43", 48, 192, 13, 13, 3, 1, 1, 1, -1, false, 2},
    // squeezenet1_1's first layer (no padding).
    {"3x3s2_3to64_224_p0", 3, 64, 224, 224, 3, 2, 1, 0},
    // shufflenet_v2_x1_0's first layer.
    {"3x3s2_3to24_224", 3, 24, 224, 224, 3, 2, 1, 1},
    // A fused Mish: after the level's own path (the activation layer's pass),
    // and in the direct kernels (applied to each sum before its store).
    {"3x3s1_64to64_56_mish", 64, 64, 56, 56, 3, 1, 1, 1, -1, false, -1, false, 5},
    {"3x3s1_64to64_56_direct_mish", 64, 64, 56, 56, 3, 1, 1, 1, -1, true, 0, false, 5},
};

int convolution_out(const ConvolutionShape& s, int size, int pad) {
  return (size + 2 * pad - s.dilation * (s.k - 1) - 1) / s.stride + 1;
}

int convolution_outh(const ConvolutionShape& s) {
  return convolution_out(s, s.h, s.pad_top());
}

int convolution_outw(const ConvolutionShape& s) {
  return convolution_out(s, s.w, s.pad);
}

double convolution_flop(const ConvolutionShape& s) {
  return 2.0 * s.c_out * s.c_in * s.k * s.k * convolution_outh(s) * convolution_outw(s);
}

void run_convolution_ours(benchmark::State& state, const ConvolutionShape& s) {
  std::unique_ptr<Layer> layer = new_level_layer("Convolution");
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  if (s.direct)
    opt.gemm_conv = false;
  if (s.winograd == 0)
    opt.winograd_conv = false;
  if (s.winograd > 0 || s.shape_hint) {
    if (s.winograd > 0) {
      opt.winograd_variant_1 = s.winograd == 1;
      opt.winograd_variant_2 = s.winograd == 2;
      opt.winograd_variant_3 = s.winograd == 3;
    }
    Mat hint;
    hint.dims = 3;
    hint.w = s.w;
    hint.h = s.h;
    layer->bottom_shapes.push_back(hint);
  }
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  pd.set_int(0, s.c_out);
  pd.set_int(1, s.k);
  pd.set_int(2, s.dilation);
  pd.set_int(3, s.stride);
  pd.set_int(4, s.pad);
  pd.set_int(14, s.pad_top());
  pd.set_int(5, 1);
  const int count = s.c_out * s.c_in * s.k * s.k;
  pd.set_int(6, count);
  if (s.activation != 0)
    pd.set_int(9, s.activation);
  std::vector<Mat> weights = {
      gemm_blob(1, count, gemm_values(count, 7u), false).reshape(count),
      gemm_blob(1, s.c_out, gemm_values(s.c_out, 9u), false).reshape(s.c_out)};
  if (!load_layer(state, *layer, pd, weights.data(), opt))
    return;
  const Shape shape{"", s.c_in, s.h, s.w};
  Mat bottom =
      make_blob(shape, values(shape, 5u, false), packing_for(s.c_in, layer->supports_packing));
  Mat top;
  time_forward(state, *layer, bottom, top, opt);
  state.counters["flop"] = convolution_flop(s);
  layer->destroy_pipeline(opt);
  top.release();
  bottom.release();
}

void run_convolution_dnnl(benchmark::State& state, const ConvolutionShape& s) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const int outh = convolution_outh(s);
  const int outw = convolution_outw(s);
  // Source and destination in the layouts oneDNN prefers at the level (its
  // jit kernels want 8-channel blocks below AVX-512), filled by a reorder.
  const dnnl::memory::desc src_desc({1, s.c_in, s.h, s.w}, dt::f32, tag::any);
  const dnnl::memory::desc dst_desc({1, s.c_out, outh, outw}, dt::f32, tag::any);
  const dnnl::memory::desc w_plain({s.c_out, s.c_in, s.k, s.k}, dt::f32, tag::oihw);
  const dnnl::memory::desc w_any({s.c_out, s.c_in, s.k, s.k}, dt::f32, tag::any);
  const dnnl::memory::desc bias_desc({s.c_out}, dt::f32, tag::a);
  dnnl::primitive_attr attr;
  if (s.activation == 5) {
    dnnl::post_ops post_ops;
    post_ops.append_eltwise(1.f, dnnl::algorithm::eltwise_mish, 0.f, 0.f);
    attr.set_post_ops(post_ops);
  }
  const dnnl::convolution_forward::primitive_desc pd(
      dnnl::convolution_forward::desc(
          dnnl::prop_kind::forward_inference,
          s.winograd > 0 ? dnnl::algorithm::convolution_auto : dnnl::algorithm::convolution_direct,
          src_desc, w_any, bias_desc, dst_desc, {s.stride, s.stride},
          {s.dilation - 1, s.dilation - 1}, {s.pad_top(), s.pad}, {s.pad_top(), s.pad}),
      attr, engine());
  dnnl::stream stream(engine());
  dnnl::memory w_user(w_plain, engine());
  const int count = s.c_out * s.c_in * s.k * s.k;
  fill(w_user, gemm_values(count, 7u));
  const dnnl::memory w_mem = reordered(w_user, pd.weights_desc(), stream);
  dnnl::memory src_user({{1, s.c_in, s.h, s.w}, dt::f32, tag::nchw}, engine());
  fill(src_user, values({"", s.c_in, s.h, s.w}, 5u, false));
  const dnnl::memory src_mem = reordered(src_user, pd.src_desc(), stream);
  dnnl::memory bias_mem(bias_desc, engine());
  fill(bias_mem, gemm_values(s.c_out, 9u));
  dnnl::memory dst_mem(pd.dst_desc(), engine());
  dnnl::convolution_forward conv(pd);
  std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_SRC, src_mem},
                                                {DNNL_ARG_WEIGHTS, w_mem},
                                                {DNNL_ARG_BIAS, bias_mem},
                                                {DNNL_ARG_DST, dst_mem}};
  time_execute(state, stream, conv, args);
  state.counters["flop"] = convolution_flop(s);
}

// Eight independent chains of 4-lane multiplies and eight of 4-lane adds,
// kept in registers: 64 FLOP a step, bound by the issue rate alone.
void run_convolution_peak(benchmark::State& state) {
  constexpr int kSteps = 1 << 20;
  for (auto _ : state) {
    const double seconds = seconds_of([] {
      // Locals of the timed function, so that they stay in registers.
      // Every chain starts apart, so that none can be folded into another.
      __m128 m0 = _mm_set1_ps(1.0f), m1 = _mm_set1_ps(1.1f), m2 = _mm_set1_ps(1.2f),
             m3 = _mm_set1_ps(1.3f), m4 = _mm_set1_ps(1.4f), m5 = _mm_set1_ps(1.5f),
             m6 = _mm_set1_ps(1.6f), m7 = _mm_set1_ps(1.7f);
      __m128 s0 = _mm_set1_ps(0.f), s1 = _mm_set1_ps(1.f), s2 = _mm_set1_ps(2.f),
             s3 = _mm_set1_ps(3.f), s4 = _mm_set1_ps(4.f), s5 = _mm_set1_ps(5.f),
             s6 = _mm_set1_ps(6.f), s7 = _mm_set1_ps(7.f);
      const __m128 a = _mm_set1_ps(0.999999f);
      const __m128 b = _mm_set1_ps(1e-7f);
      for (int step = 0; step < kSteps; step++) {
        m0 = _mm_mul_ps(m0, a), m1 = _mm_mul_ps(m1, a), m2 = _mm_mul_ps(m2, a);
        m3 = _mm_mul_ps(m3, a), m4 = _mm_mul_ps(m4, a), m5 = _mm_mul_ps(m5, a);
        m6 = _mm_mul_ps(m6, a), m7 = _mm_mul_ps(m7, a);
        s0 = _mm_add_ps(s0, b), s1 = _mm_add_ps(s1, b), s2 = _mm_add_ps(s2, b);
        s3 = _mm_add_ps(s3, b), s4 = _mm_add_ps(s4, b), s5 = _mm_add_ps(s5, b);
        s6 = _mm_add_ps(s6, b), s7 = _mm_add_ps(s7, b);
      }
      __m128 all = _mm_add_ps(_mm_add_ps(_mm_add_ps(m0, m1), _mm_add_ps(m2, m3)),
                              _mm_add_ps(_mm_add_ps(m4, m5), _mm_add_ps(m6, m7)));
      all = _mm_add_ps(all, _mm_add_ps(_mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3)),
                                       _mm_add_ps(_mm_add_ps(s4, s5), _mm_add_ps(s6, s7))));
      benchmark::DoNotOptimize(all);
    });
    state.SetIterationTime(seconds);
  }
  state.counters["flop"] = 64.0 * kSteps;
}

// Ours next to oneDNN for each shape of a table.
template <size_t N>
void register_convolution_shape_rows(const ConvolutionShape (&shapes)[N]) {
  for (const ConvolutionShape& s : shapes) {
    const std::string suffix = "/" + level().name + "/" + s.name;
    benchmark::RegisterBenchmark(("ours/Convolution" + suffix).c_str(), [s](benchmark::State& st) {
      run_convolution_ours(st, s);
    })->UseManualTime();
    benchmark::RegisterBenchmark(("reference/Convolution" + suffix).c_str(),
                                 [s](benchmark::State& st) { run_convolution_dnnl(st, s); })
        ->UseManualTime();
  }
}

}  // namespace

void register_convolution_rows() {
  register_convolution_shape_rows(kConvolutionShapes);
  benchmark::RegisterBenchmark(("peak/ConvolutionMulAdd/" + level().name).c_str(),
                               [](benchmark::State& st) { run_convolution_peak(st); })
      ->UseManualTime();
}

// ---------------------------------------------------------------- FMA- and AVX-class Convolution
// The shapes of the FMA and AVX classes' paths, on the same rows as the
// Convolution block (run at the fma level: MIRAVA_VEXA_ISA_CAP=fma, oneDNN
// capped at AVX2; at the avx level: MIRAVA_VEXA_ISA_CAP=avx, oneDNN capped
// at AVX): the packed direct kernels from packing 8 to 8 (3x3 8 and 16
// channels), from packing 1 to 8 with stride 2, the gemm path (1x1; also
// 5x5 13 to 29, whose 29 outputs take it with `gemm_conv` on), the general
// kernel (the same 5x5 with `gemm_conv` off, "_direct") and the DCCRN
// filter's last 3x3 convolution (24 to 24 over 3 hops of 72 bins, padded
// across the bins only), the 3x3 rows with Winograd off but 3x3 32 to 32
// (the class's own choice, a Winograd kind).
// The Winograd path (fma and avx levels): each kind on 16, 32 and 64 channels
// at 56x56, 64 at 28x28 and the DCCRN layer, next to oneDNN's convolution
// with the algorithm of its own choice ("auto").

namespace {

const ConvolutionShape kFmaConvolutionShapes[] = {
    {"3x3s1_8to8_56", 8, 8, 56, 56, 3, 1, 1, 1},
    {"3x3s1_16to16_56", 16, 16, 56, 56, 3, 1, 1, 1, -1, false, 0},
    {"3x3s1_32to32_56", 32, 32, 56, 56, 3, 1, 1, 1},
    {"3x3s2_3to16_112", 3, 16, 112, 112, 3, 2, 1, 1},
    {"1x1_64to64_56", 64, 64, 56, 56, 1, 1, 1, 0},
    {"5x5_13to29_29", 13, 29, 29, 29, 5, 1, 1, 2},
    {"5x5_13to29_29_direct", 13, 29, 29, 29, 5, 1, 1, 2, -1, true},
    {"dccrn_dec2_3x3_24to24_3x72", 24, 24, 3, 72, 3, 1, 1, 1, 0, false, 0},
};

const ConvolutionShape kFmaWinogradShapes[] = {
    {"winograd_16to16_56_F23", 16, 16, 56, 56, 3, 1, 1, 1, -1, false, 1},
    {"winograd_16to16_56_F43", 16, 16, 56, 56, 3, 1, 1, 1, -1, false, 2},
    {"winograd_16to16_56_F63", 16, 16, 56, 56, 3, 1, 1, 1, -1, false, 3},
    {"winograd_32to32_56_F23", 32, 32, 56, 56, 3, 1, 1, 1, -1, false, 1},
    {"winograd_32to32_56_F43", 32, 32, 56, 56, 3, 1, 1, 1, -1, false, 2},
    {"winograd_32to32_56_F63", 32, 32, 56, 56, 3, 1, 1, 1, -1, false, 3},
    {"winograd_64to64_56_F23", 64, 64, 56, 56, 3, 1, 1, 1, -1, false, 1},
    {"winograd_64to64_56_F43", 64, 64, 56, 56, 3, 1, 1, 1, -1, false, 2},
    {"winograd_64to64_56_F63", 64, 64, 56, 56, 3, 1, 1, 1, -1, false, 3},
    {"winograd_64to64_28_F23", 64, 64, 28, 28, 3, 1, 1, 1, -1, false, 1},
    {"winograd_64to64_28_F43", 64, 64, 28, 28, 3, 1, 1, 1, -1, false, 2},
    {"winograd_64to64_28_F63", 64, 64, 28, 28, 3, 1, 1, 1, -1, false, 3},
    {"winograd_dccrn_dec2_24to24_3x72_F23", 24, 24, 3, 72, 3, 1, 1, 1, 0, false, 1},
    {"winograd_dccrn_dec2_24to24_3x72_F43", 24, 24, 3, 72, 3, 1, 1, 1, 0, false, 2},
    {"winograd_dccrn_dec2_24to24_3x72_F63", 24, 24, 3, 72, 3, 1, 1, 1, 0, false, 3},
};

// The AVX level's peak without fused multiply-add: eight independent 8-lane
// multiply chains beside eight add chains (16 FLOP per pair of
// instructions), as the AVX class's kernels issue them.
__attribute__((target("avx"))) float convolution_avx_peak_loop(int steps) {
  __m256 m0 = _mm256_set1_ps(1.0f), m1 = _mm256_set1_ps(1.1f), m2 = _mm256_set1_ps(1.2f),
         m3 = _mm256_set1_ps(1.3f), m4 = _mm256_set1_ps(1.4f), m5 = _mm256_set1_ps(1.5f),
         m6 = _mm256_set1_ps(1.6f), m7 = _mm256_set1_ps(1.7f);
  __m256 s0 = _mm256_set1_ps(0.f), s1 = _mm256_set1_ps(1.f), s2 = _mm256_set1_ps(2.f),
         s3 = _mm256_set1_ps(3.f), s4 = _mm256_set1_ps(4.f), s5 = _mm256_set1_ps(5.f),
         s6 = _mm256_set1_ps(6.f), s7 = _mm256_set1_ps(7.f);
  const __m256 a = _mm256_set1_ps(0.999999f);
  const __m256 b = _mm256_set1_ps(1e-7f);
  for (int step = 0; step < steps; step++) {
    m0 = _mm256_mul_ps(m0, a), m1 = _mm256_mul_ps(m1, a), m2 = _mm256_mul_ps(m2, a);
    m3 = _mm256_mul_ps(m3, a), m4 = _mm256_mul_ps(m4, a), m5 = _mm256_mul_ps(m5, a);
    m6 = _mm256_mul_ps(m6, a), m7 = _mm256_mul_ps(m7, a);
    s0 = _mm256_add_ps(s0, b), s1 = _mm256_add_ps(s1, b), s2 = _mm256_add_ps(s2, b);
    s3 = _mm256_add_ps(s3, b), s4 = _mm256_add_ps(s4, b), s5 = _mm256_add_ps(s5, b);
    s6 = _mm256_add_ps(s6, b), s7 = _mm256_add_ps(s7, b);
  }
  const __m256 m = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(m0, m1), _mm256_add_ps(m2, m3)),
                                 _mm256_add_ps(_mm256_add_ps(m4, m5), _mm256_add_ps(m6, m7)));
  const __m256 t = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)),
                                 _mm256_add_ps(_mm256_add_ps(s4, s5), _mm256_add_ps(s6, s7)));
  return _mm_cvtss_f32(_mm256_castps256_ps128(_mm256_add_ps(m, t)));
}

void run_convolution_avx_peak(benchmark::State& state) {
  constexpr int kSteps = 1 << 20;
  for (auto _ : state) {
    const double seconds = seconds_of([] {
      float all = convolution_avx_peak_loop(kSteps);
      benchmark::DoNotOptimize(all);
    });
    state.SetIterationTime(seconds);
  }
  state.counters["flop"] = 128.0 * kSteps;
}

}  // namespace

void register_fma_convolution_rows() {
  register_convolution_shape_rows(kFmaConvolutionShapes);
  if (level().name == "fma" || level().name == "avx")
    register_convolution_shape_rows(kFmaWinogradShapes);
  if (level().name == "avx")
    benchmark::RegisterBenchmark("peak/ConvolutionMulAdd8/avx", [](benchmark::State& st) {
      run_convolution_avx_peak(st);
    })->UseManualTime();
}

// ---------------------------------------------------------------- small-channel Convolution
// 3x3 convolutions with few channels over wide, short images and narrow,
// tall ones (the state steps of the echo filters' networks: 5, 10 and 20
// channels over 256x16 down to 64x2, and 2x512), on the same rows as the
// Convolution block: ours next to oneDNN's direct convolution.

namespace {

const ConvolutionShape kSmallChannelConvolutionShapes[] = {
    {"3x3s1_5to5_16x256", 5, 5, 16, 256, 3, 1, 1, 1},
    {"3x3s1_5to5_16x128", 5, 5, 16, 128, 3, 1, 1, 1},
    {"3x3s1_10to10_16x64", 10, 10, 16, 64, 3, 1, 1, 1},
    {"3x3s1_20to20_16x64", 20, 20, 16, 64, 3, 1, 1, 1},
    {"3x3s1_10to10_2x64", 10, 10, 2, 64, 3, 1, 1, 1},
    {"3x3s1_5to5_512x2", 5, 5, 512, 2, 3, 1, 1, 1},
};

}  // namespace

void register_small_channel_convolution_rows() {
  register_convolution_shape_rows(kSmallChannelConvolutionShapes);
}

// ---------------------------------------------------------------- 1x1 Convolution of mobile
// networks The pointwise convolutions of mobilenet_v2, shufflenet_v2 and squeezenet1_1 (their
// expansions, projections, squeezes and branch convolutions), which run through the gemm path, at
// every level next to oneDNN's direct convolution.

namespace {

const ConvolutionShape kPointwiseConvolutionShapes[] = {
    {"1x1_32to16_112", 32, 16, 112, 112, 1, 1, 1, 0},
    {"1x1_16to96_112", 16, 96, 112, 112, 1, 1, 1, 0},
    {"1x1_96to24_56", 96, 24, 56, 56, 1, 1, 1, 0},
    {"1x1_144to24_56", 144, 24, 56, 56, 1, 1, 1, 0},
    {"1x1_24to144_56", 24, 144, 56, 56, 1, 1, 1, 0},
    {"1x1_192to32_28", 192, 32, 28, 28, 1, 1, 1, 0},
    {"1x1_32to192_28", 32, 192, 28, 28, 1, 1, 1, 0},
    {"1x1_384to64_14", 384, 64, 14, 14, 1, 1, 1, 0},
    {"1x1_64to384_14", 64, 384, 14, 14, 1, 1, 1, 0},
    {"1x1_576to96_14", 576, 96, 14, 14, 1, 1, 1, 0},
    {"1x1_96to576_14", 96, 576, 14, 14, 1, 1, 1, 0},
    {"1x1_160to960_7", 160, 960, 7, 7, 1, 1, 1, 0},
    {"1x1_960to160_7", 960, 160, 7, 7, 1, 1, 1, 0},
    {"1x1_320to1280_7", 320, 1280, 7, 7, 1, 1, 1, 0},
    {"1x1_58to58_28", 58, 58, 28, 28, 1, 1, 1, 0},
    {"1x1_116to116_14", 116, 116, 14, 14, 1, 1, 1, 0},
    {"1x1_232to232_7", 232, 232, 7, 7, 1, 1, 1, 0},
    {"1x1_24to58_56", 24, 58, 56, 56, 1, 1, 1, 0},
    // The rest of shufflenet_v2_x1_0's: the first blocks' branches of each
    // stage and the last convolution.
    {"1x1_24to58_28", 24, 58, 28, 28, 1, 1, 1, 0},
    {"1x1_116to116_28", 116, 116, 28, 28, 1, 1, 1, 0},
    {"1x1_232to232_14", 232, 232, 14, 14, 1, 1, 1, 0},
    {"1x1_464to1024_7", 464, 1024, 7, 7, 1, 1, 1, 0},
    // squeezenet1_1's squeezes and expansions.
    {"1x1_64to16_55", 64, 16, 55, 55, 1, 1, 1, 0},
    {"1x1_128to16_55", 128, 16, 55, 55, 1, 1, 1, 0},
    {"1x1_16to64_55", 16, 64, 55, 55, 1, 1, 1, 0},
    {"1x1_128to32_27", 128, 32, 27, 27, 1, 1, 1, 0},
    {"1x1_256to32_27", 256, 32, 27, 27, 1, 1, 1, 0},
    {"1x1_32to128_27", 32, 128, 27, 27, 1, 1, 1, 0},
    {"1x1_48to192_13", 48, 192, 13, 13, 1, 1, 1, 0},
    {"1x1_64to256_13", 64, 256, 13, 13, 1, 1, 1, 0},
    {"1x1_256to48_13", 256, 48, 13, 13, 1, 1, 1, 0},
    {"1x1_384to48_13", 384, 48, 13, 13, 1, 1, 1, 0},
    {"1x1_384to64_13", 384, 64, 13, 13, 1, 1, 1, 0},
    {"1x1_512to64_13", 512, 64, 13, 13, 1, 1, 1, 0},
    {"1x1_512to1000_13", 512, 1000, 13, 13, 1, 1, 1, 0},
    // mobilenet_v3_small's whose output channels leave 8 past the blocks of
    // 16 (72, 88, 24, 40, 120).
    {"1x1_16to72_56", 16, 72, 56, 56, 1, 1, 1, 0},
    {"1x1_24to88_28", 24, 88, 28, 28, 1, 1, 1, 0},
    {"1x1_88to24_28", 88, 24, 28, 28, 1, 1, 1, 0},
    {"1x1_96to40_14", 96, 40, 14, 14, 1, 1, 1, 0},
    {"1x1_40to120_14", 40, 120, 14, 14, 1, 1, 1, 0},
};

}  // namespace

void register_pointwise_convolution_rows() {
  register_convolution_shape_rows(kPointwiseConvolutionShapes);
}

// ---------------------------------------------------------------- ConvolutionInt8
// int8 convolutions (int8 input and weights, int32 sums) with an fp32 output
// ("f32", dequantised with bias) and an int8 one ("s8", requantised), on the
// fp32 rows' first four shapes, next to oneDNN's convolution with s8 source
// and weights and the same destination, every operand in the layout it
// prefers; the row's label names oneDNN's implementation (its ISA). Our
// input is an int8 blob packed as the extractor packs one. The fp32 rows of
// the same shapes stand in the Convolution block.

namespace {

void run_convolution_int8_ours(benchmark::State& state,
                               const ConvolutionShape& s,
                               bool s8_out,
                               bool winograd = true) {
  std::unique_ptr<Layer> layer = new_level_layer("Convolution");
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.int8_inference = true;
  opt.winograd_conv = winograd;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  pd.set_int(0, s.c_out);
  pd.set_int(1, s.k);
  pd.set_int(2, s.dilation);
  pd.set_int(3, s.stride);
  pd.set_int(4, s.pad);
  pd.set_int(14, s.pad_top());
  pd.set_int(5, 1);
  const int count = s.c_out * s.c_in * s.k * s.k;
  pd.set_int(6, count);
  pd.set_int(8, s8_out ? 101 : 1);
  const std::vector<float> scale_values(static_cast<size_t>(s.c_out), 100.f);
  Mat weight_scales = gemm_blob(1, s.c_out, scale_values, false).reshape(s.c_out);
  Mat input_scale = gemm_blob(1, 1, {40.f}, false).reshape(1);
  Mat output_scale = gemm_blob(1, 1, {9.f}, false).reshape(1);
  std::vector<Mat> weights = {
      gemm_blob(1, count, gemm_values(count, 7u), false).reshape(count),
      gemm_blob(1, s.c_out, gemm_values(s.c_out, 9u), false).reshape(s.c_out), weight_scales,
      input_scale, output_scale};
  if (!load_layer(state, *layer, pd, weights.data(), opt))
    return;
  const Shape shape{"", s.c_in, s.h, s.w};
  const int packing = s.c_in % 8 == 0 ? 8 : 1;
  Mat plain = make_blob(shape, values(shape, 5u, false), 1);
  Mat bottom;
  NetOptions quantize_opt;
  quantize_opt.packing_layout = packing == 8;
  mirava::vexa::quantize_mat(plain, bottom, input_scale, quantize_opt);
  if (bottom.packing != packing) {
    Mat repacked;
    mirava::vexa::repack_mat(bottom, repacked, packing, quantize_opt);
    bottom = repacked;
  }
  Mat top;
  time_forward(state, *layer, bottom, top, opt);
  state.counters["flop"] = convolution_flop(s);
  layer->destroy_pipeline(opt);
  top.release();
  bottom.release();
}

void run_convolution_int8_dnnl(benchmark::State& state, const ConvolutionShape& s, bool s8_out) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const int outh = convolution_outh(s);
  const int outw = convolution_outw(s);
  const dnnl::memory::desc src_desc({1, s.c_in, s.h, s.w}, dt::s8, tag::any);
  const dnnl::memory::desc dst_desc({1, s.c_out, outh, outw}, s8_out ? dt::s8 : dt::f32, tag::any);
  const dnnl::memory::desc w_plain({s.c_out, s.c_in, s.k, s.k}, dt::s8, tag::oihw);
  const dnnl::memory::desc w_any({s.c_out, s.c_in, s.k, s.k}, dt::s8, tag::any);
  const dnnl::memory::desc bias_desc({s.c_out}, dt::f32, tag::a);
  dnnl::primitive_attr attr;
  attr.set_output_scales(1 << 1, std::vector<float>(static_cast<size_t>(s.c_out),
                                                    s8_out ? 9.f / 4000.f : 1.f / 4000.f));
  dnnl::convolution_forward::primitive_desc pd;
  try {
    pd = dnnl::convolution_forward::primitive_desc(
        dnnl::convolution_forward::desc(
            dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src_desc,
            w_any, bias_desc, dst_desc, {s.stride, s.stride}, {s.dilation - 1, s.dilation - 1},
            {s.pad_top(), s.pad}, {s.pad_top(), s.pad}),
        attr, engine());
  } catch (const dnnl::error&) {
    state.SkipWithError("oneDNN has no such convolution at this level");
    return;
  }
  state.SetLabel(pd.impl_info_str());
  dnnl::stream stream(engine());
  std::vector<int8_t> w_values(static_cast<size_t>(s.c_out) * s.c_in * s.k * s.k);
  for (size_t i = 0; i < w_values.size(); i++)
    w_values[i] = static_cast<int8_t>(static_cast<int>(i * 37 % 255) - 127);
  dnnl::memory w_user(w_plain, engine());
  std::memcpy(w_user.get_data_handle(), w_values.data(), w_values.size());
  const dnnl::memory w_mem = reordered(w_user, pd.weights_desc(), stream);
  dnnl::memory src_user({{1, s.c_in, s.h, s.w}, dt::s8, tag::nchw}, engine());
  int8_t* src_bytes = static_cast<int8_t*>(src_user.get_data_handle());
  for (size_t i = 0; i < static_cast<size_t>(s.c_in) * s.h * s.w; i++)
    src_bytes[i] = static_cast<int8_t>(static_cast<int>(i * 91 % 255) - 127);
  const dnnl::memory src_mem = reordered(src_user, pd.src_desc(), stream);
  dnnl::memory bias_mem(bias_desc, engine());
  fill(bias_mem, gemm_values(s.c_out, 9u));
  dnnl::memory dst_mem(pd.dst_desc(), engine());
  dnnl::convolution_forward conv(pd);
  std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_SRC, src_mem},
                                                {DNNL_ARG_WEIGHTS, w_mem},
                                                {DNNL_ARG_BIAS, bias_mem},
                                                {DNNL_ARG_DST, dst_mem}};
  time_execute(state, stream, conv, args);
  state.counters["flop"] = convolution_flop(s);
}

}  // namespace

void register_convolution_int8_rows() {
  for (int i = 0; i < 4; i++) {
    const ConvolutionShape& s = kConvolutionShapes[i];
    for (bool s8_out : {false, true}) {
      const std::string suffix = "/" + level().name + "/" + s.name + (s8_out ? "_s8" : "_f32");
      benchmark::RegisterBenchmark(
          ("ours/ConvolutionInt8" + suffix).c_str(),
          [s, s8_out](benchmark::State& st) { run_convolution_int8_ours(st, s, s8_out); })
          ->UseManualTime();
      benchmark::RegisterBenchmark(
          ("reference/ConvolutionInt8" + suffix).c_str(),
          [s, s8_out](benchmark::State& st) { run_convolution_int8_dnnl(st, s, s8_out); })
          ->UseManualTime();
    }
  }
}

// ---------------------------------------------------- ConvolutionInt8Avx512
// The AVX-512 class's int8 algorithms (run at the avx512 level; oneDNN capped
// at AVX512_CORE, so that both sides multiply int16 pairs, or uncapped with
// MIRAVA_BENCH_DNNL_UNCAPPED=1 for its VNNI kernels): 3x3 64 to 64 at 56x56
// by Winograd and by the im2col-gemm ("_gemm": `winograd_conv` off), 1x1 256
// to 64 at 56x56, 3x3 stride 2 32 to 64 at 112x112 and the DCCRN filter's
// last 3x3 convolution (24 to 24 over 3 hops of 72 bins), fp32 output. Beside
// them the core's peak of the 16-bit pair multiply-add (a tight loop of
// independent chains; 2 operations per product, as the rows' "flop" counts).

namespace {

const ConvolutionShape kAvx512Int8ConvolutionShapes[] = {
    {"3x3s1_64to64_56", 64, 64, 56, 56, 3, 1, 1, 1},
    {"3x3s1_64to64_56_gemm", 64, 64, 56, 56, 3, 1, 1, 1},
    {"1x1_256to64_56", 256, 64, 56, 56, 1, 1, 1, 0},
    {"3x3s2_32to64_112", 32, 64, 112, 112, 3, 2, 1, 1},
    {"dccrn_dec2_3x3_24to24_3x72", 24, 24, 3, 72, 3, 1, 1, 1, 0},
};

// The timed loop: 24 independent chains of pair multiply-adds, `steps`
// steps: the instruction's own throughput (fewer chains leave it waiting on
// its latency), an upper bound for any kernel built on it, which also adds
// the products up.
__attribute__((target("avx512f,avx512bw"))) int pair_muladd_loop(int steps) {
  constexpr int kChains = 24;
  __m512i acc[kChains];
  for (int i = 0; i < kChains; i++)
    acc[i] = _mm512_set1_epi32(i + 1);
  const __m512i b = _mm512_set1_epi16(3);
  for (int step = 0; step < steps; step++) {
    for (int i = 0; i < kChains; i++)
      acc[i] = _mm512_madd_epi16(acc[i], b);
  }
  __m512i all = acc[0];
  for (int i = 1; i < kChains; i++)
    all = _mm512_add_epi32(all, acc[i]);
  // The lanes added from memory, as in the InnerProduct peak loop.
  alignas(64) int lanes[16];
  _mm512_store_si512(lanes, all);
  int total = 0;
  for (const int lane : lanes)
    total += lane;
  return total;
}

void run_pair_muladd_peak(benchmark::State& state) {
  constexpr int kSteps = 1 << 20;
  for (auto _ : state) {
    int sum = 0;
    const double seconds = seconds_of([&] { sum = pair_muladd_loop(kSteps); });
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(seconds);
  }
  // 32 products (64 operations) per multiply-add, 24 per step.
  state.counters["flop"] = 64.0 * 24 * kSteps;
}

}  // namespace

void register_avx512_int8_convolution_rows() {
  if (level().name != "avx512")
    return;
  for (const ConvolutionShape& s : kAvx512Int8ConvolutionShapes) {
    const bool gemm = std::string(s.name).find("_gemm") != std::string::npos;
    const std::string suffix = "/" + level().name + "/" + s.name;
    benchmark::RegisterBenchmark(
        ("ours/ConvolutionInt8Avx512" + suffix).c_str(),
        [s, gemm](benchmark::State& st) { run_convolution_int8_ours(st, s, false, !gemm); })
        ->UseManualTime();
    benchmark::RegisterBenchmark(
        ("reference/ConvolutionInt8Avx512" + suffix).c_str(),
        [s](benchmark::State& st) { run_convolution_int8_dnnl(st, s, false); })
        ->UseManualTime();
  }
  benchmark::RegisterBenchmark("peak/PairMulAdd/avx512", run_pair_muladd_peak)->UseManualTime();
}

namespace {

// DeformableConv2D, 64 → 64 channels, 3×3 at 56×56 (pads 1), offsets within
// ±2 and a mask: the level's class on both paths ("gemm" the Gemm sub-layer
// over sampled columns, "direct" the packed kernels), next to oneDNN's direct
// convolution of the same shape as a bound (no deformation). Its peer,
// torchvision's deform_conv2d on one thread, is timed on the same shape by
// bench/nn_deformable_peers.py.
void run_deformable_ours(benchmark::State& state, bool gemm) {
  constexpr int C = kWinogradChannels, S = kWinogradSide;
  std::unique_ptr<Layer> layer = new_level_layer("DeformableConv2D");
  static mirava::vexa::PoolAllocator blob_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &blob_pool;
  opt.gemm_conv = gemm;
  ParamDict pd;
  pd.set_int(0, C);
  pd.set_int(1, 3);
  pd.set_int(4, 1);
  pd.set_int(5, 1);
  pd.set_int(6, C * C * 9);
  const Shape weight_shape{"", C, C, 9};
  const Shape bias_shape{"", 1, 1, C};
  Mat arrays[2];
  arrays[0].create(C * C * 9, 4u);
  arrays[1].create(C, 4u);
  const std::vector<float> w = values(weight_shape, 11u, false);
  const std::vector<float> b = values(bias_shape, 13u, false);
  for (int i = 0; i < C * C * 9; i++)
    static_cast<float*>(arrays[0].data)[i] = w[i] / 100.f;
  std::memcpy(arrays[1].data, b.data(), C * 4);
  if (!load_layer(state, *layer, pd, arrays, opt))
    return;
  const Shape input{"", C, S, S};
  const Shape offsets{"", 18, S, S};
  const Shape mask{"", 9, S, S};
  std::vector<float> off = values(offsets, 17u, false);
  for (float& f : off)
    f /= 1.5f;
  std::vector<float> m = values(mask, 19u, true);
  for (float& f : m)
    f /= 3.05f;
  const std::vector<Mat> bottoms = {
      make_blob(input, values(input, 12u, false), packing_for(C, layer->supports_packing)),
      make_blob(offsets, off, packing_for(18, layer->supports_packing)),
      make_blob(mask, m, packing_for(9, layer->supports_packing))};
  std::vector<Mat> tops(1);
  for (auto _ : state) {
    int result = 0;
    state.SetIterationTime(seconds_of([&] { result = layer->forward(bottoms, tops, opt); }));
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
  }
  set_winograd_counters(state);
  layer->destroy_pipeline(opt);
}

}  // namespace

void register_deformable_rows() {
  const std::string suffix = "/" + level().name + "/64x56x56_k3";
  benchmark::RegisterBenchmark(("ours/DeformableConv2D_gemm" + suffix).c_str(),
                               [](benchmark::State& st) { run_deformable_ours(st, true); })
      ->UseManualTime();
  benchmark::RegisterBenchmark(("ours/DeformableConv2D_direct" + suffix).c_str(),
                               [](benchmark::State& st) { run_deformable_ours(st, false); })
      ->UseManualTime();
  benchmark::RegisterBenchmark(
      ("reference/DeformableConv2D" + suffix).c_str(),
      [](benchmark::State& st) { run_winograd_dnnl(st, dnnl::algorithm::convolution_direct); })
      ->UseManualTime();
}

}  // namespace nn_layer_bench
