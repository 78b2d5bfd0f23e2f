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
// next to a memcpy of the bytes they move (rows named *_memcpy).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "nn_runtime/cpu.h"
#include "nn_runtime/layer.h"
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
  NetOptions opt;
  opt.num_threads = 1;
  opt.packing_layout = true;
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
      {"Threshold",
       {"Threshold", none, 0, false, false, 1},
       [](benchmark::State& st, const Shape& s) { run_memcpy(st, s); },
       "memcpy"},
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
    dnnl::set_max_cpu_isa(e.isa);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // oneDNN runs on OpenMP, which reads its thread count when it loads: one
  // thread means starting over with the variable set.
  if (const char* threads = std::getenv("OMP_NUM_THREADS"); !threads || std::strcmp(threads, "1")) {
    setenv("OMP_NUM_THREADS", "1", 1);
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
