// The forward of the x86 Quantize classes, written once and instantiated in
// each level's file with its Tag and widest register (4 SSE2, 8 AVX, 16
// AVX-512):
//
//   return quantize_kernels::forward<Tag, 8>(*this, bottom, top, opt);
//
// The two conversions of a product v = x · s, both saturating to
// [-127, 127]:
//   round_to_int8        v rounded halves away from zero: roundf where the
//                        level's Tag says kLibraryRound (SSE2), else
//                        trunc(v + copysign(0.49999997, v)), which is the
//                        same for every float;
//   round_to_int8_lanes  trunc(v + copysign(0.5, v)) with the sum in fp32:
//                        the same but for ±0.49999997, which becomes ±1. The
//                        packed-8 paths use it.
// The saturation is done in fp32 on the rounded value, before its
// conversion to int32 (see quantize_x86.h), so a NaN gives -127 everywhere.
// Which path a bottom takes, and the top's packing:
//   packing 8 (AVX up)  lanes, top packing 8;
//   packing 4           1-D exact; 2-D/3-D lanes into packing 8 when packing
//                       is on and the packed count is even, else exact into
//                       packing 1;
//   packing 1           exact, packing 1 (AVX-512; the narrower classes hand
//                       it, as any other packing, to the generic class).
// Include only from ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_QUANTIZE_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_QUANTIZE_KERNELS_H_

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/quantize.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace quantize_kernels {

// The largest float below 0.5 (0.5 - 2^-25).
inline constexpr float kBelowHalf = 0.49999997f;

// A scale per scalar (`per_scalar` not null) or one for all.
struct Scales {
  const float* per_scalar;
  float all;
};

// The rounded value saturated to [-127, 127] and truncated to an int.
template <typename Tag>
inline int saturate_to_int8(float t) {
  t = t > -127.f ? t : -127.f;
  t = t < 127.f ? t : 127.f;
  return static_cast<int>(t);
}

template <typename Tag>
inline int8_t round_to_int8(float v) {
  if constexpr (Tag::kLibraryRound)
    return static_cast<int8_t>(saturate_to_int8<Tag>(std::roundf(v)));
  else
    return static_cast<int8_t>(
        saturate_to_int8<Tag>(v + (std::signbit(v) ? -kBelowHalf : kBelowHalf)));
}

template <typename Tag>
inline int8_t round_to_int8_lanes(float v) {
  return static_cast<int8_t>(saturate_to_int8<Tag>(v + (std::signbit(v) ? -0.5f : 0.5f)));
}

template <typename Tag, bool kLanes>
inline int8_t round_one(float v) {
  return kLanes ? round_to_int8_lanes<Tag>(v) : round_to_int8<Tag>(v);
}

// 4 lanes of x · s, each through round_one, to int32 in [-127, 127].
template <typename Tag, bool kLanes>
inline __m128i round4(__m128 x, __m128 s) {
  const __m128 v = _mm_mul_ps(x, s);
  __m128 t;
  if constexpr (!kLanes && Tag::kLibraryRound) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    for (float& lane : lanes)
      lane = std::roundf(lane);
    t = _mm_load_ps(lanes);
  } else {
    t = _mm_add_ps(
        v, _mm_or_ps(_mm_and_ps(v, _mm_set1_ps(-0.f)), _mm_set1_ps(kLanes ? 0.5f : kBelowHalf)));
  }
  t = _mm_min_ps(_mm_max_ps(t, _mm_set1_ps(-127.f)), _mm_set1_ps(127.f));
  return _mm_cvttps_epi32(t);
}

template <typename Tag>
inline void store4(int8_t* out, __m128i i) {
  const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128());
  const int word = _mm_cvtsi128_si32(bytes);
  std::memcpy(out, &word, 4);
}

template <typename Tag>
inline void store8(int8_t* out, __m128i low, __m128i high) {
  const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(low, high), _mm_setzero_si128());
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
}

template <typename Tag, bool kLanes>
inline void convert8(const float* in, const float* scales, int8_t* out) {
  static_assert(kLanes || !Tag::kLibraryRound, "roundf runs on 4-lane levels only");
  const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(in), _mm256_loadu_ps(scales));
  const __m256 half = _mm256_or_ps(_mm256_and_ps(v, _mm256_set1_ps(-0.f)),
                                   _mm256_set1_ps(kLanes ? 0.5f : kBelowHalf));
  __m256 t = _mm256_add_ps(v, half);
  t = _mm256_min_ps(_mm256_max_ps(t, _mm256_set1_ps(-127.f)), _mm256_set1_ps(127.f));
  const __m256i i = _mm256_cvttps_epi32(t);
  store8<Tag>(out, _mm256_castsi256_si128(i), _mm256_extractf128_si256(i, 1));
}

template <typename Tag, bool kLanes>
inline void convert16(const float* in, const float* scales, int8_t* out) {
  static_assert(kLanes || !Tag::kLibraryRound, "roundf runs on 4-lane levels only");
  const __m512 v = _mm512_mul_ps(_mm512_loadu_ps(in), _mm512_loadu_ps(scales));
  const __m512 half = _mm512_castsi512_ps(
      _mm512_or_si512(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN)),
                      _mm512_castps_si512(_mm512_set1_ps(kLanes ? 0.5f : kBelowHalf))));
  __m512 t = _mm512_add_ps(v, half);
  t = _mm512_min_ps(_mm512_max_ps(t, _mm512_set1_ps(-127.f)), _mm512_set1_ps(127.f));
  const __m512i i = _mm512_cvttps_epi32(t);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_cvtsepi32_epi8(i));
}

// n scalars in order, each with its scale.
template <typename Tag, int kWidest, bool kLanes>
void span(const float* in, int8_t* out, size_t n, Scales s) {
  float broadcast[16];
  for (float& b : broadcast)
    b = s.all;
  auto scales_at = [&](size_t i) { return s.per_scalar ? s.per_scalar + i : broadcast; };
  size_t i = 0;
  if constexpr (kWidest >= 16) {
    for (; i + 16 <= n; i += 16)
      convert16<Tag, kLanes>(in + i, scales_at(i), out + i);
  }
  if constexpr (kWidest >= 8) {
    for (; i + 8 <= n; i += 8)
      convert8<Tag, kLanes>(in + i, scales_at(i), out + i);
  }
  for (; i + 4 <= n; i += 4)
    store4<Tag>(out + i, round4<Tag, kLanes>(_mm_loadu_ps(in + i), _mm_loadu_ps(scales_at(i))));
  for (; i < n; i++)
    out[i] = round_one<Tag, kLanes>(in[i] * (s.per_scalar ? s.per_scalar[i] : s.all));
}

// The scales of lanes first .. first + count - 1 (the one scale repeated
// when there is one).
VEXA_ISA_INLINE void lane_scales(const Quantize& layer, long long first, int count, float* lanes) {
  const float* s = static_cast<const float*>(layer.scales.data);
  for (int k = 0; k < count; k++)
    lanes[k] = layer.scale_count == 1 ? s[0] : s[first + k];
}

template <typename Tag, int kWidest>
int forward(const Quantize& layer, const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) {
  const int packing = bottom_blob.packing;
  const bool packed = packing == 4 || (packing == 8 && kWidest >= 8);
  // Unpacked blobs have paths of their own in the 16-lane class only; the
  // narrower classes hand them, as every other packing, to the generic
  // forward.
  if (!packed && !(packing == 1 && kWidest >= 16))
    return layer.Quantize::forward(bottom_blob, top_blob, opt);
  const int dims = bottom_blob.dims;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int c = bottom_blob.c;
  const long long extent = dims == 1 ? w : dims == 2 ? h : c;
  if (layer.check_bottom(bottom_blob, extent * packing) != 0)
    return -1;
  const int out_packing =
      packing == 8 || (packing == 4 && opt.packing_layout && extent % 2 == 0) ? 8 : 1;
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

  const float* s = static_cast<const float*>(layer.scales.data);
  const float* in = static_cast<const float*>(bottom.data);
  int8_t* out = static_cast<int8_t*>(top_blob.data);
  if (dims == 1) {
    // One run of scalars in the same order whatever the packings.
    const Scales scales = {layer.scale_count == 1 ? nullptr : s, s[0]};
    const size_t n = static_cast<size_t>(w) * packing;
    if (packing == 8)
      span<Tag, kWidest, true>(in, out, n, scales);
    else
      span<Tag, kWidest, false>(in, out, n, scales);
    return 0;
  }
  const size_t positions = dims == 2 ? static_cast<size_t>(w) : static_cast<size_t>(w) * h;
  // Group strides in floats and in bytes.
  const size_t in_stride = dims == 2 ? positions * packing : bottom.cstep * packing;
  const size_t out_stride = dims == 2 ? positions * out_packing : top_blob.cstep * out_packing;
  float lanes[8];
  if (packing == 1) {
    for (int q = 0; q < extent; q++) {
      const Scales scales = {nullptr, s[layer.scale_count == 1 ? 0 : q]};
      span<Tag, kWidest, false>(in + q * in_stride, out + q * out_stride, positions, scales);
    }
    return 0;
  }
  if (packing == 8) {
    if constexpr (kWidest >= 8) {
      for (int q = 0; q < extent; q++) {
        lane_scales(layer, 8LL * q, 8, lanes);
        const float* x = in + q * in_stride;
        int8_t* y = out + q * out_stride;
        for (size_t p = 0; p < positions; p++)
          convert8<Tag, true>(x + 8 * p, lanes, y + 8 * p);
      }
    }
    return 0;
  }
  if (out_packing == 8) {
    // Rows or channels 2g and 2g + 1 side by side in one element of 8.
    for (int g = 0; g < out_extent; g++) {
      lane_scales(layer, 8LL * g, 8, lanes);
      const __m128 s_low = _mm_loadu_ps(lanes);
      const __m128 s_high = _mm_loadu_ps(lanes + 4);
      const float* a = in + (2 * g) * in_stride;
      const float* b = a + in_stride;
      int8_t* y = out + g * out_stride;
      for (size_t p = 0; p < positions; p++) {
        store8<Tag>(y + 8 * p, round4<Tag, true>(_mm_loadu_ps(a + 4 * p), s_low),
                    round4<Tag, true>(_mm_loadu_ps(b + 4 * p), s_high));
      }
    }
    return 0;
  }
  // Lane k of row or channel g goes to row or channel 4g + k.
  for (int g = 0; g < extent; g++) {
    lane_scales(layer, 4LL * g, 4, lanes);
    const __m128 scale = _mm_loadu_ps(lanes);
    const float* x = in + g * in_stride;
    int8_t* y0 = out + (4 * g) * out_stride;
    for (size_t p = 0; p < positions; p++) {
      alignas(16) int32_t v[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(v),
                      round4<Tag, false>(_mm_loadu_ps(x + 4 * p), scale));
      for (int k = 0; k < 4; k++)
        y0[k * out_stride + p] = static_cast<int8_t>(v[k]);
    }
  }
  return 0;
}

// Packing 16 (AVX-512): regrouped to packing 8 and run through the class's
// own forward, whose packed-8 path keeps every scalar's scale.
template <typename Tag>
int forward_packing16(const Quantize& layer,
                      const Mat& bottom_blob,
                      Mat& top_blob,
                      const NetOptions& opt) {
  if (layer.check_bottom(bottom_blob, 16LL * (bottom_blob.dims == 1   ? bottom_blob.w
                                              : bottom_blob.dims == 2 ? bottom_blob.h
                                                                      : bottom_blob.c)) != 0)
    return -1;
  Mat regrouped;
  repack_mat(bottom_blob, regrouped, 8, opt);
  if (regrouped.empty() || regrouped.packing != 8)
    return -100;
  return layer.forward(regrouped, top_blob, opt);
}

}  // namespace quantize_kernels
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_QUANTIZE_KERNELS_H_
