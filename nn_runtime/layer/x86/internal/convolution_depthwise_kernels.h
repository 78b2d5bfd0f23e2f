// The float kernels of the x86 ConvolutionDepthWise classes
// (x86/convolution_depthwise_x86.h), written once over a lane type and
// instantiated in each ISA file:
//
//   depthwise_window<V4, 3, 1, 1, 8>(padded, top, weights, bias);
//   depthwise_any<V8>(padded, top, weights, bias, ...);
//
// Every output of a packed channel is one chain from the bias (zero without
// it) over the window positions in row-major order, acc = x · w + acc, fused
// in the fused lane types (one rounding per position) and a product then a
// sum in the others. The order never depends on the block or row step that
// computes an output, so the dedicated kernels, the general loop and the
// packing-1 kernels agree bit for bit with each other at one level.
//
// Layouts: the input and `top` at packing V::kLanes (1 for the scalar
// kernels); `weights` the layer's packed_weights at packings 4 to 16 (w
// maxk, a row of maxk P-lane vectors per packed channel) and its float
// data at packing 1 (maxk floats per channel, channel after channel);
// `bias` `c`·P floats or null. top has its shape. Every kernel reads the padded input (the
// layer's forward borders it first), output (0, 0)'s window at its
// origin. The kernels store the sums as they are: the layer's forward runs the fused
// activation over the top afterwards (except the packing-4 general loop,
// which activates its lanes itself). Include only from ISA code (see
// simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DEPTHWISE_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DEPTHWISE_KERNELS_H_

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "nn_runtime/layer/x86/internal/vector_activation.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace depthwise_kernels {

// Row q of packed_weights: the maxk weight vectors of packed channel q.
inline const float* depthwise_weight_row(const Mat& weights, int q) {
  return reinterpret_cast<const float*>(static_cast<const unsigned char*>(weights.data) +
                                        static_cast<size_t>(q) * weights.w * weights.elemsize);
}

// kRows output rows × kBlock output columns of one packed channel at once.
// `in` points at the input element under the block's first output (row
// stride `in_row` floats), `out` at that output (row stride `out_row`).
// Window row by window row, each input element is loaded once and fed to
// every output whose window covers it; an output still takes its terms in
// row-major window order, since within a window row a later input column
// is a later window position for every output that reads it. (The window
// rows stay a loop: unrolled too they make the kernels several times
// larger to compile for no measurable gain.)
template <typename V, int K, int S, int kRows, int kBlock>
inline void depthwise_window_block(const float* in,
                                   size_t in_row,
                                   const float* w,
                                   typename V::Vec bias,
                                   float* out,
                                   size_t out_row) {
  constexpr int P = V::kLanes;
  constexpr int kInCols = (kBlock - 1) * S + K;
  typename V::Vec acc[kRows][kBlock];
#pragma GCC unroll 8
  for (int r = 0; r < kRows; r++) {
#pragma GCC unroll 8
    for (int b = 0; b < kBlock; b++)
      acc[r][b] = bias;
  }
#pragma GCC unroll 1
  for (int ky = 0; ky < K; ky++) {
    const float* w_row = w + static_cast<size_t>(ky) * K * P;
#pragma GCC unroll 8
    for (int r = 0; r < kRows; r++) {
      const float* in_r = in + (static_cast<size_t>(r) * S + ky) * in_row;
#pragma GCC unroll 32
      for (int ic = 0; ic < kInCols; ic++) {
        const typename V::Vec x = V::Load(in_r + static_cast<size_t>(ic) * P);
#pragma GCC unroll 8
        for (int b = 0; b < kBlock; b++) {
          const int kx = ic - b * S;
          if (kx < 0 || kx >= K)
            continue;
          acc[r][b] = V::MulAdd(x, V::Load(w_row + static_cast<size_t>(kx) * P), acc[r][b]);
        }
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < kRows; r++) {
#pragma GCC unroll 8
    for (int b = 0; b < kBlock; b++)
      V::Store(out + r * out_row + static_cast<size_t>(b) * P, acc[r][b]);
  }
}

// One output row (or kRows of them) in column blocks of kMaxBlock, the
// rest in blocks of half that size, and so on down to single outputs
// (short rows keep several chains in flight); with blocks of 8, a rest of
// five to seven outputs goes in one block. So does the last block of 4
// with the one to three after it for the fused 3x3 stride-2 kernels (rows
// of 7 and 14 outputs of 14 and 28 wide planes bordered by one column):
// a block of one output is one chain of 9 dependent multiply-adds, as
// long as a block of 4 outputs of two rows, and 2 × 7 sums still fit the
// registers beside the input vector.
template <typename V, int K, int S, int kRows, int kMaxBlock>
inline void depthwise_window_row(const float* in,
                                 size_t in_row,
                                 const float* w,
                                 typename V::Vec bias,
                                 float* out,
                                 size_t out_row,
                                 int outw) {
  constexpr int P = V::kLanes;
  constexpr bool kRestInOne = kMaxBlock == 8 || (kMaxBlock == 4 && K == 3 && S == 2 && V::kFused);
  int j = 0;
  for (; j + kMaxBlock <= outw; j += kMaxBlock) {
    if (kMaxBlock == 4 && kRestInOne && outw - j >= 5 && outw - j <= 7)
      break;
    depthwise_window_block<V, K, S, kRows, kMaxBlock>(in + static_cast<size_t>(j) * S * P, in_row,
                                                      w, bias, out + static_cast<size_t>(j) * P,
                                                      out_row);
  }
  if constexpr (kRestInOne) {
    // Five to seven outputs left (rows of 7 and 14): one block of them all,
    // rather than the halves' one- and two-output chains.
    switch (outw - j) {
      case 5:
        depthwise_window_block<V, K, S, kRows, 5>(in + static_cast<size_t>(j) * S * P, in_row, w,
                                                  bias, out + static_cast<size_t>(j) * P, out_row);
        return;
      case 6:
        depthwise_window_block<V, K, S, kRows, 6>(in + static_cast<size_t>(j) * S * P, in_row, w,
                                                  bias, out + static_cast<size_t>(j) * P, out_row);
        return;
      case 7:
        depthwise_window_block<V, K, S, kRows, 7>(in + static_cast<size_t>(j) * S * P, in_row, w,
                                                  bias, out + static_cast<size_t>(j) * P, out_row);
        return;
      default:
        break;
    }
  }
  if constexpr (kMaxBlock > 1) {
    if (j < outw)
      depthwise_window_row<V, K, S, kRows, kMaxBlock / 2>(
          in + static_cast<size_t>(j) * S * P, in_row, w, bias, out + static_cast<size_t>(j) * P,
          out_row, outw - j);
  }
}

// The scalar lane type of the packing-1 kernels, fused as V is (named
// after V so that each level's copy carries its namespace).
template <typename V>
struct F32x1 {
  using Vec = float;
  static constexpr int kLanes = 1;
  static constexpr bool kFused = V::kFused;
  static Vec Load(const float* p) { return *p; }
  static void Store(float* p, Vec v) { *p = v; }
  static Vec Set1(float v) { return v; }
  static Vec Zero() { return 0.f; }
  static Vec MulAdd(Vec a, Vec b, Vec c) {
    if constexpr (V::kFused)
      return std::fma(a, b, c);
    else
      return a * b + c;
  }
};

// Runs `inner`(in, in_row, out, out_row, columns, rows, q) on each packed
// channel q of the padded input, over all of the channel's outputs at
// once (in and out at output (0, 0) and its window).
template <typename V, typename Inner>
void depthwise_planes(const Mat& padded, Mat& top, Inner inner) {
  constexpr int P = V::kLanes;
  const size_t in_row = static_cast<size_t>(padded.w) * P;
  const size_t out_row = static_cast<size_t>(top.w) * P;
  for (int q = 0; q < top.c; q++)
    inner(static_cast<const float*>(padded.data) + padded.cstep * P * q, in_row,
          static_cast<float*>(top.data) + top.cstep * P * q, out_row, top.w, top.h, q);
}

// A plane one or two outputs wide: four rows per step, so that four or
// eight chains run at once rather than the one or two of a row step.
template <typename V, int K, int S, int kColumns>
inline void depthwise_window_column_rows(const float* in,
                                         size_t in_row,
                                         const float* w,
                                         typename V::Vec bias,
                                         float* out,
                                         size_t out_row,
                                         int rows) {
  int i = 0;
  for (; i + 4 <= rows; i += 4)
    depthwise_window_block<V, K, S, 4, kColumns>(in + i * S * in_row, in_row, w, bias,
                                                 out + i * out_row, out_row);
  if (i + 2 <= rows) {
    depthwise_window_block<V, K, S, 2, kColumns>(in + i * S * in_row, in_row, w, bias,
                                                 out + i * out_row, out_row);
    i += 2;
  }
  if (i < rows)
    depthwise_window_block<V, K, S, 1, kColumns>(in + i * S * in_row, in_row, w, bias,
                                                 out + i * out_row, out_row);
}

template <typename V, int K, int S>
inline void depthwise_window_column(const float* in,
                                    size_t in_row,
                                    const float* w,
                                    typename V::Vec bias,
                                    float* out,
                                    size_t out_row,
                                    int columns,
                                    int rows) {
  if (columns == 1)
    depthwise_window_column_rows<V, K, S, 1>(in, in_row, w, bias, out, out_row, rows);
  else
    depthwise_window_column_rows<V, K, S, 2>(in, in_row, w, bias, out, out_row, rows);
}

// The dedicated K×K stride-S kernels (dilation 1) at packing V::kLanes:
// kRows output rows per step (an odd last row alone), column blocks of
// kMaxBlock, then single outputs. Two rows share each weight vector
// between twice the outputs; at stride 1 they also read the rows they
// share once.
template <typename V, int K, int S, int kRows, int kMaxBlock>
void depthwise_window(const Mat& padded, Mat& top, const Mat& weights, const float* bias) {
  constexpr int P = V::kLanes;
  depthwise_planes<V>(
      padded, top,
      [&](const float* in, size_t in_row, float* out, size_t out_row, int columns, int rows,
          int q) {
        const float* w = depthwise_weight_row(weights, q);
        const typename V::Vec b = bias ? V::Load(bias + static_cast<size_t>(q) * P) : V::Zero();
        if (columns <= 2) {
          depthwise_window_column<V, K, S>(in, in_row, w, b, out, out_row, columns, rows);
          return;
        }
        int i = 0;
        if constexpr (kRows == 2) {
          for (; i + 1 < rows; i += 2)
            depthwise_window_row<V, K, S, 2, kMaxBlock>(in + i * S * in_row, in_row, w, b,
                                                        out + i * out_row, out_row, columns);
        }
        for (; i < rows; i++)
          depthwise_window_row<V, K, S, 1, kMaxBlock>(in + i * S * in_row, in_row, w, b,
                                                      out + i * out_row, out_row, columns);
      });
}

// kRows output rows × 2·kPairs output columns of one channel packed by 4 at
// stride 1, two neighbouring outputs to an 8-lane vector W (the level's
// V8): pair b holds outputs 2b and 2b + 1, whose window column kx is input
// columns 2b + kx and 2b + 1 + kx, one load, so that every multiply-add
// serves two outputs. `w2` holds each window position's 4 weights twice.
// Each lane is its output's chain in window order, as in
// depthwise_window_block, so the outputs have that block's bits.
template <typename W, int K, int kRows, int kPairs>
inline void depthwise_pair_block(const float* in,
                                 size_t in_row,
                                 const typename W::Vec* w2,
                                 typename W::Vec bias,
                                 float* out,
                                 size_t out_row) {
  static_assert(W::kLanes == 8, "two outputs of 4 lanes per vector");
  typename W::Vec acc[kRows][kPairs];
#pragma GCC unroll 2
  for (int r = 0; r < kRows; r++) {
#pragma GCC unroll 4
    for (int b = 0; b < kPairs; b++)
      acc[r][b] = bias;
  }
#pragma GCC unroll 1
  for (int ky = 0; ky < K; ky++) {
    const typename W::Vec* w_row = w2 + ky * K;
#pragma GCC unroll 2
    for (int r = 0; r < kRows; r++) {
      const float* in_r = in + static_cast<size_t>(r + ky) * in_row;
      // Input column c (with c + 1) is window column c − 2b of pair b.
#pragma GCC unroll 16
      for (int c = 0; c < 2 * kPairs + K - 2; c++) {
        const typename W::Vec x = W::Load(in_r + static_cast<size_t>(c) * 4);
#pragma GCC unroll 4
        for (int b = 0; b < kPairs; b++) {
          const int kx = c - 2 * b;
          if (kx >= 0 && kx < K)
            acc[r][b] = W::MulAdd(x, w_row[kx], acc[r][b]);
        }
      }
    }
  }
#pragma GCC unroll 2
  for (int r = 0; r < kRows; r++) {
#pragma GCC unroll 4
    for (int b = 0; b < kPairs; b++)
      W::Store(out + r * out_row + static_cast<size_t>(b) * 8, acc[r][b]);
  }
}

// One output row (or kRows) of a channel packed by 4 in pairs
// (depthwise_pair_block): four pairs at a time, the one to three left in
// one block, an odd last output alone at 4 lanes (V).
template <typename V, typename W, int K, int kRows>
inline void depthwise_pair_row(const float* in,
                               size_t in_row,
                               const typename W::Vec* w2,
                               typename W::Vec bias2,
                               const float* w,
                               typename V::Vec bias,
                               float* out,
                               size_t out_row,
                               int outw) {
  int j = 0;
  for (; j + 8 <= outw; j += 8)
    depthwise_pair_block<W, K, kRows, 4>(in + static_cast<size_t>(j) * 4, in_row, w2, bias2,
                                         out + static_cast<size_t>(j) * 4, out_row);
  const float* in_j = in + static_cast<size_t>(j) * 4;
  float* out_j = out + static_cast<size_t>(j) * 4;
  switch ((outw - j) / 2) {
    case 3:
      depthwise_pair_block<W, K, kRows, 3>(in_j, in_row, w2, bias2, out_j, out_row);
      break;
    case 2:
      depthwise_pair_block<W, K, kRows, 2>(in_j, in_row, w2, bias2, out_j, out_row);
      break;
    case 1:
      depthwise_pair_block<W, K, kRows, 1>(in_j, in_row, w2, bias2, out_j, out_row);
      break;
    default:
      break;
  }
  j += (outw - j) / 2 * 2;
  if (j < outw)
    depthwise_window_block<V, K, 1, kRows, 1>(in + static_cast<size_t>(j) * 4, in_row, w, bias,
                                              out + static_cast<size_t>(j) * 4, out_row);
}

// The dedicated K×K stride-1 kernel at packing 4 with 8-lane vectors W:
// rows of three outputs and more in pairs, two rows per step; planes one
// or two outputs wide as depthwise_window's.
template <typename V, typename W, int K>
void depthwise_window_pairs(const Mat& padded, Mat& top, const Mat& weights, const float* bias) {
  static_assert(V::kLanes == 4, "packing 4");
  depthwise_planes<V>(
      padded, top,
      [&](const float* in, size_t in_row, float* out, size_t out_row, int columns, int rows,
          int q) {
        const float* w = depthwise_weight_row(weights, q);
        const typename V::Vec b = bias ? V::Load(bias + static_cast<size_t>(q) * 4) : V::Zero();
        if (columns <= 2) {
          depthwise_window_column<V, K, 1>(in, in_row, w, b, out, out_row, columns, rows);
          return;
        }
        typename W::Vec w2[K * K];
        for (int k = 0; k < K * K; k++) {
          const __m128 wk = _mm_loadu_ps(w + static_cast<size_t>(k) * 4);
          w2[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(wk), wk, 1);
        }
        const typename W::Vec b2 = _mm256_insertf128_ps(_mm256_castps128_ps256(b), b, 1);
        int i = 0;
        for (; i + 1 < rows; i += 2)
          depthwise_pair_row<V, W, K, 2>(in + i * in_row, in_row, w2, b2, w, b, out + i * out_row,
                                         out_row, columns);
        if (i < rows)
          depthwise_pair_row<V, W, K, 1>(in + i * in_row, in_row, w2, b2, w, b, out + i * out_row,
                                         out_row, columns);
      });
}

// A row of `columns` outputs (at least V::kLanes) in blocks of up to
// kMax vectors: block(j, n, last) runs the n vectors of outputs from column
// j, n a std::integral_constant, the last of them from column j + last
// ((kMax − 1) * V::kLanes for a whole block; the row's last block ends at
// the row's end, overlapping the one before).
template <typename V, int kMax, typename Block>
inline void depthwise_vector_blocks(int columns, Block&& block) {
  static_assert(kMax == 2 || kMax == 4, "blocks of two or four vectors");
  constexpr int L = V::kLanes;
  int j = 0;
  for (; columns - j > kMax * L; j += kMax * L)
    block(j, std::integral_constant<int, kMax>{}, (kMax - 1) * L);
  const int last = columns - L - j;
  const int vectors = (columns - j + L - 1) / L;
  if (vectors == 1) {
    block(j, std::integral_constant<int, 1>{}, last);
  } else if (vectors == 2 || kMax == 2) {
    block(j, std::integral_constant<int, 2>{}, last);
  } else if constexpr (kMax == 4) {
    if (vectors == 3)
      block(j, std::integral_constant<int, 3>{}, last);
    else
      block(j, std::integral_constant<int, 4>{}, last);
  }
}

// kStrips column strips of V::kLanes outputs (from columns at[s] of the
// first output row) of the 3x3 stride-1 kernel at packing 1, down all
// `rows` output rows, streaming the input rows: input row y feeds window
// row 2 of output row y − 2 (which it finishes), row 1 of output row
// y − 1 and row 0 of output row y, each in window-column order, so every
// lane is its output's chain. Each load feeds three multiply-adds, and the
// 3·kStrips sums stay in registers beside the 9 weight vectors, with no
// per-row setup.
template <typename V, int kStrips>
inline void depthwise_k3s1_p1_strips(const float* in,
                                     size_t in_row,
                                     const typename V::Vec* wv,
                                     typename V::Vec bias,
                                     float* out,
                                     size_t out_row,
                                     int rows,
                                     const int* at) {
  using Vec = typename V::Vec;
  Vec w[9];
#pragma GCC unroll 9
  for (int k = 0; k < 9; k++)
    w[k] = wv[k];
  // sums[ky][s]: the output row whose window row ky is the current input
  // row.
  Vec sums[3][kStrips];
#pragma GCC unroll 3
  for (int ky = 0; ky < 3; ky++) {
#pragma GCC unroll 4
    for (int s = 0; s < kStrips; s++)
      sums[ky][s] = bias;
  }
  auto step = [&](int y, auto row0, auto row1, auto row2) {
    const float* in_y = in + static_cast<size_t>(y) * in_row;
#pragma GCC unroll 3
    for (int kx = 0; kx < 3; kx++) {
#pragma GCC unroll 4
      for (int s = 0; s < kStrips; s++) {
        const Vec x = V::Load(in_y + at[s] + kx);
        if constexpr (decltype(row2)::value)
          sums[2][s] = V::MulAdd(x, w[6 + kx], sums[2][s]);
        if constexpr (decltype(row1)::value)
          sums[1][s] = V::MulAdd(x, w[3 + kx], sums[1][s]);
        if constexpr (decltype(row0)::value)
          sums[0][s] = V::MulAdd(x, w[kx], sums[0][s]);
      }
    }
#pragma GCC unroll 4
    for (int s = 0; s < kStrips; s++) {
      if constexpr (decltype(row2)::value)
        V::Store(out + static_cast<size_t>(y - 2) * out_row + at[s], sums[2][s]);
      sums[2][s] = sums[1][s];
      sums[1][s] = sums[0][s];
      sums[0][s] = bias;
    }
  };
  using Yes = std::true_type;
  using No = std::false_type;
  step(0, Yes{}, No{}, No{});
  if (rows >= 2)
    step(1, Yes{}, Yes{}, No{});
  else
    step(1, No{}, Yes{}, No{});
  for (int y = 2; y < rows; y++)
    step(y, Yes{}, Yes{}, Yes{});
  if (rows >= 2)
    step(rows, No{}, Yes{}, Yes{});
  step(rows + 1, No{}, No{}, Yes{});
}

// The even columns (e0), the odd columns (o) and the even columns one
// further on (e1) of the 2·V::kLanes + 1 input columns from `p`: window
// columns 0, 1 and 2 of V::kLanes neighbouring stride-2 outputs. Two
// loads at p and two at p + 1 (none past p[2·kLanes]) and three in-lane
// shuffles; at 8 and 16 lanes the outputs come out of lane order
// (depthwise_s2_lane_order restores it once per finished vector).
template <typename V>
__attribute__((always_inline)) inline void depthwise_s2_split(const float* p,
                                                              typename V::Vec& e0,
                                                              typename V::Vec& o,
                                                              typename V::Vec& e1) {
  constexpr int L = V::kLanes;
  const typename V::Vec a = V::Load(p);
  const typename V::Vec b = V::Load(p + L);
  const typename V::Vec c = V::Load(p + 1);
  const typename V::Vec d = V::Load(p + 1 + L);
  if constexpr (L == 16) {
    e0 = _mm512_shuffle_ps(a, b, 0x88);
    o = _mm512_shuffle_ps(c, d, 0x88);
    e1 = _mm512_shuffle_ps(c, d, 0xDD);
  } else if constexpr (L == 8) {
    e0 = _mm256_shuffle_ps(a, b, 0x88);
    o = _mm256_shuffle_ps(c, d, 0x88);
    e1 = _mm256_shuffle_ps(c, d, 0xDD);
  } else {
    e0 = _mm_shuffle_ps(a, b, 0x88);
    o = _mm_shuffle_ps(c, d, 0x88);
    e1 = _mm_shuffle_ps(c, d, 0xDD);
  }
}

// Output lane order of a vector computed from depthwise_s2_split. Its
// 128-bit block q holds outputs 2q, 2q + 1, then 2q + L/2, 2q + L/2 + 1:
// as pairs of floats P0..P(L/2 − 1), the vector holds P0 P(L/4) P1 … .
template <typename V>
__attribute__((always_inline)) inline typename V::Vec depthwise_s2_lane_order(typename V::Vec v) {
  constexpr int L = V::kLanes;
  if constexpr (L == 16) {
    const __m512i pairs = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    return _mm512_castpd_ps(_mm512_permutexvar_pd(pairs, _mm512_castps_pd(v)));
  } else if constexpr (L == 8) {
    // P0 P2 | P1 P3 to P0 P1 | P2 P3 without AVX2's cross-lane permutes.
    const __m256d x = _mm256_castps_pd(v);
    const __m256d t = _mm256_permute2f128_pd(x, x, 0x01);
    return _mm256_castpd_ps(
        _mm256_blend_pd(_mm256_unpacklo_pd(x, t), _mm256_unpackhi_pd(t, x), 0x0C));
  } else {
    return v;
  }
}

// kStrips column strips of V::kLanes outputs (from output columns at[s]) of
// the 3x3 stride-2 kernel at packing 1, down all `rows` output rows,
// streaming the 2·rows + 1 input rows: input row 2i feeds window row 2 of
// output row i − 1 (which it finishes) and row 0 of output row i, row
// 2i + 1 window row 1 of output row i, each in window-column order, so
// every lane is its output's chain. Each input row is split once
// (depthwise_s2_split) in registers, and the 2·kStrips sums stay in
// registers beside the 9 weight vectors.
template <typename V, int kStrips>
inline void depthwise_k3s2_p1_strips(const float* in,
                                     size_t in_row,
                                     const typename V::Vec* wv,
                                     typename V::Vec bias,
                                     float* out,
                                     size_t out_row,
                                     int rows,
                                     const int* at) {
  using Vec = typename V::Vec;
  Vec w[9];
#pragma GCC unroll 9
  for (int k = 0; k < 9; k++)
    w[k] = wv[k];
  // current[s]: output row i (window rows 0 and 1); previous[s]: row i − 1
  // (window row 2).
  Vec current[kStrips], previous[kStrips];
  // The split of input row y (relative to `in`) under strip s.
  auto split = [&](int y, int s, Vec& e0, Vec& o, Vec& e1) {
    depthwise_s2_split<V>(in + static_cast<size_t>(y) * in_row + 2 * at[s], e0, o, e1);
  };
  auto even_row = [&](int i, auto finish, auto start) {
#pragma GCC unroll 4
    for (int s = 0; s < kStrips; s++) {
      Vec e0, o, e1;
      split(2 * i, s, e0, o, e1);
      if constexpr (decltype(finish)::value) {
        Vec acc = previous[s];
        acc = V::MulAdd(e0, w[6], acc);
        acc = V::MulAdd(o, w[7], acc);
        acc = V::MulAdd(e1, w[8], acc);
        V::Store(out + static_cast<size_t>(i - 1) * out_row + at[s],
                 depthwise_s2_lane_order<V>(acc));
      }
      if constexpr (decltype(start)::value) {
        Vec acc = bias;
        acc = V::MulAdd(e0, w[0], acc);
        acc = V::MulAdd(o, w[1], acc);
        acc = V::MulAdd(e1, w[2], acc);
        current[s] = acc;
      }
    }
  };
  auto odd_row = [&](int i) {
#pragma GCC unroll 4
    for (int s = 0; s < kStrips; s++) {
      Vec e0, o, e1;
      split(2 * i + 1, s, e0, o, e1);
      Vec acc = current[s];
      acc = V::MulAdd(e0, w[3], acc);
      acc = V::MulAdd(o, w[4], acc);
      acc = V::MulAdd(e1, w[5], acc);
      previous[s] = acc;
    }
  };
  using Yes = std::true_type;
  using No = std::false_type;
  even_row(0, No{}, Yes{});
  odd_row(0);
  for (int i = 1; i < rows; i++) {
    even_row(i, Yes{}, Yes{});
    odd_row(i);
  }
  even_row(rows, Yes{}, No{});
}

// The 3x3 kernels at packing 1, stride S (1 or 2), on the padded input:
// column strips two vectors wide down the whole plane
// (the last strip ending at the row's end, overlapping the one before: the
// outputs it repeats come out with the same bits); rows narrower than a
// vector one output at a time, two rows per step. (At stride 1, blocks of
// two rows × four vectors ran at a third of the strips' speed on 58
// channels of 28x28: 8 sums and 9 weights overflow the registers, and each
// block paid its setup for 72 multiply-adds. At stride 2, splitting each
// channel's rows into stored even and odd rows first spent about 60 % of
// the time in the split, its stores and reloads.)
template <typename V, int S>
void depthwise_k3_p1(const Mat& padded, Mat& top, const float* weights, const float* bias) {
  using Scalar = F32x1<V>;
  depthwise_planes<Scalar>(
      padded, top,
      [&](const float* in, size_t in_row, float* out, size_t out_row, int columns, int rows,
          int q) {
        const float* w = weights + static_cast<size_t>(9) * q;
        const float b = bias ? bias[q] : 0.f;
        typename V::Vec wv[9];
        for (int k = 0; k < 9; k++)
          wv[k] = V::Set1(w[k]);
        const typename V::Vec bv = V::Set1(b);
        if (columns >= V::kLanes) {
          depthwise_vector_blocks<V, 2>(columns, [&](int j, auto blocks, int last) {
            constexpr int kStrips = decltype(blocks)::value;
            const int at[2] = {kStrips == 1 ? last : 0, last};
            if constexpr (S == 1)
              depthwise_k3s1_p1_strips<V, kStrips>(in + j, in_row, wv, bv, out + j, out_row, rows,
                                                   at);
            else
              depthwise_k3s2_p1_strips<V, kStrips>(in + 2 * j, in_row, wv, bv, out + j, out_row,
                                                   rows, at);
          });
          return;
        }
        // Rows narrower than a vector: one output at a time.
        int i = 0;
        for (; i + 1 < rows; i += 2)
          depthwise_window_row<Scalar, 3, S, 2, 1>(in + S * i * in_row, in_row, w, b,
                                                   out + i * out_row, out_row, columns);
        if (i < rows)
          depthwise_window_row<Scalar, 3, S, 1, 1>(in + S * i * in_row, in_row, w, b,
                                                   out + i * out_row, out_row, columns);
      });
}

// The general loop at packing V::kLanes: any window, stride and dilation.
// `offsets` are the maxk window offsets in elements of the padded row;
// `bias` null without has_bias. With kActivate the fused activation runs
// on the finished lanes (the packing-4 loop); otherwise the caller's
// activation layer does.
template <typename V, bool kActivate>
void depthwise_any(const Mat& padded,
                   Mat& top,
                   const Mat& weights,
                   const float* bias,
                   const int* offsets,
                   int maxk,
                   int stride_w,
                   int stride_h,
                   int activation_type,
                   float a0,
                   float a1) {
  using Vec = typename V::Vec;
  constexpr int P = V::kLanes;
  constexpr int kBlock = 4;
  const int outw = top.w;
  const int outh = top.h;
  [[maybe_unused]] const Vec av0 = V::Set1(a0);
  [[maybe_unused]] const Vec av1 = V::Set1(a1);
  for (int q = 0; q < top.c; q++) {
    const float* in = static_cast<const float*>(padded.data) + padded.cstep * P * q;
    float* out = static_cast<float*>(top.data) + top.cstep * P * q;
    const float* w = depthwise_weight_row(weights, q);
    const Vec b = bias ? V::Load(bias + static_cast<size_t>(q) * P) : V::Zero();
    for (int i = 0; i < outh; i++) {
      const float* in_i = in + static_cast<size_t>(i) * stride_h * padded.w * P;
      float* out_i = out + static_cast<size_t>(i) * outw * P;
      int j = 0;
      // kBlock independent chains hide the latency of the multiply-adds.
      for (; j + kBlock <= outw; j += kBlock) {
        Vec acc[kBlock];
        for (int m = 0; m < kBlock; m++)
          acc[m] = b;
        const float* s = in_i + static_cast<size_t>(j) * stride_w * P;
        for (int k = 0; k < maxk; k++) {
          const Vec wk = V::Load(w + static_cast<size_t>(k) * P);
          const float* sk = s + static_cast<size_t>(offsets[k]) * P;
          for (int m = 0; m < kBlock; m++)
            acc[m] = V::MulAdd(V::Load(sk + static_cast<size_t>(m) * stride_w * P), wk, acc[m]);
        }
        for (int m = 0; m < kBlock; m++) {
          Vec v = acc[m];
          if constexpr (kActivate)
            v = vector_math::apply_activation_vector<V, vector_math::DepthwiseSteps>(
                v, activation_type, av0, av1);
          V::Store(out_i + static_cast<size_t>(j + m) * P, v);
        }
      }
      for (; j < outw; j++) {
        Vec acc = b;
        const float* s = in_i + static_cast<size_t>(j) * stride_w * P;
        for (int k = 0; k < maxk; k++)
          acc = V::MulAdd(V::Load(s + static_cast<size_t>(offsets[k]) * P),
                          V::Load(w + static_cast<size_t>(k) * P), acc);
        if constexpr (kActivate)
          acc = vector_math::apply_activation_vector<V, vector_math::DepthwiseSteps>(
              acc, activation_type, av0, av1);
        V::Store(out_i + static_cast<size_t>(j) * P, acc);
      }
    }
  }
}

}  // namespace depthwise_kernels

// The 5x5 kernels at packing 4 and 8 of the FMA build (AVX and FMA
// instructions only), which the AVX-512 class calls as well.
namespace fma {
void depthwise_k5s1_p4(const Mat& padded, Mat& top, const Mat& weights, const float* bias);
void depthwise_k5s2_p4(const Mat& padded, Mat& top, const Mat& weights, const float* bias);
void depthwise_k5s1_p8(const Mat& padded, Mat& top, const Mat& weights, const float* bias);
void depthwise_k5s2_p8(const Mat& padded, Mat& top, const Mat& weights, const float* bias);
}  // namespace fma

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DEPTHWISE_KERNELS_H_
