// The register block shared by the int8 gemm kernels (im2col and Winograd):
// an R × G block of int32 sums over a tile pair in the paired layout of
// convolution_int8.h, with the 16-bit multiply-add (pmaddwd: two adjacent
// 16-bit products summed into one 32-bit lane). A and B values are int8 (the
// im2col tiles) or int16 (the Winograd tiles); either is widened to 16 bits.
// Sums wrap modulo 2^32 (vector adds), which the Winograd output transform
// relies on. Baseline (SSE2) only.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_INT8_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_INT8_KERNELS_H_

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace mirava {
namespace vexa {
namespace sse2 {
namespace conv_int8 {

// n (at most 8) consecutive values widened to int16 lanes; lanes from n on
// are 0.
inline __m128i load_i16(const int16_t* p, int n) {
  if (n == 8)
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  int16_t lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(lanes, p, sizeof(int16_t) * n);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes));
}

inline __m128i load_i16(const int8_t* p, int n) {
  __m128i bytes;
  if (n == 8) {
    bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else {
    int8_t lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(lanes, p, n);
    bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lanes));
  }
  // Sign extension: the byte in both halves of a 16-bit lane, shifted down.
  return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
}

// 32-bit lane r of v in every lane.
inline __m128i broadcast_lane(__m128i v, int r) {
  switch (r) {
    case 0:
      return _mm_shuffle_epi32(v, 0x00);
    case 1:
      return _mm_shuffle_epi32(v, 0x55);
    case 2:
      return _mm_shuffle_epi32(v, 0xAA);
    default:
      return _mm_shuffle_epi32(v, 0xFF);
  }
}

// The 4 × 4 transpose of 32-bit lanes: lane j of v[i] goes to lane i of
// v[j].
inline void transpose4(__m128i (&v)[4]) {
  const __m128i t0 = _mm_unpacklo_epi32(v[0], v[1]);
  const __m128i t1 = _mm_unpacklo_epi32(v[2], v[3]);
  const __m128i t2 = _mm_unpackhi_epi32(v[0], v[1]);
  const __m128i t3 = _mm_unpackhi_epi32(v[2], v[3]);
  v[0] = _mm_unpacklo_epi64(t0, t1);
  v[1] = _mm_unpackhi_epi64(t0, t1);
  v[2] = _mm_unpacklo_epi64(t2, t3);
  v[3] = _mm_unpackhi_epi64(t2, t3);
}

// The sums of R rows (a: the row group's values) by G columns (b: the column
// group's values) over k_count reduced values, added to acc: lane l of
// acc[r][v] is the sum of row r and column 4v + l.
template <typename TA, typename TB, int R, int G>
inline void pair_block(const TA* a, const TB* b, int k_count, __m128i (&acc)[R][(G + 3) / 4]) {
  constexpr int kVectors = (G + 3) / 4;
  constexpr int kLast = 2 * G - 8 * (kVectors - 1);  // values in the last B vector
  // Sums in locals: __m128i may alias the tiles' values, so sums left in
  // the caller's array would be stored and reloaded at every step.
  __m128i sums[R][kVectors];
#pragma GCC unroll 4
  for (int r = 0; r < R; r++)
#pragma GCC unroll 2
    for (int v = 0; v < kVectors; v++)
      sums[r][v] = acc[r][v];
  const int pairs = k_count / 2;
  for (int p = 0; p < pairs; p++) {
    // Lane r of av: row r's pair; lane l of bv[v]: column 4v + l's pair.
    const __m128i av = load_i16(a + p * 2 * R, 2 * R);
    __m128i bv[kVectors];
    if constexpr (std::is_same_v<TB, int8_t> && G == 8) {
      // 8 columns' pairs are 16 bytes: one load, both halves widened.
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p * 16));
      bv[0] = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
      bv[kVectors - 1] = _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
    } else {
#pragma GCC unroll 2
      for (int v = 0; v < kVectors; v++)
        bv[v] = load_i16(b + p * 2 * G + 8 * v, v + 1 < kVectors ? 8 : kLast);
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; r++) {
      const __m128i ar = broadcast_lane(av, r);
#pragma GCC unroll 2
      for (int v = 0; v < kVectors; v++)
        sums[r][v] = _mm_add_epi32(sums[r][v], _mm_madd_epi16(ar, bv[v]));
    }
  }
  if (k_count % 2 != 0) {
    // The lone last value: pairs of (value, 0).
    const __m128i zero = _mm_setzero_si128();
    const __m128i av = _mm_unpacklo_epi16(load_i16(a + pairs * 2 * R, R), zero);
    const __m128i bw = load_i16(b + pairs * 2 * G, G);
    const __m128i bv[2] = {_mm_unpacklo_epi16(bw, zero), _mm_unpackhi_epi16(bw, zero)};
    for (int r = 0; r < R; r++) {
      const __m128i ar = broadcast_lane(av, r);
      for (int v = 0; v < kVectors; v++)
        sums[r][v] = _mm_add_epi32(sums[r][v], _mm_madd_epi16(ar, bv[v]));
    }
  }
  for (int r = 0; r < R; r++)
    for (int v = 0; v < kVectors; v++)
      acc[r][v] = sums[r][v];
}

// Calls block(start, size) for the row groups of `count` rows: 4s while 4
// remain, then one 2, then one 1.
template <typename Block>
inline void for_row_groups(int count, Block block) {
  int ii = 0;
  for (; ii + 4 <= count; ii += 4)
    block(ii, 4);
  if (ii + 2 <= count) {
    block(ii, 2);
    ii += 2;
  }
  if (ii < count)
    block(ii, 1);
}

// The column groups of `count` columns: 8s, then one each of 4, 2, 1.
template <typename Block>
inline void for_column_groups(int count, Block block) {
  int jj = 0;
  for (; jj + 8 <= count; jj += 8)
    block(jj, 8);
  for (int g = 4; g >= 1; g /= 2) {
    if (jj + g <= count) {
      block(jj, g);
      jj += g;
    }
  }
}

// Runs f.template run<R, G>() for the runtime group sizes.
template <typename F>
inline void dispatch_block(int rows, int columns, F& f) {
  auto by_columns = [&](auto rows_tag) {
    constexpr int R = decltype(rows_tag)::value;
    switch (columns) {
      case 8:
        f.template run<R, 8>();
        break;
      case 4:
        f.template run<R, 4>();
        break;
      case 2:
        f.template run<R, 2>();
        break;
      default:
        f.template run<R, 1>();
        break;
    }
  };
  if (rows == 4)
    by_columns(std::integral_constant<int, 4>());
  else if (rows == 2)
    by_columns(std::integral_constant<int, 2>());
  else
    by_columns(std::integral_constant<int, 1>());
}

}  // namespace conv_int8
}  // namespace sse2
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_INT8_KERNELS_H_
