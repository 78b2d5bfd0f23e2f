// The runtime's element-wise and per-channel layers next to oneDNN's
// primitives, on the same data in the same layout, one thread, one
// instruction-set level per run:
//
//   MIRAVA_VEXA_ISA_CAP=fma build-plain/bench/nn_layer_bench
//   bench/nn_layer_table.py build-plain/bench/nn_layer_bench   # every level, ratios
//
// The level names our classes (the registry of that level) and caps oneDNN
// with set_max_cpu_isa: sse2 → SSE4.1, avx → AVX, fma → AVX2, avx512 →
// AVX512_CORE. Blobs are 64×56×56 and 29×13×7 (c×h×w); 64 channels are packed
// as the extractor packs them at the level (16, 8 or 4), and oneDNN gets the
// matching blocked layout (nChw16c, nChw8c, nChw4c), 29 channels are plain
// (nchw). Both sides work in place; the input is restored before every
// iteration, outside the timed region (manual timing), so every iteration sees
// the same values. Threshold has no oneDNN counterpart: it is timed next to a
// memcpy of its bytes. The shape and data-movement layers (Concat, Slice,
// Reshape, Embed, ArgMax) make new tops from unchanged inputs; their rows
// stand next to oneDNN's concat or reorder where it has the operation, and
// next to a memcpy of the bytes they move (rows named *_memcpy). The
// conversion layers (Packing, Quantize, Dequantize) have rows of their own
// next to oneDNN reorders; see their block below.
// InnerProduct (fp32, half and int8 weights, batch 1 and 64) runs next to
// oneDNN inner_product and, in fp32, OpenBLAS's cblas_sgemv (batch 1) and
// cblas_sgemm (batch 64) ("openblas/…"), with the level's peak (a loop of
// independent multiply-adds, fused from the fma level up) and a memcpy of
// the weight bytes beside it (rows "peak/…", "memcpy/…").
// The Winograd convolution drivers run next to oneDNN's direct and Winograd
// convolution (see their block).
// Convolution layers of several shapes run next to oneDNN convolution (see
// its block).
// int8 Convolution (s8 input and weights, f32 or s8 output) runs next to
// oneDNN's s8 convolution on four of those shapes (see its block).
// Deconvolution's gemm and direct paths run next to oneDNN deconvolution
// (see its block).
//
// Gemm has rows of its own: square 64 to 1024, attention-like (M 512, N 64,
// K 512; the transformer encoder's projections, M 256, N 64, K 256) and
// recurrent-like (M 768, N 1, K 256), each with A constant (packed once, as
// a model's weights; oneDNN gets its source in the layout it prefers,
// reordered once) and with both operands from bottoms, next to
// oneDNN's matmul ("reference") and OpenBLAS's cblas_sgemm ("openblas"), one
// thread each. Our bottoms are packed as the extractor packs them.
// nn_layer_table.py prints GFLOP/s and the ratios; run it with
// OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset so that OpenBLAS picks its
// own kernels for this processor.
//
// The vector math of the x86 kernels is timed per function and width
// ("ours/vmath_exp_x8/fma/16384") next to a loop of the C library's float
// function over the same 16384 values ("reference/…"), so the table's ratio
// is its speed-up over the library.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nn_runtime/allocator.h"
#include "nn_runtime/cpu.h"
#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/convolution_winograd.h"
#include "nn_runtime/layer/x86/internal/convolution_winograd_avx512.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "oneapi/dnnl/dnnl.hpp"

namespace {

using mirava::vexa::Layer;
using mirava::vexa::LayerRegistryEntry;
using mirava::vexa::Mat;
using mirava::vexa::NetOptions;
using mirava::vexa::ParamDict;

struct Level {
  std::string name;
  const LayerRegistryEntry* table;
  int max_packing;
  dnnl::cpu_isa dnnl_isa;
};

Level& level() {
  static Level l;
  return l;
}

struct Shape {
  const char* name;
  int c, h, w;
};
const Shape kShapes[] = {{"64x56x56", 64, 56, 56}, {"29x13x7", 29, 13, 7}};

int packing_for(int c, bool packs) {
  const int p = level().max_packing;
  if (!packs)
    return 1;
  if (p >= 16 && c % 16 == 0)
    return 16;
  if (p >= 8 && c % 8 == 0)
    return 8;
  if (p >= 4 && c % 4 == 0)
    return 4;
  return 1;
}

std::vector<float> values(const Shape& s, unsigned seed, bool positive) {
  std::vector<float> v(static_cast<size_t>(s.c) * s.h * s.w);
  unsigned x = seed;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = (static_cast<float>(x >> 8) / 16777216.f - 0.5f) * 6.f;
    if (positive)
      f = std::fabs(f) + 0.05f;
  }
  return v;
}

// A blob of the shape in the level's packing (values in c, h, w order).
Mat make_blob(const Shape& s, const std::vector<float>& v, int packing) {
  Mat m;
  m.create(s.w, s.h, s.c, 4u);
  for (int q = 0; q < s.c; q++)
    std::memcpy(static_cast<float*>(m.data) + q * m.cstep,
                v.data() + static_cast<size_t>(q) * s.h * s.w, static_cast<size_t>(s.h) * s.w * 4);
  if (packing == 1)
    return m;
  Mat packed;
  mirava::vexa::repack_mat(m, packed, packing, NetOptions());
  return packed;
}

size_t blob_bytes(const Mat& m) {
  return m.cstep * m.c * m.elemsize;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times one oneDNN primitive on its arguments, each iteration to completion.
void time_execute(benchmark::State& state,
                  dnnl::stream& stream,
                  const dnnl::primitive& primitive,
                  const std::unordered_map<int, dnnl::memory>& args) {
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      primitive.execute(stream, args);
      stream.wait();
    });
    state.SetIterationTime(seconds);
  }
}

// --------------------------------------------------------------- ours

struct OurLayer {
  const char* type;
  // Sets the parameters for a blob of `channels` channels.
  std::function<void(ParamDict&, int channels)> params;
  // Weight arrays of one float per channel.
  int weight_arrays;
  bool packs;
  bool positive;
  int bottoms;
  // The shape and data-movement rows: tops the layer gives, weight arrays
  // made for `channels` (instead of one float per channel per array), and
  // bottoms holding integer ids below `ids` (Embed) instead of floats.
  int tops = 1;
  std::function<std::vector<Mat>(int channels)> make_weights = nullptr;
  int ids = 0;
};

void run_ours(benchmark::State& state, const OurLayer& spec, const Shape& s) {
  const int type = mirava::vexa::layer_type_index(spec.type);
  mirava::vexa::LayerCreator creator = level().table[type].creator;
  if (!creator)
    creator = mirava::vexa::layer_registry[type].creator;
  std::unique_ptr<Layer> layer(creator(nullptr));
  // Pool allocators, as the net gives its layers: outputs and scratch made
  // per call reuse their blocks instead of faulting in fresh pages.
  static mirava::vexa::PoolAllocator blob_pool;
  static mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  spec.params(pd, s.c);
  std::vector<Mat> weights;
  if (spec.make_weights)
    weights = spec.make_weights(s.c);
  for (int i = 0; i < spec.weight_arrays; i++) {
    Mat w;
    w.create(s.c, 4u);
    const std::vector<float> v = values({"", s.c, 1, 1}, 77u + i, i == 2);
    std::memcpy(w.data, v.data(), v.size() * 4);
    weights.push_back(w);
  }
  mirava::vexa::MatArrayModelBin model_bin(weights.data());
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  const int packing = packing_for(s.c, spec.packs && layer->supports_packing);
  std::vector<Mat> pristine;
  for (int b = 0; b < spec.bottoms; b++)
    pristine.push_back(make_blob(s, values(s, 11u + b, spec.positive), packing));
  if (spec.ids > 0) {
    // One id per position of one channel, spread over the table.
    Mat ids;
    ids.create(s.w, s.h, 4u);
    for (int i = 0; i < s.w * s.h; i++)
      static_cast<int*>(ids.data)[i] = static_cast<int>((i * 7919u) % spec.ids);
    pristine[0] = ids;
  }
  std::vector<Mat> work;
  for (const Mat& m : pristine)
    work.push_back(m.clone());
  std::vector<Mat> tops(spec.tops);
  for (auto _ : state) {
    std::memcpy(work[0].data, pristine[0].data, blob_bytes(pristine[0]));
    int result = 0;
    const double seconds = seconds_of([&] {
      if (spec.bottoms > 1 || !layer->single_blob_io)
        result = layer->forward(work, tops, opt);
      else if (layer->supports_in_place)
        result = layer->forward_in_place(work[0], opt);
      else
        result = layer->forward(work[0], tops[0], opt);
    });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.c) * s.h * s.w * 4);
  state.SetLabel("packing " + std::to_string(packing));
  layer->destroy_pipeline(opt);
}

// --------------------------------------------------------------- oneDNN

dnnl::engine& engine() {
  static dnnl::engine e(dnnl::engine::kind::cpu, 0);
  return e;
}

dnnl::memory::format_tag tag_for(int packing) {
  switch (packing) {
    case 16:
      return dnnl::memory::format_tag::nChw16c;
    case 8:
      return dnnl::memory::format_tag::nChw8c;
    case 4:
      return dnnl::memory::format_tag::nChw4c;
    default:
      return dnnl::memory::format_tag::nchw;
  }
}

void fill(dnnl::memory& m, const std::vector<float>& v) {
  float* p = static_cast<float*>(m.get_data_handle());
  const size_t n = m.get_desc().get_size() / 4;
  for (size_t i = 0; i < n; i++)
    p[i] = v[i % v.size()];
}

struct DnnlRun {
  dnnl::primitive primitive;
  std::unordered_map<int, dnnl::memory> args;
};

// Times `run` in place on its DNNL_ARG_SRC (restored from `pristine` first).
void time_dnnl(benchmark::State& state, DnnlRun& run, const Shape& s, int packing) {
  dnnl::stream stream(engine());
  dnnl::memory& src =
      run.args.count(DNNL_ARG_SRC) ? run.args[DNNL_ARG_SRC] : run.args[DNNL_ARG_SRC_0];
  const size_t bytes = src.get_desc().get_size();
  std::vector<char> pristine(bytes);
  std::memcpy(pristine.data(), src.get_data_handle(), bytes);
  for (auto _ : state) {
    std::memcpy(src.get_data_handle(), pristine.data(), bytes);
    const double seconds = seconds_of([&] {
      run.primitive.execute(stream, run.args);
      stream.wait();
    });
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.c) * s.h * s.w * 4);
  state.SetLabel("packing " + std::to_string(packing));
}

dnnl::memory::desc data_desc(const Shape& s, int packing) {
  return dnnl::memory::desc({1, s.c, s.h, s.w}, dnnl::memory::data_type::f32, tag_for(packing));
}

void run_dnnl_eltwise(benchmark::State& state,
                      dnnl::algorithm algorithm,
                      float alpha,
                      float beta,
                      const Shape& s,
                      bool positive,
                      bool packs) {
  const int packing = packing_for(s.c, packs);
  const dnnl::memory::desc md = data_desc(s, packing);
  dnnl::eltwise_forward::primitive_desc pd(
      dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, algorithm, md, alpha, beta),
      engine());
  dnnl::memory src(md, engine());
  fill(src, values(s, 11u, positive));
  DnnlRun run{dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, src}}};
  time_dnnl(state, run, s, packing);
}

void run_dnnl_binary(benchmark::State& state,
                     dnnl::algorithm algorithm,
                     const Shape& s,
                     bool broadcast) {
  const int packing = packing_for(s.c, !broadcast);
  const dnnl::memory::desc md = data_desc(s, packing);
  const dnnl::memory::desc other =
      broadcast ? dnnl::memory::desc({1, s.c, 1, 1}, dnnl::memory::data_type::f32,
                                     dnnl::memory::format_tag::nchw)
                : md;
  dnnl::binary::primitive_desc pd(dnnl::binary::desc(algorithm, md, other, md), engine());
  dnnl::memory a(md, engine()), b(other, engine());
  fill(a, values(s, 11u, false));
  fill(b, values(s, 12u, false));
  // Two blobs into a third, as Eltwise makes its top; the per-channel
  // forms in place, as Scale and Bias work.
  dnnl::memory dst = broadcast ? a : dnnl::memory(md, engine());
  DnnlRun run{dnnl::binary(pd), {{DNNL_ARG_SRC_0, a}, {DNNL_ARG_SRC_1, b}, {DNNL_ARG_DST, dst}}};
  time_dnnl(state, run, s, packing);
}

void run_dnnl_batch_norm(benchmark::State& state, const Shape& s) {
  const int packing = packing_for(s.c, true);
  const dnnl::memory::desc md = data_desc(s, packing);
  dnnl::batch_normalization_forward::primitive_desc pd(
      dnnl::batch_normalization_forward::desc(dnnl::prop_kind::forward_inference, md, 1e-5f,
                                              dnnl::normalization_flags::use_global_stats |
                                                  dnnl::normalization_flags::use_scale |
                                                  dnnl::normalization_flags::use_shift),
      engine());
  dnnl::memory src(md, engine());
  fill(src, values(s, 11u, false));
  const dnnl::memory::desc vec({s.c}, dnnl::memory::data_type::f32, dnnl::memory::format_tag::a);
  DnnlRun run{dnnl::batch_normalization_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, src}}};
  int seed = 0;
  for (int arg : {DNNL_ARG_MEAN, DNNL_ARG_VARIANCE, DNNL_ARG_SCALE, DNNL_ARG_SHIFT}) {
    dnnl::memory m(vec, engine());
    fill(m, values({"", s.c, 1, 1}, 77u + seed, arg == DNNL_ARG_VARIANCE));
    run.args[arg] = m;
    seed++;
  }
  time_dnnl(state, run, s, packing);
}

void run_dnnl_prelu(benchmark::State& state, const Shape& s) {
  const int packing = packing_for(s.c, true);
  const dnnl::memory::desc md = data_desc(s, packing);
  const dnnl::memory::desc wd({1, s.c, 1, 1}, dnnl::memory::data_type::f32,
                              dnnl::memory::format_tag::nchw);
  dnnl::prelu_forward::primitive_desc pd(
      dnnl::prelu_forward::desc(dnnl::prop_kind::forward_inference, md, wd), engine());
  dnnl::memory src(md, engine()), weights(wd, engine());
  fill(src, values(s, 11u, false));
  fill(weights, values({"", s.c, 1, 1}, 77u, false));
  DnnlRun run{dnnl::prelu_forward(pd),
              {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, src}}};
  time_dnnl(state, run, s, packing);
}

// The level's packed layout into plain nchw, as Flatten de-interleaves.
void run_dnnl_unpack(benchmark::State& state, const Shape& s) {
  const int packing = packing_for(s.c, true);
  dnnl::memory src(data_desc(s, packing), engine());
  dnnl::memory dst(data_desc(s, 1), engine());
  fill(src, values(s, 11u, false));
  DnnlRun run{dnnl::reorder(src, dst), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}}};
  time_dnnl(state, run, s, packing);
}

// Local response normalisation, window 5, in place.
void run_dnnl_lrn(benchmark::State& state, dnnl::algorithm algorithm, const Shape& s) {
  const dnnl::memory::desc md = data_desc(s, 1);
  dnnl::lrn_forward::primitive_desc pd(dnnl::lrn_forward::desc(dnnl::prop_kind::forward_inference,
                                                               algorithm, md, 5, 1e-4f, 0.75f, 1.f),
                                       engine());
  dnnl::memory src(md, engine()), dst(md, engine());
  fill(src, values(s, 11u, false));
  DnnlRun run{dnnl::lrn_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}};
  time_dnnl(state, run, s, 1);
}

// Pooling of the plane of every channel: kernel kh x kw, strides sh and sw,
// pad on each side.
void run_dnnl_pooling(benchmark::State& state,
                      dnnl::algorithm algorithm,
                      int kh,
                      int kw,
                      int sh,
                      int sw,
                      int pad,
                      const Shape& s) {
  const int packing = packing_for(s.c, true);
  const dnnl::memory::desc md = data_desc(s, packing);
  const int outh = (s.h + 2 * pad - kh) / sh + 1;
  const int outw = (s.w + 2 * pad - kw) / sw + 1;
  const dnnl::memory::desc out({1, s.c, outh, outw}, dnnl::memory::data_type::f32,
                               tag_for(packing));
  dnnl::pooling_forward::primitive_desc pd(
      dnnl::pooling_forward::desc(dnnl::prop_kind::forward_inference, algorithm, md, out, {sh, sw},
                                  {kh, kw}, {pad, pad}, {pad, pad}),
      engine());
  dnnl::memory src(md, engine()), dst(out, engine());
  fill(src, values(s, 11u, false));
  DnnlRun run{dnnl::pooling_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}};
  time_dnnl(state, run, s, packing);
}

// A fold of h and w into one value per channel (plain layout, as Reduction
// takes its blobs).
void run_dnnl_reduction(benchmark::State& state,
                        dnnl::algorithm algorithm,
                        float p,
                        const Shape& s) {
  const dnnl::memory::desc md = data_desc(s, 1);
  const dnnl::memory::desc out({1, s.c, 1, 1}, dnnl::memory::data_type::f32,
                               dnnl::memory::format_tag::nchw);
  dnnl::reduction::primitive_desc pd(dnnl::reduction::desc(algorithm, md, out, p, 0.f), engine());
  dnnl::memory src(md, engine()), dst(out, engine());
  fill(src, values(s, 11u, algorithm == dnnl::algorithm::reduction_mul));
  DnnlRun run{dnnl::reduction(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}};
  time_dnnl(state, run, s, 1);
}

// Times a primitive that leaves its inputs alone (no restoring).
void time_dnnl_reading(benchmark::State& state, DnnlRun& run, const Shape& s, int packing) {
  dnnl::stream stream(engine());
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      run.primitive.execute(stream, run.args);
      stream.wait();
    });
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.c) * s.h * s.w * 4);
  state.SetLabel("packing " + std::to_string(packing));
}

// Two blobs of the shape joined along the channels into a third.
void run_dnnl_concat(benchmark::State& state, const Shape& s) {
  const int packing = packing_for(s.c, true);
  const int out_packing = packing_for(2 * s.c, true);
  const dnnl::memory::desc md = data_desc(s, packing);
  const dnnl::memory::desc out_md = data_desc({"", 2 * s.c, s.h, s.w}, out_packing);
  dnnl::concat::primitive_desc pd(out_md, 1, {md, md}, engine());
  dnnl::memory a(md, engine()), b(md, engine()), dst(out_md, engine());
  fill(a, values(s, 11u, false));
  fill(b, values(s, 12u, false));
  DnnlRun run{dnnl::concat(pd),
              {{DNNL_ARG_MULTIPLE_SRC, a}, {DNNL_ARG_MULTIPLE_SRC + 1, b}, {DNNL_ARG_DST, dst}}};
  time_dnnl_reading(state, run, s, packing);
}

// The level's packed layout into another packing (Slice's conversion).
void run_dnnl_repack(benchmark::State& state, const Shape& s, int to_packing) {
  const int packing = packing_for(s.c, true);
  dnnl::memory src(data_desc(s, packing), engine());
  dnnl::memory dst(data_desc(s, to_packing), engine());
  fill(src, values(s, 11u, false));
  DnnlRun run{dnnl::reorder(src, dst), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}}};
  time_dnnl_reading(state, run, s, packing);
}

// Softmax along the channels, in place, in the level's packing.
void run_dnnl_softmax(benchmark::State& state, const Shape& s) {
  const int packing = packing_for(s.c, true);
  const dnnl::memory::desc md = data_desc(s, packing);
  dnnl::softmax_forward::primitive_desc pd(
      dnnl::softmax_forward::desc(dnnl::prop_kind::forward_inference, md, 1), engine());
  dnnl::memory src(md, engine());
  DnnlRun run{dnnl::softmax_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, src}}};
  time_dnnl(state, run, s, packing);
}

void run_memcpy(benchmark::State& state, const Shape& s, int blobs = 1) {
  const size_t bytes = static_cast<size_t>(s.c) * s.h * s.w * 4 * blobs;
  std::vector<char> a(bytes, 1), b(bytes);
  for (auto _ : state) {
    const double seconds = seconds_of([&] { std::memcpy(b.data(), a.data(), bytes); });
    benchmark::DoNotOptimize(b.data());
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// --------------------------------------------------------------- vector math

using mirava::vexa::VectorFunction;

constexpr int kVectorMathValues = 16384;

struct MathRow {
  const char* name;
  VectorFunction function;
  // The C library's loop over the same values (second: the second argument).
  float (*library)(float, float);
  float low, high;
  bool two_arguments;
};

const MathRow kMathRows[] = {
    {"exp", VectorFunction::kExp, [](float x, float) { return std::exp(x); }, -80, 80, false},
    {"log", VectorFunction::kLog, [](float x, float) { return std::log(x); }, 1e-3f, 1e3f, false},
    {"pow", VectorFunction::kPow, [](float a, float b) { return std::pow(a, b); }, 0.1f, 10, true},
    {"tanh", VectorFunction::kTanhQuotient, [](float x, float) { return std::tanh(x); }, -10, 10,
     false},
    {"sigmoid", VectorFunction::kSigmoid, [](float x, float) { return 1.f / (1.f + std::exp(-x)); },
     -10, 10, false},
    {"sin", VectorFunction::kSin, [](float x, float) { return std::sin(x); }, -100, 100, false},
    {"cosine", VectorFunction::kCosine, [](float x, float) { return std::cos(x); }, -100, 100,
     false},
    {"tan", VectorFunction::kTan, [](float x, float) { return std::tan(x); }, -1.5f, 1.5f, false},
    {"asin", VectorFunction::kAsin, [](float x, float) { return std::asin(x); }, -1, 1, false},
    {"acos", VectorFunction::kAcos, [](float x, float) { return std::acos(x); }, -1, 1, false},
    {"atan", VectorFunction::kAtan, [](float x, float) { return std::atan(x); }, -10, 10, false},
    {"atan2", VectorFunction::kAtan2, [](float y, float x) { return std::atan2(y, x); }, -10, 10,
     true},
    {"reciprocal", VectorFunction::kReciprocal, [](float x, float) { return 1.f / x; }, 0.1f, 10,
     false},
    {"quotient", VectorFunction::kQuotient, [](float a, float b) { return a / b; }, 0.1f, 10, true},
    {"sqrt", VectorFunction::kSqrt, [](float x, float) { return std::sqrt(x); }, 0.1f, 10, false},
    {"rsqrt", VectorFunction::kRSqrt, [](float x, float) { return 1.f / std::sqrt(x); }, 0.1f, 10,
     false},
};

std::vector<float> math_values(float low, float high, unsigned seed) {
  std::vector<float> v(kVectorMathValues);
  unsigned x = seed;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = low + (high - low) * (static_cast<float>(x >> 8) / 16777216.f);
  }
  return v;
}

mirava::vexa::IsaLevel isa_of_level() {
  using mirava::vexa::IsaLevel;
  const std::string& name = level().name;
  return name == "avx512" ? IsaLevel::kAvx512
         : name == "fma"  ? IsaLevel::kFma
         : name == "avx"  ? IsaLevel::kAvx
                          : IsaLevel::kSse2;
}

void run_vector_math(benchmark::State& state, const MathRow& row, int lanes) {
  const std::vector<float> pristine = math_values(row.low, row.high, 5u);
  const std::vector<float> second = math_values(row.low, row.high, 6u);
  std::vector<float> work = pristine;
  const mirava::vexa::VectorMathRoutine run = mirava::vexa::vector_math_routine(isa_of_level());
  for (auto _ : state) {
    std::memcpy(work.data(), pristine.data(), work.size() * 4);
    bool ran = false;
    const double seconds = seconds_of([&] {
      ran = run(row.function, lanes, 0, 0.f, 0.f, work.data(),
                row.two_arguments ? second.data() : nullptr, kVectorMathValues);
    });
    if (!ran) {
      state.SkipWithError("no such width");
      break;
    }
    benchmark::DoNotOptimize(work.data());
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kVectorMathValues);
}

void run_library_math(benchmark::State& state, const MathRow& row) {
  const std::vector<float> pristine = math_values(row.low, row.high, 5u);
  const std::vector<float> second = math_values(row.low, row.high, 6u);
  std::vector<float> work = pristine;
  for (auto _ : state) {
    std::memcpy(work.data(), pristine.data(), work.size() * 4);
    const double seconds = seconds_of([&] {
      for (int i = 0; i < kVectorMathValues; i++)
        work[i] = row.library(work[i], second[i]);
    });
    benchmark::DoNotOptimize(work.data());
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kVectorMathValues);
}

std::vector<int> level_widths() {
  const std::string& name = level().name;
  if (name == "avx512")
    return {16, 8, 4};
  if (name == "fma" || name == "avx")
    return {8, 4};
  return {4};
}

// --------------------------------------------------------------- table

Mat slice_sizes(std::initializer_list<int> sizes) {
  Mat m;
  m.create(static_cast<int>(sizes.size()), 4u);
  std::copy(sizes.begin(), sizes.end(), static_cast<int*>(m.data));
  return m;
}

constexpr int kEmbedVocabulary = 1000;

std::vector<Mat> embed_table(int channels) {
  Mat table;
  table.create(channels * kEmbedVocabulary, 4u);
  const std::vector<float> v = values({"", channels, kEmbedVocabulary, 1}, 5u, false);
  std::memcpy(table.data, v.data(), v.size() * 4);
  return {table};
}

struct Row {
  const char* name;
  OurLayer ours;
  // Registers the reference benchmark of one shape.
  std::function<void(benchmark::State&, const Shape&)> reference;
  const char* reference_name;
};

std::vector<Row> rows() {
  auto none = [](ParamDict&, int) {};
  auto eltwise = [](dnnl::algorithm a, float alpha, float beta, bool positive) {
    return [=](benchmark::State& st, const Shape& s) {
      run_dnnl_eltwise(st, a, alpha, beta, s, positive, true);
    };
  };
  using A = dnnl::algorithm;
  auto channels = [](ParamDict& pd, int c) { pd.set_int(0, c); };
  auto lrn = [](int region) {
    return [=](ParamDict& pd, int) {
      pd.set_int(0, region);
      pd.set_int(1, 5);
      pd.set_float(2, 1e-4f);
    };
  };
  // Pooling: type, kernel, stride, explicit pad on every side, avg_include_pad.
  auto pooling = [](int type, int k, int stride, int pad, int include_pad) {
    return [=](ParamDict& pd, int) {
      pd.set_int(0, type);
      pd.set_int(1, k);
      pd.set_int(2, stride);
      pd.set_int(3, pad);
      pd.set_int(5, 1);
      pd.set_int(6, include_pad);
    };
  };
  auto pool_ref = [](dnnl::algorithm a, int k, int stride, int pad) {
    return [=](benchmark::State& st, const Shape& s) {
      run_dnnl_pooling(st, a, k, k, stride, stride, pad, s);
    };
  };
  // Reduction of h and w (axes 1 and 2 of c, h, w).
  auto reduce = [](int operation) {
    return [=](ParamDict& pd, int) {
      pd.set_int(0, operation);
      pd.set_int(1, 0);
      Mat axes;
      axes.create(2, 4u);
      static_cast<int*>(axes.data)[0] = 1;
      static_cast<int*>(axes.data)[1] = 2;
      pd.set_array(3, axes);
      pd.set_int(5, 1);
    };
  };
  auto reduce_ref = [](dnnl::algorithm a, float p) {
    return [=](benchmark::State& st, const Shape& s) { run_dnnl_reduction(st, a, p, s); };
  };
  return {
      {"AbsVal",
       {"AbsVal", none, 0, true, false, 1},
       eltwise(A::eltwise_abs, 0, 0, false),
       "eltwise_abs"},
      {"BNLL",
       {"BNLL", none, 0, true, false, 1},
       eltwise(A::eltwise_soft_relu, 0, 0, false),
       "eltwise_soft_relu"},
      {"ELU",
       {"ELU", [](ParamDict& pd, int) { pd.set_float(0, 0.1f); }, 0, true, false, 1},
       eltwise(A::eltwise_elu, 0.1f, 0, false),
       "eltwise_elu"},
      // CELU with alpha 1 is ELU with alpha 1.
      {"CELU",
       {"CELU", [](ParamDict& pd, int) { pd.set_float(0, 1.f); }, 0, false, false, 1},
       eltwise(A::eltwise_elu, 1.f, 0, false),
       "eltwise_elu"},
      {"Exp",
       {"Exp", none, 0, true, false, 1},
       eltwise(A::eltwise_exp, 0, 0, false),
       "eltwise_exp"},
      {"Log", {"Log", none, 0, true, true, 1}, eltwise(A::eltwise_log, 0, 0, true), "eltwise_log"},
      {"ReLU",
       {"ReLU", none, 0, true, false, 1},
       eltwise(A::eltwise_relu, 0, 0, false),
       "eltwise_relu"},
      {"Sigmoid",
       {"Sigmoid", none, 0, true, false, 1},
       eltwise(A::eltwise_logistic, 0, 0, false),
       "eltwise_logistic"},
      {"Dropout",
       {"Dropout", [](ParamDict& pd, int) { pd.set_float(0, 0.5f); }, 0, true, false, 1},
       eltwise(A::eltwise_linear, 0.5f, 0, false),
       "eltwise_linear"},
      {"BatchNorm",
       {"BatchNorm", channels, 4, true, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_batch_norm(st, s); },
       "batch_normalization"},
      {"PReLU",
       {"PReLU", channels, 1, true, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_prelu(st, s); },
       "prelu"},
      {"Eltwise_add",
       {"Eltwise", [](ParamDict& pd, int) { pd.set_int(0, 1); }, 0, true, false, 2},
       [](benchmark::State& st, const Shape& s) { run_dnnl_binary(st, A::binary_add, s, false); },
       "binary_add"},
      {"Eltwise_mul",
       {"Eltwise", [](ParamDict& pd, int) { pd.set_int(0, 0); }, 0, true, false, 2},
       [](benchmark::State& st, const Shape& s) { run_dnnl_binary(st, A::binary_mul, s, false); },
       "binary_mul"},
      {"Eltwise_max",
       {"Eltwise", [](ParamDict& pd, int) { pd.set_int(0, 2); }, 0, true, false, 2},
       [](benchmark::State& st, const Shape& s) { run_dnnl_binary(st, A::binary_max, s, false); },
       "binary_max"},
      {"Scale",
       {"Scale", channels, 1, true, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_binary(st, A::binary_mul, s, true); },
       "binary_mul (per channel, nchw)"},
      {"Bias",
       {"Bias", channels, 1, false, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_binary(st, A::binary_add, s, true); },
       "binary_add (per channel, nchw)"},
      {"Flatten",
       {"Flatten", none, 0, true, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_unpack(st, s); },
       "reorder to nchw"},
      // Half the channels from channel 4, one row off each end.
      {"Crop",
       {"Crop",
        [](ParamDict& pd, int c) {
          pd.set_int(2, 4);
          pd.set_int(5, c / 8 * 4);
          pd.set_int(1, 1);
          pd.set_int(7, 1);
          pd.set_int(3, -233);
          pd.set_int(4, -233);
        },
        0, true, false, 1},
       [](benchmark::State& st, const Shape& s) { run_memcpy(st, s); },
       "memcpy"},
      // Softmax along c and TanH.
      {"Softmax",
       {"Softmax", none, 0, true, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_softmax(st, s); },
       "softmax (axis c)"},
      {"TanH",
       {"TanH", none, 0, true, false, 1},
       eltwise(A::eltwise_tanh, 0, 0, false),
       "eltwise_tanh"},
      {"Threshold",
       {"Threshold", none, 0, false, false, 1},
       [](benchmark::State& st, const Shape& s) { run_memcpy(st, s); },
       "memcpy"},
      // LRN, Pooling and Reduction.
      {"LRN_across",
       {"LRN", lrn(0), 0, false, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_lrn(st, A::lrn_across_channels, s); },
       "lrn_across_channels"},
      {"LRN_within",
       {"LRN", lrn(1), 0, false, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_lrn(st, A::lrn_within_channel, s); },
       "lrn_within_channel"},
      {"Pooling_max_2x2s2",
       {"Pooling", pooling(0, 2, 2, 0, 0), 0, true, false, 1},
       pool_ref(A::pooling_max, 2, 2, 0),
       "pooling_max"},
      {"Pooling_max_3x3s2",
       {"Pooling", pooling(0, 3, 2, 1, 0), 0, true, false, 1},
       pool_ref(A::pooling_max, 3, 2, 1),
       "pooling_max"},
      {"Pooling_avg_3x3s2_pad",
       {"Pooling", pooling(1, 3, 2, 1, 1), 0, true, false, 1},
       pool_ref(A::pooling_avg_include_padding, 3, 2, 1),
       "pooling_avg_include_padding"},
      {"Pooling_avg_3x3s2_nopad",
       {"Pooling", pooling(1, 3, 2, 1, 0), 0, true, false, 1},
       pool_ref(A::pooling_avg_exclude_padding, 3, 2, 1),
       "pooling_avg_exclude_padding"},
      {"Reduction_sum",
       {"Reduction", reduce(0), 0, false, false, 1},
       reduce_ref(A::reduction_sum, 0.f),
       "reduction_sum"},
      {"Reduction_mean",
       {"Reduction", reduce(3), 0, false, false, 1},
       reduce_ref(A::reduction_mean, 0.f),
       "reduction_mean"},
      {"Reduction_max",
       {"Reduction", reduce(4), 0, false, false, 1},
       reduce_ref(A::reduction_max, 0.f),
       "reduction_max"},
      {"Reduction_mul",
       {"Reduction", reduce(6), 0, false, true, 1},
       reduce_ref(A::reduction_mul, 0.f),
       "reduction_mul"},
      {"Reduction_norm_l2",
       {"Reduction", reduce(8), 0, false, false, 1},
       reduce_ref(A::reduction_norm_lp_sum, 2.f),
       "reduction_norm_lp_sum"},
      // UnaryOp (op_type) next to the oneDNN eltwise of the same function.
      {"UnaryOp_abs",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 0); }, 0, true, false, 1},
       eltwise(A::eltwise_abs, 0, 0, false),
       "eltwise_abs"},
      {"UnaryOp_square",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 4); }, 0, true, false, 1},
       eltwise(A::eltwise_square, 0, 0, false),
       "eltwise_square"},
      {"UnaryOp_sqrt",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 5); }, 0, true, true, 1},
       eltwise(A::eltwise_sqrt, 0, 0, true),
       "eltwise_sqrt"},
      {"UnaryOp_exp",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 7); }, 0, true, false, 1},
       eltwise(A::eltwise_exp, 0, 0, false),
       "eltwise_exp"},
      {"UnaryOp_log",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 8); }, 0, true, true, 1},
       eltwise(A::eltwise_log, 0, 0, true),
       "eltwise_log"},
      {"UnaryOp_tanh",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 16); }, 0, true, false, 1},
       eltwise(A::eltwise_tanh, 0, 0, false),
       "eltwise_tanh"},
      {"UnaryOp_round",
       {"UnaryOp", [](ParamDict& pd, int) { pd.set_int(0, 18); }, 0, true, false, 1},
       eltwise(A::eltwise_round, 0, 0, false),
       "eltwise_round"},
      // Shape and data-movement layers: bytes moved next to oneDNN where it
      // has the operation and next to a memcpy of the same bytes.
      {"Concat",
       {"Concat", none, 0, true, false, 2},
       [](benchmark::State& st, const Shape& s) { run_dnnl_concat(st, s); },
       "concat"},
      {"Concat_memcpy",
       {"Concat", none, 0, true, false, 2},
       [](benchmark::State& st, const Shape& s) { run_memcpy(st, s, 2); },
       "memcpy"},
      // Halves along the channels: block copies in the bottom's packing.
      {"Slice_memcpy",
       {"Slice",
        [](ParamDict& pd, int) {
          pd.set_array(0, slice_sizes({-233, -233}));
        },
        0, true, false, 1, 2},
       [](benchmark::State& st, const Shape& s) { run_memcpy(st, s); },
       "memcpy"},
      // 8 channels, then the rest: tops packed by 8 at most, so the walk
      // repacks the bottom as a reorder to that packing does.
      {"Slice_8_rest",
       {"Slice",
        [](ParamDict& pd, int) {
          pd.set_array(0, slice_sizes({8, -233}));
        },
        0, true, false, 1, 2},
       [](benchmark::State& st, const Shape& s) {
         run_dnnl_repack(st, s, s.c % 8 == 0 ? std::min(level().max_packing, 8) : 1);
       },
       "reorder to packing 8 (4 at SSE2)"},
      // To 1-D: the flattening unpacks.
      {"Reshape_1d",
       {"Reshape", [](ParamDict& pd, int) { pd.set_int(0, -1); }, 0, true, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_unpack(st, s); },
       "reorder to nchw"},
      // To rows of the channels: unpacked, then packed again by rows.
      {"Reshape_2d_memcpy",
       {"Reshape",
        [](ParamDict& pd, int c) {
          pd.set_int(0, -1);
          pd.set_int(1, c);
        },
        0, true, false, 1},
       [](benchmark::State& st, const Shape& s) { run_memcpy(st, s); },
       "memcpy"},
      // One row of `c` floats per position of a channel (rows per second).
      {"Embed_rows_memcpy",
       {"Embed",
        [](ParamDict& pd, int c) {
          pd.set_int(0, c);
          pd.set_int(1, kEmbedVocabulary);
          pd.set_int(3, c * kEmbedVocabulary);
        },
        0, false, false, 1, 1, embed_table, kEmbedVocabulary},
       [](benchmark::State& st, const Shape& s) { run_memcpy(st, s); },
       "memcpy"},
      // The five largest of every value (values per second).
      {"ArgMax_values_memcpy",
       {"ArgMax",
        [](ParamDict& pd, int) {
          pd.set_int(0, 1);
          pd.set_int(1, 5);
        },
        0, false, false, 1},
       [](benchmark::State& st, const Shape& s) { run_memcpy(st, s); },
       "memcpy"},
  };
}

// ---------------------------------------------- Packing, Quantize, Dequantize
//
// The conversions the runtime runs on every blob that changes packing or
// precision, next to oneDNN reorders: Packing 1 -> P ("pack") and P -> 1
// ("unpack") against nchw <-> nChw{P}c (P the level's widest packing);
// Quantize of the packed fp32 blob with per-channel scales against an f32 ->
// s8 reorder with per-channel output scales into nChw8c (our int8 top is
// packed by 8); Dequantize of the packed int32 blob with per-channel scales
// against an s32 -> f32 reorder with the same scales. Shapes: 64×56×56 and
// 256×14×14 (c×h×w), and a 2-D blob of 1024 rows of 64 (rows packed), which
// oneDNN sees as 1024 channels of 1×64 (the same bytes). The bytes counted
// are those read plus those written. Tops persist across iterations, and
// our blobs come from a pool as in a net, so neither side allocates from the
// system while timed.

struct ConversionShape {
  const char* name;
  int dims;  // 2: `lines` rows of w; 3: `lines` channels of h×w
  int lines, h, w;
};
const ConversionShape kConversionShapes[] = {{"64x56x56", 3, 64, 56, 56},
                                             {"256x14x14", 3, 256, 14, 14},
                                             {"2d1024x64", 2, 1024, 1, 64}};

enum class Conversion { kPack, kUnpack, kQuantize, kDequantize };

// Bytes of one scalar read and written.
int64_t conversion_bytes(Conversion kind, const ConversionShape& s) {
  const int64_t scalars = static_cast<int64_t>(s.lines) * s.h * s.w;
  return scalars * (kind == Conversion::kQuantize ? 4 + 1 : 4 + 4);
}

Mat conversion_blob(Conversion kind, const ConversionShape& s) {
  const std::vector<float> v = values({"", s.lines, s.h, s.w}, 11u, false);
  Mat m;
  if (s.dims == 2)
    m.create(s.w, s.lines, 4u);
  else
    m.create(s.w, s.h, s.lines, 4u);
  const size_t plane = static_cast<size_t>(s.h) * s.w;
  const size_t stride = s.dims == 2 ? plane : m.cstep;
  for (int q = 0; q < s.lines; q++) {
    float* out = static_cast<float*>(m.data) + q * stride;
    for (size_t i = 0; i < plane; i++) {
      const float f = v[q * plane + i];
      if (kind == Conversion::kDequantize) {
        const int32_t accumulator = static_cast<int32_t>(f * 100000.f);
        std::memcpy(out + i, &accumulator, 4);
      } else {
        out[i] = f;
      }
    }
  }
  return m;
}

std::vector<float> conversion_scales(int lines) {
  std::vector<float> v = values({"", lines, 1, 1}, 77u, true);
  for (float& f : v)
    f *= 20.f;
  return v;
}

void run_conversion_ours(benchmark::State& state, Conversion kind, const ConversionShape& s) {
  const int packing = packing_for(s.lines, true);
  const char* type = kind == Conversion::kQuantize     ? "Quantize"
                     : kind == Conversion::kDequantize ? "Dequantize"
                                                       : "Packing";
  const int index = mirava::vexa::layer_type_index(type);
  mirava::vexa::LayerCreator creator = level().table[index].creator;
  if (!creator)
    creator = mirava::vexa::layer_registry[index].creator;
  std::unique_ptr<Layer> layer(creator(nullptr));
  // Blobs and temporaries from a pool, as a net gives its layers.
  mirava::vexa::PoolAllocator pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.blob_alloc = &pool;
  ParamDict pd;
  Mat weights[1];
  if (kind == Conversion::kPack || kind == Conversion::kUnpack) {
    pd.set_int(0, kind == Conversion::kPack ? packing : 1);
  } else {
    pd.set_int(0, s.lines);
    const std::vector<float> scales = conversion_scales(s.lines);
    weights[0].create(s.lines, 4u);
    std::memcpy(weights[0].data, scales.data(), scales.size() * 4);
  }
  mirava::vexa::MatArrayModelBin model_bin(weights);
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  Mat bottom = conversion_blob(kind, s);
  if (kind != Conversion::kPack) {
    Mat packed;
    mirava::vexa::repack_mat(bottom, packed, packing, opt);
    bottom = packed;
  }
  Mat top;
  for (auto _ : state) {
    int result = 0;
    const double seconds = seconds_of([&] { result = layer->forward(bottom, top, opt); });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * conversion_bytes(kind, s));
  state.SetLabel("packing " + std::to_string(packing) + " -> " + std::to_string(top.packing));
  layer->destroy_pipeline(opt);
}

void run_conversion_dnnl(benchmark::State& state, Conversion kind, const ConversionShape& s) {
  const int packing = packing_for(s.lines, true);
  using dt = dnnl::memory::data_type;
  const dnnl::memory::dims dims = {1, s.lines, s.h, s.w};
  dnnl::memory::desc src_md, dst_md;
  switch (kind) {
    case Conversion::kPack:
      src_md = dnnl::memory::desc(dims, dt::f32, tag_for(1));
      dst_md = dnnl::memory::desc(dims, dt::f32, tag_for(packing));
      break;
    case Conversion::kUnpack:
      src_md = dnnl::memory::desc(dims, dt::f32, tag_for(packing));
      dst_md = dnnl::memory::desc(dims, dt::f32, tag_for(1));
      break;
    case Conversion::kQuantize:
      src_md = dnnl::memory::desc(dims, dt::f32, tag_for(packing));
      dst_md = dnnl::memory::desc(dims, dt::s8, tag_for(8));
      break;
    case Conversion::kDequantize:
      src_md = dnnl::memory::desc(dims, dt::s32, tag_for(packing));
      dst_md = dnnl::memory::desc(dims, dt::f32, tag_for(packing));
      break;
  }
  dnnl::primitive_attr attr;
  if (kind == Conversion::kQuantize || kind == Conversion::kDequantize)
    attr.set_output_scales(1 << 1, conversion_scales(s.lines));
  dnnl::memory src(src_md, engine()), dst(dst_md, engine());
  // Scalar values of the right kind; their order does not change the time.
  const Mat plain = conversion_blob(kind, s);
  std::memcpy(src.get_data_handle(), plain.data, std::min(src_md.get_size(), blob_bytes(plain)));
  dnnl::reorder reorder(dnnl::reorder::primitive_desc(engine(), src_md, engine(), dst_md, attr));
  dnnl::stream stream(engine());
  std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}};
  time_execute(state, stream, reorder, args);
  state.SetBytesProcessed(state.iterations() * conversion_bytes(kind, s));
  state.SetLabel("packing " + std::to_string(packing));
}

// The CRNN's poolings of the frequency axis: a max over two rows, stride 2
// down and 1 across, on the three blocks' outputs.
void register_column_pooling_rows() {
  const Shape kCrnnShapes[] = {
      {"32x80x200", 32, 80, 200}, {"64x40x200", 64, 40, 200}, {"64x20x200", 64, 20, 200}};
  const OurLayer pooling{"Pooling",
                         [](ParamDict& pd, int) {
                           pd.set_int(0, 0);
                           pd.set_int(1, 1);
                           pd.set_int(11, 2);
                           pd.set_int(2, 1);
                           pd.set_int(12, 2);
                           pd.set_int(5, 1);
                         },
                         0,
                         true,
                         false,
                         1};
  for (const Shape& s : kCrnnShapes) {
    const std::string name = "Pooling_max_1x2s1x2/" + level().name + "/" + s.name;
    benchmark::RegisterBenchmark(("ours/" + name).c_str(), [pooling, s](benchmark::State& st) {
      run_ours(st, pooling, s);
    })->UseManualTime();
    benchmark::RegisterBenchmark(("reference/" + name).c_str(), [s](benchmark::State& st) {
      run_dnnl_pooling(st, dnnl::algorithm::pooling_max, 2, 1, 2, 1, 0, s);
    })->UseManualTime();
  }
}

void register_conversion_rows() {
  const std::pair<const char*, Conversion> kRows[] = {{"Packing_pack", Conversion::kPack},
                                                      {"Packing_unpack", Conversion::kUnpack},
                                                      {"Quantize", Conversion::kQuantize},
                                                      {"Dequantize", Conversion::kDequantize}};
  for (const auto& row : kRows) {
    for (const ConversionShape& s : kConversionShapes) {
      const std::string suffix = "/" + level().name + "/" + s.name;
      const Conversion kind = row.second;
      benchmark::RegisterBenchmark(
          ("ours/" + std::string(row.first) + suffix).c_str(),
          [kind, s](benchmark::State& st) { run_conversion_ours(st, kind, s); })
          ->UseManualTime();
      benchmark::RegisterBenchmark(
          ("reference/" + std::string(row.first) + suffix).c_str(),
          [kind, s](benchmark::State& st) { run_conversion_dnnl(st, kind, s); })
          ->UseManualTime();
    }
  }
}

// --------------------------------------------------------------- Gemm

struct GemmShape {
  const char* name;
  int M, N, K;
  bool constant_a;
};
const GemmShape kGemmShapes[] = {
    {"64x64x64_constA", 64, 64, 64, true},
    {"64x64x64_bottoms", 64, 64, 64, false},
    {"256x256x256_constA", 256, 256, 256, true},
    {"256x256x256_bottoms", 256, 256, 256, false},
    {"512x512x512_constA", 512, 512, 512, true},
    {"512x512x512_bottoms", 512, 512, 512, false},
    {"1024x1024x1024_constA", 1024, 1024, 1024, true},
    {"1024x1024x1024_bottoms", 1024, 1024, 1024, false},
    {"512x64x512_constA", 512, 64, 512, true},
    {"512x64x512_bottoms", 512, 64, 512, false},
    {"256x64x256_constA", 256, 64, 256, true},
    {"768x1x256_constA", 768, 1, 256, true},
    {"768x1x256_bottoms", 768, 1, 256, false},
};

std::vector<float> gemm_values(size_t count, unsigned seed) {
  std::vector<float> v(count);
  unsigned x = seed;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(x >> 8) / static_cast<float>(1u << 24) * 2.f - 1.f;
  }
  return v;
}

// A rows × cols matrix as a 2-D blob, packed along its rows as the extractor
// packs it at this level.
Mat gemm_blob(int rows, int cols, const std::vector<float>& v, bool pack) {
  Mat m;
  m.create(cols, rows, 4u);
  std::memcpy(m.data, v.data(), v.size() * 4);
  const int packing = pack ? packing_for(rows, true) : 1;
  if (packing == 1)
    return m;
  Mat packed;
  mirava::vexa::repack_mat(m, packed, packing, NetOptions());
  return packed;
}

void set_gemm_counters(benchmark::State& state, const GemmShape& g) {
  state.counters["flop"] = 2.0 * g.M * g.N * g.K;
}

void run_gemm_ours(benchmark::State& state, const GemmShape& g) {
  const int type = mirava::vexa::layer_type_index("Gemm");
  std::unique_ptr<Layer> layer(level().table[type].creator(nullptr));
  // Scratch and outputs from pools, as the extractor hands them.
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  const std::vector<float> a = gemm_values(static_cast<size_t>(g.M) * g.K, 5u);
  const std::vector<float> b = gemm_values(static_cast<size_t>(g.K) * g.N, 6u);
  std::vector<Mat> weights;
  if (g.constant_a) {
    pd.set_int(4, 1);
    pd.set_int(7, g.M);
    pd.set_int(9, g.K);
    weights.push_back(gemm_blob(g.M, g.K, a, false));
  }
  mirava::vexa::MatArrayModelBin model_bin(weights.data());
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  std::vector<Mat> bottoms;
  if (!g.constant_a)
    bottoms.push_back(gemm_blob(g.M, g.K, a, true));
  bottoms.push_back(gemm_blob(g.K, g.N, b, true));
  std::vector<Mat> tops(1);
  for (auto _ : state) {
    int result = 0;
    const double seconds = seconds_of([&] { result = layer->forward(bottoms, tops, opt); });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  set_gemm_counters(state, g);
  state.SetLabel("output packing " + std::to_string(tops[0].packing));
  layer->destroy_pipeline(opt);
  tops.clear();
  bottoms.clear();
}

void run_gemm_dnnl(benchmark::State& state, const GemmShape& g) {
  using tag = dnnl::memory::format_tag;
  using dt = dnnl::memory::data_type;
  const dnnl::memory::desc a_plain({g.M, g.K}, dt::f32, tag::ab);
  const dnnl::memory::desc b_desc({g.K, g.N}, dt::f32, tag::ab);
  const dnnl::memory::desc c_desc({g.M, g.N}, dt::f32, tag::ab);
  // A constant: the layout the primitive prefers, reordered once.
  const dnnl::memory::desc a_desc =
      g.constant_a ? dnnl::memory::desc({g.M, g.K}, dt::f32, tag::any) : a_plain;
  const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_desc, b_desc, c_desc), engine());
  dnnl::stream stream(engine());
  dnnl::memory a_user(a_plain, engine());
  std::vector<float> a = gemm_values(static_cast<size_t>(g.M) * g.K, 5u);
  std::memcpy(a_user.get_data_handle(), a.data(), a.size() * 4);
  dnnl::memory a_mem = a_user;
  if (pd.src_desc() != a_plain) {
    a_mem = dnnl::memory(pd.src_desc(), engine());
    dnnl::reorder(a_user, a_mem).execute(stream, a_user, a_mem);
    stream.wait();
  }
  dnnl::memory b_mem(b_desc, engine());
  fill(b_mem, gemm_values(static_cast<size_t>(g.K) * g.N, 6u));
  dnnl::memory c_mem(c_desc, engine());
  dnnl::matmul matmul(pd);
  std::unordered_map<int, dnnl::memory> args = {
      {DNNL_ARG_SRC, a_mem}, {DNNL_ARG_WEIGHTS, b_mem}, {DNNL_ARG_DST, c_mem}};
  time_execute(state, stream, matmul, args);
  set_gemm_counters(state, g);
}

void run_gemm_openblas(benchmark::State& state, const GemmShape& g) {
  const std::vector<float> a = gemm_values(static_cast<size_t>(g.M) * g.K, 5u);
  const std::vector<float> b = gemm_values(static_cast<size_t>(g.K) * g.N, 6u);
  std::vector<float> c(static_cast<size_t>(g.M) * g.N);
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, g.M, g.N, g.K, 1.f, a.data(), g.K,
                  b.data(), g.N, 0.f, c.data(), g.N);
    });
    state.SetIterationTime(seconds);
  }
  set_gemm_counters(state, g);
}

bool select_level() {
  const char* cap = std::getenv("MIRAVA_VEXA_ISA_CAP");
  const std::string name = cap && *cap ? cap : "";
  using mirava::vexa::IsaLevel;
  const IsaLevel have = mirava::vexa::cpu_isa_level();
  struct Entry {
    const char* name;
    IsaLevel level;
    const LayerRegistryEntry* table;
    int packing;
    dnnl::cpu_isa isa;
  };
  const Entry kLevels[] = {
      {"avx512", IsaLevel::kAvx512, mirava::vexa::layer_registry_avx512, 16,
       dnnl::cpu_isa::avx512_core},
      {"fma", IsaLevel::kFma, mirava::vexa::layer_registry_fma, 8, dnnl::cpu_isa::avx2},
      {"avx", IsaLevel::kAvx, mirava::vexa::layer_registry_avx, 8, dnnl::cpu_isa::avx},
      {"sse2", IsaLevel::kSse2, mirava::vexa::layer_registry_sse2, 4, dnnl::cpu_isa::sse41},
  };
  for (const Entry& e : kLevels) {
    // The cap (or, without one, the best level) once the CPU has it; AVX2
    // runs the FMA classes.
    if (static_cast<int>(have) < static_cast<int>(e.level))
      continue;
    if (!name.empty() && name != e.name && !(name == "avx2" && e.level == IsaLevel::kFma))
      continue;
    level() = {e.name, e.table, e.packing, e.isa};
    const char* uncapped = std::getenv("MIRAVA_BENCH_DNNL_UNCAPPED");
    if (!(uncapped && *uncapped == '1'))
      dnnl::set_max_cpu_isa(e.isa);
    return true;
  }
  return false;
}

}  // namespace

// ------------------------------------------ Padding and the shape layers
//
// On the shapes of the layers' own use: Permute (to channels innermost, order
// 3) next to a oneDNN reorder nchw -> nhwc; ShuffleChannel (2 groups) next to
// shuffle_forward; InstanceNorm next to layer_normalization over {C, H·W};
// Clip (0..6) next to eltwise_clip_v2 in the level's packed layout. Padding
// (one element on each side of the plane, constant) and Normalize (over the
// channels at each position) have no oneDNN primitive: they are timed next to
// a memcpy of their output bytes.
const Shape kShapeLayerShapes[] = {{"64x56x56", 64, 56, 56},
                                   {"256x14x14", 256, 14, 14},
                                   {"24x112x112", 24, 112, 112}};

void run_dnnl_nchw_to_nhwc(benchmark::State& state, const Shape& s) {
  dnnl::memory src(data_desc(s, 1), engine());
  dnnl::memory dst(dnnl::memory::desc({1, s.c, s.h, s.w}, dnnl::memory::data_type::f32,
                                      dnnl::memory::format_tag::nhwc),
                   engine());
  fill(src, values(s, 11u, false));
  DnnlRun run{dnnl::reorder(src, dst), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}}};
  time_dnnl(state, run, s, 1);
}

void run_dnnl_shuffle(benchmark::State& state, const Shape& s) {
  const int packing = packing_for(s.c, true);
  const dnnl::memory::desc md = data_desc(s, packing);
  dnnl::shuffle_forward::primitive_desc pd(
      dnnl::shuffle_forward::desc(dnnl::prop_kind::forward_inference, md, 1, s.c / 2), engine());
  dnnl::memory src(md, engine()), dst(md, engine());
  fill(src, values(s, 11u, false));
  DnnlRun run{dnnl::shuffle_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}};
  time_dnnl(state, run, s, packing);
}

void run_dnnl_layer_norm(benchmark::State& state, const Shape& s) {
  const dnnl::memory::desc md({s.c, s.h * s.w}, dnnl::memory::data_type::f32,
                              dnnl::memory::format_tag::ab);
  dnnl::layer_normalization_forward::primitive_desc pd(
      dnnl::layer_normalization_forward::desc(
          dnnl::prop_kind::forward_inference, md, 1e-3f,
          dnnl::normalization_flags::use_scale | dnnl::normalization_flags::use_shift),
      engine());
  dnnl::memory src(md, engine());
  fill(src, values(s, 11u, false));
  const dnnl::memory::desc vec({s.h * s.w}, dnnl::memory::data_type::f32,
                               dnnl::memory::format_tag::a);
  dnnl::memory scale(vec, engine()), shift(vec, engine());
  fill(scale, values({"", 1, 1, s.h * s.w}, 3u, true));
  fill(shift, values({"", 1, 1, s.h * s.w}, 4u, false));
  DnnlRun run{
      dnnl::layer_normalization_forward(pd),
      {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, src}, {DNNL_ARG_SCALE, scale}, {DNNL_ARG_SHIFT, shift}}};
  time_dnnl(state, run, s, 1);
}

void register_shape_layer_rows() {
  const Row kRows[] = {
      {"Padding",
       {"Padding",
        [](ParamDict& pd, int) {
          for (int id = 0; id < 4; id++)
            pd.set_int(id, 1);
        },
        0, true, false, 1},
       [](benchmark::State& st, const Shape& s) {
         run_memcpy(st, {s.name, s.c, s.h + 2, s.w + 2});
       },
       "memcpy of the output"},
      {"Normalize",
       {"Normalize", [](ParamDict& pd, int c) { pd.set_int(3, c); }, 1, false, false, 1},
       [](benchmark::State& st, const Shape& s) { run_memcpy(st, s); },
       "memcpy of the output"},
      {"Permute",
       {"Permute", [](ParamDict& pd, int) { pd.set_int(0, 3); }, 0, false, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_nchw_to_nhwc(st, s); },
       "reorder nchw -> nhwc"},
      {"ShuffleChannel",
       {"ShuffleChannel", [](ParamDict& pd, int) { pd.set_int(0, 2); }, 0, true, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_shuffle(st, s); },
       "shuffle_forward"},
      {"InstanceNorm",
       {"InstanceNorm", [](ParamDict& pd, int c) { pd.set_int(0, c); }, 2, false, false, 1},
       [](benchmark::State& st, const Shape& s) { run_dnnl_layer_norm(st, s); },
       "layer_normalization {C, HW}"},
      {"Clip",
       {"Clip",
        [](ParamDict& pd, int) {
          pd.set_float(0, 0.f);
          pd.set_float(1, 6.f);
        },
        0, true, false, 1},
       [](benchmark::State& st, const Shape& s) {
         run_dnnl_eltwise(st, dnnl::algorithm::eltwise_clip_v2, 0.f, 6.f, s, false, true);
       },
       "eltwise_clip_v2"},
  };
  for (const Row& row : kRows) {
    for (const Shape& s : kShapeLayerShapes) {
      const std::string suffix = "/" + level().name + "/" + s.name;
      benchmark::RegisterBenchmark(("ours/" + std::string(row.name) + suffix).c_str(),
                                   [row, s](benchmark::State& st) { run_ours(st, row.ours, s); })
          ->UseManualTime();
      benchmark::RegisterBenchmark(("reference/" + std::string(row.name) + suffix).c_str(),
                                   [row, s](benchmark::State& st) { row.reference(st, s); })
          ->UseManualTime();
    }
  }
  // ShuffleChannel on shufflenet_v2_x1_0's blobs (116, 232 and 464 channels).
  const Shape kChannelShuffleShapes[] = {
      {"116x28x28", 116, 28, 28}, {"232x14x14", 232, 14, 14}, {"464x7x7", 464, 7, 7}};
  const Row& shuffle = kRows[3];
  for (const Shape& s : kChannelShuffleShapes) {
    const std::string suffix = "/" + level().name + "/" + s.name;
    benchmark::RegisterBenchmark(
        ("ours/" + std::string(shuffle.name) + suffix).c_str(),
        [shuffle, s](benchmark::State& st) { run_ours(st, shuffle.ours, s); })
        ->UseManualTime();
    benchmark::RegisterBenchmark(("reference/" + std::string(shuffle.name) + suffix).c_str(),
                                 [shuffle, s](benchmark::State& st) { shuffle.reference(st, s); })
        ->UseManualTime();
  }
}

// ------------------------- MVN, region layers, BinaryOp, Softmax, RNN, LSTM
//
// Layers whose blobs are not one c×h×w shape, each with its own bottoms:
// MVN (variance, per channel) next to layer_normalization over {C, H·W};
// SPP (max, three levels: 1, 2 and 4 bins a side) next to three oneDNN
// pooling_max primitives of the same windows; ROIPooling of the whole map
// into 7×7 bins next to pooling_max 8×8 stride 8 (the same windows); these
// two take plain blobs, oneDNN gets the level's packed layout;
// Proposal (9 anchors on a 38×50 map) alone: oneDNN has no counterpart, its
// rows give absolute times. BinaryOp add, sub, mul, div, max and min next to
// oneDNN binary on 64×56×56: same shape (a new top), one value per channel
// and a constant (in place), in the level's packing; pow and atan2 (same
// shape) next to a loop of powf / atan2f. Softmax of 8 rows of 1000 along w
// (rows packed as the extractor packs them; oneDNN gets plain rows). RNN
// (tanh, I = N = 128) and LSTM (I = C = 256, and with a projection to
// N = 128) over T = 100 steps of batch 1 next to vanilla_rnn and lstm with
// weights in the layout oneDNN prefers, reordered once.

// A blob of the layer's own shape: dims 1 to 3, values in logical order.
struct BlobShape {
  int dims, w, h, c;
  size_t count() const { return static_cast<size_t>(w) * h * c; }
};

Mat plain_blob(const BlobShape& s, const std::vector<float>& v) {
  Mat m;
  if (s.dims == 1)
    m.create(s.w, 4u);
  else if (s.dims == 2)
    m.create(s.w, s.h, 4u);
  else
    m.create(s.w, s.h, s.c, 4u);
  const size_t plane = static_cast<size_t>(s.w) * s.h;
  for (int q = 0; q < m.c; q++)
    std::memcpy(static_cast<float*>(m.data) + q * m.cstep, v.data() + q * plane, plane * 4);
  return m;
}

// Small values of both signs (or positive), `count` of them.
std::vector<float> small_values(size_t count, unsigned seed, float scale, bool positive) {
  std::vector<float> v = values({"", 1, 1, static_cast<int>(count)}, seed, positive);
  for (float& f : v)
    f *= scale;
  return v;
}

struct BlobLayer {
  const char* type;
  std::function<void(ParamDict&)> params;
  std::function<std::vector<Mat>()> weights;  // null: none
  std::function<std::vector<Mat>()> bottoms;  // plain blobs
  bool packs;                                 // packed as the extractor packs them
  int tops;
  int64_t bytes;  // per iteration, for the rate
};

void run_blob_layer(benchmark::State& state, const BlobLayer& spec) {
  const int type = mirava::vexa::layer_type_index(spec.type);
  mirava::vexa::LayerCreator creator = level().table[type].creator;
  if (!creator)
    creator = mirava::vexa::layer_registry[type].creator;
  std::unique_ptr<Layer> layer(creator(nullptr));
  static mirava::vexa::PoolAllocator blob_pool;
  static mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  spec.params(pd);
  std::vector<Mat> weights;
  if (spec.weights)
    weights = spec.weights();
  mirava::vexa::MatArrayModelBin model_bin(weights.data());
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  std::vector<Mat> pristine = spec.bottoms();
  int packing = 1;
  for (Mat& m : pristine) {
    const int scalars = m.dims == 1 ? m.w : m.dims == 2 ? m.h : m.c;
    const int target = packing_for(scalars, spec.packs && layer->supports_packing);
    if (target != 1) {
      Mat packed;
      mirava::vexa::repack_mat(m, packed, target, NetOptions());
      m = packed;
    }
    packing = std::max(packing, target);
  }
  std::vector<Mat> work;
  for (const Mat& m : pristine)
    work.push_back(m.clone());
  std::vector<Mat> tops(spec.tops);
  for (auto _ : state) {
    std::memcpy(work[0].data, pristine[0].data, blob_bytes(pristine[0]));
    int result = 0;
    const double seconds = seconds_of([&] {
      if (!layer->single_blob_io)
        result = layer->forward(work, tops, opt);
      else if (layer->supports_in_place)
        result = layer->forward_in_place(work[0], opt);
      else
        result = layer->forward(work[0], tops[0], opt);
    });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * spec.bytes);
  state.SetLabel("packing " + std::to_string(packing));
  layer->destroy_pipeline(opt);
}

// Runs `primitives` one after the other on their arguments, none in place.
void time_dnnl_sequence(benchmark::State& state, std::vector<DnnlRun>& runs, int64_t bytes) {
  dnnl::stream stream(engine());
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      for (DnnlRun& run : runs)
        run.primitive.execute(stream, run.args);
      stream.wait();
    });
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

const Shape kRegionShape = {"64x56x56", 64, 56, 56};

// Max pooling of every channel in windows of k, stride k, no padding, in
// the level's packed layout (oneDNN's fast one; ours take plain blobs).
DnnlRun dnnl_window_max(const Shape& s, int k, dnnl::memory& src) {
  const dnnl::memory::desc out({1, s.c, s.h / k, s.w / k}, dnnl::memory::data_type::f32,
                               tag_for(packing_for(s.c, true)));
  dnnl::pooling_forward::primitive_desc pd(
      dnnl::pooling_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_max,
                                  src.get_desc(), out, {k, k}, {k, k}, {0, 0}, {0, 0}),
      engine());
  dnnl::memory dst(out, engine());
  return {dnnl::pooling_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}};
}

void run_dnnl_pyramid(benchmark::State& state, const Shape& s, std::initializer_list<int> windows) {
  dnnl::memory src(data_desc(s, packing_for(s.c, true)), engine());
  fill(src, values(s, 11u, false));
  std::vector<DnnlRun> runs;
  for (int k : windows)
    runs.push_back(dnnl_window_max(s, k, src));
  time_dnnl_sequence(state, runs, static_cast<int64_t>(s.c) * s.h * s.w * 4);
}

// Two operands (or one and a constant) as BinaryOp takes them, and oneDNN's
// binary on the same layout.
enum class Operand { kSame, kPerChannel, kScalar };

BlobLayer binary_layer(int op_type, Operand operand, const Shape& s) {
  const bool positive = op_type == 6;  // pow: positive bases take the vector path
  return {"BinaryOp",
          [=](ParamDict& pd) {
            pd.set_int(0, op_type);
            if (operand == Operand::kScalar) {
              pd.set_int(1, 1);
              pd.set_float(2, 1.25f);
            }
          },
          nullptr,
          [=] {
            std::vector<Mat> b{plain_blob({3, s.w, s.h, s.c}, values(s, 11u, positive))};
            if (operand == Operand::kSame)
              b.push_back(plain_blob({3, s.w, s.h, s.c}, values(s, 12u, true)));
            if (operand == Operand::kPerChannel)
              b.push_back(plain_blob({3, 1, 1, s.c}, values({"", s.c, 1, 1}, 12u, true)));
            return b;
          },
          true,
          1,
          static_cast<int64_t>(s.c) * s.h * s.w * 4};
}

void run_dnnl_binary_operand(benchmark::State& state,
                             dnnl::algorithm algorithm,
                             Operand operand,
                             const Shape& s) {
  const int packing = packing_for(s.c, true);
  const dnnl::memory::desc md = data_desc(s, packing);
  const dnnl::memory::desc other =
      operand == Operand::kSame ? md
      : operand == Operand::kPerChannel
          ? dnnl::memory::desc({1, s.c, 1, 1}, dnnl::memory::data_type::f32, tag_for(packing))
          : dnnl::memory::desc({1, 1, 1, 1}, dnnl::memory::data_type::f32, tag_for(packing));
  dnnl::binary::primitive_desc pd(dnnl::binary::desc(algorithm, md, other, md), engine());
  dnnl::memory a(md, engine()), b(other, engine());
  fill(a, values(s, 11u, false));
  fill(b, values(s, 12u, true));
  // A new top from two blobs; the constant in place, as our scalar mode.
  dnnl::memory dst = operand == Operand::kScalar ? a : dnnl::memory(md, engine());
  DnnlRun run{dnnl::binary(pd), {{DNNL_ARG_SRC_0, a}, {DNNL_ARG_SRC_1, b}, {DNNL_ARG_DST, dst}}};
  time_dnnl(state, run, s, packing);
}

// powf or atan2f of every pair, the C library's loop.
void run_library_pairs(benchmark::State& state, bool pow, const Shape& s) {
  const std::vector<float> a = values(s, 11u, pow), b = values(s, 12u, true);
  std::vector<float> out(a.size());
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      for (size_t i = 0; i < a.size(); i++)
        out[i] = pow ? std::pow(a[i], b[i]) : std::atan2(a[i], b[i]);
    });
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()) * 4);
}

// Softmax of `rows` rows of `width` along w.
void run_dnnl_softmax_rows(benchmark::State& state, int rows, int width) {
  const dnnl::memory::desc md({rows, width}, dnnl::memory::data_type::f32,
                              dnnl::memory::format_tag::ab);
  dnnl::softmax_forward::primitive_desc pd(
      dnnl::softmax_forward::desc(dnnl::prop_kind::forward_inference, md, 1), engine());
  dnnl::memory src(md, engine());
  fill(src, values({"", rows, 1, width}, 11u, false));
  DnnlRun run{dnnl::softmax_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, src}}};
  time_dnnl(state, run, {"", rows, 1, width}, 1);
}

// A recurrent layer's shape: T steps of I inputs, N outputs, C cells (LSTM).
struct Recurrent {
  const char* name;
  bool lstm;
  int input, units, cells, steps;
};
const Recurrent kRecurrent[] = {{"RNN_tanh", false, 128, 128, 128, 100},
                                {"LSTM", true, 256, 256, 256, 100},
                                {"LSTM_projection", true, 256, 128, 256, 100}};

Mat weight_array(size_t count, unsigned seed) {
  Mat m;
  m.create(static_cast<int>(count), 4u);
  const std::vector<float> v = small_values(count, seed, 0.05f, false);
  std::memcpy(m.data, v.data(), count * 4);
  return m;
}

BlobLayer recurrent_layer(const Recurrent& r) {
  const int gates = r.lstm ? 4 : 1;
  return {r.lstm ? "LSTM" : "RNN",
          [=](ParamDict& pd) {
            pd.set_int(0, r.units);
            pd.set_int(1, gates * r.cells * r.input);
            if (r.lstm)
              pd.set_int(3, r.cells);
          },
          [=] {
            // Input, biases, recurrent, then the projection when N != C.
            std::vector<Mat> w{weight_array(static_cast<size_t>(gates) * r.cells * r.input, 21u),
                               weight_array(static_cast<size_t>(gates) * r.cells, 22u),
                               weight_array(static_cast<size_t>(gates) * r.cells * r.units, 23u)};
            if (r.lstm && r.units != r.cells)
              w.push_back(weight_array(static_cast<size_t>(r.cells) * r.units, 24u));
            return w;
          },
          [=] {
            return std::vector<Mat>{
                plain_blob({2, r.input, r.steps, 1},
                           small_values(static_cast<size_t>(r.input) * r.steps, 11u, 1.f, false))};
          },
          false,
          1,
          static_cast<int64_t>(r.input) * r.steps * 4};
}

// A memory in oneDNN's preferred layout filled from plain ldigo-like values.
dnnl::memory dnnl_weights(const dnnl::memory::desc& want,
                          const dnnl::memory::dims& dims,
                          dnnl::memory::format_tag plain,
                          unsigned seed) {
  dnnl::memory user({dims, dnnl::memory::data_type::f32, plain}, engine());
  const std::vector<float> v = small_values(user.get_desc().get_size() / 4, seed, 0.05f, false);
  std::memcpy(user.get_data_handle(), v.data(), v.size() * 4);
  dnnl::memory m(want, engine());
  dnnl::stream stream(engine());
  dnnl::reorder(user, m).execute(stream, user, m);
  stream.wait();
  return m;
}

void run_dnnl_recurrent(benchmark::State& state, const Recurrent& r) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const int gates = r.lstm ? 4 : 1;
  const dnnl::memory::desc src({r.steps, 1, r.input}, dt::f32, tag::tnc);
  const dnnl::memory::desc dst({r.steps, 1, r.units}, dt::f32, tag::tnc);
  const dnnl::memory::dims wl{1, 1, r.input, gates, r.cells};
  const dnnl::memory::dims wi{1, 1, r.units, gates, r.cells};
  const dnnl::memory::dims wp{1, 1, r.cells, r.units};
  const dnnl::memory::dims bias{1, 1, gates, r.cells};
  const dnnl::memory::desc any_wl(wl, dt::f32, tag::any), any_wi(wi, dt::f32, tag::any);
  const dnnl::memory::desc bias_md(bias, dt::f32, tag::ldgo);
  const auto forward = dnnl::prop_kind::forward_inference;
  const auto direction = dnnl::rnn_direction::unidirectional_left2right;
  DnnlRun run;
  dnnl::memory::desc layer_md, iter_md, projection_md;
  if (!r.lstm) {
    dnnl::vanilla_rnn_forward::primitive_desc pd(
        dnnl::vanilla_rnn_forward::desc(forward, dnnl::algorithm::eltwise_tanh, direction, src,
                                        dnnl::memory::desc(), any_wl, any_wi, bias_md, dst,
                                        dnnl::memory::desc()),
        engine());
    run.primitive = dnnl::vanilla_rnn_forward(pd);
    layer_md = pd.weights_layer_desc();
    iter_md = pd.weights_iter_desc();
    run.args[DNNL_ARG_WORKSPACE] = dnnl::memory(pd.workspace_desc(), engine());
    run.args[DNNL_ARG_SCRATCHPAD] = dnnl::memory(pd.scratchpad_desc(), engine());
  } else {
    const bool projects = r.units != r.cells;
    const dnnl::memory::desc any_wp =
        projects ? dnnl::memory::desc(wp, dt::f32, tag::ldio) : dnnl::memory::desc();
    dnnl::lstm_forward::primitive_desc pd(
        dnnl::lstm_forward::desc(forward, direction, src, dnnl::memory::desc(),
                                 dnnl::memory::desc(), any_wl, any_wi, dnnl::memory::desc(), any_wp,
                                 bias_md, dst, dnnl::memory::desc(), dnnl::memory::desc()),
        engine());
    run.primitive = dnnl::lstm_forward(pd);
    layer_md = pd.weights_layer_desc();
    iter_md = pd.weights_iter_desc();
    projection_md = pd.weights_projection_desc();
    run.args[DNNL_ARG_WORKSPACE] = dnnl::memory(pd.workspace_desc(), engine());
    run.args[DNNL_ARG_SCRATCHPAD] = dnnl::memory(pd.scratchpad_desc(), engine());
  }
  dnnl::memory src_m(src, engine()), dst_m(dst, engine()), bias_m(bias_md, engine());
  const std::vector<float> x =
      small_values(static_cast<size_t>(r.steps) * r.input, 11u, 1.f, false);
  std::memcpy(src_m.get_data_handle(), x.data(), x.size() * 4);
  const std::vector<float> b =
      small_values(static_cast<size_t>(gates) * r.cells, 22u, 0.05f, false);
  std::memcpy(bias_m.get_data_handle(), b.data(), b.size() * 4);
  run.args[DNNL_ARG_SRC_LAYER] = src_m;
  run.args[DNNL_ARG_DST_LAYER] = dst_m;
  run.args[DNNL_ARG_BIAS] = bias_m;
  run.args[DNNL_ARG_WEIGHTS_LAYER] = dnnl_weights(layer_md, wl, tag::ldigo, 21u);
  run.args[DNNL_ARG_WEIGHTS_ITER] = dnnl_weights(iter_md, wi, tag::ldigo, 23u);
  if (r.lstm && r.units != r.cells)
    run.args[DNNL_ARG_WEIGHTS_PROJECTION] = dnnl_weights(projection_md, wp, tag::ldio, 24u);
  time_dnnl_reading(state, run, {"", 1, r.steps, r.input}, 1);
  // The same input must give the same output, written anew: oneDNN 2.6.3's
  // LSTM with a projection at AVX512_CORE returns in about a microsecond
  // with values that change from run to run, and such a time is no
  // reference.
  const size_t count = static_cast<size_t>(r.steps) * r.units;
  const std::vector<float> first(static_cast<const float*>(dst_m.get_data_handle()),
                                 static_cast<const float*>(dst_m.get_data_handle()) + count);
  std::fill_n(static_cast<float*>(dst_m.get_data_handle()), count, std::nanf(""));
  dnnl::stream stream(engine());
  run.primitive.execute(stream, run.args);
  stream.wait();
  if (std::memcmp(first.data(), dst_m.get_data_handle(), count * 4) != 0)
    state.SkipWithError("oneDNN gave two outputs for one input");
}

void register_blob_row(const std::string& name,
                       const std::string& shape,
                       const BlobLayer& ours,
                       std::function<void(benchmark::State&)> reference) {
  const std::string suffix = "/" + level().name + "/" + shape;
  benchmark::RegisterBenchmark(("ours/" + name + suffix).c_str(), [ours](benchmark::State& st) {
    run_blob_layer(st, ours);
  })->UseManualTime();
  if (reference)
    benchmark::RegisterBenchmark(("reference/" + name + suffix).c_str(), reference)
        ->UseManualTime();
}

void register_blob_layer_rows() {
  const Shape s = kRegionShape;
  const int64_t map_bytes = static_cast<int64_t>(s.c) * s.h * s.w * 4;
  auto map = [s] {
    return std::vector<Mat>{plain_blob({3, s.w, s.h, s.c}, values(s, 11u, false))};
  };
  for (const Shape& shape : kShapes) {
    register_blob_row("MVN", shape.name,
                      {"MVN",
                       [](ParamDict& pd) {
                         pd.set_int(0, 1);
                         pd.set_float(2, 1e-3f);
                       },
                       nullptr,
                       [shape] {
                         return std::vector<Mat>{
                             plain_blob({3, shape.w, shape.h, shape.c}, values(shape, 11u, false))};
                       },
                       false, 1, static_cast<int64_t>(shape.c) * shape.h * shape.w * 4},
                      [shape](benchmark::State& st) { run_dnnl_layer_norm(st, shape); });
  }
  register_blob_row("SPP_max_3", s.name,
                    {"SPP",
                     [](ParamDict& pd) {
                       pd.set_int(0, 0);
                       pd.set_int(1, 3);
                     },
                     nullptr, map, false, 1, map_bytes},
                    [s](benchmark::State& st) {
                      run_dnnl_pyramid(st, s, {56, 28, 14});
                    });
  register_blob_row("ROIPooling_7x7", s.name,
                    {"ROIPooling",
                     [](ParamDict& pd) {
                       pd.set_int(0, 7);
                       pd.set_int(1, 7);
                       pd.set_float(2, 1.f);
                     },
                     nullptr,
                     [map] {
                       std::vector<Mat> b = map();
                       Mat region;
                       region.create(4, 4u);
                       const float corners[4] = {0.f, 0.f, 55.f, 55.f};
                       std::memcpy(region.data, corners, sizeof(corners));
                       b.push_back(region);
                       return b;
                     },
                     false, 1, map_bytes},
                    [s](benchmark::State& st) { run_dnnl_pyramid(st, s, {8}); });
  // A = 9 anchors on a 38×50 map of a 608×800 image, the default limits.
  register_blob_row(
      "Proposal_A9", "38x50",
      {"Proposal", [](ParamDict&) {}, nullptr,
       [] {
         Mat info;
         info.create(3, 4u);
         const float image[3] = {608.f, 800.f, 1.f};
         std::memcpy(info.data, image, sizeof(image));
         return std::vector<Mat>{
             plain_blob({3, 50, 38, 18}, small_values(18 * 38 * 50, 31u, 1.f, true)),
             plain_blob({3, 50, 38, 36}, small_values(36 * 38 * 50, 32u, 0.1f, false)), info};
       },
       false, 2, 54 * 38 * 50 * 4},
      nullptr);

  using A = dnnl::algorithm;
  struct BinaryRow {
    const char* name;
    int op_type;
    A algorithm;
  };
  const BinaryRow kBinary[] = {{"add", 0, A::binary_add}, {"sub", 1, A::binary_sub},
                               {"mul", 2, A::binary_mul}, {"div", 3, A::binary_div},
                               {"max", 4, A::binary_max}, {"min", 5, A::binary_min}};
  const std::pair<const char*, Operand> kOperands[] = {
      {"same", Operand::kSame}, {"channel", Operand::kPerChannel}, {"scalar", Operand::kScalar}};
  for (const BinaryRow& row : kBinary) {
    for (const auto& operand : kOperands) {
      const Operand o = operand.second;
      const A a = row.algorithm;
      register_blob_row(std::string("BinaryOp_") + row.name + "_" + operand.first, s.name,
                        binary_layer(row.op_type, o, s),
                        [a, o, s](benchmark::State& st) { run_dnnl_binary_operand(st, a, o, s); });
    }
  }
  register_blob_row("BinaryOp_pow_same_powf", s.name, binary_layer(6, Operand::kSame, s),
                    [s](benchmark::State& st) { run_library_pairs(st, true, s); });
  register_blob_row("BinaryOp_atan2_same_atan2f", s.name, binary_layer(10, Operand::kSame, s),
                    [s](benchmark::State& st) { run_library_pairs(st, false, s); });

  register_blob_row(
      "Softmax_w", "8x1000",
      {"Softmax",
       [](ParamDict& pd) {
         pd.set_int(0, 1);
         pd.set_int(1, 1);
       },
       nullptr,
       [] {
         return std::vector<Mat>{plain_blob({2, 1000, 8, 1}, values({"", 8, 1, 1000}, 11u, false))};
       },
       true, 1, 8 * 1000 * 4},
      [](benchmark::State& st) { run_dnnl_softmax_rows(st, 8, 1000); });
  for (const Recurrent& r : kRecurrent) {
    const std::string shape = "I" + std::to_string(r.input) + "_N" + std::to_string(r.units) +
                              "_T" + std::to_string(r.steps);
    register_blob_row(r.name, shape, recurrent_layer(r),
                      [r](benchmark::State& st) { run_dnnl_recurrent(st, r); });
  }
}

// ---------------------------------------------------------------- InnerProduct
// fp32 and int8 at batch 1 (one vector, weight-bound) and batch 64 (rows of
// a 2-D blob, packed as the extractor packs them), next to oneDNN's
// inner_product with weights in the layout it prefers, reordered once. Our
// int8 rows take fp32 input and quantise it in the forward; oneDNN's take s8
// input.

struct InnerProductShape {
  const char* name;
  int batch;
  int N;
  int K;
};
const InnerProductShape kInnerProductShapes[] = {
    {"b1_1024x1024", 1, 1024, 1024},
    {"b64_1024x1024", 64, 1024, 1024},
    {"b1_13x257", 1, 13, 257},
    {"b64_13x257", 64, 13, 257},
    {"b1_512x257", 1, 512, 257},
    {"b1_257x13", 1, 257, 13},
    // A transformer encoder's projection and feed-forward layers (d 256, 1024, 64 positions).
    {"b64_256x256", 64, 256, 256},
    {"b64_1024x256", 64, 1024, 256},
    {"b64_256x1024", 64, 256, 1024},
};

enum class InnerProductWeights { kFp32, kHalf, kInt8 };

const char* inner_product_suffix(InnerProductWeights kind) {
  return kind == InnerProductWeights::kInt8   ? "_int8"
         : kind == InnerProductWeights::kHalf ? "_half"
                                              : "";
}

void run_inner_product_ours(benchmark::State& state,
                            const InnerProductShape& s,
                            InnerProductWeights kind) {
  const bool int8 = kind == InnerProductWeights::kInt8;
  const int type = mirava::vexa::layer_type_index("InnerProduct");
  std::unique_ptr<Layer> layer(level().table[type].creator
                                   ? level().table[type].creator(nullptr)
                                   : mirava::vexa::layer_registry[type].creator(nullptr));
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.fp16_storage = kind == InnerProductWeights::kHalf;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  pd.set_int(0, s.N);
  pd.set_int(2, s.N * s.K);
  pd.set_int(8, int8 ? 1 : 0);
  std::vector<Mat> weights = {
      gemm_blob(1, s.N * s.K, gemm_values(static_cast<size_t>(s.N) * s.K, 7u), false)};
  weights[0] = weights[0].reshape(s.N * s.K);
  if (int8) {
    // Values of gemm_values lie in [-1, 1]: 127 for the weights, 100 for the
    // input.
    weights.push_back(gemm_blob(1, s.N, std::vector<float>(s.N, 127.f), false).reshape(s.N));
    weights.push_back(gemm_blob(1, 1, std::vector<float>(1, 100.f), false).reshape(1));
  }
  mirava::vexa::MatArrayModelBin model_bin(weights.data());
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  const std::vector<float> x = gemm_values(static_cast<size_t>(s.batch) * s.K, 8u);
  Mat bottom =
      s.batch == 1 ? gemm_blob(1, s.K, x, false).reshape(s.K) : gemm_blob(s.batch, s.K, x, true);
  Mat top;
  for (auto _ : state) {
    int result = 0;
    const double seconds = seconds_of([&] { result = layer->forward(bottom, top, opt); });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["flop"] = 2.0 * s.batch * s.N * s.K;
  layer->destroy_pipeline(opt);
  top.release();
  bottom.release();
}

void fill_inner_product(dnnl::memory& m, const std::vector<float>& v, bool int8) {
  if (!int8) {
    fill(m, v);
    return;
  }
  int8_t* bytes = static_cast<int8_t*>(m.get_data_handle());
  for (size_t i = 0; i < v.size(); i++)
    bytes[i] = static_cast<int8_t>(std::lround(v[i] * 100.f));
}

// int8: s8 source and weights, f32 output scaled once per output.
void run_inner_product_dnnl(benchmark::State& state, const InnerProductShape& s, bool int8) {
  using tag = dnnl::memory::format_tag;
  using dt = dnnl::memory::data_type;
  const dt in_type = int8 ? dt::s8 : dt::f32;
  const dnnl::memory::desc src_desc({s.batch, s.K}, in_type, tag::nc);
  const dnnl::memory::desc w_plain({s.N, s.K}, in_type, tag::oi);
  const dnnl::memory::desc w_any({s.N, s.K}, in_type, tag::any);
  const dnnl::memory::desc dst_desc({s.batch, s.N}, dt::f32, tag::nc);
  dnnl::primitive_attr attr;
  if (int8)
    attr.set_output_scales(2, std::vector<float>(s.N, 1.f / 12700.f));
  const dnnl::inner_product_forward::primitive_desc pd(
      dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, src_desc, w_any,
                                        dst_desc),
      attr, engine());
  dnnl::stream stream(engine());
  dnnl::memory w_user(w_plain, engine());
  fill_inner_product(w_user, gemm_values(static_cast<size_t>(s.N) * s.K, 7u), int8);
  dnnl::memory w_mem = w_user;
  if (pd.weights_desc() != w_plain) {
    w_mem = dnnl::memory(pd.weights_desc(), engine());
    dnnl::reorder(w_user, w_mem).execute(stream, w_user, w_mem);
    stream.wait();
  }
  dnnl::memory src_mem(src_desc, engine());
  fill_inner_product(src_mem, gemm_values(static_cast<size_t>(s.batch) * s.K, 8u), int8);
  dnnl::memory dst_mem(dst_desc, engine());
  dnnl::inner_product_forward ip(pd);
  std::unordered_map<int, dnnl::memory> args = {
      {DNNL_ARG_SRC, src_mem}, {DNNL_ARG_WEIGHTS, w_mem}, {DNNL_ARG_DST, dst_mem}};
  time_execute(state, stream, ip, args);
  state.counters["flop"] = 2.0 * s.batch * s.N * s.K;
}

// fp32 through OpenBLAS: y = W·x (cblas_sgemv) for one vector, Y = X·Wᵀ
// (cblas_sgemm) for a batch, W row-major N × K as the model stores it.
void run_inner_product_openblas(benchmark::State& state, const InnerProductShape& s) {
  const std::vector<float> w = gemm_values(static_cast<size_t>(s.N) * s.K, 7u);
  const std::vector<float> x = gemm_values(static_cast<size_t>(s.batch) * s.K, 8u);
  std::vector<float> y(static_cast<size_t>(s.batch) * s.N);
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      if (s.batch == 1)
        cblas_sgemv(CblasRowMajor, CblasNoTrans, s.N, s.K, 1.f, w.data(), s.K, x.data(), 1, 0.f,
                    y.data(), 1);
      else
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, s.batch, s.N, s.K, 1.f, x.data(), s.K,
                    w.data(), s.K, 0.f, y.data(), s.N);
    });
    state.SetIterationTime(seconds);
  }
  state.counters["flop"] = 2.0 * s.batch * s.N * s.K;
}

// The bounds the issue sets the kernels against, measured in the same run:
// the level's peak from independent fused multiply-adds (16 accumulators,
// enough to cover the latency on two units), and a memcpy of the weight
// bytes that batch 1 must stream (fp32 and half).
constexpr int kPeakSteps = 1 << 16;

__attribute__((target("avx512f"))) float inner_product_fma_loop() {
  __m512 acc[16];
#pragma GCC unroll 16
  for (int a = 0; a < 16; a++)
    acc[a] = _mm512_set1_ps(static_cast<float>(a));
  const __m512 m = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
  for (int i = 0; i < kPeakSteps; i++) {
#pragma GCC unroll 16
    for (int a = 0; a < 16; a++)
      acc[a] = _mm512_fmadd_ps(acc[a], m, c);
  }
  __m512 sum = acc[0];
#pragma GCC unroll 16
  for (int a = 1; a < 16; a++)
    sum = _mm512_add_ps(sum, acc[a]);
  return _mm512_reduce_add_ps(sum);
}

// The same count of operations at 256 bits: 8 accumulators (16 with the
// two constants would not fit the 16 registers) at four times the steps;
// fused at the fma level, a multiply and an add at the avx level.
__attribute__((target("avx,fma"))) float inner_product_fma_loop256() {
  __m256 acc[8];
#pragma GCC unroll 8
  for (int a = 0; a < 8; a++)
    acc[a] = _mm256_set1_ps(static_cast<float>(a));
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  for (int i = 0; i < 4 * kPeakSteps; i++) {
#pragma GCC unroll 8
    for (int a = 0; a < 8; a++)
      acc[a] = _mm256_fmadd_ps(acc[a], m, c);
  }
  __m256 sum = acc[0];
  for (int a = 1; a < 8; a++)
    sum = _mm256_add_ps(sum, acc[a]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  return lanes[0] + lanes[7];
}

__attribute__((target("avx"))) float inner_product_mul_add_loop256() {
  __m256 acc[8];
#pragma GCC unroll 8
  for (int a = 0; a < 8; a++)
    acc[a] = _mm256_set1_ps(static_cast<float>(a));
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  for (int i = 0; i < 4 * kPeakSteps; i++) {
#pragma GCC unroll 8
    for (int a = 0; a < 8; a++)
      acc[a] = _mm256_add_ps(_mm256_mul_ps(acc[a], m), c);
  }
  __m256 sum = acc[0];
  for (int a = 1; a < 8; a++)
    sum = _mm256_add_ps(sum, acc[a]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  return lanes[0] + lanes[7];
}

void inner_product_peak_loop(benchmark::State& state) {
  const std::string& name = level().name;
  for (auto _ : state) {
    float sum = 0.f;
    const double seconds = seconds_of([&] {
      sum = name == "avx512" ? inner_product_fma_loop()
            : name == "fma"  ? inner_product_fma_loop256()
                             : inner_product_mul_add_loop256();
    });
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(seconds);
  }
  state.counters["flop"] = 2.0 * 16 * 16 * kPeakSteps;
}

void run_weight_memcpy(benchmark::State& state, size_t bytes) {
  std::vector<char> a(bytes, 1), b(bytes);
  for (auto _ : state) {
    const double seconds = seconds_of([&] { std::memcpy(b.data(), a.data(), bytes); });
    benchmark::DoNotOptimize(b.data());
    state.SetIterationTime(seconds);
  }
}

void register_inner_product_rows() {
  for (InnerProductWeights kind :
       {InnerProductWeights::kFp32, InnerProductWeights::kHalf, InnerProductWeights::kInt8}) {
    for (const InnerProductShape& s : kInnerProductShapes) {
      const std::string suffix = "/" + level().name + "/" + s.name + inner_product_suffix(kind);
      benchmark::RegisterBenchmark(
          ("ours/InnerProduct" + suffix).c_str(),
          [s, kind](benchmark::State& st) { run_inner_product_ours(st, s, kind); })
          ->UseManualTime();
      // oneDNN has no half weights here: the half rows stand next to its fp32.
      const bool int8 = kind == InnerProductWeights::kInt8;
      benchmark::RegisterBenchmark(
          ("reference/InnerProduct" + suffix).c_str(),
          [s, int8](benchmark::State& st) { run_inner_product_dnnl(st, s, int8); })
          ->UseManualTime();
      if (kind == InnerProductWeights::kFp32)
        benchmark::RegisterBenchmark(
            ("openblas/InnerProduct" + suffix).c_str(),
            [s](benchmark::State& st) { run_inner_product_openblas(st, s); })
            ->UseManualTime();
      if (s.batch == 1 && !int8) {
        const size_t bytes =
            static_cast<size_t>(s.N) * s.K * (kind == InnerProductWeights::kHalf ? 2 : 4);
        benchmark::RegisterBenchmark(
            ("memcpy/InnerProduct" + suffix).c_str(),
            [bytes](benchmark::State& st) { run_weight_memcpy(st, bytes); })
            ->UseManualTime();
      }
    }
  }
  if (level().name == "avx512" || level().name == "fma" || level().name == "avx")
    benchmark::RegisterBenchmark(("peak/InnerProduct/" + level().name + "/fma_loop").c_str(),
                                 inner_product_peak_loop)
        ->UseManualTime();
}

// ------------------------------ attention, normalisation, gated recurrent unit

// GELU (tanh and erfc forms) and Softplus on the element-wise shapes next to
// eltwise_gelu_tanh, eltwise_gelu_erf and eltwise_soft_relu; LayerNorm over
// the rows of (T, C) blobs next to layer_normalization_forward (scale and
// shift); GroupNorm of C×H×W in G groups next to layer_normalization_forward
// over {G, K·H·W} (ours without the per-channel affine, which oneDNN's form
// has no place for); MultiHeadAttention next to the same chain of oneDNN
// matmuls (three projections with bias, per-head scores scaled by
// 1/√head_dim through strided views, one softmax, per-head contexts written
// head-major, the output projection); GRU over T 100, I = H = 256 next to
// lbr_gru_forward (the linear-before-reset form ours computes), one and two
// directions. Our bottoms are packed as the extractor packs them.

Mat attention_norm_blob(int w, int h, unsigned seed) {
  Mat m;
  m.create(w, h, 4u);
  const std::vector<float> v = values({"", h, 1, w}, seed, false);
  std::memcpy(m.data, v.data(), v.size() * 4);
  return m;
}

Mat attention_norm_weights(size_t count, unsigned seed, float scale) {
  Mat m;
  m.create(static_cast<int>(count), 4u);
  const std::vector<float> v = values({"", static_cast<int>(count), 1, 1}, seed, false);
  for (size_t i = 0; i < count; i++)
    static_cast<float*>(m.data)[i] = v[i] * scale;
  return m;
}

// Times our layer of `type` from the level's table on `bottoms` (plain 2-D or
// 3-D blobs, packed here along their outer axis when the layer takes packed
// blobs); an in-place layer's bottom is restored before every iteration.
// Blobs and scratch come from pools, as in a net.
void time_attention_norm_ours(benchmark::State& state,
                              const char* type,
                              const ParamDict& pd,
                              std::vector<Mat> weights,
                              std::vector<Mat> bottoms) {
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  const int index = mirava::vexa::layer_type_index(type);
  mirava::vexa::LayerCreator creator = level().table[index].creator;
  if (!creator)
    creator = mirava::vexa::layer_registry[index].creator;
  std::unique_ptr<Layer> layer(creator(nullptr));
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  mirava::vexa::MatArrayModelBin model_bin(weights.data());
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  int packing = 1;
  if (layer->supports_packing) {
    for (Mat& b : bottoms) {
      const int outer = b.dims == 3 ? b.c : b.h;
      packing = packing_for(outer, true);
      if (packing != 1) {
        Mat packed;
        mirava::vexa::repack_mat(b, packed, packing, NetOptions());
        b = packed;
      }
    }
  }
  const Mat pristine = bottoms[0].clone();
  std::vector<Mat> tops(1);
  for (auto _ : state) {
    if (layer->supports_in_place)
      std::memcpy(bottoms[0].data, pristine.data, blob_bytes(pristine));
    int result = 0;
    const double seconds = seconds_of([&] {
      if (!layer->single_blob_io)
        result = layer->forward(bottoms, tops, opt);
      else if (layer->supports_in_place)
        result = layer->forward_in_place(bottoms[0], opt);
      else
        result = layer->forward(bottoms[0], tops[0], opt);
    });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetLabel("packing " + std::to_string(packing));
  layer->destroy_pipeline(opt);
}

void time_dnnl_sequence(benchmark::State& state, std::vector<DnnlRun>& runs) {
  dnnl::stream stream(engine());
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      for (DnnlRun& run : runs)
        run.primitive.execute(stream, run.args);
      stream.wait();
    });
    state.SetIterationTime(seconds);
  }
}

dnnl::memory attention_norm_memory(const dnnl::memory::desc& md, unsigned seed) {
  dnnl::memory m(md, engine());
  fill(m, values({"", static_cast<int>(md.get_size() / 4), 1, 1}, seed, false));
  return m;
}

struct LayerNormShape {
  const char* name;
  int rows, width;
};
const LayerNormShape kLayerNormShapes[] = {{"64x512", 64, 512},
                                           {"256x256", 256, 256},
                                           // The transformer encoder's norms (d 256, 64 positions).
                                           {"64x256", 64, 256}};

void run_layer_norm_ours(benchmark::State& state, const LayerNormShape& s) {
  ParamDict pd;
  pd.set_int(0, s.width);
  pd.set_float(1, 1e-5f);
  time_attention_norm_ours(
      state, "LayerNorm", pd,
      {attention_norm_weights(s.width, 3u, 1.f), attention_norm_weights(s.width, 4u, 1.f)},
      {attention_norm_blob(s.width, s.rows, 5u)});
}

// Layer normalisation over the last axis of a rows × width matrix.
void run_layer_norm_dnnl(benchmark::State& state, int rows, int width, bool affine) {
  using dt = dnnl::memory::data_type;
  const dnnl::memory::desc md({rows, width}, dt::f32, dnnl::memory::format_tag::ab);
  const auto flags =
      affine ? dnnl::normalization_flags::use_scale | dnnl::normalization_flags::use_shift
             : dnnl::normalization_flags::none;
  dnnl::layer_normalization_forward::primitive_desc pd(
      dnnl::layer_normalization_forward::desc(dnnl::prop_kind::forward_inference, md, 1e-5f, flags),
      engine());
  dnnl::memory src = attention_norm_memory(md, 5u);
  std::vector<DnnlRun> runs(1);
  runs[0].primitive = dnnl::layer_normalization_forward(pd);
  runs[0].args = {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, src}};
  if (affine) {
    const dnnl::memory::desc vec({width}, dt::f32, dnnl::memory::format_tag::a);
    runs[0].args[DNNL_ARG_SCALE] = attention_norm_memory(vec, 3u);
    runs[0].args[DNNL_ARG_SHIFT] = attention_norm_memory(vec, 4u);
  }
  if (pd.mean_desc().get_size() > 0) {
    runs[0].args[DNNL_ARG_MEAN] = dnnl::memory(pd.mean_desc(), engine());
    runs[0].args[DNNL_ARG_VARIANCE] = dnnl::memory(pd.variance_desc(), engine());
  }
  // In place on the same values every time: the statistics renormalise a
  // normalised blob, at the same cost.
  time_dnnl_sequence(state, runs);
}

struct GroupNormShape {
  const char* name;
  int c, h, w, groups;
};
const GroupNormShape kGroupNormShapes[] = {{"64x56x56_g8", 64, 56, 56, 8},
                                           {"32x28x28_g4", 32, 28, 28, 4}};

void run_group_norm_ours(benchmark::State& state, const GroupNormShape& s) {
  ParamDict pd;
  pd.set_int(0, s.groups);
  pd.set_int(1, s.c);
  pd.set_float(2, 1e-5f);
  pd.set_int(3, 0);
  Mat blob;
  blob.create(s.w, s.h, s.c, 4u);
  const std::vector<float> v = values({"", s.c, s.h, s.w}, 5u, false);
  for (int q = 0; q < s.c; q++)
    std::memcpy(static_cast<float*>(blob.data) + q * blob.cstep,
                v.data() + static_cast<size_t>(q) * s.h * s.w, static_cast<size_t>(s.h) * s.w * 4);
  time_attention_norm_ours(state, "GroupNorm", pd, {}, {blob});
}

struct AttentionShape {
  const char* name;
  int length, model_dim, heads;
};
const AttentionShape kAttentionShapes[] = {
    {"L64_E256_h4", 64, 256, 4},   {"L64_E256_h8", 64, 256, 8},   {"L64_E512_h4", 64, 512, 4},
    {"L64_E512_h8", 64, 512, 8},   {"L256_E256_h4", 256, 256, 4}, {"L256_E256_h8", 256, 256, 8},
    {"L256_E512_h4", 256, 512, 4}, {"L256_E512_h8", 256, 512, 8},
};

void set_attention_counters(benchmark::State& state, const AttentionShape& a) {
  const double l = a.length, e = a.model_dim;
  state.counters["flop"] = 4 * 2 * l * e * e + 2 * 2 * l * l * e;
}

void run_attention_ours(benchmark::State& state, const AttentionShape& a) {
  const int e = a.model_dim;
  ParamDict pd;
  pd.set_int(0, e);
  pd.set_int(1, a.heads);
  pd.set_int(2, e * e);
  std::vector<Mat> weights;
  const float weight_scale = 1.f / std::sqrt(static_cast<float>(e));
  for (unsigned i = 0; i < 4; i++) {
    weights.push_back(attention_norm_weights(static_cast<size_t>(e) * e, 20u + i, weight_scale));
    weights.push_back(attention_norm_weights(e, 30u + i, 0.1f));
  }
  time_attention_norm_ours(
      state, "MultiHeadAttention", pd, weights,
      {attention_norm_blob(e, a.length, 5u), attention_norm_blob(e, a.length, 6u),
       attention_norm_blob(e, a.length, 7u)});
  set_attention_counters(state, a);
}

void run_attention_dnnl(benchmark::State& state, const AttentionShape& a) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  using dims = dnnl::memory::dims;
  const dnnl::memory::dim l = a.length, e = a.model_dim, h = a.heads, hd = a.model_dim / a.heads;
  const dnnl::memory::desc rows_md({l, e}, dt::f32, tag::ab);
  // Weights as ours are stored: row o holds the input features of output o.
  const dnnl::memory::desc weight_md({e, e}, dt::f32, tag::ba);
  const dnnl::memory::desc bias_md({1, e}, dt::f32, tag::ab);
  const dnnl::matmul::primitive_desc projection(
      dnnl::matmul::desc(rows_md, weight_md, bias_md, rows_md), engine());
  // Head views of the (L, E) projections: q (H, L, hd), kᵀ (H, hd, S), v
  // (H, S, hd); the context written the same way as q.
  const dnnl::memory::desc q_view({h, l, hd}, dt::f32, dims{hd, e, 1});
  const dnnl::memory::desc k_view({h, hd, l}, dt::f32, dims{hd, 1, e});
  const dnnl::memory::desc v_view({h, l, hd}, dt::f32, dims{hd, e, 1});
  const dnnl::memory::desc scores_md({h, l, l}, dt::f32, tag::abc);
  dnnl::primitive_attr scaled;
  scaled.set_output_scales(0, {1.f / std::sqrt(static_cast<float>(hd))});
  const dnnl::matmul::primitive_desc scores_pd(dnnl::matmul::desc(q_view, k_view, scores_md),
                                               scaled, engine());
  const dnnl::softmax_forward::primitive_desc softmax_pd(
      dnnl::softmax_forward::desc(dnnl::prop_kind::forward_inference, scores_md, 2), engine());
  const dnnl::matmul::primitive_desc context_pd(dnnl::matmul::desc(scores_md, v_view, q_view),
                                                engine());
  std::vector<dnnl::memory> inputs, projected;
  for (unsigned i = 0; i < 3; i++) {
    inputs.push_back(attention_norm_memory(rows_md, 5u + i));
    projected.push_back(dnnl::memory(rows_md, engine()));
  }
  dnnl::memory context(rows_md, engine()), out(rows_md, engine());
  dnnl::memory scores(scores_md, engine());
  std::vector<DnnlRun> runs;
  for (unsigned i = 0; i < 4; i++) {
    const dnnl::memory src = i < 3 ? inputs[i] : context;
    const dnnl::memory dst = i < 3 ? projected[i] : out;
    runs.push_back({dnnl::matmul(projection),
                    {{DNNL_ARG_SRC, src},
                     {DNNL_ARG_WEIGHTS, attention_norm_memory(weight_md, 20u + i)},
                     {DNNL_ARG_BIAS, attention_norm_memory(bias_md, 30u + i)},
                     {DNNL_ARG_DST, dst}}});
  }
  // Order: the three projections, scores, softmax, contexts, output.
  DnnlRun output = runs[3];
  runs.pop_back();
  runs.push_back(
      {dnnl::matmul(scores_pd),
       {{DNNL_ARG_SRC, dnnl::memory(q_view, engine(), projected[0].get_data_handle())},
        {DNNL_ARG_WEIGHTS, dnnl::memory(k_view, engine(), projected[1].get_data_handle())},
        {DNNL_ARG_DST, scores}}});
  runs.push_back(
      {dnnl::softmax_forward(softmax_pd), {{DNNL_ARG_SRC, scores}, {DNNL_ARG_DST, scores}}});
  runs.push_back(
      {dnnl::matmul(context_pd),
       {{DNNL_ARG_SRC, scores},
        {DNNL_ARG_WEIGHTS, dnnl::memory(v_view, engine(), projected[2].get_data_handle())},
        {DNNL_ARG_DST, dnnl::memory(q_view, engine(), context.get_data_handle())}}});
  runs.push_back(output);
  time_dnnl_sequence(state, runs);
  set_attention_counters(state, a);
}

struct GruShape {
  const char* name;
  int t, i, h, d;
};
// The last row is the CRNN's recurrent layer.
const GruShape kGruShapes[] = {{"T100_I256_H256_d1", 100, 256, 256, 1},
                               {"T100_I256_H256_d2", 100, 256, 256, 2},
                               {"T200_I640_H128_d2", 200, 640, 128, 2}};

void run_gru_ours(benchmark::State& state, const GruShape& g) {
  const int h = g.h, i = g.i, d = g.d;
  ParamDict pd;
  pd.set_int(0, h);
  pd.set_int(1, d * 3 * h * i);
  pd.set_int(2, d == 2 ? 2 : 0);
  const float scale = 1.f / std::sqrt(static_cast<float>(h));
  time_attention_norm_ours(state, "GRU", pd,
                           {attention_norm_weights(static_cast<size_t>(d) * 3 * h * i, 40u, scale),
                            attention_norm_weights(static_cast<size_t>(d) * 4 * h, 41u, 0.1f),
                            attention_norm_weights(static_cast<size_t>(d) * 3 * h * h, 42u, scale)},
                           {attention_norm_blob(i, g.t, 5u)});
}

void run_gru_dnnl(benchmark::State& state, const GruShape& g) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const dnnl::memory::dim t = g.t, h = g.h, i = g.i, d = g.d;
  const dnnl::memory::desc src_md({t, 1, i}, dt::f32, tag::tnc);
  const dnnl::memory::desc dst_md({t, 1, d * h}, dt::f32, tag::tnc);
  const dnnl::memory::desc layer_user({1, d, i, 3, h}, dt::f32, tag::ldigo);
  const dnnl::memory::desc iter_user({1, d, h, 3, h}, dt::f32, tag::ldigo);
  const dnnl::memory::desc bias_md({1, d, 4, h}, dt::f32, tag::ldgo);
  const dnnl::lbr_gru_forward::primitive_desc pd(
      dnnl::lbr_gru_forward::desc(dnnl::prop_kind::forward_inference,
                                  d == 2 ? dnnl::rnn_direction::bidirectional_concat
                                         : dnnl::rnn_direction::unidirectional_left2right,
                                  src_md, dnnl::memory::desc(),
                                  dnnl::memory::desc({1, d, i, 3, h}, dt::f32, tag::any),
                                  dnnl::memory::desc({1, d, h, 3, h}, dt::f32, tag::any), bias_md,
                                  dst_md, dnnl::memory::desc()),
      engine());
  dnnl::stream stream(engine());
  auto prepared = [&](const dnnl::memory::desc& user, const dnnl::memory::desc& wanted,
                      unsigned seed) {
    dnnl::memory m = attention_norm_memory(user, seed);
    if (wanted == user)
      return m;
    dnnl::memory r(wanted, engine());
    dnnl::reorder(m, r).execute(stream, m, r);
    stream.wait();
    return r;
  };
  std::vector<DnnlRun> runs(1);
  runs[0].primitive = dnnl::lbr_gru_forward(pd);
  runs[0].args = {{DNNL_ARG_SRC_LAYER, attention_norm_memory(src_md, 5u)},
                  {DNNL_ARG_WEIGHTS_LAYER, prepared(layer_user, pd.weights_layer_desc(), 40u)},
                  {DNNL_ARG_WEIGHTS_ITER, prepared(iter_user, pd.weights_iter_desc(), 42u)},
                  {DNNL_ARG_BIAS, attention_norm_memory(bias_md, 41u)},
                  {DNNL_ARG_DST_LAYER, dnnl::memory(dst_md, engine())}};
  if (pd.workspace_desc().get_size() > 0)
    runs[0].args[DNNL_ARG_WORKSPACE] = dnnl::memory(pd.workspace_desc(), engine());
  time_dnnl_sequence(state, runs);
}

void register_attention_norm_rows() {
  using A = dnnl::algorithm;
  const std::string at = "/" + level().name + "/";
  auto add = [](const std::string& name, std::function<void(benchmark::State&)> run) {
    benchmark::RegisterBenchmark(name.c_str(), run)->UseManualTime();
  };
  struct Activation {
    const char* name;
    OurLayer ours;
    A algorithm;
  };
  const Activation activations[] = {
      {"GELU_tanh",
       {"GELU", [](ParamDict& pd, int) { pd.set_int(0, 1); }, 0, true, false, 1},
       A::eltwise_gelu_tanh},
      {"GELU_erf",
       {"GELU", [](ParamDict& pd, int) { pd.set_int(0, 0); }, 0, true, false, 1},
       A::eltwise_gelu_erf},
      {"Softplus", {"Softplus", [](ParamDict&, int) {}, 0, false, false, 1}, A::eltwise_soft_relu},
  };
  for (const Activation& row : activations) {
    for (const Shape& s : kShapes) {
      const OurLayer ours = row.ours;
      const A algorithm = row.algorithm;
      add("ours/" + std::string(row.name) + at + s.name,
          [ours, s](benchmark::State& st) { run_ours(st, ours, s); });
      add("reference/" + std::string(row.name) + at + s.name,
          [algorithm, s, ours](benchmark::State& st) {
            run_dnnl_eltwise(st, algorithm, 0, 0, s, false, ours.packs);
          });
    }
  }
  for (const LayerNormShape& s : kLayerNormShapes) {
    add("ours/LayerNorm" + at + s.name, [s](benchmark::State& st) { run_layer_norm_ours(st, s); });
    add("reference/LayerNorm" + at + s.name,
        [s](benchmark::State& st) { run_layer_norm_dnnl(st, s.rows, s.width, true); });
  }
  for (const GroupNormShape& s : kGroupNormShapes) {
    add("ours/GroupNorm" + at + s.name, [s](benchmark::State& st) { run_group_norm_ours(st, s); });
    add("reference/GroupNorm" + at + s.name, [s](benchmark::State& st) {
      run_layer_norm_dnnl(st, s.groups, s.c / s.groups * s.h * s.w, false);
    });
  }
  for (const AttentionShape& a : kAttentionShapes) {
    add("ours/MultiHeadAttention" + at + a.name,
        [a](benchmark::State& st) { run_attention_ours(st, a); });
    add("reference/MultiHeadAttention" + at + a.name,
        [a](benchmark::State& st) { run_attention_dnnl(st, a); });
  }
  for (const GruShape& g : kGruShapes) {
    add("ours/GRU" + at + g.name, [g](benchmark::State& st) { run_gru_ours(st, g); });
    add("reference/GRU" + at + g.name, [g](benchmark::State& st) { run_gru_dnnl(st, g); });
  }
}

// ------------------------- Requantize, Cast and the activations of type 5, 6
//
// 64×56×56 and 256×14×14 (c×h×w) at the level's widest packing. The
// activations HardSigmoid, HardSwish, SELU, Mish and Swish work in place next
// to oneDNN's eltwise_hardswish, eltwise_hardswish (oneDNN 2.6 has no hard
// sigmoid: the nearest algorithm, stated), eltwise_elu (SELU is ELU with one
// more multiply, stated), eltwise_mish and eltwise_swish. Requantize turns
// the packed int32 blob into int8 with per-channel input scales next to an
// s32 -> s8 reorder with per-channel output scales into nChw8c (our int8 top
// is packed by 8); Cast converts f32 <-> f16, f32 <-> bf16 and s8 -> f32 in
// the blob's packing next to the reorder between the same layouts. Bytes
// counted: read plus written.

const Shape kRequantizeCastShapes[] = {{"64x56x56", 64, 56, 56}, {"256x14x14", 256, 14, 14}};

int scalar_bytes(dnnl::memory::data_type type) {
  switch (type) {
    case dnnl::memory::data_type::s8:
      return 1;
    case dnnl::memory::data_type::f16:
    case dnnl::memory::data_type::bf16:
      return 2;
    default:
      return 4;
  }
}

// Cast type codes of the layer for oneDNN's data types.
int cast_code(dnnl::memory::data_type type) {
  switch (type) {
    case dnnl::memory::data_type::f16:
      return 2;
    case dnnl::memory::data_type::s8:
      return 3;
    case dnnl::memory::data_type::bf16:
      return 4;
    default:
      return 1;
  }
}

// The packed bottom of `type` scalars: floats, int32 accumulators or bytes.
Mat requantize_cast_bottom(const Shape& s, dnnl::memory::data_type type, int packing) {
  using dt = dnnl::memory::data_type;
  Mat floats = make_blob(s, values(s, 11u, false), packing);
  Mat bottom;
  if (type == dt::f32)
    return floats;
  if (type == dt::s32) {
    const size_t n = blob_bytes(floats) / 4;
    for (size_t i = 0; i < n; i++) {
      const int32_t accumulator = static_cast<int32_t>(static_cast<float*>(floats.data)[i] * 1e4f);
      std::memcpy(static_cast<float*>(floats.data) + i, &accumulator, 4);
    }
    return floats;
  }
  if (type == dt::s8) {
    bottom.create(s.w, s.h, s.c / packing, static_cast<size_t>(packing), packing, nullptr);
    for (size_t i = 0; i < bottom.cstep * bottom.c * bottom.elemsize; i++)
      static_cast<int8_t*>(bottom.data)[i] = static_cast<int8_t>(i * 37 % 255 - 127);
    return bottom;
  }
  if (type == dt::f16)
    mirava::vexa::cast_mat_fp32_to_fp16(floats, bottom, NetOptions());
  else
    mirava::vexa::cast_mat_fp32_to_bf16(floats, bottom, NetOptions());
  return bottom;
}

void run_requantize_cast_ours(benchmark::State& state,
                              const Shape& s,
                              dnnl::memory::data_type from,
                              dnnl::memory::data_type to) {
  const bool requantize = from == dnnl::memory::data_type::s32;
  const int packing = packing_for(s.c, true);
  const int index = mirava::vexa::layer_type_index(requantize ? "Requantize" : "Cast");
  mirava::vexa::LayerCreator creator = level().table[index].creator;
  if (!creator)
    creator = mirava::vexa::layer_registry[index].creator;
  std::unique_ptr<Layer> layer(creator(nullptr));
  mirava::vexa::PoolAllocator pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.blob_alloc = &pool;
  ParamDict pd;
  Mat weights[3];
  if (requantize) {
    pd.set_int(0, s.c);
    pd.set_int(1, 1);
    const std::vector<float> scales = values({"", s.c, 1, 1}, 77u, true);
    weights[0].create(s.c, 4u);
    std::memcpy(weights[0].data, scales.data(), scales.size() * 4);
    weights[1].create(1, 4u);
    static_cast<float*>(weights[1].data)[0] = 0.01f;
  } else {
    pd.set_int(0, cast_code(from));
    pd.set_int(1, cast_code(to));
  }
  mirava::vexa::MatArrayModelBin model_bin(weights);
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  const Mat bottom = requantize_cast_bottom(s, from, packing);
  Mat top;
  for (auto _ : state) {
    int result = 0;
    const double seconds = seconds_of([&] { result = layer->forward(bottom, top, opt); });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.c) * s.h * s.w *
                          (scalar_bytes(from) + scalar_bytes(to)));
  state.SetLabel("packing " + std::to_string(packing) + " -> " + std::to_string(top.packing));
  layer->destroy_pipeline(opt);
}

void run_requantize_cast_dnnl(benchmark::State& state,
                              const Shape& s,
                              dnnl::memory::data_type from,
                              dnnl::memory::data_type to) {
  const int packing = packing_for(s.c, true);
  const bool requantize = from == dnnl::memory::data_type::s32;
  const dnnl::memory::dims dims = {1, s.c, s.h, s.w};
  const dnnl::memory::desc src_md(dims, from, tag_for(packing));
  const dnnl::memory::desc dst_md(dims, to, tag_for(requantize ? 8 : packing));
  dnnl::primitive_attr attr;
  if (requantize) {
    std::vector<float> scales = values({"", s.c, 1, 1}, 77u, true);
    for (float& f : scales)
      f *= 0.01f;
    attr.set_output_scales(1 << 1, scales);
  }
  dnnl::memory src(src_md, engine()), dst(dst_md, engine());
  std::memset(src.get_data_handle(), 0, src_md.get_size());
  dnnl::reorder reorder(dnnl::reorder::primitive_desc(engine(), src_md, engine(), dst_md, attr));
  dnnl::stream stream(engine());
  std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}};
  time_execute(state, stream, reorder, args);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.c) * s.h * s.w *
                          (scalar_bytes(from) + scalar_bytes(to)));
  state.SetLabel("packing " + std::to_string(packing));
}

void register_requantize_cast_rows() {
  using A = dnnl::algorithm;
  using dt = dnnl::memory::data_type;
  auto none = [](ParamDict&, int) {};
  struct Activation {
    const char* name;
    OurLayer ours;
    A algorithm;
    float alpha, beta;
  };
  const Activation kActivations[] = {
      {"HardSigmoid_vs_hardswish",
       {"HardSigmoid", [](ParamDict& pd, int) { pd.set_float(0, 1.f / 6.f); }, 0, true, false, 1},
       A::eltwise_hardswish,
       0.f,
       0.f},
      {"HardSwish",
       {"HardSwish", [](ParamDict& pd, int) { pd.set_float(0, 1.f / 6.f); }, 0, true, false, 1},
       A::eltwise_hardswish,
       0.f,
       0.f},
      {"SELU_vs_elu", {"SELU", none, 0, true, false, 1}, A::eltwise_elu, 1.6732632f, 0.f},
      {"Mish", {"Mish", none, 0, true, false, 1}, A::eltwise_mish, 0.f, 0.f},
      {"Swish", {"Swish", none, 0, true, false, 1}, A::eltwise_swish, 1.f, 0.f},
  };
  for (const Activation& a : kActivations) {
    for (const Shape& s : kRequantizeCastShapes) {
      const std::string suffix = "/" + level().name + "/" + s.name;
      const OurLayer ours = a.ours;
      benchmark::RegisterBenchmark(("ours/" + std::string(a.name) + suffix).c_str(),
                                   [ours, s](benchmark::State& st) { run_ours(st, ours, s); })
          ->UseManualTime();
      const A algorithm = a.algorithm;
      const float alpha = a.alpha, beta = a.beta;
      benchmark::RegisterBenchmark(("reference/" + std::string(a.name) + suffix).c_str(),
                                   [=](benchmark::State& st) {
                                     run_dnnl_eltwise(st, algorithm, alpha, beta, s, false, true);
                                   })
          ->UseManualTime();
    }
  }
  struct Conversion {
    const char* name;
    dt from, to;
  };
  const Conversion kConversions[] = {
      {"Requantize", dt::s32, dt::s8},      {"Cast_f32_f16", dt::f32, dt::f16},
      {"Cast_f16_f32", dt::f16, dt::f32},   {"Cast_f32_bf16", dt::f32, dt::bf16},
      {"Cast_bf16_f32", dt::bf16, dt::f32}, {"Cast_s8_f32", dt::s8, dt::f32}};
  for (const Conversion& c : kConversions) {
    for (const Shape& s : kRequantizeCastShapes) {
      const std::string suffix = "/" + level().name + "/" + s.name;
      const dt from = c.from, to = c.to;
      benchmark::RegisterBenchmark(
          ("ours/" + std::string(c.name) + suffix).c_str(),
          [=](benchmark::State& st) { run_requantize_cast_ours(st, s, from, to); })
          ->UseManualTime();
      benchmark::RegisterBenchmark(
          ("reference/" + std::string(c.name) + suffix).c_str(),
          [=](benchmark::State& st) { run_requantize_cast_dnnl(st, s, from, to); })
          ->UseManualTime();
    }
  }
}

// ---------------------------------------------------------------- detection
// PixelShuffle (factor 2, CRD order) next to oneDNN's reorder of the same
// depth-to-space move, written as a permutation of strides over the 5-D view
// (outc, i, j, h, w); StatisticsPooling (means) next to reduction_mean over
// h and w. The detection heads and region pooling have no oneDNN primitive:
// their rows ("ours" the level's class, "generic" the generic class) stand
// next to torchvision's nms and roi_align on the same candidate counts,
// timed by bench/nn_detection_peers.py: ROIAlign pools 7×7 whole bins with
// two samples per axis over 256 channels of 38×50; YoloDetectionOutput takes
// one 13×13 grid of 5 anchors and 20 classes, Yolov3DetectionOutput three
// heads (13, 26, 52) of 3 boxes and 80 classes; a score threshold of 0 makes
// every box a candidate (counter "candidates").

void run_dnnl_depth_to_space(benchmark::State& state, const Shape& s) {
  const dnnl::memory::dim r = 2, c = s.c / 4, h = s.h, w = s.w;
  const dnnl::memory::dims dims = {c, r, r, h, w};
  // Input channel (p·r + i)·r + j; output row y·r + i, column x·r + j.
  const dnnl::memory::desc src_md(dims, dnnl::memory::data_type::f32,
                                  dnnl::memory::dims{r * r * h * w, r * h * w, h * w, w, 1});
  const dnnl::memory::desc dst_md(dims, dnnl::memory::data_type::f32,
                                  dnnl::memory::dims{h * r * w * r, w * r, 1, r * w * r, r});
  dnnl::memory src(src_md, engine()), dst(dst_md, engine());
  fill(src, values(s, 11u, false));
  DnnlRun run{dnnl::reorder(src, dst), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}}};
  dnnl::stream stream(engine());
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      run.primitive.execute(stream, run.args);
      stream.wait();
    });
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.c) * s.h * s.w * 4);
}

void run_dnnl_channel_means(benchmark::State& state, const Shape& s) {
  const dnnl::memory::desc md = data_desc(s, 1);
  const dnnl::memory::desc out({1, s.c, 1, 1}, dnnl::memory::data_type::f32,
                               dnnl::memory::format_tag::nchw);
  dnnl::reduction::primitive_desc pd(
      dnnl::reduction::desc(dnnl::algorithm::reduction_mean, md, out, 0.f, 0.f), engine());
  dnnl::memory src(md, engine()), dst(out, engine());
  fill(src, values(s, 11u, false));
  DnnlRun run{dnnl::reduction(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}};
  time_dnnl(state, run, s, 1);
}

struct DetectionRow {
  const char* name;
  const char* type;
  std::function<void(ParamDict&)> params;
  // The bottoms (c, h, w each), filled with values(); a 1-D region for
  // ROIAlign is its own.
  std::vector<Shape> bottoms;
  int candidates;
};

const float kYoloAnchors[] = {1.08f,  1.19f, 3.42f, 4.41f,  6.63f,
                              11.38f, 9.42f, 5.11f, 16.62f, 10.52f};
const float kYolov3Anchors[] = {10.f, 13.f, 16.f,  30.f,  33.f, 23.f,  30.f,  61.f,  62.f,
                                45.f, 59.f, 119.f, 116.f, 90.f, 156.f, 198.f, 373.f, 326.f};

Mat float_array(const float* v, int n) {
  Mat m;
  m.create(n, 4u);
  std::memcpy(m.data, v, static_cast<size_t>(n) * 4);
  return m;
}

const std::vector<DetectionRow>& detection_rows() {
  static const std::vector<DetectionRow> rows = {
      {"ROIAlign/256x38x50_7x7",
       "ROIAlign",
       [](ParamDict& pd) {
         pd.set_int(0, 7);
         pd.set_int(1, 7);
         pd.set_int(3, 2);
         pd.set_int(4, 1);
         pd.set_int(5, 1);
       },
       {{"", 256, 38, 50}},
       0},
      {"YoloDetectionOutput/13x13x5x20",
       "YoloDetectionOutput",
       [](ParamDict& pd) {
         pd.set_int(0, 20);
         pd.set_int(1, 5);
         pd.set_float(2, 0.f);
         pd.set_array(4, float_array(kYoloAnchors, 10));
       },
       {{"", 125, 13, 13}},
       13 * 13 * 5},
      {"Yolov3DetectionOutput/3heads_x3x80",
       "Yolov3DetectionOutput",
       [](ParamDict& pd) {
         const float indexes[] = {6.f, 7.f, 8.f, 3.f, 4.f, 5.f, 0.f, 1.f, 2.f};
         const float scales[] = {32.f, 16.f, 8.f};
         pd.set_int(0, 80);
         pd.set_int(1, 3);
         pd.set_float(2, 0.f);
         pd.set_array(4, float_array(kYolov3Anchors, 18));
         pd.set_array(5, float_array(indexes, 9));
         pd.set_array(6, float_array(scales, 3));
       },
       {{"", 255, 13, 13}, {"", 255, 26, 26}, {"", 255, 52, 52}},
       3 * (13 * 13 + 26 * 26 + 52 * 52)},
  };
  return rows;
}

void run_detection(benchmark::State& state, const DetectionRow& row, bool generic) {
  const int type = mirava::vexa::layer_type_index(row.type);
  mirava::vexa::LayerCreator creator = generic ? nullptr : level().table[type].creator;
  if (!creator)
    creator = mirava::vexa::layer_registry[type].creator;
  std::unique_ptr<Layer> layer(creator(nullptr));
  NetOptions opt;
  opt.num_threads = 1;
  ParamDict pd;
  row.params(pd);
  if (layer->load_param(pd) != 0 || layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  std::vector<Mat> pristine;
  for (size_t b = 0; b < row.bottoms.size(); b++)
    pristine.push_back(make_blob(row.bottoms[b], values(row.bottoms[b], 11u + b, false), 1));
  if (row.candidates == 0) {
    const float region[] = {4.f, 6.f, 44.f, 30.f};
    pristine.push_back(float_array(region, 4));
  }
  std::vector<Mat> work = pristine;
  std::vector<Mat> tops(1);
  for (auto _ : state) {
    int result = 0;
    if (layer->supports_in_place) {
      // The layer rewrites its bottoms: a fresh copy each time, untimed.
      for (size_t b = 0; b < pristine.size(); b++)
        work[b] = pristine[b].clone();
      const double seconds = seconds_of([&] { result = layer->forward_in_place(work, opt); });
      state.SetIterationTime(seconds);
    } else {
      const double seconds = seconds_of([&] { result = layer->forward(work, tops, opt); });
      state.SetIterationTime(seconds);
    }
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
  }
  state.counters["candidates"] = row.candidates;
  layer->destroy_pipeline(opt);
}

void register_detection_rows() {
  const Shape kShuffleShapes[] = {{"64x56x56", 64, 56, 56}, {"36x13x29", 36, 13, 29}};
  for (const Shape& s : kShuffleShapes) {
    const std::string suffix = "/" + level().name + "/" + s.name;
    const OurLayer shuffle{
        "PixelShuffle", [](ParamDict& pd, int) { pd.set_int(0, 2); }, 0, false, false, 1};
    benchmark::RegisterBenchmark(("ours/PixelShuffle" + suffix).c_str(), [shuffle,
                                                                          s](benchmark::State& st) {
      run_ours(st, shuffle, s);
    })->UseManualTime();
    benchmark::RegisterBenchmark(("reference/PixelShuffle" + suffix).c_str(),
                                 [s](benchmark::State& st) { run_dnnl_depth_to_space(st, s); })
        ->UseManualTime();
  }
  for (const Shape& s : kShapes) {
    const std::string suffix = "/" + level().name + "/" + s.name;
    const OurLayer stats{"StatisticsPooling", [](ParamDict&, int) {}, 0, false, false, 1};
    benchmark::RegisterBenchmark(("ours/StatisticsPooling" + suffix).c_str(),
                                 [stats, s](benchmark::State& st) { run_ours(st, stats, s); })
        ->UseManualTime();
    benchmark::RegisterBenchmark(("reference/StatisticsPooling" + suffix).c_str(),
                                 [s](benchmark::State& st) { run_dnnl_channel_means(st, s); })
        ->UseManualTime();
  }
  for (const DetectionRow& row : detection_rows()) {
    const std::string name(row.name);
    const std::string layer = name.substr(0, name.find('/'));
    const std::string suffix = "/" + layer + "/" + level().name + name.substr(name.find('/'));
    benchmark::RegisterBenchmark(("ours" + suffix).c_str(), [&row](benchmark::State& st) {
      run_detection(st, row, false);
    })->UseManualTime();
    benchmark::RegisterBenchmark(("generic" + suffix).c_str(), [&row](benchmark::State& st) {
      run_detection(st, row, true);
    })->UseManualTime();
  }
}

// Interp: 64x56x56 doubled to 112x112 and halved to 28x28, nearest and
// bilinear next to oneDNN's resampling (nearest, linear; both half-pixel,
// as align_corner 0), in the level's packed layout. Bicubic has no oneDNN
// algorithm: its row stands alone (compare it with PyTorch's bicubic
// interpolate, one thread, outside this program).
void run_dnnl_resampling(benchmark::State& state,
                         dnnl::algorithm algorithm,
                         const Shape& s,
                         int outh,
                         int outw) {
  const int packing = packing_for(s.c, true);
  const dnnl::memory::desc src_md = data_desc(s, packing);
  const dnnl::memory::desc dst_md = data_desc({"", s.c, outh, outw}, packing);
  dnnl::resampling_forward::primitive_desc pd(
      dnnl::resampling_forward::desc(dnnl::prop_kind::forward_inference, algorithm, src_md, dst_md),
      engine());
  dnnl::memory src(src_md, engine()), dst(dst_md, engine());
  fill(src, values(s, 11u, false));
  DnnlRun run{dnnl::resampling_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}}};
  time_dnnl(state, run, s, packing);
}

void register_interp_rows() {
  const Shape s = kShapes[0];
  struct Mode {
    const char* name;
    int type;
    dnnl::algorithm algorithm;
  };
  const Mode kModes[] = {{"nearest", 1, dnnl::algorithm::resampling_nearest},
                         {"bilinear", 2, dnnl::algorithm::resampling_linear},
                         {"bicubic", 3, dnnl::algorithm::undef}};
  for (const Mode& m : kModes) {
    for (int out : {112, 28}) {
      const std::string name = "Interp_" + std::string(m.name) + "_to" + std::to_string(out);
      const std::string suffix = "/" + level().name + "/" + s.name;
      const int type = m.type;
      const OurLayer interp{"Interp",
                            [type, out](ParamDict& pd, int) {
                              pd.set_int(0, type);
                              pd.set_int(3, out);
                              pd.set_int(4, out);
                            },
                            0,
                            true,
                            false,
                            1};
      benchmark::RegisterBenchmark(("ours/" + name + suffix).c_str(), [interp,
                                                                       s](benchmark::State& st) {
        run_ours(st, interp, s);
      })->UseManualTime();
      if (m.algorithm == dnnl::algorithm::undef)
        continue;
      const dnnl::algorithm algorithm = m.algorithm;
      benchmark::RegisterBenchmark(("reference/" + name + suffix).c_str(),
                                   [algorithm, s, out](benchmark::State& st) {
                                     run_dnnl_resampling(st, algorithm, s, out, out);
                                   })
          ->UseManualTime();
    }
  }
}

// ---------------------------------------------------------------- Winograd convolution
// The baseline Winograd drivers (F(2,3), F(4,3), F(6,3)) on a 3x3 stride-1
// convolution of 64 to 64 channels at 56x56, weights prepared once, input
// already padded to 58x58 and packed by 4 (the layer pads before it calls
// them), next to oneDNN's convolution with padding 1, direct ("reference")
// and Winograd ("winograd"; oneDNN has it only from AVX-512 on, so the row
// skips below that level), every operand in the layout oneDNN prefers,
// reordered once. The drivers are SSE2 code at every level.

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
    if (wanted == plain)
      return user;
    dnnl::memory m(wanted, engine());
    dnnl::reorder(user, m).execute(stream, user, m);
    stream.wait();
    return m;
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
  const int type = mirava::vexa::layer_type_index("Convolution");
  std::unique_ptr<Layer> layer(level().table[type].creator
                                   ? level().table[type].creator(nullptr)
                                   : mirava::vexa::layer_registry[type].creator(nullptr));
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
  mirava::vexa::MatArrayModelBin model_bin(weights.data());
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  const Shape shape{"", s.c_in, s.h, s.w};
  Mat bottom =
      make_blob(shape, values(shape, 5u, false), packing_for(s.c_in, layer->supports_packing));
  Mat top;
  for (auto _ : state) {
    int result = 0;
    const double seconds = seconds_of([&] { result = layer->forward(bottom, top, opt); });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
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
  dnnl::memory w_mem = w_user;
  if (pd.weights_desc() != w_plain) {
    w_mem = dnnl::memory(pd.weights_desc(), engine());
    dnnl::reorder(w_user, w_mem).execute(stream, w_user, w_mem);
    stream.wait();
  }
  dnnl::memory src_user({{1, s.c_in, s.h, s.w}, dt::f32, tag::nchw}, engine());
  fill(src_user, values({"", s.c_in, s.h, s.w}, 5u, false));
  dnnl::memory src_mem(pd.src_desc(), engine());
  dnnl::reorder(src_user, src_mem).execute(stream, src_user, src_mem);
  stream.wait();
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

const ConvolutionShape kSmallChannelConvolutionShapes[] = {
    {"3x3s1_5to5_16x256", 5, 5, 16, 256, 3, 1, 1, 1},
    {"3x3s1_5to5_16x128", 5, 5, 16, 128, 3, 1, 1, 1},
    {"3x3s1_10to10_16x64", 10, 10, 16, 64, 3, 1, 1, 1},
    {"3x3s1_20to20_16x64", 20, 20, 16, 64, 3, 1, 1, 1},
    {"3x3s1_10to10_2x64", 10, 10, 2, 64, 3, 1, 1, 1},
    {"3x3s1_5to5_512x2", 5, 5, 512, 2, 3, 1, 1, 1},
};

void register_small_channel_convolution_rows() {
  register_convolution_shape_rows(kSmallChannelConvolutionShapes);
}

// ---------------------------------------------------------------- 1x1 Convolution of mobile
// networks The pointwise convolutions of mobilenet_v2, shufflenet_v2 and squeezenet1_1 (their
// expansions, projections, squeezes and branch convolutions), which run through the gemm path, at
// every level next to oneDNN's direct convolution.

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

void run_convolution_int8_ours(benchmark::State& state,
                               const ConvolutionShape& s,
                               bool s8_out,
                               bool winograd = true) {
  const int type = mirava::vexa::layer_type_index("Convolution");
  std::unique_ptr<Layer> layer(level().table[type].creator
                                   ? level().table[type].creator(nullptr)
                                   : mirava::vexa::layer_registry[type].creator(nullptr));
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
  mirava::vexa::MatArrayModelBin model_bin(weights.data());
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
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
  for (auto _ : state) {
    int result = 0;
    const double seconds = seconds_of([&] { result = layer->forward(bottom, top, opt); });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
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
  dnnl::memory w_mem = w_user;
  if (pd.weights_desc() != w_plain) {
    w_mem = dnnl::memory(pd.weights_desc(), engine());
    dnnl::reorder(w_user, w_mem).execute(stream, w_user, w_mem);
    stream.wait();
  }
  dnnl::memory src_user({{1, s.c_in, s.h, s.w}, dt::s8, tag::nchw}, engine());
  int8_t* src_bytes = static_cast<int8_t*>(src_user.get_data_handle());
  for (size_t i = 0; i < static_cast<size_t>(s.c_in) * s.h * s.w; i++)
    src_bytes[i] = static_cast<int8_t>(static_cast<int>(i * 91 % 255) - 127);
  dnnl::memory src_mem(pd.src_desc(), engine());
  dnnl::reorder(src_user, src_mem).execute(stream, src_user, src_mem);
  stream.wait();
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
  return _mm512_reduce_add_epi32(all);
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

// ------------------------------------------------------ ConvolutionDepthWise
// Depthwise 2-D convolutions (group = channels, bias) on 64 channels at
// 56x56 and at shapes of the small mobile networks, next to oneDNN's
// grouped direct convolution with every operand in the layout it prefers,
// reordered once. "flop" counts the direct products
// (2·C·kh·kw per output).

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
  for (auto _ : state) {
    int result = 0;
    const double seconds = seconds_of([&] { result = layer.forward(bottom, top, opt); });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["flop"] = depthwise_flop(s);
  layer.destroy_pipeline(opt);
  top.release();
  bottom.release();
}

void run_depthwise_ours(benchmark::State& state, const DepthwiseShape& s) {
  const int type = mirava::vexa::layer_type_index("ConvolutionDepthWise");
  std::unique_ptr<Layer> layer(level().table[type].creator
                                   ? level().table[type].creator(nullptr)
                                   : mirava::vexa::layer_registry[type].creator(nullptr));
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
  mirava::vexa::MatArrayModelBin model_bin(weights.data());
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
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
  dnnl::memory w_mem = w_user;
  if (pd.weights_desc() != w_plain) {
    w_mem = dnnl::memory(pd.weights_desc(), engine());
    dnnl::reorder(w_user, w_mem).execute(stream, w_user, w_mem);
    stream.wait();
  }
  dnnl::memory src_user({{1, c, s.h, s.w}, in_type, tag::nchw}, engine());
  fill_inputs(src_user, values({"", c, s.h, s.w}, 5u, false));
  dnnl::memory src_mem(pd.src_desc(), engine());
  dnnl::reorder(src_user, src_mem).execute(stream, src_user, src_mem);
  stream.wait();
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

// ------------------------------------------------------------ Deconvolution
// Transposed 2-D convolutions (bias, pads 1) at 28x28, next to oneDNN's
// deconvolution with every operand in the layout it prefers, reordered once.
// Our rows run both paths: the gemm path (the default options) as
// "Deconvolution", the direct path (gemm_conv off) as "DeconvolutionDirect",
// each next to the same oneDNN primitive. DeconvolutionDepthWise runs a
// depthwise 3x3 stride-2 layer on 64 channels at 56x56 and a grouped one
// next to oneDNN's grouped deconvolution. "flop" counts the products
// (2·C_in·C_out / groups·kh·kw per input pixel).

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

int deconvolution_out(const DeconvolutionShape& s, int size) {
  return (size - 1) * s.stride + s.k - 2 * s.pad;
}

double deconvolution_flop(const DeconvolutionShape& s) {
  return 2.0 * s.in_channels * s.out_channels / s.groups * s.k * s.k * s.h * s.w;
}

void run_deconvolution_ours(benchmark::State& state, const DeconvolutionShape& s, bool gemm) {
  const int type =
      mirava::vexa::layer_type_index(s.groups > 1 ? "DeconvolutionDepthWise" : "Deconvolution");
  std::unique_ptr<Layer> layer(level().table[type].creator
                                   ? level().table[type].creator(nullptr)
                                   : mirava::vexa::layer_registry[type].creator(nullptr));
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.gemm_conv = gemm;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  const int count = s.out_channels * s.in_channels / s.groups * s.k * s.k;
  pd.set_int(0, s.out_channels);
  pd.set_int(1, s.k);
  pd.set_int(3, s.stride);
  pd.set_int(4, s.pad);
  pd.set_int(5, 1);
  pd.set_int(6, count);
  if (s.groups > 1)
    pd.set_int(7, s.groups);
  std::vector<Mat> weights = {
      gemm_blob(1, count, gemm_values(count, 7u), false).reshape(count),
      gemm_blob(1, s.out_channels, gemm_values(s.out_channels, 9u), false).reshape(s.out_channels)};
  mirava::vexa::MatArrayModelBin model_bin(weights.data());
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  const Shape shape{"", s.in_channels, s.h, s.w};
  Mat bottom = make_blob(shape, values(shape, 5u, false),
                         packing_for(s.in_channels, layer->supports_packing));
  Mat top;
  for (auto _ : state) {
    int result = 0;
    const double seconds = seconds_of([&] { result = layer->forward(bottom, top, opt); });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["flop"] = deconvolution_flop(s);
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
  dnnl::memory w_mem = w_user;
  if (pd.weights_desc() != w_plain) {
    w_mem = dnnl::memory(pd.weights_desc(), engine());
    dnnl::reorder(w_user, w_mem).execute(stream, w_user, w_mem);
    stream.wait();
  }
  dnnl::memory src_user({{1, ic, s.h, s.w}, dt::f32, tag::nchw}, engine());
  fill(src_user, values({"", ic, s.h, s.w}, 5u, false));
  dnnl::memory src_mem(pd.src_desc(), engine());
  dnnl::reorder(src_user, src_mem).execute(stream, src_user, src_mem);
  stream.wait();
  dnnl::memory bias_mem(bias_desc, engine());
  fill(bias_mem, gemm_values(oc, 9u));
  dnnl::memory dst_mem(pd.dst_desc(), engine());
  dnnl::deconvolution_forward deconv(pd);
  std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_SRC, src_mem},
                                                {DNNL_ARG_WEIGHTS, w_mem},
                                                {DNNL_ARG_BIAS, bias_mem},
                                                {DNNL_ARG_DST, dst_mem}};
  time_execute(state, stream, deconv, args);
  state.counters["flop"] = deconvolution_flop(s);
}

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

// ------------------------------------------------ ConvolutionDepthWise int8
// The same shapes with int8 weights and an int8 input (quantised before the
// timing, as a chain of int8 layers passes it), float output
// (`int8_scale_mode` 1): with packing on (the packed-8 loop; 64 channels)
// and off ("_p1": the 3x3 kernels, the plain loop for 5x5), next to
// oneDNN's s8 x s8 convolution with per-channel output scales into f32.

void run_depthwise_int8_ours(benchmark::State& state, const DepthwiseShape& s, bool packing) {
  // The pools outlive the layer, whose prepared weights come from them.
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  const int type = mirava::vexa::layer_type_index("ConvolutionDepthWise");
  std::unique_ptr<Layer> layer(level().table[type].creator
                                   ? level().table[type].creator(nullptr)
                                   : mirava::vexa::layer_registry[type].creator(nullptr));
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
  mirava::vexa::MatArrayModelBin model_bin(records.data());
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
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

// ------------------------------- The 1-D convolution family and MatMul
//
// Convolution1D on ncw sequences (256 → 256, kernel 3, width 1000; 80 → 256,
// kernel 5, width 400) next to oneDNN's convolution_forward on ncw source
// and destination with the weights in the layout it prefers (reordered once,
// as a model's); our input packed as the extractor packs it. The generic-only
// types of the family (depthwise convolution, transposed convolution,
// pooling) on a 256-channel sequence of width 1000, next to the same oneDNN
// primitives; MatMul with a broadcast B next to oneDNN's matmul. The table
// prints the ratio (oneDNN time / ours); the "flop" counter gives GFLOP/s.
// The 3-D family (16 channels of 16 × 16 × 16, ncdhw) and Einsum's matrix
// product next to oneDNN likewise.

struct Conv1dFamilyRow {
  const char* name;
  const char* type;
  // Parameters, weight arrays (model order) and bottoms (plain) of ours.
  std::function<void(ParamDict&)> params;
  std::function<std::vector<Mat>()> weights;
  std::function<std::vector<Mat>()> bottoms;
  std::function<void(benchmark::State&)> reference;
  double flop;
};

Mat conv1d_family_blob(std::initializer_list<int> shape, unsigned seed) {
  std::vector<int> dims(shape);
  Mat m;
  if (dims.size() == 1)
    m.create(dims[0], 4u);
  else if (dims.size() == 2)
    m.create(dims[1], dims[0], 4u);
  else if (dims.size() == 3)
    m.create(dims[2], dims[1], dims[0], 4u);
  else
    m.create(dims[3], dims[2], dims[1], dims[0], 4u);
  const std::vector<float> v = gemm_values(m.total(), seed);
  std::memcpy(m.data, v.data(), v.size() * 4);
  return m;
}

void run_conv1d_family_ours(benchmark::State& state, const Conv1dFamilyRow& row) {
  const int type = mirava::vexa::layer_type_index(row.type);
  mirava::vexa::LayerCreator creator = level().table[type].creator;
  if (!creator)
    creator = mirava::vexa::layer_registry[type].creator;
  std::unique_ptr<Layer> layer(creator(nullptr));
  mirava::vexa::PoolAllocator blob_pool;
  mirava::vexa::PoolAllocator temp_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &temp_pool;
  ParamDict pd;
  row.params(pd);
  std::vector<Mat> weights = row.weights();
  mirava::vexa::MatArrayModelBin model_bin(weights.data());
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  std::vector<Mat> bottoms = row.bottoms();
  int packing = 1;
  if (layer->supports_packing && bottoms.size() == 1 && bottoms[0].h % level().max_packing == 0) {
    Mat packed;
    mirava::vexa::repack_mat(bottoms[0], packed, level().max_packing, opt);
    bottoms[0] = packed;
    packing = level().max_packing;
  }
  std::vector<Mat> tops(1);
  for (auto _ : state) {
    int result = 0;
    const double seconds = seconds_of([&] {
      result = layer->single_blob_io ? layer->forward(bottoms[0], tops[0], opt)
                                     : layer->forward(bottoms, tops, opt);
    });
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["flop"] = row.flop;
  state.SetLabel("packing " + std::to_string(packing));
  layer->destroy_pipeline(opt);
  tops.clear();
}

// oneDNN's primitive `pd` with its source, weights (reordered once from
// plain) and destination; bias and the other arguments as given.
template <typename Primitive, typename PrimitiveDesc>
void time_dnnl_primitive(benchmark::State& state,
                         const PrimitiveDesc& pd,
                         const dnnl::memory::desc& plain_weights,
                         double flop) {
  dnnl::stream stream(engine());
  dnnl::memory src(pd.src_desc(), engine());
  fill(src, gemm_values(pd.src_desc().get_size() / 4, 11u));
  dnnl::memory dst(pd.dst_desc(), engine());
  std::unordered_map<int, dnnl::memory> args = {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}};
  if (plain_weights.get_size() > 0) {
    dnnl::memory user(plain_weights, engine());
    fill(user, gemm_values(plain_weights.get_size() / 4, 12u));
    dnnl::memory weights(pd.weights_desc(), engine());
    dnnl::reorder(user, weights).execute(stream, user, weights);
    stream.wait();
    args[DNNL_ARG_WEIGHTS] = weights;
  }
  Primitive primitive(pd);
  time_execute(state, stream, primitive, args);
  state.counters["flop"] = flop;
}

std::vector<Conv1dFamilyRow> conv1d_family_rows() {
  using tag = dnnl::memory::format_tag;
  using dt = dnnl::memory::data_type;
  std::vector<Conv1dFamilyRow> rows;
  struct ConvShape {
    const char* name;
    int in, out, kernel, w;
    // Dilation and padding on each side (the decoder's and flows' "same"
    // convolutions: pad = dilation × (kernel − 1) / 2).
    int dilation = 1;
    int pad = 0;
  };
  for (const ConvShape& c : {
           ConvShape{"256to256_k3_w1000", 256, 256, 3, 1000},
           ConvShape{"80to256_k5_w400", 80, 256, 5, 400},
           // The synthesis decoder's residual blocks and the flows' layers.
           ConvShape{"256to256_k3_d3_w2000", 256, 256, 3, 2000, 3, 3},
           ConvShape{"128to128_k7_d3_w4000", 128, 128, 7, 4000, 3, 9},
           ConvShape{"64to64_k11_d5_w8000", 64, 64, 11, 8000, 5, 25},
           ConvShape{"32to32_k11_d1_w16000", 32, 32, 11, 16000, 1, 5},
           ConvShape{"192to192_k5_w900", 192, 192, 5, 900, 1, 2},
           // The decoder's widths for a paragraph of about 10 s.
           ConvShape{"128to128_k7_d3_w57600", 128, 128, 7, 57600, 3, 9},
           ConvShape{"32to32_k11_d5_w230400", 32, 32, 11, 230400, 5, 25},
       }) {
    const int outw = c.w + 2 * c.pad - c.dilation * (c.kernel - 1);
    const double flop = 2.0 * c.in * c.out * c.kernel * outw;
    rows.push_back(
        {c.name, "Convolution1D",
         [c](ParamDict& pd) {
           pd.set_int(0, c.out);
           pd.set_int(1, c.kernel);
           pd.set_int(2, c.dilation);
           pd.set_int(4, c.pad);
           pd.set_int(15, c.pad);
           pd.set_int(5, 1);
           pd.set_int(6, c.out * c.in * c.kernel);
         },
         [c] {
           return std::vector<Mat>{conv1d_family_blob({c.out * c.in * c.kernel}, 3u),
                                   conv1d_family_blob({c.out}, 4u)};
         },
         [c] {
           return std::vector<Mat>{conv1d_family_blob({c.in, c.w}, 5u)};
         },
         [c, outw, flop](benchmark::State& st) {
           const dnnl::memory::desc src({1, c.in, c.w}, dt::f32, tag::ncw);
           const dnnl::memory::desc weights({c.out, c.in, c.kernel}, dt::f32, tag::any);
           const dnnl::memory::desc dst({1, c.out, outw}, dt::f32, tag::ncw);
           const dnnl::convolution_forward::primitive_desc pd(
               dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                               dnnl::algorithm::convolution_direct, src, weights,
                                               dst, {1}, {c.dilation - 1}, {c.pad}, {c.pad}),
               engine());
           time_dnnl_primitive<dnnl::convolution_forward>(
               st, pd, dnnl::memory::desc({c.out, c.in, c.kernel}, dt::f32, tag::oiw), flop);
         },
         flop});
  }
  constexpr int C = 256, W = 1000, K = 3;
  rows.push_back({"256_k3_w1000", "ConvolutionDepthWise1D",
                  [](ParamDict& pd) {
                    pd.set_int(0, 256);
                    pd.set_int(1, 3);
                    pd.set_int(6, 256 * 3);
                    pd.set_int(7, 256);
                  },
                  [] { return std::vector<Mat>{conv1d_family_blob({256 * 3}, 3u)}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({256, 1000}, 5u)};
                  },
                  [](benchmark::State& st) {
                    const dnnl::memory::desc src({1, C, W}, dt::f32, tag::ncw);
                    const dnnl::memory::desc weights({C, 1, 1, K}, dt::f32, tag::any);
                    const dnnl::memory::desc dst({1, C, W - K + 1}, dt::f32, tag::ncw);
                    const dnnl::convolution_forward::primitive_desc pd(
                        dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                        dnnl::algorithm::convolution_direct, src,
                                                        weights, dst, {1}, {0}, {0}),
                        engine());
                    time_dnnl_primitive<dnnl::convolution_forward>(
                        st, pd, dnnl::memory::desc({C, 1, 1, K}, dt::f32, tag::goiw),
                        2.0 * C * K * (W - K + 1));
                  },
                  2.0 * C * K * (W - K + 1)});
  rows.push_back({"256to256_k3_s2_w500", "Deconvolution1D",
                  [](ParamDict& pd) {
                    pd.set_int(0, 256);
                    pd.set_int(1, 3);
                    pd.set_int(3, 2);
                    pd.set_int(6, 256 * 256 * 3);
                  },
                  [] { return std::vector<Mat>{conv1d_family_blob({256 * 256 * 3}, 3u)}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({256, 500}, 5u)};
                  },
                  [](benchmark::State& st) {
                    const dnnl::memory::desc src({1, 256, 500}, dt::f32, tag::ncw);
                    const dnnl::memory::desc weights({256, 256, 3}, dt::f32, tag::any);
                    const dnnl::memory::desc dst({1, 256, 999 + 2 + 1 - 1}, dt::f32, tag::ncw);
                    const dnnl::deconvolution_forward::primitive_desc pd(
                        dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                          dnnl::algorithm::deconvolution_direct,
                                                          src, weights, dst, {2}, {0}, {0}),
                        engine());
                    time_dnnl_primitive<dnnl::deconvolution_forward>(
                        st, pd, dnnl::memory::desc({256, 256, 3}, dt::f32, tag::oiw),
                        2.0 * 256 * 256 * 3 * 500);
                  },
                  2.0 * 256 * 256 * 3 * 500});
  // The synthesis decoder's upsampling (100 frames: kernel 16 stride 8,
  // then kernel 4 stride 2, each padded by (kernel − stride) / 2).
  struct DeconvShape {
    const char* name;
    int in, out, kernel, stride, pad, w;
  };
  for (const DeconvShape& c : {
           DeconvShape{"512to256_k16_s8_p4_w100", 512, 256, 16, 8, 4, 100},
           DeconvShape{"256to128_k16_s8_p4_w800", 256, 128, 16, 8, 4, 800},
           DeconvShape{"128to64_k4_s2_p1_w6400", 128, 64, 4, 2, 1, 6400},
           DeconvShape{"64to32_k4_s2_p1_w12800", 64, 32, 4, 2, 1, 12800},
       }) {
    const int outw = (c.w - 1) * c.stride + c.kernel - 2 * c.pad;
    const double flop = 2.0 * c.in * c.out * c.kernel * c.w;
    rows.push_back(
        {c.name, "Deconvolution1D",
         [c](ParamDict& pd) {
           pd.set_int(0, c.out);
           pd.set_int(1, c.kernel);
           pd.set_int(3, c.stride);
           pd.set_int(4, c.pad);
           pd.set_int(15, c.pad);
           pd.set_int(5, 1);
           pd.set_int(6, c.out * c.in * c.kernel);
         },
         [c] {
           return std::vector<Mat>{conv1d_family_blob({c.out * c.in * c.kernel}, 3u),
                                   conv1d_family_blob({c.out}, 4u)};
         },
         [c] {
           return std::vector<Mat>{conv1d_family_blob({c.in, c.w}, 5u)};
         },
         [c, outw, flop](benchmark::State& st) {
           const dnnl::memory::desc src({1, c.in, c.w}, dt::f32, tag::ncw);
           const dnnl::memory::desc weights({c.out, c.in, c.kernel}, dt::f32, tag::any);
           const dnnl::memory::desc dst({1, c.out, outw}, dt::f32, tag::ncw);
           const dnnl::deconvolution_forward::primitive_desc pd(
               dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                 dnnl::algorithm::deconvolution_direct, src,
                                                 weights, dst, {c.stride}, {c.pad}, {c.pad}),
               engine());
           time_dnnl_primitive<dnnl::deconvolution_forward>(
               st, pd, dnnl::memory::desc({c.out, c.in, c.kernel}, dt::f32, tag::oiw), flop);
         },
         flop});
  }
  rows.push_back({"256_max_k3_s2_w1000", "Pooling1D",
                  [](ParamDict& pd) {
                    pd.set_int(1, 3);
                    pd.set_int(2, 2);
                    pd.set_int(5, 1);
                  },
                  [] { return std::vector<Mat>{}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({256, 1000}, 5u)};
                  },
                  [](benchmark::State& st) {
                    const dnnl::memory::desc src({1, 256, 1000}, dt::f32, tag::ncw);
                    const dnnl::memory::desc dst({1, 256, 499}, dt::f32, tag::ncw);
                    const dnnl::pooling_v2_forward::primitive_desc pd(
                        dnnl::pooling_v2_forward::desc(dnnl::prop_kind::forward_inference,
                                                       dnnl::algorithm::pooling_max, src, dst, {2},
                                                       {3}, {0}, {0}, {0}),
                        engine());
                    time_dnnl_primitive<dnnl::pooling_v2_forward>(st, pd, dnnl::memory::desc(),
                                                                  256.0 * 499 * 3);
                  },
                  256.0 * 499 * 3});
  // MatMul: 8 × (128 × 256) times one 256 × 256 matrix broadcast over them.
  rows.push_back({"8x128x256_by_256x256", "MatMul", [](ParamDict&) {},
                  [] { return std::vector<Mat>{}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({8, 128, 256}, 5u),
                                            conv1d_family_blob({1, 256, 256}, 6u)};
                  },
                  [](benchmark::State& st) {
                    const dnnl::memory::desc a({8, 128, 256}, dt::f32, tag::abc);
                    const dnnl::memory::desc b({1, 256, 256}, dt::f32, tag::abc);
                    const dnnl::memory::desc c({8, 128, 256}, dt::f32, tag::abc);
                    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), engine());
                    time_dnnl_primitive<dnnl::matmul>(st, pd, b, 2.0 * 8 * 128 * 256 * 256);
                  },
                  2.0 * 8 * 128 * 256 * 256});
  // The 3-D family on 16 channels of 16 × 16 × 16 (ncdhw), kernel 3.
  const double conv3d_flop = 2.0 * 16 * 16 * 27 * 14 * 14 * 14;
  rows.push_back({"16to16_k3_16x16x16", "Convolution3D",
                  [](ParamDict& pd) {
                    pd.set_int(0, 16);
                    pd.set_int(1, 3);
                    pd.set_int(6, 16 * 16 * 27);
                  },
                  [] { return std::vector<Mat>{conv1d_family_blob({16 * 16 * 27}, 3u)}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({16, 16, 16, 16}, 5u)};
                  },
                  [conv3d_flop](benchmark::State& st) {
                    const dnnl::memory::desc src({1, 16, 16, 16, 16}, dt::f32, tag::ncdhw);
                    const dnnl::memory::desc weights({16, 16, 3, 3, 3}, dt::f32, tag::any);
                    const dnnl::memory::desc dst({1, 16, 14, 14, 14}, dt::f32, tag::ncdhw);
                    const dnnl::convolution_forward::primitive_desc pd(
                        dnnl::convolution_forward::desc(
                            dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                            src, weights, dst, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}),
                        engine());
                    time_dnnl_primitive<dnnl::convolution_forward>(
                        st, pd, dnnl::memory::desc({16, 16, 3, 3, 3}, dt::f32, tag::oidhw),
                        conv3d_flop);
                  },
                  conv3d_flop});
  const double dw3d_flop = 2.0 * 16 * 27 * 14 * 14 * 14;
  rows.push_back({"16_k3_16x16x16", "ConvolutionDepthWise3D",
                  [](ParamDict& pd) {
                    pd.set_int(0, 16);
                    pd.set_int(1, 3);
                    pd.set_int(6, 16 * 27);
                    pd.set_int(7, 16);
                  },
                  [] { return std::vector<Mat>{conv1d_family_blob({16 * 27}, 3u)}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({16, 16, 16, 16}, 5u)};
                  },
                  [dw3d_flop](benchmark::State& st) {
                    const dnnl::memory::desc src({1, 16, 16, 16, 16}, dt::f32, tag::ncdhw);
                    const dnnl::memory::desc weights({16, 1, 1, 3, 3, 3}, dt::f32, tag::any);
                    const dnnl::memory::desc dst({1, 16, 14, 14, 14}, dt::f32, tag::ncdhw);
                    const dnnl::convolution_forward::primitive_desc pd(
                        dnnl::convolution_forward::desc(
                            dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                            src, weights, dst, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}),
                        engine());
                    time_dnnl_primitive<dnnl::convolution_forward>(
                        st, pd, dnnl::memory::desc({16, 1, 1, 3, 3, 3}, dt::f32, tag::goidhw),
                        dw3d_flop);
                  },
                  dw3d_flop});
  const double deconv3d_flop = 2.0 * 16 * 16 * 8 * 8 * 8 * 8;
  rows.push_back(
      {"16to16_k2_s2_8x8x8", "Deconvolution3D",
       [](ParamDict& pd) {
         pd.set_int(0, 16);
         pd.set_int(1, 2);
         pd.set_int(3, 2);
         pd.set_int(6, 16 * 16 * 8);
       },
       [] { return std::vector<Mat>{conv1d_family_blob({16 * 16 * 8}, 3u)}; },
       [] {
         return std::vector<Mat>{conv1d_family_blob({16, 8, 8, 8}, 5u)};
       },
       [deconv3d_flop](benchmark::State& st) {
         const dnnl::memory::desc src({1, 16, 8, 8, 8}, dt::f32, tag::ncdhw);
         const dnnl::memory::desc weights({16, 16, 2, 2, 2}, dt::f32, tag::any);
         const dnnl::memory::desc dst({1, 16, 16, 16, 16}, dt::f32, tag::ncdhw);
         const dnnl::deconvolution_forward::primitive_desc pd(
             dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                               dnnl::algorithm::deconvolution_direct, src, weights,
                                               dst, {2, 2, 2}, {0, 0, 0}, {0, 0, 0}),
             engine());
         time_dnnl_primitive<dnnl::deconvolution_forward>(
             st, pd, dnnl::memory::desc({16, 16, 2, 2, 2}, dt::f32, tag::oidhw), deconv3d_flop);
       },
       deconv3d_flop});
  rows.push_back({"16_max_k2_s2_16x16x16", "Pooling3D",
                  [](ParamDict& pd) {
                    pd.set_int(1, 2);
                    pd.set_int(2, 2);
                    pd.set_int(5, 1);
                  },
                  [] { return std::vector<Mat>{}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({16, 16, 16, 16}, 5u)};
                  },
                  [](benchmark::State& st) {
                    const dnnl::memory::desc src({1, 16, 16, 16, 16}, dt::f32, tag::ncdhw);
                    const dnnl::memory::desc dst({1, 16, 8, 8, 8}, dt::f32, tag::ncdhw);
                    const dnnl::pooling_v2_forward::primitive_desc pd(
                        dnnl::pooling_v2_forward::desc(
                            dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_max, src,
                            dst, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}),
                        engine());
                    time_dnnl_primitive<dnnl::pooling_v2_forward>(st, pd, dnnl::memory::desc(),
                                                                  16.0 * 512 * 8);
                  },
                  16.0 * 512 * 8});
  // Einsum's matrix product "ik,kj->ij" (64 × 128 by 128 × 64).
  rows.push_back({"ik_kj_64x128x64", "Einsum",
                  [](ParamDict& pd) {
                    Mat equation;
                    equation.create(9, 4u);
                    const char text[] = "ik,kj->ij";
                    for (int i = 0; i < 9; i++)
                      static_cast<int*>(equation.data)[i] = text[i];
                    pd.set_array(0, equation);
                  },
                  [] { return std::vector<Mat>{}; },
                  [] {
                    return std::vector<Mat>{conv1d_family_blob({64, 128}, 5u),
                                            conv1d_family_blob({128, 64}, 6u)};
                  },
                  [](benchmark::State& st) {
                    const dnnl::memory::desc a({64, 128}, dt::f32, tag::ab);
                    const dnnl::memory::desc b({128, 64}, dt::f32, tag::ab);
                    const dnnl::memory::desc c({64, 64}, dt::f32, tag::ab);
                    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, c), engine());
                    time_dnnl_primitive<dnnl::matmul>(st, pd, b, 2.0 * 64 * 128 * 64);
                  },
                  2.0 * 64 * 128 * 64});
  return rows;
}

void register_conv1d_family_rows() {
  for (const Conv1dFamilyRow& row : conv1d_family_rows()) {
    const std::string suffix = "/" + std::string(row.type) + "/" + level().name + "/" + row.name;
    benchmark::RegisterBenchmark(("ours" + suffix).c_str(), [row](benchmark::State& st) {
      run_conv1d_family_ours(st, row);
    })->UseManualTime();
    benchmark::RegisterBenchmark(("reference" + suffix).c_str(), [row](benchmark::State& st) {
      row.reference(st);
    })->UseManualTime();
  }
}

// The last small layer types (GLU, Erf, Unfold, Fold: one class for every
// level; GridSample: the level's class on packed input), timed here and
// next to their PyTorch ops by bench/nn_last_layers_peers.py on the same
// shapes: GLU halves the channels of 64×56×56, Unfold takes 3×3 windows
// (pads 1) of it, Fold folds them back, GridSample samples it bilinearly
// on a 56×56 grid within −1 … 1.
struct LastLayerRow {
  const char* name;
  const char* type;
  std::function<void(ParamDict&)> params;
  std::vector<Shape> bottoms;
  // Bottom 0 as a 2-D blob (w, h) instead of (w, h, c = 1).
  bool matrix;
  // Bottom 1 scaled to −1 … 1 (a sampling grid).
  bool grid;
};

void set_window_params(ParamDict& pd) {
  pd.set_int(1, 3);
  pd.set_int(4, 1);
}

const std::vector<LastLayerRow>& last_layer_rows() {
  static const std::vector<LastLayerRow> rows = {
      {"GLU/64x56x56_axis0",
       "GLU",
       [](ParamDict& pd) { pd.set_int(0, 0); },
       {{"", 64, 56, 56}},
       false,
       false},
      {"Erf/64x56x56", "Erf", [](ParamDict&) {}, {{"", 64, 56, 56}}, false, false},
      {"Unfold/64x56x56_k3_p1", "Unfold", set_window_params, {{"", 64, 56, 56}}, false, false},
      {"Fold/576x3136_k3_p1_56x56",
       "Fold",
       [](ParamDict& pd) {
         set_window_params(pd);
         pd.set_int(20, 56);
       },
       {{"", 1, 576, 3136}},
       true,
       false},
      {"GridSample/64x56x56_grid56x56",
       "GridSample",
       [](ParamDict&) {},
       {{"", 64, 56, 56}, {"", 56, 56, 2}},
       false,
       true},
  };
  return rows;
}

void run_last_layer(benchmark::State& state, const LastLayerRow& row) {
  const int type = mirava::vexa::layer_type_index(row.type);
  mirava::vexa::LayerCreator creator = level().table[type].creator;
  if (!creator)
    creator = mirava::vexa::layer_registry[type].creator;
  std::unique_ptr<Layer> layer(creator(nullptr));
  static mirava::vexa::PoolAllocator blob_pool;
  NetOptions opt;
  opt.num_threads = 1;
  opt.blob_alloc = &blob_pool;
  opt.temp_alloc = &blob_pool;
  ParamDict pd;
  row.params(pd);
  if (layer->load_param(pd) != 0 || layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
  std::vector<Mat> bottoms;
  for (size_t b = 0; b < row.bottoms.size(); b++) {
    std::vector<float> v = values(row.bottoms[b], 11u + b, false);
    if (b == 1 && row.grid) {
      for (float& f : v)
        f /= 3.f;
    }
    // The input in the level's packing where the class takes packed blobs.
    const int packing = b == 0 ? packing_for(row.bottoms[b].c, layer->supports_packing) : 1;
    Mat m = make_blob(row.bottoms[b], v, packing);
    if (b == 0 && row.matrix)
      m = m.reshape(row.bottoms[b].w, row.bottoms[b].h);
    bottoms.push_back(m);
  }
  std::vector<Mat> tops(1);
  for (auto _ : state) {
    int result = 0;
    if (layer->supports_in_place) {
      Mat work = bottoms[0].clone();
      state.SetIterationTime(seconds_of([&] { result = layer->forward_in_place(work, opt); }));
    } else if (layer->single_blob_io) {
      state.SetIterationTime(
          seconds_of([&] { result = layer->forward(bottoms[0], tops[0], opt); }));
    } else {
      state.SetIterationTime(seconds_of([&] { result = layer->forward(bottoms, tops, opt); }));
    }
    if (result != 0) {
      state.SkipWithError("forward failed");
      break;
    }
  }
  layer->destroy_pipeline(opt);
}

void register_last_layer_rows() {
  for (const LastLayerRow& row : last_layer_rows()) {
    const std::string name(row.name);
    const std::string suffix =
        "/" + name.substr(0, name.find('/')) + "/" + level().name + name.substr(name.find('/'));
    benchmark::RegisterBenchmark(("ours" + suffix).c_str(), [&row](benchmark::State& st) {
      run_last_layer(st, row);
    })->UseManualTime();
  }
}

// DeformableConv2D, 64 → 64 channels, 3×3 at 56×56 (pads 1), offsets within
// ±2 and a mask: the level's class on both paths ("gemm" the Gemm sub-layer
// over sampled columns, "direct" the packed kernels), next to oneDNN's direct
// convolution of the same shape as a bound (no deformation). Its peer,
// torchvision's deform_conv2d on one thread, is timed on the same shape by
// bench/nn_deformable_peers.py.
void run_deformable_ours(benchmark::State& state, bool gemm) {
  constexpr int C = kWinogradChannels, S = kWinogradSide;
  const int type = mirava::vexa::layer_type_index("DeformableConv2D");
  mirava::vexa::LayerCreator creator = level().table[type].creator;
  if (!creator)
    creator = mirava::vexa::layer_registry[type].creator;
  std::unique_ptr<Layer> layer(creator(nullptr));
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
  mirava::vexa::MatArrayModelBin model_bin(arrays);
  if (layer->load_param(pd) != 0 || layer->load_model(model_bin) != 0 ||
      layer->create_pipeline(opt) != 0) {
    state.SkipWithError("layer did not load");
    return;
  }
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

int main(int argc, char** argv) {
  // oneDNN runs on OpenMP, which reads its thread count when it loads: one
  // thread means starting over with the variable set.
  // OpenBLAS likewise reads its own variable.
  const char* omp = std::getenv("OMP_NUM_THREADS");
  const char* blas = std::getenv("OPENBLAS_NUM_THREADS");
  if (!omp || std::strcmp(omp, "1") || !blas || std::strcmp(blas, "1")) {
    setenv("OMP_NUM_THREADS", "1", 1);
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    execv("/proc/self/exe", argv);
    return 1;
  }
  if (!select_level()) {
    std::fprintf(stderr, "this processor lacks the level asked for\n");
    return 0;
  }
  for (const Row& row : rows()) {
    for (const Shape& s : kShapes) {
      const std::string suffix = "/" + level().name + "/" + s.name;
      benchmark::RegisterBenchmark(("ours/" + std::string(row.name) + suffix).c_str(),
                                   [row, s](benchmark::State& st) { run_ours(st, row.ours, s); })
          ->UseManualTime();
      benchmark::RegisterBenchmark(("reference/" + std::string(row.name) + suffix).c_str(),
                                   [row, s](benchmark::State& st) { row.reference(st, s); })
          ->UseManualTime();
    }
  }
  // Concat of two halves and Slice into halves on shufflenet_v2_x1_0's
  // blocks of 116, 232 and 464 channels: packings 1 and 4 into 4 and 8 and
  // back at FMA, the same packing at AVX-512 on the last two.
  const Shape kHalfShapes[] = {
      {"58x28x28", 58, 28, 28}, {"116x14x14", 116, 14, 14}, {"232x7x7", 232, 7, 7}};
  for (const Row& row : rows()) {
    const std::string name = row.name;
    if (name != "Concat" && name != "Slice_memcpy")
      continue;
    for (const Shape& half : kHalfShapes) {
      const Shape s = name == "Concat" ? half : Shape{"", 2 * half.c, half.h, half.w};
      const std::string suffix = "/" + level().name + "/" + std::to_string(s.c) + "x" +
                                 std::to_string(s.h) + "x" + std::to_string(s.w);
      benchmark::RegisterBenchmark(("ours/" + name + suffix).c_str(), [row,
                                                                       s](benchmark::State& st) {
        run_ours(st, row.ours, s);
      })->UseManualTime();
      benchmark::RegisterBenchmark(("reference/" + name + suffix).c_str(),
                                   [row, s](benchmark::State& st) { row.reference(st, s); })
          ->UseManualTime();
    }
  }
  register_column_pooling_rows();
  register_conversion_rows();
  register_shape_layer_rows();
  register_inner_product_rows();
  register_requantize_cast_rows();
  register_attention_norm_rows();
  register_detection_rows();
  register_winograd_rows();
  register_convolution_rows();
  register_small_channel_convolution_rows();
  register_pointwise_convolution_rows();
  register_fma_convolution_rows();
  register_convolution_int8_rows();
  register_avx512_int8_convolution_rows();
  register_depthwise_rows();
  register_deconvolution_rows();
  register_depthwise_int8_rows();
  register_blob_layer_rows();
  register_interp_rows();
  register_last_layer_rows();
  register_conv1d_family_rows();
  register_deformable_rows();
  for (const GemmShape& g : kGemmShapes) {
    const std::string suffix = "/" + level().name + "/" + g.name;
    benchmark::RegisterBenchmark(("ours/Gemm" + suffix).c_str(), [g](benchmark::State& st) {
      run_gemm_ours(st, g);
    })->UseManualTime();
    benchmark::RegisterBenchmark(("reference/Gemm" + suffix).c_str(), [g](benchmark::State& st) {
      run_gemm_dnnl(st, g);
    })->UseManualTime();
    benchmark::RegisterBenchmark(("openblas/Gemm" + suffix).c_str(), [g](benchmark::State& st) {
      run_gemm_openblas(st, g);
    })->UseManualTime();
  }
  for (const MathRow& row : kMathRows) {
    for (int lanes : level_widths()) {
      const std::string name = std::string("vmath_") + row.name + "_x" + std::to_string(lanes) +
                               "/" + level().name + "/" + std::to_string(kVectorMathValues);
      benchmark::RegisterBenchmark(("ours/" + name).c_str(), [row, lanes](benchmark::State& st) {
        run_vector_math(st, row, lanes);
      })->UseManualTime();
      benchmark::RegisterBenchmark(("reference/" + name).c_str(), [row](benchmark::State& st) {
        run_library_math(st, row);
      })->UseManualTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
