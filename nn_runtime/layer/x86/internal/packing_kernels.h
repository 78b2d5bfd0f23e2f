// The forward of the x86 Packing classes, written once and instantiated in
// each level's file with that level's Tag and widest register:
//
//   return packing_kernels::forward<Tag, 8>(*this, bottom, top, opt);
//
// kWidest 4 (SSE2) moves 1<->8 and 1<->16 element by element; 8 (AVX) adds
// the 8x8 transposes; 16 (AVX-512) adds 16x16 tiles for 1 <-> 16. Every
// level gives the same bytes. Include only from ISA files: the AVX and AVX-512 branches
// are instantiated only where kWidest allows them.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_PACKING_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_PACKING_KERNELS_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/packing.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace packing_kernels {

// The groups of a conversion: `in`/`out` at the first group, group strides in
// scalars, P positions per group, `groups` counted on the wider side.
struct Groups {
  const float* in;
  float* out;
  size_t in_stride;
  size_t out_stride;
  size_t positions;
  int groups;
};

template <typename Tag>
void one_to_4(const Groups& g) {
  for (int q = 0; q < g.groups; q++) {
    const float* r0 = g.in + (4 * q) * g.in_stride;
    const float* r1 = r0 + g.in_stride;
    const float* r2 = r1 + g.in_stride;
    const float* r3 = r2 + g.in_stride;
    float* o = g.out + q * g.out_stride;
    size_t p = 0;
    for (; p + 4 <= g.positions; p += 4) {
      __m128 a = _mm_loadu_ps(r0 + p);
      __m128 b = _mm_loadu_ps(r1 + p);
      __m128 c = _mm_loadu_ps(r2 + p);
      __m128 d = _mm_loadu_ps(r3 + p);
      _MM_TRANSPOSE4_PS(a, b, c, d);
      _mm_storeu_ps(o + 4 * p, a);
      _mm_storeu_ps(o + 4 * p + 4, b);
      _mm_storeu_ps(o + 4 * p + 8, c);
      _mm_storeu_ps(o + 4 * p + 12, d);
    }
    for (; p < g.positions; p++) {
      std::memcpy(o + 4 * p, r0 + p, 4);
      std::memcpy(o + 4 * p + 1, r1 + p, 4);
      std::memcpy(o + 4 * p + 2, r2 + p, 4);
      std::memcpy(o + 4 * p + 3, r3 + p, 4);
    }
  }
}

template <typename Tag>
void four_to_1(const Groups& g) {
  for (int q = 0; q < g.groups; q++) {
    const float* s = g.in + q * g.in_stride;
    float* o0 = g.out + (4 * q) * g.out_stride;
    float* o1 = o0 + g.out_stride;
    float* o2 = o1 + g.out_stride;
    float* o3 = o2 + g.out_stride;
    size_t p = 0;
    for (; p + 4 <= g.positions; p += 4) {
      __m128 a = _mm_loadu_ps(s + 4 * p);
      __m128 b = _mm_loadu_ps(s + 4 * p + 4);
      __m128 c = _mm_loadu_ps(s + 4 * p + 8);
      __m128 d = _mm_loadu_ps(s + 4 * p + 12);
      _MM_TRANSPOSE4_PS(a, b, c, d);
      _mm_storeu_ps(o0 + p, a);
      _mm_storeu_ps(o1 + p, b);
      _mm_storeu_ps(o2 + p, c);
      _mm_storeu_ps(o3 + p, d);
    }
    for (; p < g.positions; p++) {
      std::memcpy(o0 + p, s + 4 * p, 4);
      std::memcpy(o1 + p, s + 4 * p + 1, 4);
      std::memcpy(o2 + p, s + 4 * p + 2, 4);
      std::memcpy(o3 + p, s + 4 * p + 3, 4);
    }
  }
}

// 1 -> kLanes (8 or 16) one element at a time: lane l of element p of output
// group q is scalar p of input group kLanes·q + l.
template <typename Tag, int kLanes>
void spread_elements_in(const Groups& g, int q, size_t p) {
  const float* first = g.in + static_cast<size_t>(kLanes) * q * g.in_stride + p;
  float* o = g.out + q * g.out_stride + kLanes * p;
  for (int l = 0; l < kLanes; l++)
    std::memcpy(o + l, first + l * g.in_stride, 4);
}

// kLanes -> 1 one element at a time: the inverse.
template <typename Tag, int kLanes>
void spread_elements_out(const Groups& g, int q, size_t p) {
  const float* s = g.in + q * g.in_stride + kLanes * p;
  float* first = g.out + static_cast<size_t>(kLanes) * q * g.out_stride + p;
  for (int l = 0; l < kLanes; l++)
    std::memcpy(first + l * g.out_stride, s + l, 4);
}

// Transposes r[0..7] (rows of 8 lanes) in place; AVX only (float-domain
// unpacks and shuffles, 128-bit block permutes). Always inlined: a call
// would pass the tile through memory.
template <typename Tag>
__attribute__((always_inline)) inline void transpose_8x8(__m256 r[8]) {
  __m256 t[8];
#pragma GCC unroll 16
  for (int i = 0; i < 4; i++) {
    t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  // a(k): column k (low block) and k + 4 (high block) of rows 0-3; b(k) of
  // rows 4-7.
  const __m256 a0 = _mm256_shuffle_ps(t[0], t[2], 0x44);
  const __m256 a1 = _mm256_shuffle_ps(t[0], t[2], 0xEE);
  const __m256 a2 = _mm256_shuffle_ps(t[1], t[3], 0x44);
  const __m256 a3 = _mm256_shuffle_ps(t[1], t[3], 0xEE);
  const __m256 b0 = _mm256_shuffle_ps(t[4], t[6], 0x44);
  const __m256 b1 = _mm256_shuffle_ps(t[4], t[6], 0xEE);
  const __m256 b2 = _mm256_shuffle_ps(t[5], t[7], 0x44);
  const __m256 b3 = _mm256_shuffle_ps(t[5], t[7], 0xEE);
  r[0] = _mm256_permute2f128_ps(a0, b0, 0x20);
  r[1] = _mm256_permute2f128_ps(a1, b1, 0x20);
  r[2] = _mm256_permute2f128_ps(a2, b2, 0x20);
  r[3] = _mm256_permute2f128_ps(a3, b3, 0x20);
  r[4] = _mm256_permute2f128_ps(a0, b0, 0x31);
  r[5] = _mm256_permute2f128_ps(a1, b1, 0x31);
  r[6] = _mm256_permute2f128_ps(a2, b2, 0x31);
  r[7] = _mm256_permute2f128_ps(a3, b3, 0x31);
}

template <typename Tag>
void one_to_8_tiles(const Groups& g) {
  for (int q = 0; q < g.groups; q++) {
    const float* first = g.in + static_cast<size_t>(8) * q * g.in_stride;
    float* o = g.out + q * g.out_stride;
    size_t p = 0;
    for (; p + 8 <= g.positions; p += 8) {
      __m256 r[8];
#pragma GCC unroll 16
      for (int k = 0; k < 8; k++)
        r[k] = _mm256_loadu_ps(first + k * g.in_stride + p);
      transpose_8x8<Tag>(r);
#pragma GCC unroll 16
      for (int k = 0; k < 8; k++)
        _mm256_storeu_ps(o + 8 * (p + k), r[k]);
    }
    for (; p < g.positions; p++)
      spread_elements_in<Tag, 8>(g, q, p);
  }
}

template <typename Tag>
void eight_to_1_tiles(const Groups& g) {
  for (int q = 0; q < g.groups; q++) {
    const float* s = g.in + q * g.in_stride;
    float* first = g.out + static_cast<size_t>(8) * q * g.out_stride;
    size_t p = 0;
    for (; p + 8 <= g.positions; p += 8) {
      __m256 r[8];
#pragma GCC unroll 16
      for (int k = 0; k < 8; k++)
        r[k] = _mm256_loadu_ps(s + 8 * (p + k));
      transpose_8x8<Tag>(r);
#pragma GCC unroll 16
      for (int k = 0; k < 8; k++)
        _mm256_storeu_ps(first + k * g.out_stride + p, r[k]);
    }
    for (; p < g.positions; p++)
      spread_elements_out<Tag, 8>(g, q, p);
  }
}

// Transposes r[0..15] (rows of 16 lanes) in place, all in registers
// (always inlined, as above).
template <typename Tag>
__attribute__((always_inline)) inline void transpose_16x16(__m512 r[16]) {
  __m512 t[16];
#pragma GCC unroll 16
  for (int i = 0; i < 8; i++) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  // u[4m + j]: in block b, rows 4m..4m+3 of column 4b + j.
  __m512 u[16];
#pragma GCC unroll 16
  for (int m = 0; m < 4; m++) {
    u[4 * m] = _mm512_shuffle_ps(t[4 * m], t[4 * m + 2], 0x44);
    u[4 * m + 1] = _mm512_shuffle_ps(t[4 * m], t[4 * m + 2], 0xEE);
    u[4 * m + 2] = _mm512_shuffle_ps(t[4 * m + 1], t[4 * m + 3], 0x44);
    u[4 * m + 3] = _mm512_shuffle_ps(t[4 * m + 1], t[4 * m + 3], 0xEE);
  }
// Even blocks and odd blocks of pairs of row groups, then of the pairs.
#pragma GCC unroll 16
  for (int j = 0; j < 4; j++) {
    const __m512 v0 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0x88);
    const __m512 v1 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0xDD);
    const __m512 v2 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0x88);
    const __m512 v3 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0xDD);
    r[j] = _mm512_shuffle_f32x4(v0, v2, 0x88);
    r[8 + j] = _mm512_shuffle_f32x4(v0, v2, 0xDD);
    r[4 + j] = _mm512_shuffle_f32x4(v1, v3, 0x88);
    r[12 + j] = _mm512_shuffle_f32x4(v1, v3, 0xDD);
  }
}

template <typename Tag>
void one_to_16_tiles(const Groups& g) {
  for (int q = 0; q < g.groups; q++) {
    const float* first = g.in + static_cast<size_t>(16) * q * g.in_stride;
    float* o = g.out + q * g.out_stride;
    size_t p = 0;
    for (; p + 16 <= g.positions; p += 16) {
      __m512 r[16];
#pragma GCC unroll 16
      for (int k = 0; k < 16; k++)
        r[k] = _mm512_loadu_ps(first + k * g.in_stride + p);
      transpose_16x16<Tag>(r);
#pragma GCC unroll 16
      for (int k = 0; k < 16; k++)
        _mm512_storeu_ps(o + 16 * (p + k), r[k]);
    }
    for (; p < g.positions; p++)
      spread_elements_in<Tag, 16>(g, q, p);
  }
}

template <typename Tag>
void sixteen_to_1_tiles(const Groups& g) {
  for (int q = 0; q < g.groups; q++) {
    const float* s = g.in + q * g.in_stride;
    float* first = g.out + static_cast<size_t>(16) * q * g.out_stride;
    size_t p = 0;
    for (; p + 16 <= g.positions; p += 16) {
      __m512 r[16];
#pragma GCC unroll 16
      for (int k = 0; k < 16; k++)
        r[k] = _mm512_loadu_ps(s + 16 * (p + k));
      transpose_16x16<Tag>(r);
#pragma GCC unroll 16
      for (int k = 0; k < 16; k++)
        _mm512_storeu_ps(first + k * g.out_stride + p, r[k]);
    }
    for (; p < g.positions; p++)
      spread_elements_out<Tag, 16>(g, q, p);
  }
}

template <typename Tag, int kLanes>
void one_to_wide_elements(const Groups& g) {
  for (int q = 0; q < g.groups; q++) {
    for (size_t p = 0; p < g.positions; p++)
      spread_elements_in<Tag, kLanes>(g, q, p);
  }
}

template <typename Tag, int kLanes>
void wide_to_1_elements(const Groups& g) {
  for (int q = 0; q < g.groups; q++) {
    for (size_t p = 0; p < g.positions; p++)
      spread_elements_out<Tag, kLanes>(g, q, p);
  }
}

// Narrow packing K into wide packing M (K divides M, K > 1): element p of
// output group q is element p of input groups (M/K)·q .. (M/K)·q + M/K - 1,
// side by side; lane groups stay whole.
template <typename Tag, int K, int M>
void join_lane_groups(const Groups& g) {
  constexpr int kParts = M / K;
  for (int q = 0; q < g.groups; q++) {
    float* o = g.out + q * g.out_stride;
    for (int m = 0; m < kParts; m++) {
      const float* s = g.in + static_cast<size_t>(kParts * q + m) * g.in_stride;
      for (size_t p = 0; p < g.positions; p++)
        std::memcpy(o + M * p + K * m, s + K * p, K * 4);
    }
  }
}

// The inverse: lane group m of element p of input group q becomes element p
// of output group (K/M)·q + m.
template <typename Tag, int K, int M>
void split_lane_groups(const Groups& g) {
  constexpr int kParts = K / M;
  for (int q = 0; q < g.groups; q++) {
    const float* s = g.in + q * g.in_stride;
    for (int m = 0; m < kParts; m++) {
      float* o = g.out + static_cast<size_t>(kParts * q + m) * g.out_stride;
      for (size_t p = 0; p < g.positions; p++)
        std::memcpy(o + M * p, s + K * p + M * m, M * 4);
    }
  }
}

// True for the twelve ordered pairs of distinct packings among 1, 4, 8, 16.
inline bool converts_pair(int from, int to) {
  auto listed = [](int p) { return p == 1 || p == 4 || p == 8 || p == 16; };
  return from != to && listed(from) && listed(to);
}

template <typename Tag, int kWidest>
void convert_32bit(int from, int to, const Groups& g) {
  switch (from * 100 + to) {
    case 104:
      return one_to_4<Tag>(g);
    case 401:
      return four_to_1<Tag>(g);
    case 108:
      if constexpr (kWidest >= 8)
        return one_to_8_tiles<Tag>(g);
      else
        return one_to_wide_elements<Tag, 8>(g);
    case 801:
      if constexpr (kWidest >= 8)
        return eight_to_1_tiles<Tag>(g);
      else
        return wide_to_1_elements<Tag, 8>(g);
    case 408:
      return join_lane_groups<Tag, 4, 8>(g);
    case 804:
      return split_lane_groups<Tag, 8, 4>(g);
    case 116:
      if constexpr (kWidest >= 16)
        return one_to_16_tiles<Tag>(g);
      else
        return one_to_wide_elements<Tag, 16>(g);
    case 1601:
      if constexpr (kWidest >= 16)
        return sixteen_to_1_tiles<Tag>(g);
      else
        return wide_to_1_elements<Tag, 16>(g);
    case 416:
      return join_lane_groups<Tag, 4, 16>(g);
    case 1604:
      return split_lane_groups<Tag, 16, 4>(g);
    case 816:
      return join_lane_groups<Tag, 8, 16>(g);
    case 1608:
      return split_lane_groups<Tag, 16, 8>(g);
    default:
      return;
  }
}

// int8 1 -> 8 and 8 -> 1, byte by byte; `groups` counted on the packing-8
// side; strides in bytes of the scalar grid.
template <typename Tag>
void convert_8bit(int from,
                  const unsigned char* in,
                  unsigned char* out,
                  size_t in_stride,
                  size_t out_stride,
                  size_t positions,
                  int groups) {
  for (int q = 0; q < groups; q++) {
    for (int k = 0; k < 8; k++) {
      if (from == 1) {
        const unsigned char* s = in + static_cast<size_t>(8 * q + k) * in_stride;
        unsigned char* o = out + q * out_stride + k;
        for (size_t p = 0; p < positions; p++)
          o[8 * p] = s[p];
      } else {
        const unsigned char* s = in + q * in_stride + k;
        unsigned char* o = out + static_cast<size_t>(8 * q + k) * out_stride;
        for (size_t p = 0; p < positions; p++)
          o[p] = s[8 * p];
      }
    }
  }
}

// The shared frame after the width checks: pass-through, the 1-D view, the
// allocation of the top, then `convert` on the groups (strides in scalars).
template <typename Tag, typename Convert>
int regroup(const Packing& layer,
            const Mat& bottom_blob,
            Mat& top_blob,
            const NetOptions& opt,
            Convert convert) {
  const int from = bottom_blob.packing;
  const int to = layer.target_packing;
  const int dims = bottom_blob.dims;
  const int w = bottom_blob.w;
  const int h = bottom_blob.h;
  const int d = bottom_blob.d;
  const int c = bottom_blob.c;
  const size_t scalar = bottom_blob.elemsize / from;
  if (dims < 1 || dims > 4)
    return 0;
  const long long extent = dims == 1 ? w : dims == 2 ? h : c;
  const long long n = extent * from;
  if (n % to != 0) {
    top_blob = bottom_blob;
    return 0;
  }
  const int out_extent = static_cast<int>(n / to);
  if (dims == 1) {
    // One run of scalars whatever its grouping: a view of the same storage.
    top_blob = bottom_blob;
    top_blob.w = out_extent;
    top_blob.cstep = static_cast<size_t>(out_extent);
    top_blob.elemsize = scalar * to;
    top_blob.packing = to;
    return 0;
  }
  // The top's creation may release the bottom's storage when they are the
  // same Mat; keep it alive through the conversion.
  const Mat bottom = bottom_blob;
  const size_t out_elemsize = scalar * to;
  if (dims == 2)
    top_blob.create(w, out_extent, out_elemsize, to, opt.blob_alloc);
  else if (dims == 3)
    top_blob.create(w, h, out_extent, out_elemsize, to, opt.blob_alloc);
  else
    top_blob.create(w, h, d, out_extent, out_elemsize, to, opt.blob_alloc);
  if (top_blob.empty())
    return -100;
  const size_t positions = dims == 2 ? static_cast<size_t>(w) : static_cast<size_t>(w) * h * d;
  // Group strides in scalars of the unpacked grid.
  const size_t in_stride = dims == 2 ? positions * from : bottom.cstep * from;
  const size_t out_stride = dims == 2 ? positions * to : top_blob.cstep * to;
  const int wide_groups = static_cast<int>(from > to ? extent : out_extent);
  convert(from, to, bottom.data, top_blob.data, in_stride, out_stride, positions, wide_groups);
  return 0;
}

template <typename Tag, int kWidest>
int forward_8bit(const Packing& layer,
                 const Mat& bottom_blob,
                 Mat& top_blob,
                 const NetOptions& opt) {
  const int from = bottom_blob.packing;
  const int to = layer.target_packing;
  if (layer.pad_last_group)
    return layer.Packing::forward(bottom_blob, top_blob, opt);
  if (from == to) {
    top_blob = bottom_blob;
    return 0;
  }
  if (!((from == 1 && to == 8) || (from == 8 && to == 1)))
    return layer.Packing::forward(bottom_blob, top_blob, opt);
  return regroup<Tag>(layer, bottom_blob, top_blob, opt,
                      [](int in_packing, int, const void* in, void* out, size_t in_stride,
                         size_t out_stride, size_t positions, int groups) {
                        convert_8bit<Tag>(in_packing, static_cast<const unsigned char*>(in),
                                          static_cast<unsigned char*>(out), in_stride, out_stride,
                                          positions, groups);
                      });
}

template <typename Tag, int kWidest>
int forward(const Packing& layer, const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) {
  const int from = bottom_blob.packing;
  const int to = layer.target_packing;
  if (from == 0)
    return layer.Packing::forward(bottom_blob, top_blob, opt);
  const int scalar_bits = static_cast<int>(bottom_blob.elemsize * 8) / from;
  if (scalar_bits == 8)
    return forward_8bit<Tag, kWidest>(layer, bottom_blob, top_blob, opt);
  if (layer.pad_last_group || scalar_bits != 32)
    return layer.Packing::forward(bottom_blob, top_blob, opt);
  if (from == to) {
    top_blob = bottom_blob;
    return 0;
  }
  if (!converts_pair(from, to))
    return layer.Packing::forward(bottom_blob, top_blob, opt);
  return regroup<Tag>(layer, bottom_blob, top_blob, opt,
                      [](int in_packing, int out_packing, const void* in, void* out,
                         size_t in_stride, size_t out_stride, size_t positions, int groups) {
                        const Groups g = {static_cast<const float*>(in),
                                          static_cast<float*>(out),
                                          in_stride,
                                          out_stride,
                                          positions,
                                          groups};
                        convert_32bit<Tag, kWidest>(in_packing, out_packing, g);
                      });
}

}  // namespace packing_kernels
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_PACKING_KERNELS_H_
