// The forward of the x86 Requantize classes, written once over a level's
// 4-lane type and the type that holds one packing-8 element (8 lanes, or the
// 4-lane type again for two halves on SSE2), and instantiated in each
// level's file:
//
//   return requantize_kernels::forward<V4, V8>(*this, bottom, top, opt);
//
// Which path a bottom takes, and the top's packing:
//   packing 16 (AVX-512) regrouped into a new blob of packing 8
//              (repack_mat with the forward's options), which takes the
//              packing-8 path;
//   packing 8  lanes, top packing 8 (whatever packing_layout says);
//   packing 4  lanes; 1-D: the same bytes in either top packing; 2-D and
//              3-D: rows or channels 2g and 2g + 1 side by side in packing
//              8 when packing_layout is on and the packed count is even,
//              else lane k of row or channel g into row or channel 4g + k;
//   otherwise  value by value into packing 1 (Requantize::forward_scalar).
// Lane k of packed row, channel or element i takes the scales and bias of
// unpacked index packing·i + k (element 0 when an array holds one value).
//
// The lanes' rounding: v clamped to [-127, 127] in fp32 (so no conversion
// overflows and a NaN gives -127), then trunc(v + copysign(0.5, v)):
// halves away from zero, the generic class's result for every float but
// ±0.49999997, which becomes ±1. The fused levels (V4::kFused) take
// x · s_in + b with one rounding, in the lanes and value by value.
//
// Include only from ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_REQUANTIZE_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_REQUANTIZE_KERNELS_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/requantize.h"
#include "nn_runtime/layer/x86/internal/activation_math.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace requantize_kernels {

// The lane values of one array: `values` + `step` · first, so that an array
// of one value (step 0, `values` holding it repeated) costs no test per
// element. A plain aggregate: no function of it is compiled outside a level.
struct LaneSource {
  const float* values;
  long long step;
};

// `repeated` (8 floats, owned by the caller) receives the one value of an
// array that holds one.
template <typename V>
inline LaneSource lane_source(const Mat& data, int count, float* repeated) {
  const float* p = static_cast<const float*>(data.data);
  if (count != 1)
    return {p, 1};
  for (int k = 0; k < 8; k++)
    repeated[k] = p[0];
  return {repeated, 0};
}

// What the lanes of one step share.
template <typename V>
struct Constants {
  typename V::Vec a0;
  typename V::Vec a1;
  int activation_type;

  explicit Constants(const Requantize& layer) : activation_type(layer.activation_type) {
    const Mat& p = layer.activation_params;
    const float* f = static_cast<const float*>(p.data);
    const int held = p.data ? p.w : 0;
    a0 = V::Set1(held > 0 ? f[0] : 0.f);
    a1 = V::Set1(held > 1 ? f[1] : 0.f);
  }
};

// The lanes' scales and bias.
template <typename V>
struct LaneValues {
  typename V::Vec s_in;
  typename V::Vec s_out;
  typename V::Vec b;
};

template <typename V>
inline LaneValues<V> lane_values(const LaneSource& s_in,
                                 const LaneSource& s_out,
                                 const LaneSource* b,
                                 long long first) {
  return {V::Load(s_in.values + s_in.step * first), V::Load(s_out.values + s_out.step * first),
          b ? V::Load(b->values + b->step * first) : V::Zero()};
}

// V::kLanes int32 values to int8 values in [-127, 127], held as int32 lanes.
template <typename V, bool kBias, bool kActivation>
inline typename V::Vec convert(const int32_t* x,
                               const LaneValues<V>& k,
                               const Constants<V>& constants) {
  using Vec = typename V::Vec;
  Vec v = V::IntToFloat(V::Load(reinterpret_cast<const float*>(x)));
  v = kBias ? V::MulAdd(v, k.s_in, k.b) : V::Mul(v, k.s_in);
  if constexpr (kActivation) {
    v = activation_math::apply_activation_vector<V>(v, constants.activation_type, constants.a0,
                                                    constants.a1);
  }
  v = V::Mul(v, k.s_out);
  // max answers its second operand for a NaN: −127.
  v = V::Min(V::Max(v, V::Set1(-127.f)), V::Set1(127.f));
  v = V::Add(v, V::Or(V::And(v, V::Bits(0x80000000u)), V::Set1(0.5f)));
  return V::TruncToInt(v);
}

// The 4 low int32 lanes and (for an 8-lane type) the 4 high ones.
template <typename V>
inline __m128i low_half(typename V::Vec i) {
  if constexpr (V::kLanes == 4)
    return _mm_castps_si128(i);
  else
    return _mm_castps_si128(_mm256_castps256_ps128(i));
}
template <typename V>
inline __m128i high_half(typename V::Vec i) {
  return _mm_castps_si128(_mm256_extractf128_ps(i, 1));
}

// Saturating narrowings; the values are in [-127, 127] already.
template <typename V>
inline void store4(int8_t* out, __m128i i) {
  const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128());
  const int word = _mm_cvtsi128_si32(bytes);
  std::memcpy(out, &word, 4);
}
template <typename V>
inline void store8(int8_t* out, __m128i low, __m128i high) {
  const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(low, high), _mm_setzero_si128());
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
}

// One packing-8 element: one step of an 8-lane type, or two of a 4-lane one.
template <typename V8, bool kBias, bool kActivation>
inline void convert_element8(const int32_t* x,
                             const LaneValues<V8>& low,
                             const LaneValues<V8>& high,
                             const Constants<V8>& constants,
                             int8_t* out) {
  if constexpr (V8::kLanes == 8) {
    const typename V8::Vec i = convert<V8, kBias, kActivation>(x, low, constants);
    store8<V8>(out, low_half<V8>(i), high_half<V8>(i));
  } else {
    store8<V8>(out, low_half<V8>(convert<V8, kBias, kActivation>(x, low, constants)),
               low_half<V8>(convert<V8, kBias, kActivation>(x + 4, high, constants)));
  }
}

// The values of lanes first .. first + 7 for a packing-8 element: one 8-lane
// vector, or two 4-lane ones (the second unused for an 8-lane type).
template <typename V8>
struct ElementValues {
  LaneValues<V8> low;
  LaneValues<V8> high;
};
template <typename V8>
inline ElementValues<V8> element_values(const LaneSource& s_in,
                                        const LaneSource& s_out,
                                        const LaneSource* b,
                                        long long first) {
  if constexpr (V8::kLanes == 8)
    return {lane_values<V8>(s_in, s_out, b, first), lane_values<V8>(s_in, s_out, b, first)};
  else
    return {lane_values<V8>(s_in, s_out, b, first), lane_values<V8>(s_in, s_out, b, first + 4)};
}

template <typename V4, typename V8, bool kBias, bool kActivation>
void run(const Requantize& layer,
         const Mat& bottom,
         Mat& top,
         const LaneSource& s_in,
         const LaneSource& s_out,
         const LaneSource* b) {
  const int packing = bottom.packing;
  const int dims = bottom.dims;
  const int w = bottom.w;
  const int h = bottom.h;
  const Constants<V4> c4(layer);
  const Constants<V8> c8(layer);
  const int32_t* in = static_cast<const int32_t*>(bottom.data);
  int8_t* out = static_cast<int8_t*>(top.data);
  if (dims == 1) {
    // One run in the same order whatever the top's packing.
    if (packing == 8) {
      for (int i = 0; i < w * packing / 8; i++) {
        const ElementValues<V8> k = element_values<V8>(s_in, s_out, b, 8LL * i);
        convert_element8<V8, kBias, kActivation>(in + 8 * i, k.low, k.high, c8, out + 8 * i);
      }
    } else {
      for (int i = 0; i < w; i++) {
        const LaneValues<V4> k = lane_values<V4>(s_in, s_out, b, 4LL * i);
        store4<V4>(out + 4 * i, low_half<V4>(convert<V4, kBias, kActivation>(in + 4 * i, k, c4)));
      }
    }
    return;
  }
  const int extent = dims == 2 ? h : bottom.c;
  const size_t positions = dims == 2 ? static_cast<size_t>(w) : static_cast<size_t>(w) * h;
  // Strides of packed rows or channels: int32 values in, bytes out.
  const size_t in_stride = dims == 2 ? positions * packing : bottom.cstep * packing;
  const size_t out_stride = dims == 2 ? positions * top.packing : top.cstep * top.packing;
  if (packing == 8) {
    for (int g = 0; g < extent; g++) {
      const ElementValues<V8> k = element_values<V8>(s_in, s_out, b, 8LL * g);
      const int32_t* x = in + g * in_stride;
      int8_t* y = out + g * out_stride;
      for (size_t p = 0; p < positions; p++)
        convert_element8<V8, kBias, kActivation>(x + 8 * p, k.low, k.high, c8, y + 8 * p);
    }
    return;
  }
  if (top.packing == 8) {
    // Rows or channels 2g and 2g + 1 side by side: lanes 8g .. 8g + 7.
    for (int g = 0; g < extent / 2; g++) {
      const LaneValues<V4> low = lane_values<V4>(s_in, s_out, b, 8LL * g);
      const LaneValues<V4> high = lane_values<V4>(s_in, s_out, b, 8LL * g + 4);
      const int32_t* x0 = in + (2 * g) * in_stride;
      const int32_t* x1 = x0 + in_stride;
      int8_t* y = out + g * out_stride;
      for (size_t p = 0; p < positions; p++) {
        store8<V4>(y + 8 * p, low_half<V4>(convert<V4, kBias, kActivation>(x0 + 4 * p, low, c4)),
                   low_half<V4>(convert<V4, kBias, kActivation>(x1 + 4 * p, high, c4)));
      }
    }
    return;
  }
  // Lane k of row or channel g goes to row or channel 4g + k.
  for (int g = 0; g < extent; g++) {
    const LaneValues<V4> k = lane_values<V4>(s_in, s_out, b, 4LL * g);
    const int32_t* x = in + g * in_stride;
    int8_t* y0 = out + (4 * g) * out_stride;
    for (size_t p = 0; p < positions; p++) {
      alignas(16) int32_t v[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(v),
                      low_half<V4>(convert<V4, kBias, kActivation>(x + 4 * p, k, c4)));
      for (int lane = 0; lane < 4; lane++)
        y0[lane * out_stride + p] = static_cast<int8_t>(v[lane]);
    }
  }
}

template <typename V4, typename V8, bool kPacking16 = false>
int forward(const Requantize& layer, const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) {
  const int packing = bottom_blob.packing;
  if (kPacking16 && packing == 16) {
    Mat regrouped;
    repack_mat(bottom_blob, regrouped, 8, opt);
    if (regrouped.empty() || regrouped.packing != 8)
      return -100;
    return forward<V4, V8>(layer, regrouped, top_blob, opt);
  }
  if (packing != 4 && packing != 8)
    return layer.forward_scalar(bottom_blob, top_blob, opt, V4::kFused);
  const int dims = bottom_blob.dims;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int c = bottom_blob.c;
  const long long extent = dims == 1 ? w : dims == 2 ? h : c;
  if (layer.check_bottom(bottom_blob, extent * packing) != 0)
    return -1;
  const int out_packing = packing >= 8 || (opt.packing_layout && extent % 2 == 0) ? 8 : 1;
  const int out_extent = static_cast<int>(extent * packing / out_packing);
  const Mat bottom = bottom_blob;  // alive through the top's creation
  const size_t out_elemsize = static_cast<size_t>(out_packing);
  if (dims == 1)
    top_blob.create(out_extent, out_elemsize, out_packing, opt.blob_alloc);
  else if (dims == 2)
    top_blob.create(w, out_extent, out_elemsize, out_packing, opt.blob_alloc);
  else
    top_blob.create(w, h, out_extent, out_elemsize, out_packing, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  float repeated[3][8];
  const LaneSource s_in = lane_source<V4>(layer.scale_in_data, layer.scale_in_count, repeated[0]);
  const LaneSource s_out =
      lane_source<V4>(layer.scale_out_data, layer.scale_out_count, repeated[1]);
  // The activation is tested per element only where there is one.
  const bool activation = layer.activation_type >= 1 && layer.activation_type <= 6;
  if (layer.bias_count == 0) {
    if (activation)
      run<V4, V8, false, true>(layer, bottom, top_blob, s_in, s_out, nullptr);
    else
      run<V4, V8, false, false>(layer, bottom, top_blob, s_in, s_out, nullptr);
  } else {
    const LaneSource b = lane_source<V4>(layer.bias_data, layer.bias_count, repeated[2]);
    if (activation)
      run<V4, V8, true, true>(layer, bottom, top_blob, s_in, s_out, &b);
    else
      run<V4, V8, true, false>(layer, bottom, top_blob, s_in, s_out, &b);
  }
  return 0;
}

}  // namespace requantize_kernels
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_REQUANTIZE_KERNELS_H_
