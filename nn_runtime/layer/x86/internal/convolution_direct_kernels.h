// The direct single-precision Convolution kernels of the FMA and AVX classes,
// written once over a level struct and instantiated in each level's object
// (x86/convolution_packed_fma.cc, x86/convolution_packed_avx.cc), which wrap
// them as the routines of internal/convolution_packed_fma.h:
//
//   struct Level {
//     using V8 = ...;  using V4 = ...;          // the level's lane types
//     static float MulAdd(float a, float b, float c);  // a × b + c
//     static constexpr int kWideBlock = 6;  // outputs per block from packing 8 to 8
//   };
//   conv_direct::in8_out8<Level, 3>(bottom, top, weights, bias);
//   conv_direct::general_packed<Level>(bottom, top, weights, bias, ...);
//
// Every multiply-add goes through the level: fused at FMA (one rounding),
// a multiply and an add at AVX (two). Everything else, the order of the
// additions included, is the same at both levels, except the blocks of the
// kernels from packing 8 to 8 (in8_out8_level_block): the level gives the
// widest block (kWideBlock), and at AVX each output takes one chain.
//
// Kernels and layouts: internal/convolution_packed_fma.h and
// internal/convolution_direct_shared.h. Threads: every routine runs on the
// calling thread and keeps no state. Include only from ISA code.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DIRECT_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DIRECT_KERNELS_H_

#include <immintrin.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/internal/convolution_direct_shared.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/vector_activation.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace conv_direct {
// Internal linkage: each level's object keeps its own copies, which the
// compiler inlines as it did when they were local to the FMA file.
namespace {

// Channel g of a blob of packing P, as floats.
inline float* channel_of(Mat& m, int g) {
  return static_cast<float*>(m.data) + m.cstep * g * m.packing;
}
inline const float* channel_of(const Mat& m, int g) {
  return static_cast<const float*>(m.data) + m.cstep * g * m.packing;
}

// Every pixel of output channel g set to the bias vector of its P lanes, or
// to zeros.
inline void fill_bias(Mat& top, int g, const float* bias) {
  const int P = top.packing;
  float* out = channel_of(top, g);
  const size_t pixels = static_cast<size_t>(top.w) * top.h;
  if (!bias) {
    std::memset(out, 0, pixels * P * sizeof(float));
    return;
  }
  for (size_t i = 0; i < pixels; i++)
    for (int j = 0; j < P; j++)
      out[i * P + j] = bias[g * P + j];
}

// ------------------------------------------------ 3x3 and 2x2 from packing 8 to 8

// kB neighbouring outputs of one row over every input group: `in` is the
// input pixel under the first output's window in input group 0 (row stride
// `w` pixels of 8 floats, group stride `cstep` floats), `kernel` the K·K·8
// weight vectors of each input group in turn, `out` the first output, `b`
// the bias vector. Per output and input group, 3x3: two chains over
// (position, lane), even lanes on the running value and odd lanes from a
// first product, summed at the end; 2x2: one chain on the running value. The
// running value starts at the bias and stays in registers across the input
// groups. Fused multiply-adds only (the FMA level).
template <typename L, int K, int kB>
inline void in8_out8_block(const float* in,
                           size_t w,
                           size_t cstep,
                           int groups,
                           const float* kernel,
                           __m256 b,
                           float* out) {
  constexpr bool kOneChain = K == 2;
  __m256 even[kB], odd[kB];
#pragma GCC unroll 8
  for (int t = 0; t < kB; t++)
    even[t] = b;
  for (int q = 0; q < groups; q++, in += cstep, kernel += K * K * 64) {
#pragma GCC unroll 8
    for (int t = 0; t < kB; t++) {
      // A fused multiply-add onto +0 rounds as the first product alone.
      odd[t] = _mm256_setzero_ps();
    }
#pragma GCC unroll 8
    for (int ky = 0; ky < K; ky++) {
      const float* row = in + static_cast<size_t>(ky) * w * 8;
#pragma GCC unroll 8
      for (int kx = 0; kx < K; kx++) {
        const float* wk = kernel + (ky * K + kx) * 64;
        const float* x = row + kx * 8;
#pragma GCC unroll 8
        for (int i = 0; i < 8; i += 2) {
          const __m256 w0 = _mm256_loadu_ps(wk + i * 8);
          const __m256 w1 = _mm256_loadu_ps(wk + i * 8 + 8);
#pragma GCC unroll 8
          for (int t = 0; t < kB; t++) {
            even[t] = L::V8::MulAdd(_mm256_broadcast_ss(x + t * 8 + i), w0, even[t]);
            if (kOneChain)
              even[t] = L::V8::MulAdd(_mm256_broadcast_ss(x + t * 8 + i + 1), w1, even[t]);
            else
              odd[t] = L::V8::MulAdd(_mm256_broadcast_ss(x + t * 8 + i + 1), w1, odd[t]);
          }
        }
      }
    }
    if (!kOneChain) {
#pragma GCC unroll 8
      for (int t = 0; t < kB; t++)
        even[t] = _mm256_add_ps(even[t], odd[t]);
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < kB; t++)
    _mm256_storeu_ps(out + t * 8, even[t]);
}

// The same at AVX, where a product and its add are two instructions: per
// output one chain on the running value over (position, lane), and the loop
// over (position, lane) kept rolled, so that the products of one lane are
// added as soon as they are made (unrolled, GCC schedules the whole window's
// products first and spills them). The running value starts at the bias and
// stays in registers across the input groups.
template <typename L, int K, int kB>
inline void in8_out8_block_unfused(const float* in,
                                   size_t w,
                                   size_t cstep,
                                   int groups,
                                   const float* kernel,
                                   __m256 b,
                                   float* out) {
  __m256 acc[kB];
#pragma GCC unroll 16
  for (int t = 0; t < kB; t++)
    acc[t] = b;
  for (int q = 0; q < groups; q++, in += cstep) {
    const float* wk = kernel + static_cast<size_t>(q) * K * K * 64;
#pragma GCC unroll 1
    for (int ky = 0; ky < K; ky++) {
#pragma GCC unroll 1
      for (int kx = 0; kx < K; kx++) {
        const float* x = in + static_cast<size_t>(ky) * w * 8 + kx * 8;
#pragma GCC unroll 2
        for (int i = 0; i < 8; i++, wk += 8) {
          const __m256 wv = _mm256_loadu_ps(wk);
#pragma GCC unroll 16
          for (int t = 0; t < kB; t++)
            acc[t] = L::V8::MulAdd(_mm256_broadcast_ss(x + t * 8 + i), wv, acc[t]);
        }
      }
    }
  }
#pragma GCC unroll 16
  for (int t = 0; t < kB; t++)
    _mm256_storeu_ps(out + t * 8, acc[t]);
}

// The block of the level.
template <typename L, int K, int kB>
inline void in8_out8_level_block(const float* in,
                                 size_t w,
                                 size_t cstep,
                                 int groups,
                                 const float* kernel,
                                 __m256 b,
                                 float* out) {
  if constexpr (L::V8::kFused)
    in8_out8_block<L, K, kB>(in, w, cstep, groups, kernel, b, out);
  else
    in8_out8_block_unfused<L, K, kB>(in, w, cstep, groups, kernel, b, out);
}

template <typename L, int K>
void in8_out8(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  const int outw = top.w;
  const int outh = top.h;
  const size_t w = static_cast<size_t>(bottom.w);
  const size_t cstep = bottom.cstep * 8;
  for (int g = 0; g < top.c; g++) {
    float* out = channel_of(top, g);
    const float* kernel = static_cast<const float*>(weights.data) + weights.cstep * g * 64;
    const __m256 b = bias ? _mm256_loadu_ps(bias + g * 8) : _mm256_setzero_ps();
    const float* in = channel_of(bottom, 0);
    for (int y = 0; y < outh; y++) {
      const float* row = in + y * w * 8;
      float* out_row = out + static_cast<size_t>(y) * outw * 8;
      int x = 0;
      // L::kWideBlock outputs (6 at FMA: 12 chains of the 3x3 kernel beside
      // two weight vectors and a broadcast), then 4, 2 and 1.
      for (; x + L::kWideBlock - 1 < outw; x += L::kWideBlock)
        in8_out8_level_block<L, K, L::kWideBlock>(row + x * 8, w, cstep, bottom.c, kernel, b,
                                                  out_row + x * 8);
      if (x + 3 < outw) {
        in8_out8_level_block<L, K, 4>(row + x * 8, w, cstep, bottom.c, kernel, b, out_row + x * 8);
        x += 4;
      }
      for (; x + 1 < outw; x += 2)
        in8_out8_level_block<L, K, 2>(row + x * 8, w, cstep, bottom.c, kernel, b, out_row + x * 8);
      for (; x < outw; x++)
        in8_out8_level_block<L, K, 1>(row + x * 8, w, cstep, bottom.c, kernel, b, out_row + x * 8);
    }
  }
}

// ------------------------------------------------ 3x3 from packing 1 to 8 or 4

// kB outputs of one row for kG output groups over every input channel: `in`
// the input under the first output's window in channel 0, S the stride,
// `window` the float offsets of the 9 kernel positions in raster order
// within a channel, `channels` channels `cstep` floats apart, `kernel`
// the weight vector of each term (channel after channel, the 9 positions in
// raster order) for the first group
// (group stride `gstep` floats), `bias` the bias vector of each group, `out`
// the first output of the first group (group stride `ostep` floats). Per
// output one chain over
// the terms from the bias on; it stays in registers from the first term to
// the last. The loop over the terms stays rolled: its
// body (kG weight vectors, kB broadcasts, kG × kB multiply-adds) fits the
// registers as it is, where the unrolled window had the compiler hoist loads
// of later positions and spill sums.
template <typename V, int S, int kG, int kB>
inline void in1_block(const float* in,
                      const ptrdiff_t* window,
                      size_t cstep,
                      int channels,
                      const float* kernel,
                      size_t gstep,
                      const typename V::Vec* bias,
                      float* out,
                      size_t ostep) {
  constexpr int P = V::kLanes;
  typename V::Vec acc[kG][kB];
#pragma GCC unroll 4
  for (int g = 0; g < kG; g++) {
#pragma GCC unroll 16
    for (int t = 0; t < kB; t++)
      acc[g][t] = bias[g];
  }
#pragma GCC unroll 1
  for (int r = 0; r < channels; r++) {
    const float* channel = in + cstep * r;
#pragma GCC unroll 1
    for (int j = 0; j < 9; j++, kernel += P) {
      const float* x = channel + window[j];
      typename V::Vec wv[kG];
#pragma GCC unroll 4
      for (int g = 0; g < kG; g++)
        wv[g] = V::Load(kernel + g * gstep);
#pragma GCC unroll 16
      for (int t = 0; t < kB; t++) {
        const typename V::Vec xv = V::Set1(x[t * S]);
#pragma GCC unroll 4
        for (int g = 0; g < kG; g++)
          acc[g][t] = V::MulAdd(xv, wv[g], acc[g][t]);
      }
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < kG; g++) {
#pragma GCC unroll 16
    for (int t = 0; t < kB; t++)
      V::Store(out + g * ostep + t * P, acc[g][t]);
  }
}

// The column blocks of one output row: the widths kB0 > kB1 > ... while
// that many columns remain.
template <typename V, int S, int kG, int kB0, int... kRest>
inline void in1_row(const float* in,
                    const ptrdiff_t* window,
                    size_t cstep,
                    int channels,
                    const float* kernel,
                    size_t gstep,
                    const typename V::Vec* bias,
                    float* out,
                    size_t ostep,
                    int x,
                    int outw) {
  constexpr int P = V::kLanes;
  for (; x + kB0 <= outw; x += kB0)
    in1_block<V, S, kG, kB0>(in + x * S, window, cstep, channels, kernel, gstep, bias, out + x * P,
                             ostep);
  if constexpr (sizeof...(kRest) > 0)
    in1_row<V, S, kG, kRest...>(in, window, cstep, channels, kernel, gstep, bias, out, ostep, x,
                                outw);
}

// Output groups g0 .. g0 + kG - 1. Fused, 12 sums per block at most (2
// groups of 6 or 1 of 12: two multiply-adds a cycle over a latency of 4 keep
// 8 chains busy, and the margin covers the loads); a multiply and an add, 8
// (their temporaries take the rest).
template <typename V, int S, int kG>
void in1_pass(const Mat& bottom,
              Mat& top,
              const Mat& weights,
              const float* bias,
              int g0,
              const ptrdiff_t* window) {
  constexpr int P = V::kLanes;
  const int outw = top.w;
  const int outh = top.h;
  const size_t w = static_cast<size_t>(bottom.w);
  const size_t gstep = weights.cstep * P;
  const size_t ostep = top.cstep * P;
  const float* kernel = static_cast<const float*>(weights.data) + gstep * g0;
  typename V::Vec b[kG];
  for (int g = 0; g < kG; g++)
    b[g] = bias ? V::Load(bias + (g0 + g) * P) : V::Zero();
  const float* in = channel_of(bottom, 0);
  for (int y = 0; y < outh; y++) {
    const float* row = in + static_cast<size_t>(y) * S * w;
    float* out = channel_of(top, g0) + static_cast<size_t>(y) * outw * P;
    const size_t cstep = bottom.cstep;
    const int channels = bottom.c;
    if constexpr (V::kFused && kG == 2)
      in1_row<V, S, kG, 6, 4, 3, 2, 1>(row, window, cstep, channels, kernel, gstep, b, out, ostep,
                                       0, outw);
    else if constexpr (V::kFused)
      in1_row<V, S, kG, 12, 8, 4, 2, 1>(row, window, cstep, channels, kernel, gstep, b, out, ostep,
                                        0, outw);
    else if constexpr (kG == 2)
      in1_row<V, S, kG, 4, 3, 2, 1>(row, window, cstep, channels, kernel, gstep, b, out, ostep, 0,
                                    outw);
    else
      in1_row<V, S, kG, 8, 4, 2, 1>(row, window, cstep, channels, kernel, gstep, b, out, ostep, 0,
                                    outw);
  }
}

template <typename V, int S>
void in1(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  // The window's terms in the order of the sums: channel, kernel row,
  // kernel column; the 9 positions' offsets within a channel.
  ptrdiff_t window[9];
  for (int ky = 0, j = 0; ky < 3; ky++)
    for (int kx = 0; kx < 3; kx++)
      window[j++] = static_cast<ptrdiff_t>(ky) * bottom.w + kx;
  const int groups = top.c;
  int g = 0;
  for (; g + 1 < groups; g += 2)
    in1_pass<V, S, 2>(bottom, top, weights, bias, g, window);
  if (g < groups)
    in1_pass<V, S, 1>(bottom, top, weights, bias, g, window);
}

// ------------------------------------------------ 3x3 from packing 8 to 1

// ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)).
inline float lane_sum(__m256 v) {
  const __m128 pairs = _mm_hadd_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 quads = _mm_hadd_ps(pairs, pairs);
  return _mm_cvtss_f32(_mm_add_ss(quads, _mm_movehdup_ps(quads)));
}

template <typename L>
void in8_out1(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  const int outw = top.w;
  const int outh = top.h;
  const size_t w = static_cast<size_t>(bottom.w);
  for (int g = 0; g < top.c; g++) {
    fill_bias(top, g, bias);
    float* out = channel_of(top, g);
    for (int q = 0; q < bottom.c; q++) {
      const float* k = static_cast<const float*>(weights.data) + weights.cstep * g * 8 +
                       static_cast<size_t>(q) * 72;
      __m256 wv[9];
      for (int i = 0; i < 9; i++)
        wv[i] = _mm256_loadu_ps(k + i * 8);
      const float* in = channel_of(bottom, q);
      for (int y = 0; y < outh; y++) {
        float* out_row = out + static_cast<size_t>(y) * outw;
        for (int x = 0; x < outw; x++) {
          const float* a = in + (static_cast<size_t>(y) * w + x) * 8;
          float s[3];
          for (int c = 0; c < 3; c++) {
            __m256 part = _mm256_mul_ps(wv[c], _mm256_loadu_ps(a + c * 8));
            part = L::V8::MulAdd(wv[3 + c], _mm256_loadu_ps(a + (w + c) * 8), part);
            part = L::V8::MulAdd(wv[6 + c], _mm256_loadu_ps(a + (2 * w + c) * 8), part);
            s[c] = lane_sum(part);
          }
          out_row[x] = ((s[0] + s[2]) + out_row[x]) + s[1];
        }
      }
    }
  }
}

// ------------------------------------------------ the general kernel

// One input group as the kernel reads it: lane i of the group at float offset
// o (of an output's window, in the input's packing) is lane[i][o].
template <typename L>
struct InputGroup {
  int size;
  const float* lane[8];
  // Floats from the start of the output group's weight channel.
  size_t weight_offset;
};

template <typename L>
std::vector<InputGroup<L>> input_groups(const Mat& bottom, int g_out, int npos) {
  const int P = bottom.packing;
  const int n_in = bottom.c * P;
  std::vector<InputGroup<L>> groups;
  size_t offset = 0;
  for (int p = 0; p < n_in;) {
    InputGroup<L> g;
    g.size = conv_shared::group_size(p, n_in);
    for (int i = 0; i < 8; i++) {
      const int channel = p + (i < g.size ? i : 0);
      g.lane[i] = channel_of(bottom, channel / P) + channel % P;
    }
    g.weight_offset = offset;
    offset += static_cast<size_t>(npos) * g.size * g_out;
    groups.push_back(g);
    p += g.size;
  }
  return groups;
}

// Chain kC (0-3) of a group of V::kLanes outputs, for kB outputs of a row
// whose windows start `step` floats apart, over one input group of kIn
// lanes: input lanes kC and kC + 4 (those below kIn), in that order at each
// kernel position.
template <typename L, typename V, int kIn, int kB, int kC, int kStep>
inline void chain_sums(const InputGroup<L>& g,
                       const float* w,
                       const int* table,
                       int npos,
                       size_t start,
                       size_t step,
                       typename V::Vec (&acc)[kB]) {
  constexpr int P = V::kLanes;
  // A step known here puts every output's input at a fixed displacement.
  const size_t s = kStep > 0 ? kStep : step;
  for (int k = 0; k < npos; k++, w += kIn * P) {
    const size_t o = start + table[k];
#pragma GCC unroll 2
    for (int i = kC; i < kIn; i += 4) {
      const typename V::Vec wv = V::Load(w + i * P);
      const float* x = g.lane[i] + o;
#pragma GCC unroll 16
      for (int t = 0; t < kB; t++)
        acc[t] = V::MulAdd(V::Set1(x[t * s]), wv, acc[t]);
    }
  }
}

// Chain kC of kB neighbouring outputs over every input group, from `first`.
template <typename L, typename V, int kB, int kC, int kStep>
inline void chain_over_groups(const std::vector<InputGroup<L>>& groups,
                              const float* wch,
                              const int* table,
                              int npos,
                              size_t start,
                              size_t step,
                              typename V::Vec first,
                              typename V::Vec* chain) {
  typename V::Vec acc[kB];
#pragma GCC unroll 16
  for (int t = 0; t < kB; t++)
    acc[t] = first;
  for (const InputGroup<L>& g : groups) {
    const float* w = wch + g.weight_offset;
    switch (g.size) {
      case 8:
        chain_sums<L, V, 8, kB, kC, kStep>(g, w, table, npos, start, step, acc);
        break;
      case 4:
        chain_sums<L, V, 4, kB, kC, kStep>(g, w, table, npos, start, step, acc);
        break;
      case 2:
        if (kC < 2)
          chain_sums<L, V, 2, kB, kC, kStep>(g, w, table, npos, start, step, acc);
        break;
      default:
        if (kC == 0)
          chain_sums<L, V, 1, kB, kC, kStep>(g, w, table, npos, start, step, acc);
        break;
    }
  }
#pragma GCC unroll 16
  for (int t = 0; t < kB; t++)
    chain[t] = acc[t];
}

// The four chains of kB (1 to 3) neighbouring outputs side by side over one
// input group of kIn lanes, lane i into chain i mod 4: for the short runs
// of a row, where chains one after another would wait on each other.
template <typename L, typename V, int kIn, int kB>
inline void interleaved_sums(const InputGroup<L>& g,
                             const float* w,
                             const int* table,
                             int npos,
                             size_t start,
                             size_t step,
                             typename V::Vec (&acc)[4][kB]) {
  constexpr int P = V::kLanes;
  for (int k = 0; k < npos; k++, w += kIn * P) {
    const size_t o = start + table[k];
#pragma GCC unroll 8
    for (int i = 0; i < kIn; i++) {
      const typename V::Vec wv = V::Load(w + i * P);
      const float* x = g.lane[i] + o;
#pragma GCC unroll 4
      for (int t = 0; t < kB; t++)
        acc[i % 4][t] = V::MulAdd(V::Set1(x[t * step]), wv, acc[i % 4][t]);
    }
  }
}

// The sums of kB (1 to 3) neighbouring outputs with the chains side by
// side: the same chains and order as vector_sums.
template <typename L, typename V, int kB>
inline void short_vector_sums(const std::vector<InputGroup<L>>& groups,
                              const float* wch,
                              const int* table,
                              int npos,
                              size_t start,
                              size_t step,
                              typename V::Vec bias,
                              typename V::Vec* sums) {
  typename V::Vec acc[4][kB];
#pragma GCC unroll 4
  for (int t = 0; t < kB; t++) {
    acc[0][t] = bias;
    acc[1][t] = acc[2][t] = acc[3][t] = V::Zero();
  }
  for (const InputGroup<L>& g : groups) {
    const float* w = wch + g.weight_offset;
    switch (g.size) {
      case 8:
        interleaved_sums<L, V, 8, kB>(g, w, table, npos, start, step, acc);
        break;
      case 4:
        interleaved_sums<L, V, 4, kB>(g, w, table, npos, start, step, acc);
        break;
      case 2:
        interleaved_sums<L, V, 2, kB>(g, w, table, npos, start, step, acc);
        break;
      default:
        interleaved_sums<L, V, 1, kB>(g, w, table, npos, start, step, acc);
        break;
    }
  }
#pragma GCC unroll 4
  for (int t = 0; t < kB; t++)
    sums[t] = V::Add(acc[0][t], V::Add(acc[1][t], V::Add(acc[2][t], acc[3][t])));
}

// The sums of kB neighbouring outputs in four chains, input lane i into
// chain i mod 4 (chain 0 from the bias, the others from zero), then
// A0 + (A1 + (A2 + A3)). The chains run one after the other, each over all
// of the reduction, so that kB outputs share every weight load with only kB
// sums live.
template <typename L, typename V, int kB, int kStep = 0>
inline void vector_sums(const std::vector<InputGroup<L>>& groups,
                        const float* wch,
                        const int* table,
                        int npos,
                        size_t start,
                        size_t step,
                        typename V::Vec bias,
                        typename V::Vec* sums) {
  typename V::Vec chains[4][kB];
  const typename V::Vec zero = V::Zero();
  chain_over_groups<L, V, kB, 0, kStep>(groups, wch, table, npos, start, step, bias, chains[0]);
  chain_over_groups<L, V, kB, 1, kStep>(groups, wch, table, npos, start, step, zero, chains[1]);
  chain_over_groups<L, V, kB, 2, kStep>(groups, wch, table, npos, start, step, zero, chains[2]);
  chain_over_groups<L, V, kB, 3, kStep>(groups, wch, table, npos, start, step, zero, chains[3]);
#pragma GCC unroll 16
  for (int t = 0; t < kB; t++)
    sums[t] = V::Add(chains[0][t], V::Add(chains[1][t], V::Add(chains[2][t], chains[3][t])));
}

// The 8 input values of lane `lane` for 8 neighbouring outputs whose windows
// start `step` floats apart.
inline __m256 pixels(const float* lane, size_t step) {
  if (step == 1)
    return _mm256_loadu_ps(lane);
  return _mm256_set_ps(lane[7 * step], lane[6 * step], lane[5 * step], lane[4 * step],
                       lane[3 * step], lane[2 * step], lane[1 * step], lane[0]);
}

// The pixels an output group of 2 or 1 sums at once: 8 neighbouring pixels
// of a row, one per vector lane, or a single one.
template <typename L>
struct EightPixels {
  using T = __m256;
  static T Load(const float* lane, size_t step) { return pixels(lane, step); }
  static T Set1(float v) { return _mm256_set1_ps(v); }
  static T Add(T a, T b) { return _mm256_add_ps(a, b); }
  static T MulAdd(T a, T b, T c) { return L::V8::MulAdd(a, b, c); }
};

template <typename L>
struct OnePixel {
  using T = float;
  static T Load(const float* lane, size_t) { return *lane; }
  static T Set1(float v) { return v; }
  static T Add(T a, T b) { return a + b; }
  static T MulAdd(T a, T b, T c) { return L::MulAdd(a, b, c); }
};

// Outputs q .. q + kOut - 1 of an output group of kOut (2 or 1) at the
// pixels of X. Per output, one running sum per input lane: lane i of the
// input groups of 8 (B) and of 4 (C), each from zero over the groups and
// kernel positions in order. They are reduced with the bias as
//   T0 = (B2 + B6) + (B0 + B4), T1 = (B3 + B7) + (B1 + B5),
//   U0 = C2 + C0, U1 = C3 + C1,
//   2 outputs: ((T0 + bias) + (T1 + U0)) + U1,
//   1 output:  ((T0 + bias) + T1) + (U0 + U1),
// and the input groups of 2 and 1 are then added one term at a time, lane 0
// before lane 1 at each kernel position. Each lane's sum is independent, so
// a lane runs over the whole reduction before the next one starts.
template <typename L, typename X, int kOut>
void small_group_sums(const std::vector<InputGroup<L>>& groups,
                      const float* wch,
                      const int* table,
                      int npos,
                      size_t start,
                      size_t step,
                      const float* bias,
                      typename X::T* sums) {
  using T = typename X::T;
  T b[kOut][8];
  T c[kOut][4];
  for (int j = 0; j < kOut; j++) {
    for (int i = 0; i < 8; i++)
      b[j][i] = X::Set1(0.f);
    for (int i = 0; i < 4; i++)
      c[j][i] = X::Set1(0.f);
  }
  for (const InputGroup<L>& g : groups) {
    if (g.size < 4)
      continue;
    const float* w = wch + g.weight_offset;
    const int block = g.size * kOut;
    for (int i = 0; i < g.size; i++) {
      T acc[kOut];
      for (int j = 0; j < kOut; j++)
        acc[j] = g.size == 8 ? b[j][i] : c[j][i];
      const float* wk = w;
      for (int k = 0; k < npos; k++, wk += block) {
        const T x = X::Load(g.lane[i] + start + table[k], step);
#pragma GCC unroll 2
        for (int j = 0; j < kOut; j++)
          acc[j] =
              X::MulAdd(x, X::Set1(wk[conv_shared::grouped_entry(kOut, g.size, i, j)]), acc[j]);
      }
      for (int j = 0; j < kOut; j++)
        (g.size == 8 ? b[j][i] : c[j][i]) = acc[j];
    }
  }
  for (int j = 0; j < kOut; j++) {
    const T t0 = X::Add(X::Add(b[j][2], b[j][6]), X::Add(b[j][0], b[j][4]));
    const T t1 = X::Add(X::Add(b[j][3], b[j][7]), X::Add(b[j][1], b[j][5]));
    const T u0 = X::Add(c[j][2], c[j][0]);
    const T u1 = X::Add(c[j][3], c[j][1]);
    const T with_bias = X::Add(t0, X::Set1(bias[j]));
    sums[j] = kOut == 2 ? X::Add(X::Add(with_bias, X::Add(t1, u0)), u1)
                        : X::Add(X::Add(with_bias, t1), X::Add(u0, u1));
  }
  for (const InputGroup<L>& g : groups) {
    if (g.size >= 4)
      continue;
    const float* w = wch + g.weight_offset;
    const int block = g.size * kOut;
    for (int k = 0; k < npos; k++, w += block) {
      const size_t o = start + table[k];
      for (int i = 0; i < g.size; i++) {
        const T x = X::Load(g.lane[i] + o, step);
#pragma GCC unroll 2
        for (int j = 0; j < kOut; j++)
          sums[j] =
              X::MulAdd(x, X::Set1(w[conv_shared::grouped_entry(kOut, g.size, i, j)]), sums[j]);
      }
    }
  }
}

// An output group of kOut (2 or 1) outputs over the whole output: 8 pixels
// of a row at once, the rest one by one.
template <typename L, int kOut>
void general_small_group(const Mat& bottom,
                         Mat& top,
                         const std::vector<InputGroup<L>>& groups,
                         const float* wch,
                         const int* table,
                         int npos,
                         int q,
                         const float* bias,
                         int stride_w,
                         int stride_h,
                         int activation_type,
                         const Mat& activation_args) {
  const int pi = bottom.packing;
  const int outw = top.w;
  const int outh = top.h;
  const size_t step = static_cast<size_t>(stride_w) * pi;
  float b[kOut];
  for (int j = 0; j < kOut; j++)
    b[j] = bias ? bias[q + j] : 0.f;
  for (int y = 0; y < outh; y++) {
    const size_t row_start = static_cast<size_t>(y) * stride_h * bottom.w * pi;
    const size_t row_pixel = static_cast<size_t>(y) * outw;
    int x = 0;
    for (; x + 7 < outw; x += 8) {
      __m256 sums[kOut];
      small_group_sums<L, EightPixels<L>, kOut>(groups, wch, table, npos, row_start + x * step,
                                                step, b, sums);
      for (int j = 0; j < kOut; j++) {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, sums[j]);
        float* out = channel_of(top, q + j) + row_pixel + x;
        for (int t = 0; t < 8; t++)
          out[t] = apply_activation_scalar(lanes[t], activation_type, activation_args);
      }
    }
    for (; x < outw; x++) {
      float sums[kOut];
      small_group_sums<L, OnePixel<L>, kOut>(groups, wch, table, npos, row_start + x * step, step,
                                             b, sums);
      for (int j = 0; j < kOut; j++)
        channel_of(top, q + j)[row_pixel + x] =
            apply_activation_scalar(sums[j], activation_type, activation_args);
    }
  }
}

// Neighbouring outputs of a row that an output group of 8 or 4 sums at
// once, one chain at a time: their sums, a weight vector, a broadcast and
// (at AVX) a product fill 15 of the 16 vector registers.
constexpr int kGeneralBlock = 12;

// One output group of V::kLanes outputs (8 or 4) over the whole output.
template <typename L, typename V>
void general_vector_group(const Mat& bottom,
                          Mat& top,
                          const std::vector<InputGroup<L>>& groups,
                          const float* wch,
                          const int* table,
                          int npos,
                          int q,
                          const float* bias,
                          int stride_w,
                          int stride_h,
                          int activation_type,
                          const Mat& activation_args) {
  constexpr int P = V::kLanes;
  using Vec = typename V::Vec;
  const int pi = bottom.packing;
  const int po = top.packing;
  const int outw = top.w;
  const int outh = top.h;
  const size_t step = static_cast<size_t>(stride_w) * pi;
  const float* args = static_cast<const float*>(activation_args.data);
  const size_t arg_count = activation_args.empty() ? 0 : activation_args.total();
  const Vec a0 = V::Set1(arg_count > 0 ? args[0] : 0.f);
  const Vec a1 = V::Set1(arg_count > 1 ? args[1] : 0.f);
  const bool activate =
      activation_type >= kActivationReLU && activation_type <= kActivationHardSwish;
  const Vec b = bias ? V::Load(bias + q) : V::Zero();
  auto store = [&](size_t pixel, Vec v) {
    if (activate)
      v = vector_math::apply_activation_vector<V, typename L::ActivationSteps>(v, activation_type,
                                                                               a0, a1);
    if (po == P) {
      V::Store(channel_of(top, q / P) + pixel * P, v);
    } else if (po == 4) {  // a group of 8 into two channels of packing 4
      alignas(32) float lanes[8];
      V::Store(lanes, v);
      std::memcpy(channel_of(top, q / 4) + pixel * 4, lanes, 16);
      std::memcpy(channel_of(top, q / 4 + 1) + pixel * 4, lanes + 4, 16);
    } else {
      alignas(32) float lanes[8];
      V::Store(lanes, v);
      for (int j = 0; j < P; j++)
        channel_of(top, q + j)[pixel] = lanes[j];
    }
  };
  constexpr int kB = kGeneralBlock;
  Vec sums[kB];
  for (int y = 0; y < outh; y++) {
    const size_t row_start = static_cast<size_t>(y) * stride_h * bottom.w * pi;
    const size_t row_pixel = static_cast<size_t>(y) * outw;
    int x = 0;
    for (; x + kB <= outw; x += kB) {
      const size_t start = row_start + x * step;
      switch (step) {
        case 1:
          vector_sums<L, V, kB, 1>(groups, wch, table, npos, start, step, b, sums);
          break;
        case 2:
          vector_sums<L, V, kB, 2>(groups, wch, table, npos, start, step, b, sums);
          break;
        case 4:
          vector_sums<L, V, kB, 4>(groups, wch, table, npos, start, step, b, sums);
          break;
        case 8:
          vector_sums<L, V, kB, 8>(groups, wch, table, npos, start, step, b, sums);
          break;
        case 16:
          vector_sums<L, V, kB, 16>(groups, wch, table, npos, start, step, b, sums);
          break;
        default:
          vector_sums<L, V, kB>(groups, wch, table, npos, start, step, b, sums);
          break;
      }
      for (int t = 0; t < kB; t++)
        store(row_pixel + x + t, sums[t]);
    }
    for (; x + 3 <= outw; x += 3) {
      short_vector_sums<L, V, 3>(groups, wch, table, npos, row_start + x * step, step, b, sums);
      for (int t = 0; t < 3; t++)
        store(row_pixel + x + t, sums[t]);
    }
    if (x + 2 <= outw) {
      short_vector_sums<L, V, 2>(groups, wch, table, npos, row_start + x * step, step, b, sums);
      for (int t = 0; t < 2; t++)
        store(row_pixel + x + t, sums[t]);
      x += 2;
    }
    if (x < outw) {
      short_vector_sums<L, V, 1>(groups, wch, table, npos, row_start + x * step, step, b, sums);
      store(row_pixel + x, sums[0]);
    }
  }
}

// ------------------------------------------------ entry points

template <typename L>
void general_packed(const Mat& bottom,
                    Mat& top,
                    const Mat& weights,
                    const float* bias,
                    int kernel_w,
                    int kernel_h,
                    int dilation_w,
                    int dilation_h,
                    int stride_w,
                    int stride_h,
                    int activation_type,
                    const Mat& activation_args) {
  using V8 = typename L::V8;
  using V4 = typename L::V4;
  const int pi = bottom.packing;
  const int po = top.packing;
  const int W = bottom.w;
  const int n_out = top.c * po;
  const int npos = kernel_w * kernel_h;
  const KernelArray<int> table(npos > 0 ? npos : 1);
  for (int ky = 0, k = 0; ky < kernel_h; ky++)
    for (int kx = 0; kx < kernel_w; kx++)
      table[k++] = (ky * dilation_h * W + kx * dilation_w) * pi;

  for (int q = 0; q < n_out;) {
    const int g_out = conv_shared::group_size(q, n_out);
    const std::vector<InputGroup<L>> groups = input_groups<L>(bottom, g_out, npos);
    const float* wch =
        static_cast<const float*>(weights.data) + weights.cstep * conv_shared::groups_before(q);
    if (g_out == 8) {
      general_vector_group<L, V8>(bottom, top, groups, wch, table.data(), npos, q, bias, stride_w,
                                  stride_h, activation_type, activation_args);
    } else if (g_out == 4) {
      general_vector_group<L, V4>(bottom, top, groups, wch, table.data(), npos, q, bias, stride_w,
                                  stride_h, activation_type, activation_args);
    } else if (g_out == 2) {
      general_small_group<L, 2>(bottom, top, groups, wch, table.data(), npos, q, bias, stride_w,
                                stride_h, activation_type, activation_args);
    } else {
      general_small_group<L, 1>(bottom, top, groups, wch, table.data(), npos, q, bias, stride_w,
                                stride_h, activation_type, activation_args);
    }
    q += g_out;
  }
}

}  // namespace
}  // namespace conv_direct
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DIRECT_KERNELS_H_
