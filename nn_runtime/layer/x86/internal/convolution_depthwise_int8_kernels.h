// The int8 depthwise kernels (convolution_depthwise_int8_x86.h), written
// once over a level's 4-lane type V (simd::F32x4 with the level's Tag: its
// kFused picks one rounding or two for float(S) · factor + bias) and
// instantiated in each level's file:
//
//   void depthwise_int8_k3s1_p1_dequant(...) {
//     depthwise_int8_kernels::k3_p1<V4, 1, false>(padded, top, weights, bias, scales);
//   }
//
// Integer work is SSE2 at every level: eight outputs at a time, int8 values
// widened to int16, products (|p| ≤ 128·127, exact in int16) widened to two
// int32 accumulators of 4 lanes, so every sum is exact. Include only from ISA
// files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DEPTHWISE_INT8_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DEPTHWISE_INT8_KERNELS_H_

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/x86/convolution_depthwise_int8_x86.h"
#include "nn_runtime/layer/x86/internal/vector_activation.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace depthwise_int8_kernels {

// The largest float below 0.5: t + 0.49999997 with t's sign, truncated,
// rounds half away from zero exactly as roundf does, for every float.
inline constexpr float kBelowHalf = 0.49999997f;

// The 8 bytes at p as 8 int16 lanes.
template <typename V>
inline __m128i widen8(const int8_t* p) {
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);
}

// The even (kOdd false) or odd bytes of the 16 at p as 8 int16 lanes.
template <typename V, bool kOdd>
inline __m128i widen_every_other(const int8_t* p) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return kOdd ? _mm_srai_epi16(b, 8) : _mm_srai_epi16(_mm_slli_epi16(b, 8), 8);
}

// low/high (lanes 0-3, 4-7) += x · w, lane by lane in int32.
template <typename V>
inline void multiply_add8(__m128i x, __m128i w, __m128i& low, __m128i& high) {
  const __m128i product_low = _mm_mullo_epi16(x, w);
  const __m128i product_high = _mm_mulhi_epi16(x, w);
  low = _mm_add_epi32(low, _mm_unpacklo_epi16(product_low, product_high));
  high = _mm_add_epi32(high, _mm_unpackhi_epi16(product_low, product_high));
}

// t into [-127, 127] (a NaN gives -127), then `half` with t's sign added and
// truncated.
template <typename V>
inline __m128i round4(__m128 t, float half) {
  t = _mm_min_ps(_mm_max_ps(t, _mm_set1_ps(-127.f)), _mm_set1_ps(127.f));
  const __m128 signed_half = _mm_or_ps(_mm_and_ps(t, _mm_set1_ps(-0.f)), _mm_set1_ps(half));
  return _mm_cvttps_epi32(_mm_add_ps(t, signed_half));
}

template <typename V>
inline void store_bytes8(int8_t* out, __m128i low, __m128i high) {
  const __m128i words = _mm_packs_epi32(low, high);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi16(words, words));
}

template <typename V>
inline float scale_add(float s, float factor, float bias) {
  if constexpr (V::kFused)
    return std::fma(s, factor, bias);
  else
    return s * factor + bias;
}

template <typename V>
inline int8_t round1(float t) {
  t = t > -127.f ? t : -127.f;
  t = t < 127.f ? t : 127.f;
  return static_cast<int8_t>(static_cast<int>(t + (std::signbit(t) ? -kBelowHalf : kBelowHalf)));
}

// t rounded half away from zero by the C library, then -127 below -126 and
// 127 from 127 on. A NaN t, which has no integer, gives -127 as round1 and
// round4 give it.
template <typename V>
inline int8_t library_round1(float t) {
  const float r = std::roundf(t);
  if (!(r >= -126.f))
    return -127;
  if (r >= 127.f)
    return 127;
  return static_cast<int8_t>(r);
}

// The 3x3 kernels of stride kStride (1 or 2) on packing 1. kWide (the
// AVX-512 build): sixteen outputs a step in 32-bit lanes first.
// kLibraryRound (the SSE2 build): the requantized bytes by roundf, one
// output at a time, in place of the inline rounding. The dequantizing
// kernels first fill each output channel, all its cstep floats, with the
// channel's bias and then add float(S) · factor to it.
template <typename V, int kStride, bool kRequant, bool kWide = false, bool kLibraryRound = false>
void k3_p1(const Mat& padded,
           Mat& top,
           const int8_t* weights,
           const float* bias,
           const float* scales) {
  const int w = padded.w;
  const int outw = top.w;
  const int outh = top.h;
  // Eight outputs from column j read row bytes up to j + 9 at stride 1 and
  // 2j + 17 at stride 2: the vector loop stays inside the row.
  auto vector_fits = [w, outw](int j) {
    return j + 8 <= outw && (kStride == 1 ? j + 10 <= w : 2 * j + 18 <= w);
  };
  for (int q = 0; q < top.c; q++) {
    const float bias0 = bias ? bias[q] : 0.f;
    const float factor = kRequant ? scales[2 * q] : scales[q];
    const float output_scale = kRequant ? scales[2 * q + 1] : 0.f;
    const int8_t* k = weights + 9 * static_cast<size_t>(q);
    __m128i kv[9];
    for (int t = 0; t < 9; t++)
      kv[t] = _mm_set1_epi16(k[t]);
    const __m128 factor_v = _mm_set1_ps(factor);
    const __m128 bias_v = _mm_set1_ps(bias0);
    const __m128 output_scale_v = _mm_set1_ps(output_scale);
    const int8_t* channel = static_cast<const int8_t*>(padded.data) + padded.cstep * q;
    if constexpr (!kRequant) {
      float* plane = static_cast<float*>(top.data) + top.cstep * q;
      if (bias == nullptr) {
        std::memset(plane, 0, top.cstep * sizeof(float));
      } else {
        for (size_t e = 0; e < top.cstep; e++)
          plane[e] = bias0;
      }
    }
    for (int i = 0; i < outh; i++) {
      const int8_t* rows[3];
      for (int r = 0; r < 3; r++)
        rows[r] = channel + static_cast<size_t>(kStride * i + r) * w;
      const size_t out_at = top.cstep * q + static_cast<size_t>(i) * outw;
      int j = 0;
      if constexpr (kWide) {
        // Sixteen outputs read row bytes up to j + 17 at stride 1 and
        // 2j + 33 at stride 2.
        auto wide_fits = [w, outw](int j16) {
          return j16 + 16 <= outw && (kStride == 1 ? j16 + 18 <= w : 2 * j16 + 34 <= w);
        };
        for (; wide_fits(j); j += 16) {
          __m512i sum = _mm512_setzero_si512();
          for (int r = 0; r < 3; r++) {
            const int8_t* x = rows[r] + kStride * j;
            for (int kx = 0; kx < 3; kx++) {
              __m512i x32;
              if constexpr (kStride == 1) {
                x32 =
                    _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + kx)));
              } else {
                const __m256i b =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + (kx == 2 ? 2 : 0)));
                const __m256i x16 = kx == 1 ? _mm256_srai_epi16(b, 8)
                                            : _mm256_srai_epi16(_mm256_slli_epi16(b, 8), 8);
                x32 = _mm512_cvtepi16_epi32(x16);
              }
              sum =
                  _mm512_add_epi32(sum, _mm512_mullo_epi32(x32, _mm512_set1_epi32(k[3 * r + kx])));
            }
          }
          if constexpr (kRequant) {
            const __m512 v = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), _mm512_set1_ps(factor),
                                             _mm512_set1_ps(bias0));
            __m512 t = _mm512_mul_ps(v, _mm512_set1_ps(output_scale));
            t = _mm512_min_ps(_mm512_max_ps(t, _mm512_set1_ps(-127.f)), _mm512_set1_ps(127.f));
            const __m512 half = _mm512_castsi512_ps(_mm512_or_si512(
                _mm512_and_si512(_mm512_castps_si512(t), _mm512_set1_epi32(INT32_MIN)),
                _mm512_castps_si512(_mm512_set1_ps(kBelowHalf))));
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(static_cast<int8_t*>(top.data) + out_at + j),
                _mm512_cvtsepi32_epi8(_mm512_cvttps_epi32(_mm512_add_ps(t, half))));
          } else {
            float* out = static_cast<float*>(top.data) + out_at + j;
            _mm512_storeu_ps(out, _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), _mm512_set1_ps(factor),
                                                  _mm512_loadu_ps(out)));
          }
        }
      }
      for (; vector_fits(j); j += 8) {
        __m128i low = _mm_setzero_si128();
        __m128i high = _mm_setzero_si128();
        for (int r = 0; r < 3; r++) {
          const int8_t* x = rows[r] + kStride * j;
          if constexpr (kStride == 1) {
            multiply_add8<V>(widen8<V>(x), kv[3 * r], low, high);
            multiply_add8<V>(widen8<V>(x + 1), kv[3 * r + 1], low, high);
            multiply_add8<V>(widen8<V>(x + 2), kv[3 * r + 2], low, high);
          } else {
            multiply_add8<V>(widen_every_other<V, false>(x), kv[3 * r], low, high);
            multiply_add8<V>(widen_every_other<V, true>(x), kv[3 * r + 1], low, high);
            multiply_add8<V>(widen_every_other<V, false>(x + 2), kv[3 * r + 2], low, high);
          }
        }
        if constexpr (kRequant) {
          const __m128 t_low =
              _mm_mul_ps(V::MulAdd(_mm_cvtepi32_ps(low), factor_v, bias_v), output_scale_v);
          const __m128 t_high =
              _mm_mul_ps(V::MulAdd(_mm_cvtepi32_ps(high), factor_v, bias_v), output_scale_v);
          int8_t* out = static_cast<int8_t*>(top.data) + out_at + j;
          if constexpr (kLibraryRound) {
            alignas(16) float t[8];
            _mm_store_ps(t, t_low);
            _mm_store_ps(t + 4, t_high);
            for (int e = 0; e < 8; e++)
              out[e] = library_round1<V>(t[e]);
          } else {
            store_bytes8<V>(out, round4<V>(t_low, kBelowHalf), round4<V>(t_high, kBelowHalf));
          }
        } else {
          float* out = static_cast<float*>(top.data) + out_at + j;
          _mm_storeu_ps(out, V::MulAdd(_mm_cvtepi32_ps(low), factor_v, _mm_loadu_ps(out)));
          _mm_storeu_ps(out + 4, V::MulAdd(_mm_cvtepi32_ps(high), factor_v, _mm_loadu_ps(out + 4)));
        }
      }
      for (; j < outw; j++) {
        int32_t sum = 0;
        for (int r = 0; r < 3; r++) {
          const int8_t* x = rows[r] + kStride * j;
          sum += static_cast<int32_t>(x[0]) * k[3 * r] + static_cast<int32_t>(x[1]) * k[3 * r + 1] +
                 static_cast<int32_t>(x[2]) * k[3 * r + 2];
        }
        if constexpr (kRequant) {
          const float t = scale_add<V>(static_cast<float>(sum), factor, bias0) * output_scale;
          static_cast<int8_t*>(top.data)[out_at + j] =
              kLibraryRound ? library_round1<V>(t) : round1<V>(t);
        } else {
          float* out = static_cast<float*>(top.data) + out_at + j;
          *out = scale_add<V>(static_cast<float>(sum), factor, *out);
        }
      }
    }
  }
}

// depthwise_int8_row_sums_p1. kWide (the AVX-512 build): sixteen sums a
// step in 32-bit lanes at stride 1 first.
template <typename V, bool kWide = false>
void row_sums_p1(const int8_t* corner,
                 int count,
                 int stride_w,
                 const int* window_offsets,
                 int maxk,
                 const int8_t* weights,
                 int32_t* sums) {
  int u = 0;
  if (stride_w == 1) {
    if constexpr (kWide) {
      for (; u + 16 <= count; u += 16) {
        __m512i sum = _mm512_setzero_si512();
        for (int t = 0; t < maxk; t++) {
          const __m128i x =
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(corner + window_offsets[t] + u));
          sum = _mm512_add_epi32(
              sum, _mm512_mullo_epi32(_mm512_cvtepi8_epi32(x), _mm512_set1_epi32(weights[t])));
        }
        _mm512_storeu_si512(sums + u, sum);
      }
    }
    for (; u + 8 <= count; u += 8) {
      __m128i low = _mm_setzero_si128();
      __m128i high = _mm_setzero_si128();
      for (int t = 0; t < maxk; t++) {
        multiply_add8<V>(widen8<V>(corner + window_offsets[t] + u), _mm_set1_epi16(weights[t]), low,
                         high);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + u), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + u + 4), high);
    }
  } else if (stride_w == 2) {
    // Eight sums read 16 bytes from 2u: all inside the row while the ninth
    // output exists.
    for (; u + 9 <= count; u += 8) {
      __m128i low = _mm_setzero_si128();
      __m128i high = _mm_setzero_si128();
      for (int t = 0; t < maxk; t++) {
        multiply_add8<V>(widen_every_other<V, false>(corner + window_offsets[t] + 2 * u),
                         _mm_set1_epi16(weights[t]), low, high);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + u), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + u + 4), high);
    }
  }
  for (; u < count; u++) {
    const int8_t* x = corner + static_cast<ptrdiff_t>(u) * stride_w;
    int32_t sum = 0;
    for (int t = 0; t < maxk; t++)
      sum += static_cast<int32_t>(weights[t]) * x[window_offsets[t]];
    sums[u] = sum;
  }
}

// Finishes the int32 sums of one packing-8 output element (see
// depthwise_int8_any_p8) and stores it at element `at` of `top`.
template <typename V>
inline void finish_p8(__m128i low,
                      __m128i high,
                      const __m128 factor[2],
                      const __m128 bias[2],
                      const __m128 output_scale[2],
                      bool requant,
                      const DepthwiseInt8Loop& loop,
                      __m128 a0,
                      __m128 a1,
                      Mat& top,
                      size_t at) {
  __m128 v[2] = {V::MulAdd(_mm_cvtepi32_ps(low), factor[0], bias[0]),
                 V::MulAdd(_mm_cvtepi32_ps(high), factor[1], bias[1])};
  for (int half = 0; half < 2; half++)
    v[half] = vector_math::apply_activation_vector<V, vector_math::DepthwiseSteps>(
        v[half], loop.activation_type, a0, a1);
  if (requant) {
    store_bytes8<V>(static_cast<int8_t*>(top.data) + 8 * at,
                    round4<V>(_mm_mul_ps(v[0], output_scale[0]), 0.5f),
                    round4<V>(_mm_mul_ps(v[1], output_scale[1]), 0.5f));
  } else {
    float* out = static_cast<float*>(top.data) + 8 * at;
    _mm_storeu_ps(out, v[0]);
    _mm_storeu_ps(out + 4, v[1]);
  }
}

// Windows up to 7x7 keep their widened weights in registers' reach.
inline constexpr int kCachedTaps = 49;

// Any window on packing 8 (see depthwise_int8_any_p8): four output columns
// at a time over the channel's widened weights, then one at a time.
// kWide (the AVX-512 build): two output columns per register in 32-bit
// lanes.
template <typename V, bool kWide = false>
void any_p8(const Mat& padded, Mat& top, const Mat& packed_weights, const DepthwiseInt8Loop& loop) {
  const int w = padded.w;
  const int outw = top.w;
  const int outh = top.h;
  const int maxk = loop.maxk;
  const bool requant = loop.output_scales != nullptr;
  const __m128 a0 = _mm_set1_ps(loop.activation_a0);
  const __m128 a1 = _mm_set1_ps(loop.activation_a1);
  const size_t column_step = 8 * static_cast<size_t>(loop.stride_w);
  __m128i taps[kCachedTaps];
  // The taps as 8 int32 lanes, twice (kWide only).
  __m512i wide_taps[kWide ? kCachedTaps : 1];
  for (int b = 0; b < top.c; b++) {
    const size_t first = 8 * static_cast<size_t>(b);
    __m128 factor[2];
    __m128 bias_v[2];
    __m128 output_scale[2];
    for (int half = 0; half < 2; half++) {
      const __m128 ws = _mm_loadu_ps(loop.weight_scales + first + 4 * half);
      const __m128 estimate =
          _mm_rcp_ps(_mm_mul_ps(ws, _mm_loadu_ps(loop.input_scales + first + 4 * half)));
      factor[half] = _mm_andnot_ps(_mm_cmpeq_ps(ws, _mm_setzero_ps()), estimate);
      bias_v[half] = loop.bias ? _mm_loadu_ps(loop.bias + first + 4 * half) : _mm_setzero_ps();
      output_scale[half] =
          requant ? _mm_loadu_ps(loop.output_scales + first + 4 * half) : _mm_setzero_ps();
    }
    const int8_t* channel = static_cast<const int8_t*>(padded.data) + padded.cstep * 8 * b;
    const int8_t* kernel =
        static_cast<const int8_t*>(packed_weights.data) + static_cast<size_t>(b) * maxk * 8;
    const bool cached = maxk <= kCachedTaps;
    if (cached) {
      for (int k = 0; k < maxk; k++)
        taps[k] = widen8<V>(kernel + 8 * k);
      if constexpr (kWide) {
        for (int k = 0; k < maxk; k++) {
          wide_taps[k] = _mm512_broadcast_i64x4(_mm256_cvtepi8_epi32(
              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kernel + 8 * k))));
        }
      }
    }
    for (int i = 0; i < outh; i++) {
      const size_t row_at = top.cstep * b + static_cast<size_t>(i) * outw;
      const int8_t* row = channel + 8 * static_cast<size_t>(i) * loop.stride_h * w;
      int j = 0;
      if constexpr (kWide) {
        for (; cached && j + 4 <= outw; j += 4) {
          const int8_t* corner = row + column_step * j;
          __m512i sum[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
          for (int k = 0; k < maxk; k++) {
            const int8_t* x = corner + 8 * static_cast<ptrdiff_t>(loop.window_offsets[k]);
            for (int pair = 0; pair < 2; pair++) {
              const int8_t* a = x + column_step * 2 * pair;
              const __m128i bytes = _mm_unpacklo_epi64(
                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + column_step)));
              sum[pair] = _mm512_add_epi32(
                  sum[pair], _mm512_mullo_epi32(_mm512_cvtepi8_epi32(bytes), wide_taps[k]));
            }
          }
          for (int pair = 0; pair < 2; pair++) {
            finish_p8<V>(_mm512_extracti32x4_epi32(sum[pair], 0),
                         _mm512_extracti32x4_epi32(sum[pair], 1), factor, bias_v, output_scale,
                         requant, loop, a0, a1, top, row_at + j + 2 * pair);
            finish_p8<V>(_mm512_extracti32x4_epi32(sum[pair], 2),
                         _mm512_extracti32x4_epi32(sum[pair], 3), factor, bias_v, output_scale,
                         requant, loop, a0, a1, top, row_at + j + 2 * pair + 1);
          }
        }
      }
      if (cached) {
        for (; j + 4 <= outw; j += 4) {
          const int8_t* corner = row + column_step * j;
          __m128i low[4], high[4];
          for (int u = 0; u < 4; u++)
            low[u] = high[u] = _mm_setzero_si128();
          for (int k = 0; k < maxk; k++) {
            const int8_t* x = corner + 8 * static_cast<ptrdiff_t>(loop.window_offsets[k]);
            for (int u = 0; u < 4; u++)
              multiply_add8<V>(widen8<V>(x + column_step * u), taps[k], low[u], high[u]);
          }
          for (int u = 0; u < 4; u++) {
            finish_p8<V>(low[u], high[u], factor, bias_v, output_scale, requant, loop, a0, a1, top,
                         row_at + j + u);
          }
        }
      }
      for (; j < outw; j++) {
        const int8_t* corner = row + column_step * j;
        __m128i low = _mm_setzero_si128();
        __m128i high = _mm_setzero_si128();
        for (int k = 0; k < maxk; k++) {
          multiply_add8<V>(widen8<V>(corner + 8 * static_cast<ptrdiff_t>(loop.window_offsets[k])),
                           widen8<V>(kernel + 8 * k), low, high);
        }
        finish_p8<V>(low, high, factor, bias_v, output_scale, requant, loop, a0, a1, top,
                     row_at + j);
      }
    }
  }
}

}  // namespace depthwise_int8_kernels
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DEPTHWISE_INT8_KERNELS_H_
