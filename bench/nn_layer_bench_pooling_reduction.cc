// LRN, Pooling and Reduction on the common shapes, the CRNN's poolings of
// the frequency axis, and MVN and the region layers, next to oneDNN's lrn,
// pooling, reduction and layer_normalization.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"

namespace nn_layer_bench {

namespace {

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

}  // namespace

std::vector<Row> pooling_reduction_rows() {
  using A = dnnl::algorithm;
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
  };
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

// ------------------------------------------------- MVN and the region layers
//
// MVN (variance, per channel) next to layer_normalization over {C, H·W};
// SPP (max, three levels: 1, 2 and 4 bins a side) next to three oneDNN
// pooling_max primitives of the same windows; ROIPooling of the whole map
// into 7×7 bins next to pooling_max 8×8 stride 8 (the same windows); these
// two take plain blobs, oneDNN gets the level's packed layout;
// Proposal (9 anchors on a 38×50 map) alone: oneDNN has no counterpart, its
// rows give absolute times.

namespace {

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

}  // namespace

void register_mvn_region_rows() {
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
}

}  // namespace nn_layer_bench
