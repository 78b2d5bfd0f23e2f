// The forward of the x86 Dequantize classes, written once and instantiated in
// each level's file with its Tag, widest register (4 SSE2, 8 AVX and FMA, 16
// AVX-512) and arithmetic (kFused: float(x) · s + b with one rounding, FMA and
// AVX-512; else the product and the sum each rounded, as the generic class):
//
//   return dequantize_kernels::forward<Tag, 8, true>(*this, bottom, top, opt);
//
// Bottom packings 4 and 8 (8 from AVX up) keep their packing; SSE2 turns
// packing 8 into packing 4 in the same pass (lanes 0-3 of line i to line 2i,
// lanes 4-7 to 2i + 1); packing 1 stays 1; any other packing (16 below
// AVX-512) takes the packing-1 path: its scalars read as packing 1, the
// element size giving only the row and channel strides, as the generic class
// reads them, but in this class's arithmetic. Every scalar keeps the scale
// and bias of its unpacked index.
// Include only from ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_DEQUANTIZE_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_DEQUANTIZE_KERNELS_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "nn_runtime/layer/dequantize.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/mat_routines.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace dequantize_kernels {

// Scales and biases of a run: per scalar (pointer) or one for all. No bias
// at all when `has_bias` is false.
struct Terms {
  const float* scale_per_scalar;
  float scale;
  const float* bias_per_scalar;
  float bias;
  bool has_bias;
};

template <typename Tag, bool kFused>
inline float one(int32_t x, float s, float b, bool has_bias) {
  if (!has_bias)
    return static_cast<float>(x) * s;
  if constexpr (kFused)
    return __builtin_fmaf(static_cast<float>(x), s, b);
  else
    return static_cast<float>(x) * s + b;
}

template <typename Tag, bool kFused>
inline __m128 four(__m128i x, __m128 s, __m128 b, bool has_bias) {
  const __m128 v = _mm_cvtepi32_ps(x);
  if (!has_bias)
    return _mm_mul_ps(v, s);
  if constexpr (kFused)
    return _mm_fmadd_ps(v, s, b);
  else
    return _mm_add_ps(_mm_mul_ps(v, s), b);
}

template <typename Tag, bool kFused>
inline __m256 eight(__m256i x, __m256 s, __m256 b, bool has_bias) {
  const __m256 v = _mm256_cvtepi32_ps(x);
  if (!has_bias)
    return _mm256_mul_ps(v, s);
  if constexpr (kFused)
    return _mm256_fmadd_ps(v, s, b);
  else
    return _mm256_add_ps(_mm256_mul_ps(v, s), b);
}

template <typename Tag>
inline __m512 sixteen(__m512i x, __m512 s, __m512 b, bool has_bias) {
  const __m512 v = _mm512_cvtepi32_ps(x);
  return has_bias ? _mm512_fmadd_ps(v, s, b) : _mm512_mul_ps(v, s);
}

// n scalars in order.
template <typename Tag, int kWidest, bool kFused>
void span(const int32_t* in, float* out, size_t n, const Terms& t) {
  alignas(64) float scale_all[16];
  alignas(64) float bias_all[16];
  for (int k = 0; k < 16; k++) {
    scale_all[k] = t.scale;
    bias_all[k] = t.bias;
  }
  auto scales_at = [&](size_t i) {
    return t.scale_per_scalar ? t.scale_per_scalar + i : scale_all;
  };
  auto biases_at = [&](size_t i) { return t.bias_per_scalar ? t.bias_per_scalar + i : bias_all; };
  size_t i = 0;
  if constexpr (kWidest >= 16) {
    for (; i + 16 <= n; i += 16) {
      const __m512i x = _mm512_loadu_si512(in + i);
      _mm512_storeu_ps(out + i, sixteen<Tag>(x, _mm512_loadu_ps(scales_at(i)),
                                             _mm512_loadu_ps(biases_at(i)), t.has_bias));
    }
  }
  if constexpr (kWidest >= 8) {
    for (; i + 8 <= n; i += 8) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
      _mm256_storeu_ps(out + i, eight<Tag, kFused>(x, _mm256_loadu_ps(scales_at(i)),
                                                   _mm256_loadu_ps(biases_at(i)), t.has_bias));
    }
  }
  for (; i + 4 <= n; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_ps(out + i, four<Tag, kFused>(x, _mm_loadu_ps(scales_at(i)),
                                             _mm_loadu_ps(biases_at(i)), t.has_bias));
  }
  for (; i < n; i++) {
    const float s = t.scale_per_scalar ? t.scale_per_scalar[i] : t.scale;
    const float b = t.bias_per_scalar ? t.bias_per_scalar[i] : t.bias;
    out[i] = one<Tag, kFused>(in[i], s, b, t.has_bias);
  }
}

// The scales and biases of lanes first .. first + count - 1.
VEXA_ISA_INLINE void lane_terms(const Dequantize& layer,
                                long long first,
                                int count,
                                float* scales,
                                float* biases) {
  const float* s = static_cast<const float*>(layer.scales.data);
  const float* b = static_cast<const float*>(layer.biases.data);
  for (int k = 0; k < count; k++) {
    scales[k] = layer.scale_count == 1 ? s[0] : s[first + k];
    biases[k] = layer.bias_count == 0 ? 0.f : layer.bias_count == 1 ? b[0] : b[first + k];
  }
}

template <typename Tag, int kWidest, bool kFused>
int forward(const Dequantize& layer, const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) {
  // The packing of the branch taken.
  const int packing =
      bottom_blob.packing == 4 || bottom_blob.packing == 8 ? bottom_blob.packing : 1;
  const int dims = bottom_blob.dims;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int c = bottom_blob.c;
  const long long extent = dims == 1 ? w : dims == 2 ? h : c;
  if (layer.check_bottom(bottom_blob, extent * packing) != 0)
    return -1;
  // Without 8-lane registers a packing-8 bottom comes out at packing 4.
  const int out_packing = packing == 8 && kWidest < 8 ? 4 : packing;
  const int out_extent = static_cast<int>(extent * packing / out_packing);
  const Mat bottom = bottom_blob;  // alive through the top's creation
  const size_t out_elemsize = 4u * out_packing;
  if (dims == 1)
    top_blob.create(out_extent, out_elemsize, out_packing, opt.blob_alloc);
  else if (dims == 2)
    top_blob.create(w, out_extent, out_elemsize, out_packing, opt.blob_alloc);
  else
    top_blob.create(w, h, out_extent, out_elemsize, out_packing, opt.blob_alloc);
  if (top_blob.empty())
    return -100;

  const float* s = static_cast<const float*>(layer.scales.data);
  const float* b = static_cast<const float*>(layer.biases.data);
  const bool has_bias = layer.bias_count != 0;
  const int32_t* in = static_cast<const int32_t*>(bottom.data);
  float* out = static_cast<float*>(top_blob.data);
  if (dims == 1) {
    // One run of scalars in the same order whatever the packings.
    const Terms t = {layer.scale_count == 1 ? nullptr : s, s[0], layer.bias_count > 1 ? b : nullptr,
                     layer.bias_count == 1 ? b[0] : 0.f, has_bias};
    span<Tag, kWidest, kFused>(in, out, static_cast<size_t>(w) * packing, t);
    return 0;
  }
  const size_t positions = dims == 2 ? static_cast<size_t>(w) : static_cast<size_t>(w) * h;
  const size_t out_stride = dims == 2 ? positions * out_packing : top_blob.cstep * out_packing;
  if (packing == 1) {
    // Line strides in bytes, from the bottom's own element size.
    const size_t in_step = (dims == 2 ? positions : bottom.cstep) * bottom.elemsize;
    const unsigned char* lines = static_cast<const unsigned char*>(bottom.data);
    for (int q = 0; q < extent; q++) {
      const Terms t = {nullptr, s[layer.scale_count == 1 ? 0 : q], nullptr,
                       has_bias ? b[layer.bias_count == 1 ? 0 : q] : 0.f, has_bias};
      span<Tag, kWidest, kFused>(reinterpret_cast<const int32_t*>(lines + q * in_step),
                                 out + q * out_stride, positions, t);
    }
    return 0;
  }
  // Line strides in scalars.
  const size_t in_stride = dims == 2 ? positions * packing : bottom.cstep * packing;
  alignas(32) float lane_scale[8];
  alignas(32) float lane_bias[8];
  for (int q = 0; q < extent; q++) {
    lane_terms(layer, static_cast<long long>(packing) * q, packing, lane_scale, lane_bias);
    const int32_t* x = in + q * in_stride;
    if (packing == 8 && kWidest >= 8) {
      if constexpr (kWidest >= 8) {
        const __m256 sv = _mm256_load_ps(lane_scale);
        const __m256 bv = _mm256_load_ps(lane_bias);
        float* y = out + q * out_stride;
        for (size_t p = 0; p < positions; p++) {
          const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8 * p));
          _mm256_storeu_ps(y + 8 * p, eight<Tag, kFused>(v, sv, bv, has_bias));
        }
      }
      continue;
    }
    // Packing 4, or packing 8 split into lines 2q and 2q + 1 of packing 4.
    for (int half = 0; half < packing / 4; half++) {
      const __m128 sv = _mm_load_ps(lane_scale + 4 * half);
      const __m128 bv = _mm_load_ps(lane_bias + 4 * half);
      float* y = out + (static_cast<size_t>(q) * (packing / 4) + half) * out_stride;
      for (size_t p = 0; p < positions; p++) {
        const __m128i v =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + packing * p + 4 * half));
        _mm_storeu_ps(y + 4 * p, four<Tag, kFused>(v, sv, bv, has_bias));
      }
    }
  }
  return 0;
}

// Packing 16 (AVX-512): regrouped to packing 8, converted by the class's own
// forward, regrouped back to 16. Both regroupings can fail to allocate; their
// results are checked before they are read or handed out.
template <typename Tag>
int forward_packing16(const Dequantize& layer,
                      const Mat& bottom_blob,
                      Mat& top_blob,
                      const NetOptions& opt) {
  if (layer.check_bottom(bottom_blob, 16LL * (bottom_blob.dims == 1   ? bottom_blob.w
                                              : bottom_blob.dims == 2 ? bottom_blob.h
                                                                      : bottom_blob.c)) != 0)
    return -1;
  Mat packed_in;
  repack_mat(bottom_blob, packed_in, 8, opt);
  if (packed_in.empty() || packed_in.packing != 8)
    return -100;
  Mat packed_out;
  const int code = layer.forward(packed_in, packed_out, opt);
  if (code != 0)
    return code;
  Mat result;
  repack_mat(packed_out, result, 16, opt);
  if (result.empty() || result.packing != 16)
    return -100;
  top_blob = result;
  return 0;
}

}  // namespace dequantize_kernels
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_DEQUANTIZE_KERNELS_H_
