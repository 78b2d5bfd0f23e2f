// The float kernels of the x86 ConvolutionDepthWise classes
// (x86/convolution_depthwise_x86.h), written once over a lane type and
// instantiated in each ISA file:
//
//   depthwise_window<V4, 3, 1, 1, 8>(input, top, weights, bias, border);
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
// kernels); `weights` maxk P-lane vectors per packed channel, channel after
// channel (packed_weights, or weight_data at packing 1); `bias` `c`·P floats
// or null. top has its shape. The dedicated kernels read the unbordered
// input (DepthwiseBorder), the general loop a bordered copy. Include only
// from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DEPTHWISE_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DEPTHWISE_KERNELS_H_

#include <cmath>
#include <cstddef>

#include "nn_runtime/layer/x86/internal/vector_activation.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace depthwise_kernels {

// kRows output rows × kBlock output columns of one packed channel at once.
// `in` points at the input element under the block's first output (row
// stride `in_row` floats), `out` at that output (row stride `out_row`).
// Each input element is loaded once and fed to every output whose window
// covers it; an output still takes its terms in row-major window order,
// since a later input row (or, within a row, a later column) is a later
// window position for every output that reads it.
template <typename V, int K, int S, int kRows, int kBlock>
inline void depthwise_window_block(const float* in,
                                   size_t in_row,
                                   const float* w,
                                   typename V::Vec bias,
                                   float* out,
                                   size_t out_row) {
  constexpr int P = V::kLanes;
  constexpr int kInRows = (kRows - 1) * S + K;
  constexpr int kInCols = (kBlock - 1) * S + K;
  typename V::Vec acc[kRows][kBlock];
#pragma GCC unroll 8
  for (int r = 0; r < kRows; r++) {
#pragma GCC unroll 8
    for (int b = 0; b < kBlock; b++)
      acc[r][b] = bias;
  }
#pragma GCC unroll 16
  for (int ir = 0; ir < kInRows; ir++) {
#pragma GCC unroll 32
    for (int ic = 0; ic < kInCols; ic++) {
      const typename V::Vec x = V::Load(in + ir * in_row + static_cast<size_t>(ic) * P);
#pragma GCC unroll 8
      for (int r = 0; r < kRows; r++) {
        const int ky = ir - r * S;
        if (ky < 0 || ky >= K)
          continue;
#pragma GCC unroll 8
        for (int b = 0; b < kBlock; b++) {
          const int kx = ic - b * S;
          if (kx < 0 || kx >= K)
            continue;
          acc[r][b] = V::MulAdd(x, V::Load(w + static_cast<size_t>(ky * K + kx) * P), acc[r][b]);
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

// One output row (or kRows of them) in column blocks of kMaxBlock, then
// halves of it down to 1.
template <typename V, int K, int S, int kRows, int kMaxBlock>
inline void depthwise_window_row(const float* in,
                                 size_t in_row,
                                 const float* w,
                                 typename V::Vec bias,
                                 float* out,
                                 size_t out_row,
                                 int outw) {
  constexpr int P = V::kLanes;
  int j = 0;
  for (; j + kMaxBlock <= outw; j += kMaxBlock)
    depthwise_window_block<V, K, S, kRows, kMaxBlock>(in + static_cast<size_t>(j) * S * P, in_row,
                                                      w, bias, out + static_cast<size_t>(j) * P,
                                                      out_row);
  if constexpr (kMaxBlock > 1) {
    if (j < outw)
      depthwise_window_row<V, K, S, kRows, kMaxBlock / 2>(
          in + static_cast<size_t>(j) * S * P, in_row, w, bias, out + static_cast<size_t>(j) * P,
          out_row, outw - j);
  }
}

// The scalar lane type of the packing-1 kernels and of the border
// outputs, fused as V is (named after V so that each level's copy carries
// its namespace).
template <typename V>
struct F32x1 {
  using Vec = float;
  static constexpr int kLanes = 1;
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

// Where the dedicated kernels read: the input blob itself, not a bordered
// copy. The window of output (i, j) starts at row S·i − pad_top, column
// S·j − pad_left; positions outside the input read pad_value. The outputs
// whose windows lie inside go to the fast loops; the few around them
// take the same chain with each position checked.
struct DepthwiseBorder {
  int pad_left;
  int pad_top;
  float pad_value;
};

// The outputs [first, last) along one axis whose K-window (stride S) lies
// inside `size` input positions after `pad` positions of border.
template <int K, int S>
inline void depthwise_inner_range(int size, int pad, int outputs, int& first, int& last) {
  first = (pad + S - 1) / S;
  last = size - K + pad >= 0 ? (size - K + pad) / S + 1 : 0;
  if (first > outputs)
    first = outputs;
  if (last > outputs)
    last = outputs;
  if (last < first)
    last = first;
}

// kBorderGroup border outputs (rows `is`, columns `js`; a short group
// repeats its last output) with every window position checked: the chain
// of the fast loops, positions outside the input reading pad_value. The
// chains are independent and run interleaved in registers, so their
// multiply-adds overlap.
constexpr int kBorderGroup = 4;

template <typename V, int K, int S>
inline void depthwise_border_outputs(const float* in,
                                     int w,
                                     int h,
                                     const float* weights,
                                     typename V::Vec bias,
                                     typename V::Vec pad,
                                     const DepthwiseBorder& border,
                                     const int* is,
                                     const int* js,
                                     float* out,
                                     size_t out_row) {
  constexpr int P = V::kLanes;
  typename V::Vec acc[kBorderGroup];
#pragma GCC unroll 4
  for (int m = 0; m < kBorderGroup; m++)
    acc[m] = bias;
  for (int ky = 0; ky < K; ky++) {
    for (int kx = 0; kx < K; kx++) {
      const typename V::Vec wk = V::Load(weights + static_cast<size_t>(ky * K + kx) * P);
#pragma GCC unroll 4
      for (int m = 0; m < kBorderGroup; m++) {
        const int y = S * is[m] - border.pad_top + ky;
        const int x = S * js[m] - border.pad_left + kx;
        const typename V::Vec v = y >= 0 && y < h && x >= 0 && x < w
                                      ? V::Load(in + (static_cast<size_t>(y) * w + x) * P)
                                      : pad;
        acc[m] = V::MulAdd(v, wk, acc[m]);
      }
    }
  }
#pragma GCC unroll 4
  for (int m = 0; m < kBorderGroup; m++)
    V::Store(out + static_cast<size_t>(is[m]) * out_row + static_cast<size_t>(js[m]) * P, acc[m]);
}

// Runs `inner`(in, in_row, out, out_row, columns, rows, q) on the outputs
// of each packed channel q whose windows lie inside (in and out at the
// first of them), and the border outputs one by one.
template <typename V, int K, int S, typename Inner>
void depthwise_with_border(const Mat& input,
                           Mat& top,
                           const float* weights,
                           const float* bias,
                           const DepthwiseBorder& border,
                           Inner inner) {
  using Lane = typename V::Vec;
  constexpr int P = V::kLanes;
  const int outw = top.w;
  const int outh = top.h;
  const int w = input.w;
  const int h = input.h;
  int i0, i1, j0, j1;
  depthwise_inner_range<K, S>(h, border.pad_top, outh, i0, i1);
  depthwise_inner_range<K, S>(w, border.pad_left, outw, j0, j1);
  const size_t in_row = static_cast<size_t>(w) * P;
  const size_t out_row = static_cast<size_t>(outw) * P;
  const Lane pad = V::Set1(border.pad_value);
  for (int q = 0; q < top.c; q++) {
    const float* in = static_cast<const float*>(input.data) + input.cstep * P * q;
    float* out = static_cast<float*>(top.data) + top.cstep * P * q;
    const float* wq = weights + static_cast<size_t>(K) * K * P * q;
    const Lane b = bias ? V::Load(bias + static_cast<size_t>(q) * P) : V::Zero();
    if (i0 < i1 && j0 < j1)
      inner(in + static_cast<size_t>(S * i0 - border.pad_top) * in_row +
                static_cast<size_t>(S * j0 - border.pad_left) * P,
            in_row, out + static_cast<size_t>(i0) * out_row + static_cast<size_t>(j0) * P, out_row,
            j1 - j0, i1 - i0, q);
    int is[kBorderGroup], js[kBorderGroup];
    int pending = 0;
    for (int i = 0; i < outh; i++) {
      const bool inner_row = i >= i0 && i < i1;
      for (int j = 0; j < outw; j++) {
        if (inner_row && j == j0 && j1 > j0)
          j = j1;
        if (j >= outw)
          break;
        is[pending] = i;
        js[pending] = j;
        if (++pending == kBorderGroup) {
          depthwise_border_outputs<V, K, S>(in, w, h, wq, b, pad, border, is, js, out, out_row);
          pending = 0;
        }
      }
    }
    if (pending > 0) {
      for (int m = pending; m < kBorderGroup; m++) {
        is[m] = is[pending - 1];
        js[m] = js[pending - 1];
      }
      depthwise_border_outputs<V, K, S>(in, w, h, wq, b, pad, border, is, js, out, out_row);
    }
  }
}

// The dedicated K×K stride-S kernels (dilation 1) at packing V::kLanes:
// kRows output rows per step (2 only at stride 1; an odd last row alone),
// column blocks of kMaxBlock, then halves.
template <typename V, int K, int S, int kRows, int kMaxBlock>
void depthwise_window(const Mat& input,
                      Mat& top,
                      const float* weights,
                      const float* bias,
                      const DepthwiseBorder& border) {
  constexpr int P = V::kLanes;
  depthwise_with_border<V, K, S>(
      input, top, weights, bias, border,
      [&](const float* in, size_t in_row, float* out, size_t out_row, int columns, int rows,
          int q) {
        const float* w = weights + static_cast<size_t>(K) * K * P * q;
        const typename V::Vec b = bias ? V::Load(bias + static_cast<size_t>(q) * P) : V::Zero();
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

// The packing-1 kernels (3x3, dilation 1). At stride 1 the outputs of a row
// go V::kLanes at a time, lane m holding column j + m (its window column kx
// is the V::kLanes floats from column j + m + kx), and the rest one by one:
// each lane is the scalar chain of its output. Stride 2 runs the scalar
// chains.
template <typename V, int S>
void depthwise_k3_p1(const Mat& input,
                     Mat& top,
                     const float* weights,
                     const float* bias,
                     const DepthwiseBorder& border) {
  using Scalar = F32x1<V>;
  constexpr int L = V::kLanes;
  depthwise_with_border<Scalar, 3, S>(
      input, top, weights, bias, border,
      [&](const float* in, size_t in_row, float* out, size_t out_row, int columns, int rows,
          int q) {
        const float* w = weights + static_cast<size_t>(9) * q;
        const float b = bias ? bias[q] : 0.f;
        if constexpr (S == 1) {
          typename V::Vec wv[9];
          for (int k = 0; k < 9; k++)
            wv[k] = V::Set1(w[k]);
          const typename V::Vec bv = V::Set1(b);
          int i = 0;
          for (; i + 1 < rows; i += 2) {
            const float* in_i = in + i * in_row;
            float* out_i = out + i * out_row;
            int j = 0;
            for (; j + L <= columns; j += L) {
              typename V::Vec acc0 = bv, acc1 = bv;
              for (int ir = 0; ir < 4; ir++) {
                for (int kx = 0; kx < 3; kx++) {
                  const typename V::Vec x = V::Load(in_i + ir * in_row + j + kx);
                  if (ir < 3)
                    acc0 = V::MulAdd(x, wv[ir * 3 + kx], acc0);
                  if (ir > 0)
                    acc1 = V::MulAdd(x, wv[(ir - 1) * 3 + kx], acc1);
                }
              }
              V::Store(out_i + j, acc0);
              V::Store(out_i + out_row + j, acc1);
            }
            if (j < columns)
              depthwise_window_row<Scalar, 3, 1, 2, 1>(in_i + j, in_row, w, b, out_i + j, out_row,
                                                       columns - j);
          }
          for (; i < rows; i++) {
            const float* in_i = in + i * in_row;
            float* out_i = out + i * out_row;
            int j = 0;
            for (; j + L <= columns; j += L) {
              typename V::Vec acc = bv;
              for (int ky = 0; ky < 3; ky++)
                for (int kx = 0; kx < 3; kx++)
                  acc = V::MulAdd(V::Load(in_i + ky * in_row + j + kx), wv[ky * 3 + kx], acc);
              V::Store(out_i + j, acc);
            }
            if (j < columns)
              depthwise_window_row<Scalar, 3, 1, 1, 1>(in_i + j, in_row, w, b, out_i + j, out_row,
                                                       columns - j);
          }
        } else {
          for (int i = 0; i < rows; i++)
            depthwise_window_row<Scalar, 3, S, 1, 4>(in + i * S * in_row, in_row, w, b,
                                                     out + i * out_row, out_row, columns);
        }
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
                   const float* weights,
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
    const float* w = weights + static_cast<size_t>(maxk) * P * q;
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
            v = vector_math::vector_activation<V>(activation_type, av0, av1, v);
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
          acc = vector_math::vector_activation<V>(activation_type, av0, av1, acc);
        V::Store(out_i + static_cast<size_t>(j) * P, acc);
      }
    }
  }
}

}  // namespace depthwise_kernels

// The 5x5 kernels at packing 4 and 8 of the FMA build (AVX and FMA
// instructions only), which the AVX-512 class calls as well.
namespace fma {
void depthwise_k5s1_p4(const Mat& input,
                       Mat& top,
                       const float* weights,
                       const float* bias,
                       const depthwise_kernels::DepthwiseBorder& border);
void depthwise_k5s2_p4(const Mat& input,
                       Mat& top,
                       const float* weights,
                       const float* bias,
                       const depthwise_kernels::DepthwiseBorder& border);
void depthwise_k5s1_p8(const Mat& input,
                       Mat& top,
                       const float* weights,
                       const float* bias,
                       const depthwise_kernels::DepthwiseBorder& border);
void depthwise_k5s2_p8(const Mat& input,
                       Mat& top,
                       const float* weights,
                       const float* bias,
                       const depthwise_kernels::DepthwiseBorder& border);
}  // namespace fma

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_DEPTHWISE_KERNELS_H_
