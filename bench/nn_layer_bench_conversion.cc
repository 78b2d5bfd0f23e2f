// The conversion layers: Packing, Quantize and Dequantize, then Requantize
// and Cast, next to oneDNN reorders.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/internal/nn_layer_bench_support.h"
#include "nn_runtime/allocator.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/model_bin.h"

namespace nn_layer_bench {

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

namespace {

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
  std::unique_ptr<Layer> layer = new_level_layer(type);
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
  if (!load_layer(state, *layer, pd, weights, opt))
    return;
  Mat bottom = conversion_blob(kind, s);
  if (kind != Conversion::kPack) {
    Mat packed;
    mirava::vexa::repack_mat(bottom, packed, packing, opt);
    bottom = packed;
  }
  Mat top;
  time_forward(state, *layer, bottom, top, opt);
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

}  // namespace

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

// --------------------------------------------------------- Requantize, Cast
//
// 64×56×56 and 256×14×14 (c×h×w) at the level's widest packing. Requantize
// turns the packed int32 blob into int8 with per-channel input scales next
// to an s32 -> s8 reorder with per-channel output scales into nChw8c (our
// int8 top is packed by 8); Cast converts f32 <-> f16, f32 <-> bf16 and
// s8 -> f32 in the blob's packing next to the reorder between the same
// layouts. Bytes counted: read plus written.

namespace {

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
  std::unique_ptr<Layer> layer = new_level_layer(requantize ? "Requantize" : "Cast");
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
  if (!load_layer(state, *layer, pd, weights, opt))
    return;
  const Mat bottom = requantize_cast_bottom(s, from, packing);
  Mat top;
  time_forward(state, *layer, bottom, top, opt);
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

}  // namespace

void register_requantize_cast_rows() {
  using dt = dnnl::memory::data_type;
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

}  // namespace nn_layer_bench
