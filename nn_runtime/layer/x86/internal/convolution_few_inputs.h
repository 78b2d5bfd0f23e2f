// The direct kernel for few input channels with a stride across (an image
// network's first layer: 3 colour planes, 7x7 or 3x3 at stride 2), written
// over a vector type V (V::kLanes output channels a vector) and
// instantiated in the AVX-512 level's object:
//
//   conv_few::pack_weights<V>(weight_data, packed, C_in, C_out, kernel_w, kernel_h);
//   conv_few::forward<V>(padded, top, packed, bias, kernel_w, kernel_h,
//                        dilation_w, dilation_h, stride_w, stride_h,
//                        activation_type, activation_args);
//
// Why its own kernel: the im2col-gemm route copies C_in × kernel area rows of
// the whole output plane and repacks them for a reduction of only C_in ×
// kernel area (147 for 3 channels 7x7), and the strided input gives a
// vector of neighbouring outputs no contiguous load. Here the output
// channels fill the lanes (the output packing is V::kLanes), each input
// value is broadcast once per step and serves G output groups, and P
// neighbouring output pixels of a row run side by side, the G × P sums in
// registers for the whole reduction. resnet18's 7x7 stem runs 5 times as
// fast as on the gemm. With one input channel it runs at stride 1 too,
// ahead of Winograd, whose transforms outweigh the products they save
// there: an audio CRNN's first layer 3.4 times as fast.
//
// Weights (pack_weights): per group of V::kLanes output channels (from o0),
// per input channel i and kernel position k (k = ky × kernel_w + kx), the
// kLanes floats W(o0 + o, i, k): a flat Mat of C_out × C_in × area floats.
//
// Sums: each output starts at its bias (0 without) and takes, input channel
// by input channel and kernel position by position in row-major order, one
// fused multiply-add per term; the fused activation (vector form) is applied before the
// store. `padded` has packing 1 and covers every output's window; `top` has
// packing V::kLanes and its shape gives the loops.
//
// Threads: runs on the calling thread and keeps no state. Ownership:
// pack_weights (re)creates its output on the default heap and leaves it
// empty when it cannot be allocated. Include only from ISA code.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_FEW_INPUTS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_FEW_INPUTS_H_

#include <cstddef>

#include "nn_runtime/layer/x86/internal/vector_activation.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace conv_few {

template <typename V>
void pack_weights(const Mat& weight_data,
                  Mat& packed,
                  int C_in,
                  int C_out,
                  int kernel_w,
                  int kernel_h) {
  constexpr int L = V::kLanes;
  const int area = kernel_w * kernel_h;
  packed.create(C_out * C_in * area, 4u, nullptr);
  if (packed.empty())
    return;
  const float* w = static_cast<const float*>(weight_data.data);
  float* out = static_cast<float*>(packed.data);
  for (int o0 = 0; o0 + L <= C_out; o0 += L)
    for (int i = 0; i < C_in; i++)
      for (int k = 0; k < area; k++)
        for (int o = 0; o < L; o++)
          *out++ = w[(static_cast<size_t>(o0 + o) * C_in + i) * area + k];
}

// What every block of one call shares.
struct Frame {
  const float* in;
  size_t in_cstep;
  int C_in;
  int Win;
  int kernel_w, kernel_h;
  int dilation_w, dilation_h;
  int stride_w, stride_h;
  size_t group_floats;  // weights of one output group
  int activation_type;
  float p0, p1;
};

// G output groups from weights `w` (group g0's) and outputs `out` (group
// g0's channel), P pixels of output row y from column x; kStride the stride
// across when the caller fixes it (the P broadcasts then take constant
// offsets, not P registers of their own), 0 for the frame's.
template <typename V, int G, int P, int kStride>
inline void block(const Frame& f,
                  const float* w,
                  const float* bias,
                  float* out,
                  size_t out_cstep,
                  int outw,
                  int y,
                  int x) {
  using Vec = typename V::Vec;
  constexpr int L = V::kLanes;
  Vec acc[G][P];
#pragma GCC unroll 8
  for (int g = 0; g < G; g++) {
    const Vec start = bias ? V::Load(bias + g * L) : V::Zero();
#pragma GCC unroll 16
    for (int p = 0; p < P; p++)
      acc[g][p] = start;
  }
  const int step = kStride > 0 ? kStride : f.stride_w;
  for (int i = 0; i < f.C_in; i++) {
    const float* row =
        f.in + f.in_cstep * i + static_cast<size_t>(y) * f.stride_h * f.Win + x * step;
    const float* wi = w + static_cast<size_t>(i) * f.kernel_h * f.kernel_w * L;
    for (int ky = 0; ky < f.kernel_h; ky++) {
      const float* src = row + static_cast<size_t>(ky) * f.dilation_h * f.Win;
      for (int kx = 0; kx < f.kernel_w; kx++, wi += L) {
        const float* at = src + kx * f.dilation_w;
        Vec weight[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; g++)
          weight[g] = V::Load(wi + f.group_floats * g);
#pragma GCC unroll 16
        for (int p = 0; p < P; p++) {
          const Vec v = V::Set1(at[p * step]);
#pragma GCC unroll 8
          for (int g = 0; g < G; g++)
            acc[g][p] = V::MulAdd(v, weight[g], acc[g][p]);
        }
      }
    }
  }
  const bool activate = f.activation_type >= 1 && f.activation_type <= 6;
  const Vec a0 = V::Set1(f.p0);
  const Vec a1 = V::Set1(f.p1);
#pragma GCC unroll 8
  for (int g = 0; g < G; g++) {
    float* dst = out + out_cstep * g * L + (static_cast<size_t>(y) * outw + x) * L;
#pragma GCC unroll 16
    for (int p = 0; p < P; p++) {
      Vec sum = acc[g][p];
      // ReLU inline (vector_activation's own operation); the others through
      // the call, which the compiler keeps out of line.
      if (f.activation_type == 1)
        sum = V::Max(sum, V::Zero());
      else if (activate)
        sum = vector_math::vector_activation<V>(f.activation_type, a0, a1, sum);
      V::Store(dst + p * L, sum);
    }
  }
}

// G groups over the whole output plane: P pixels a step, then 4, then the
// row's last 3 or 2 pixels in one block (G x 1 sums alone are too few
// chains to keep the multiply-adds busy), then a last one.
template <typename V, int G, int P, int kStride>
void groups_at(const Frame& f, const float* w, const float* bias, Mat& top, int g0) {
  constexpr int L = V::kLanes;
  const int outw = top.w;
  float* out = static_cast<float*>(top.data) + top.cstep * g0 * L;
  const size_t out_cstep = top.cstep;
  for (int y = 0; y < top.h; y++) {
    int x = 0;
    for (; x + P <= outw; x += P)
      block<V, G, P, kStride>(f, w, bias, out, out_cstep, outw, y, x);
    if (P > 4)
      for (; x + 4 <= outw; x += 4)
        block<V, G, (P > 4 ? 4 : P), kStride>(f, w, bias, out, out_cstep, outw, y, x);
    if (P > 3 && x + 3 <= outw) {
      block<V, G, (P > 3 ? 3 : 1), kStride>(f, w, bias, out, out_cstep, outw, y, x);
      x += 3;
    }
    if (P > 2 && x + 2 <= outw) {
      block<V, G, (P > 2 ? 2 : 1), kStride>(f, w, bias, out, out_cstep, outw, y, x);
      x += 2;
    }
    for (; x < outw; x++)
      block<V, G, 1, kStride>(f, w, bias, out, out_cstep, outw, y, x);
  }
}

// Stride 2 across (the first layers' stride) fixed, any other from the frame.
template <typename V, int G, int P>
void groups(const Frame& f, const float* w, const float* bias, Mat& top, int g0) {
  if (f.stride_w == 2)
    groups_at<V, G, P, 2>(f, w, bias, top, g0);
  else
    groups_at<V, G, P, 0>(f, w, bias, top, g0);
}

// Output groups kGroups at a time (the register budget of the level: G × P
// sums, G weight vectors and a broadcast), the rest in halves, with more
// pixels a step as the groups shrink.
template <typename V, int kGroups, int kPixels>
void forward(const Mat& padded,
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
  constexpr int L = V::kLanes;
  const float* params = static_cast<const float*>(activation_args.data);
  const int param_count = activation_args.empty() ? 0 : activation_args.w;
  Frame f;
  f.in = static_cast<const float*>(padded.data);
  f.in_cstep = padded.cstep;
  f.C_in = padded.c;
  f.Win = padded.w;
  f.kernel_w = kernel_w;
  f.kernel_h = kernel_h;
  f.dilation_w = dilation_w;
  f.dilation_h = dilation_h;
  f.stride_w = stride_w;
  f.stride_h = stride_h;
  f.group_floats = static_cast<size_t>(padded.c) * kernel_w * kernel_h * L;
  f.activation_type = activation_type;
  f.p0 = param_count > 0 ? params[0] : 0.f;
  f.p1 = param_count > 1 ? params[1] : 0.f;
  const float* w = static_cast<const float*>(weights.data);
  auto weights_of = [&](int g) { return w + f.group_floats * g; };
  auto bias_of = [&](int g) { return bias ? bias + g * L : nullptr; };
  int g = 0;
  for (; g + kGroups <= top.c; g += kGroups)
    groups<V, kGroups, kPixels>(f, weights_of(g), bias_of(g), top, g);
  if (kGroups > 2)
    for (; g + 2 <= top.c; g += 2)
      groups<V, (kGroups > 2 ? 2 : 1), kPixels * kGroups / 2>(f, weights_of(g), bias_of(g), top, g);
  for (; g < top.c; g++)
    groups<V, 1, (kGroups > 2 ? 16 : 2 * kPixels)>(f, weights_of(g), bias_of(g), top, g);
}

}  // namespace conv_few
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CONVOLUTION_FEW_INPUTS_H_
