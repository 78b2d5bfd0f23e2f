// The shape and data-movement layers (Flatten, Crop, Concat, Slice, Reshape,
// Embed, ArgMax) make new tops from unchanged inputs; their rows stand next
// to oneDNN's concat or reorder where it has the operation, and next to a
// memcpy of the bytes they move (rows named *_memcpy). Padding and its
// neighbours (Normalize, Permute, ShuffleChannel, InstanceNorm, Clip) and
// Interp follow, each block with its own shapes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"

namespace nn_layer_bench {

namespace {

// The level's packed layout into plain nchw, as Flatten de-interleaves.
void run_dnnl_unpack(benchmark::State& state, const Shape& s) {
  const int packing = packing_for(s.c, true);
  dnnl::memory src(data_desc(s, packing), engine());
  dnnl::memory dst(data_desc(s, 1), engine());
  fill(src, values(s, 11u, false));
  DnnlRun run{dnnl::reorder(src, dst), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}}};
  time_dnnl(state, run, s, packing);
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

}  // namespace

std::vector<Row> shape_rows() {
  auto none = [](ParamDict&, int) {};
  return {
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

void register_half_shape_rows() {
  // Concat of two halves and Slice into halves on shufflenet_v2_x1_0's
  // blocks of 116, 232 and 464 channels: packings 1 and 4 into 4 and 8 and
  // back at FMA, the same packing at AVX-512 on the last two.
  const Shape kHalfShapes[] = {
      {"58x28x28", 58, 28, 28}, {"116x14x14", 116, 14, 14}, {"232x7x7", 232, 7, 7}};
  for (const Row& row : shape_rows()) {
    const std::string name = row.name;
    if (name != "Concat" && name != "Slice_memcpy")
      continue;
    for (const Shape& half : kHalfShapes) {
      const Shape s = name == "Concat" ? half : Shape{"", 2 * half.c, half.h, half.w};
      register_row(row, s,
                   std::to_string(s.c) + "x" + std::to_string(s.h) + "x" + std::to_string(s.w));
    }
  }
}

// ------------------------------------------ Padding and the shape layers
//
// On the shapes of the layers' own use: Permute (to channels innermost, order
// 3) next to a oneDNN reorder nchw -> nhwc; ShuffleChannel (2 groups) next to
// shuffle_forward; InstanceNorm next to layer_normalization over {C, H·W};
// Clip (0..6) next to eltwise_clip_v2 in the level's packed layout. Padding
// (one element on each side of the plane, constant) and Normalize (over the
// channels at each position) have no oneDNN primitive: they are timed next to
// a memcpy of their output bytes.
namespace {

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

}  // namespace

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
  for (const Row& row : kRows)
    for (const Shape& s : kShapeLayerShapes)
      register_row(row, s, s.name);
  // ShuffleChannel on shufflenet_v2_x1_0's blobs (116, 232 and 464 channels).
  const Shape kChannelShuffleShapes[] = {
      {"116x28x28", 116, 28, 28}, {"232x14x14", 232, 14, 14}, {"464x7x7", 464, 7, 7}};
  const Row& shuffle = kRows[3];
  for (const Shape& s : kChannelShuffleShapes)
    register_row(shuffle, s, s.name);
}

// Interp: 64x56x56 doubled to 112x112 and halved to 28x28, nearest and
// bilinear next to oneDNN's resampling (nearest, linear; both half-pixel,
// as align_corner 0), in the level's packed layout. Bicubic has no oneDNN
// algorithm: its row stands alone (compare it with PyTorch's bicubic
// interpolate, one thread, outside this program).
namespace {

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

}  // namespace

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

}  // namespace nn_layer_bench
