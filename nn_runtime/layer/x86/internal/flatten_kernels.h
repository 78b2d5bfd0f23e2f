// The forward of the x86 Flatten classes, written once and instantiated by
// each level's class:
//
//   int Flatten_avx::forward(const Mat& b, Mat& t, const NetOptions& o) const {
//     return flatten::forward<8>(*this, b, t, o, kPackings.fp32);
//   }
//
// The top holds every scalar of the bottom in plain row-major order (plain
// row or channel = stored row or channel · packing + lane). Its packing is
// the first of the level's choices that divides the scalar count when
// packing is on, else 1; a 1-D bottom and a dense 2-D packing-1 bottom are
// shared, not copied.
//
// Every function is a template over the calling class (or inline and
// 128-bit only), so each instantiation carries the ISA namespace of that
// class; kVectorFloats is the class's vector width in floats (4, 8, 16).
// Include only from ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_FLATTEN_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_FLATTEN_KERNELS_H_

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "nn_runtime/layer/flatten.h"
#include "nn_runtime/layer/x86/flatten_x86.h"
#include "nn_runtime/layer/x86/internal/packing_kernels.h"
#include "nn_runtime/mat.h"
#include "nn_runtime/net_options.h"

namespace mirava {
namespace vexa {
namespace flatten {

// The output packings a class tries in order; a list ends at the first 0.
struct Packings {
  int fp32[4];
  int int8[4];
};

// True for a blob of 8-bit scalars, which goes to forward_int8.
template <typename Self>
bool is_int8(const Self&, const Mat& bottom) {
  return bottom.packing != 0 && static_cast<int>(bottom.elemsize * 8) / bottom.packing == 8;
}

// Internal linkage: a level's copy of a helper compiled with its flags can
// never stand in for another level's (scripts/check_isa).
namespace {

// Lane l of element j of stored group g (rows or channels `stride` elements
// apart) goes to scalar (g · P + l) · positions + j, one scalar at a time.
template <typename T>
void deinterleave_one_by_one(const T* in,
                             T* out,
                             int P,
                             int groups,
                             size_t positions,
                             size_t stride,
                             size_t first) {
  for (int g = 0; g < groups; g++) {
    const T* src = in + g * stride * P;
    T* dst = out + static_cast<size_t>(g) * P * positions;
    for (size_t j = first; j < positions; j++) {
      for (int l = 0; l < P; l++)
        dst[l * positions + j] = src[j * P + l];
    }
  }
}

// Four elements of 4 floats (positions j..j+3) as four runs of 4 positions,
// one per lane.
inline void transpose_4x4(const float* src, float* dst, size_t positions) {
  __m128 r0 = _mm_loadu_ps(src);
  __m128 r1 = _mm_loadu_ps(src + 4);
  __m128 r2 = _mm_loadu_ps(src + 8);
  __m128 r3 = _mm_loadu_ps(src + 12);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(dst, r0);
  _mm_storeu_ps(dst + positions, r1);
  _mm_storeu_ps(dst + 2 * positions, r2);
  _mm_storeu_ps(dst + 3 * positions, r3);
}

// Eight elements of 8 floats as eight runs of 8 positions, and sixteen of
// 16 as sixteen runs of 16, by the Packing layer's transposes in 256- and
// 512-bit registers (templates: a level without those registers never
// compiles them).
template <typename Self>
inline void transpose_8x8(const float* src, float* dst, size_t positions) {
  __m256 r[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++)
    r[i] = _mm256_loadu_ps(src + 8 * i);
  packing_kernels::transpose_8x8<Self>(r);
#pragma GCC unroll 8
  for (int l = 0; l < 8; l++)
    _mm256_storeu_ps(dst + l * positions, r[l]);
}

template <typename Self>
inline void transpose_16x16(const float* src, float* dst, size_t positions) {
  __m512 r[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; i++)
    r[i] = _mm512_loadu_ps(src + 16 * i);
  packing_kernels::transpose_16x16<Self>(r);
#pragma GCC unroll 16
  for (int l = 0; l < 16; l++)
    _mm512_storeu_ps(dst + l * positions, r[l]);
}

// Eight elements of 8 bytes as eight runs of 8 positions in 128-bit
// registers: bytes interleaved twice (4 positions of each lane together),
// then the runs of 4 bytes.
inline void transpose_bytes_8x8(const uint8_t* src, uint8_t* dst, size_t positions) {
  // x[q]: positions 2q and 2q + 1.
  __m128i x[4];
#pragma GCC unroll 4
  for (int q = 0; q < 4; q++)
    x[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * q));
  // Positions 0, 2 | 1, 3 | 4, 6 | 5, 7 byte by byte.
  const __m128i t0 = _mm_unpacklo_epi8(x[0], x[1]);
  const __m128i t1 = _mm_unpackhi_epi8(x[0], x[1]);
  const __m128i t2 = _mm_unpacklo_epi8(x[2], x[3]);
  const __m128i t3 = _mm_unpackhi_epi8(x[2], x[3]);
  // Positions 0..3 of lanes 0..3 | of lanes 4..7, then 4..7 likewise.
  const __m128i u0 = _mm_unpacklo_epi8(t0, t1);
  const __m128i u1 = _mm_unpackhi_epi8(t0, t1);
  const __m128i u2 = _mm_unpacklo_epi8(t2, t3);
  const __m128i u3 = _mm_unpackhi_epi8(t2, t3);
  // Lanes 0, 1 | 2, 3 | 4, 5 | 6, 7, each 8 positions.
  const __m128i v[4] = {_mm_unpacklo_epi32(u0, u2), _mm_unpackhi_epi32(u0, u2),
                        _mm_unpacklo_epi32(u1, u3), _mm_unpackhi_epi32(u1, u3)};
#pragma GCC unroll 4
  for (int q = 0; q < 4; q++) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * q * positions), v[q]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (2 * q + 1) * positions),
                     _mm_unpackhi_epi64(v[q], v[q]));
  }
}

// De-interleaves 4-byte scalars packed by P in blocks of P consecutive
// elements, each a P × P transpose in registers of P floats, the positions
// past the last whole block one by one; returns the blocks transposed.
template <typename Self, int P>
int64_t deinterleave_floats(const float* in,
                            float* out,
                            int groups,
                            size_t positions,
                            size_t stride) {
  const size_t whole = positions / P * P;
  for (int g = 0; g < groups; g++) {
    const float* src = in + g * stride * P;
    float* dst = out + static_cast<size_t>(g) * P * positions;
    for (size_t j = 0; j < whole; j += P) {
      if constexpr (P == 4)
        transpose_4x4(src + j * P, dst + j, positions);
      else if constexpr (P == 8)
        transpose_8x8<Self>(src + j * P, dst + j, positions);
      else
        transpose_16x16<Self>(src + j * P, dst + j, positions);
    }
  }
  deinterleave_one_by_one(in, out, P, groups, positions, stride, whole);
  return static_cast<int64_t>(groups) * static_cast<int64_t>(whole / P);
}

// The same for bytes packed by 8, 8 × 8 byte blocks shuffled in registers.
inline int64_t deinterleave_bytes(const uint8_t* in,
                                  uint8_t* out,
                                  int groups,
                                  size_t positions,
                                  size_t stride) {
  const size_t whole = positions / 8 * 8;
  for (int g = 0; g < groups; g++) {
    const uint8_t* src = in + g * stride * 8;
    uint8_t* dst = out + static_cast<size_t>(g) * 8 * positions;
    for (size_t j = 0; j < whole; j += 8)
      transpose_bytes_8x8(src + j * 8, dst + j, positions);
  }
  deinterleave_one_by_one(in, out, 8, groups, positions, stride, whole);
  return static_cast<int64_t>(groups) * static_cast<int64_t>(whole / 8);
}

// A packed bottom's scalars into `out` in plain order, by the class's
// routine for its packing: 4-byte scalars packed by 4 in 4 × 4 blocks in
// every class, by 8 in 8 × 8 blocks in classes of 256-bit vectors and up,
// by 16 in 16 × 16 blocks in those of 512-bit vectors; bytes packed by 8
// in shuffled 8 × 8 blocks in the classes wider than 128 bits (the SSE2
// class moves them one by one). Other packings and scalar sizes do not
// reach the classes in the runtime and are moved one by one.
template <typename Self, int kVectorFloats>
void deinterleave(const unsigned char* in,
                  unsigned char* out,
                  size_t scalar,
                  int p,
                  int groups,
                  size_t positions,
                  size_t stride) {
  if (scalar == 4) {
    const float* src = reinterpret_cast<const float*>(in);
    float* dst = reinterpret_cast<float*>(out);
    if (p == 4) {
      deinterleave_floats<Self, 4>(src, dst, groups, positions, stride);
      return;
    }
    if constexpr (kVectorFloats >= 8) {
      if (p == 8) {
        deinterleave_floats<Self, 8>(src, dst, groups, positions, stride);
        return;
      }
    }
    if constexpr (kVectorFloats >= 16) {
      if (p == 16) {
        deinterleave_floats<Self, 16>(src, dst, groups, positions, stride);
        return;
      }
    }
    deinterleave_one_by_one(reinterpret_cast<const uint32_t*>(in), reinterpret_cast<uint32_t*>(out),
                            p, groups, positions, stride, 0);
    return;
  }
  if (scalar == 1 && p == 8 && kVectorFloats > 4) {
    deinterleave_bytes(in, out, groups, positions, stride);
    return;
  }
  if (scalar == 2)
    deinterleave_one_by_one(reinterpret_cast<const uint16_t*>(in), reinterpret_cast<uint16_t*>(out),
                            p, groups, positions, stride, 0);
  else
    deinterleave_one_by_one(in, out, p, groups, positions, stride, 0);
}

}  // namespace

template <int kVectorFloats, typename Self>
int forward(const Self& self,
            const Mat& bottom_blob,
            Mat& top_blob,
            const NetOptions& opt,
            const int* choices) {
  const int p = bottom_blob.packing;
  if (p <= 0)
    return self.Flatten::forward(bottom_blob, top_blob, opt);
  if (bottom_blob.dims == 1) {
    if (&top_blob != &bottom_blob)
      top_blob = bottom_blob;
    return 0;
  }
  const int64_t total64 =
      static_cast<int64_t>(bottom_blob.w) * bottom_blob.h * bottom_blob.d * bottom_blob.c * p;
  if (bottom_blob.dims > 4 || total64 > INT32_MAX)
    return -100;
  const int total = static_cast<int>(total64);
  const size_t scalar = bottom_blob.elemsize / p;
  int q = 1;
  if (opt.packing_layout) {
    for (int i = 0; i < 4 && choices[i] != 0; i++) {
      if (total % choices[i] == 0) {
        q = choices[i];
        break;
      }
    }
  }
  // A packed bottom is de-interleaved even into a packing-1 top.
  if (q == 1 && p == 1)
    return self.Flatten::forward(bottom_blob, top_blob, opt);
  if (bottom_blob.dims == 2 && p == 1) {
    // One dense channel, already in flattened order.
    if (&top_blob != &bottom_blob)
      top_blob = bottom_blob;
    top_blob.dims = 1;
    top_blob.w = total / q;
    top_blob.h = 1;
    top_blob.cstep = static_cast<size_t>(total / q);
    top_blob.elemsize = scalar * q;
    top_blob.packing = q;
    return 0;
  }
  if (scalar != 1 && scalar != 2 && scalar != 4)
    return -100;
  const Mat bottom = bottom_blob;  // keeps the data alive if the top is the bottom
  top_blob.create(total / q, scalar * q, q, opt.blob_alloc);
  if (top_blob.empty() || top_blob.c * top_blob.cstep == 0)
    return -100;
  const unsigned char* in = static_cast<const unsigned char*>(bottom.data);
  unsigned char* out = static_cast<unsigned char*>(top_blob.data);
  const bool rows = bottom.dims == 2;
  const int groups = rows ? bottom.h : bottom.c;
  const size_t positions =
      rows ? static_cast<size_t>(bottom.w) : static_cast<size_t>(bottom.w) * bottom.h * bottom.d;
  const size_t stride = rows ? static_cast<size_t>(bottom.w) : bottom.cstep;
  if (p == 1) {
    for (int g = 0; g < groups; g++)
      std::memcpy(out + g * positions * scalar, in + g * stride * scalar, positions * scalar);
    return 0;
  }
  deinterleave<Self, kVectorFloats>(in, out, scalar, p, groups, positions, stride);
  return 0;
}

}  // namespace flatten
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_FLATTEN_KERNELS_H_
