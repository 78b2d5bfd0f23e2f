// The Deconvolution kernels of the x86 classes (x86/deconvolution_x86.h),
// written once over a level's lane types and instantiated in each ISA file:
//
//   struct Level {
//     using V4 = ...; using V8 = ...; using V16 = ...;  // unused ones: any
//     static constexpr int kMaxPacking = 8;
//     static constexpr bool kFused = true;       // fused multiply-adds
//     static constexpr bool kPairedFour = false;  // the SSE2 grouping below
//     // depthwise only: the set of steps of its packed activation
//     // (vector_activation.h); direct takes ConvolutionSteps.
//     using ActivationSteps = vector_math::LayerSteps;
//   };
//   deconvolution_kernels::direct<Level>(geometry);
//   deconvolution_kernels::scatter<Level>(geometry);
//
// direct: one output element (out_pack floats) at a time, each one sum in the
// order input group, kernel row, kernel column (those whose input pixel
// exists: the stride divides the offset, worked out once per output row and
// column), input lane. Vector outputs keep one accumulator from the bias;
// each input lane is broadcast and multiplied by its run of out_pack
// weights and added, fused where kFused is set, else the product rounded
// first; with kPairedFour (SSE2) the four lanes of a packed input element
// join as acc = ((p2 + p1) + (p0 + acc)) + p3. Outputs of packing 1 from
// packed input keep a partial vector of in_pack lanes from 0, folded by
// halves at the end to two lanes s0, s1 and then (bias + s0) + s1; outputs
// of packing 1 from packing 1 one scalar sum from the bias. Up to four
// output groups (or channels), and for vector outputs two columns of one
// stride phase, run side by side, each its own sum. Then the fused
// activation and one store.
// scatter: each output group's channel filled with its bias, then every
// gemm column row added at its kernel position's offset, input pixel by
// input pixel, one stride apart.
//
// Pure functions of the geometry; include only from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_DECONVOLUTION_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_DECONVOLUTION_KERNELS_H_

#include <cmath>
#include <cstddef>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/internal/isa_inline.h"
#include "nn_runtime/layer/x86/internal/vector_activation.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

// One forward's blobs and shape, as the kernels read them. Pointers are to
// floats; channel steps count floats from one channel group to the next.
struct DeconvolutionGeometry {
  const float* input;
  size_t input_cstep;
  int w, h;
  int in_groups, in_pack;
  float* output;
  size_t output_cstep;
  int outw, outh;
  int out_groups, out_pack;
  int kernel_w, kernel_h;
  int dilation_w, dilation_h;
  int stride_w, stride_h;
  // Direct path: the packed weights, `weights_cstep` floats per output group.
  const float* weights;
  size_t weights_cstep;
  // The gemm product: kernel_area rows per output group, `col_row_step`
  // floats apart, each w·h elements of out_pack floats.
  const float* col;
  size_t col_row_step;
  // out_groups × out_pack values, or null.
  const float* bias;
  int activation_type;
  // The first two activation arguments (0 where absent) and all of them.
  float activation_a0, activation_a1;
  const Mat* activation_args;
};

namespace deconvolution_kernels {

// The input row of output row i for kernel row y (the turned kernel), or -1
// when no input row lands there. `Tag` (any type of the ISA file) keeps an
// out-of-line copy in the level's namespace.
template <typename Tag>
inline int source_index(int i, int y, int kernel, int dilation, int stride, int extent) {
  const int offset = i + (y - (kernel - 1)) * dilation;
  if (offset < 0 || offset % stride != 0)
    return -1;
  const int s = offset / stride;
  return s < extent ? s : -1;
}

// The kernel positions along one axis whose input pixel exists for output
// coordinate i (the turned kernel): `count` positions first, first + step,
// …, reading input coordinates source, source + source_step, …. They are a
// run of an arithmetic progression (the stride must divide the offset, the
// pixel must lie inside), found once per output coordinate.
struct TapRun {
  int first = 0;
  int count = 0;
  int step = 1;
  int source = 0;
  int source_step = 0;
};

template <typename Tag>
inline TapRun tap_run(int i, int kernel, int dilation, int stride, int extent) {
  TapRun run;
  int last = 0;
  for (int y = 0; y < kernel; y++) {
    const int s = source_index<Tag>(i, y, kernel, dilation, stride, extent);
    if (s < 0)
      continue;
    if (run.count == 0) {
      run.first = y;
      run.source = s;
    }
    last = y;
    run.count++;
  }
  if (run.count > 1) {
    run.step = (last - run.first) / (run.count - 1);
    run.source_step = run.step * dilation / stride;
  }
  return run;
}

// acc plus the products of one input element (kInPack lanes, in[l]) with its
// weight element (run l of P floats at e + l·P), in the level's order: the
// lanes one after another, fused or product then sum; the SSE2 level's 4
// lanes as ((p2 + p1) + (p0 + acc)) + p3.
template <typename Level, typename VO, int kInPack>
VEXA_ISA_INLINE typename VO::Vec add_input_element(typename VO::Vec acc,
                                                   const float* in,
                                                   const float* e) {
  constexpr int P = VO::kLanes;
  if constexpr (Level::kPairedFour && kInPack == 4) {
    const typename VO::Vec p0 = VO::Mul(VO::Set1(in[0]), VO::Load(e));
    const typename VO::Vec p1 = VO::Mul(VO::Set1(in[1]), VO::Load(e + P));
    const typename VO::Vec p2 = VO::Mul(VO::Set1(in[2]), VO::Load(e + 2 * P));
    const typename VO::Vec p3 = VO::Mul(VO::Set1(in[3]), VO::Load(e + 3 * P));
    return VO::Add(VO::Add(VO::Add(p2, p1), VO::Add(p0, acc)), p3);
  } else {
#pragma GCC unroll 16
    for (int l = 0; l < kInPack; l++) {
      if constexpr (Level::kFused)
        acc = VO::MulAdd(VO::Set1(in[l]), VO::Load(e + l * P), acc);
      else
        acc = VO::Add(acc, VO::Mul(VO::Set1(in[l]), VO::Load(e + l * P)));
    }
    return acc;
  }
}

// kGroups output groups from gq0 at output packing VO::kLanes, input packing
// kInPack, at kPixels output columns j, j + stride_w, … of row i whose
// kernel columns are the same run `xs` (their input columns one apart).
// Each output element is one sum from its bias, in the order input group,
// kernel row, kernel column, input lane; the groups and columns run side by
// side so that their sums' additions do not wait on each other.
template <typename Level, typename VO, int kInPack, int kGroups, int kPixels>
VEXA_ISA_INLINE void direct_vector_elements(const DeconvolutionGeometry& g,
                                            int gq0,
                                            int i,
                                            const TapRun& ys,
                                            int j,
                                            const TapRun& xs,
                                            typename VO::Vec a0,
                                            typename VO::Vec a1) {
  using Vec = typename VO::Vec;
  constexpr int P = VO::kLanes;
  const int area = g.kernel_w * g.kernel_h;
  // Floats from one input group's weights to the next within an output group.
  const size_t group_step = static_cast<size_t>(area) * kInPack * P;
  Vec acc[kGroups][kPixels];
#pragma GCC unroll 4
  for (int n = 0; n < kGroups; n++) {
    const Vec start = g.bias ? VO::Load(g.bias + static_cast<size_t>(gq0 + n) * P) : VO::Zero();
#pragma GCC unroll 4
    for (int m = 0; m < kPixels; m++)
      acc[n][m] = start;
  }
  for (int q = 0; q < g.in_groups; q++) {
    const float* image = g.input + g.input_cstep * q;
    for (int a = 0; a < ys.count; a++) {
      const int y = ys.first + a * ys.step;
      const int sy = ys.source + a * ys.source_step;
      for (int b = 0; b < xs.count; b++) {
        const int x = xs.first + b * xs.step;
        const int sx = xs.source + b * xs.source_step;
        const float* in = image + (static_cast<size_t>(sy) * g.w + sx) * kInPack;
        const size_t at = group_step * q + static_cast<size_t>(y * g.kernel_w + x) * kInPack * P;
#pragma GCC unroll 4
        for (int n = 0; n < kGroups; n++) {
          const float* e = g.weights + g.weights_cstep * (gq0 + n) + at;
#pragma GCC unroll 4
          for (int m = 0; m < kPixels; m++)
            acc[n][m] = add_input_element<Level, VO, kInPack>(acc[n][m], in + m * kInPack, e);
        }
      }
    }
  }
#pragma GCC unroll 4
  for (int n = 0; n < kGroups; n++) {
    float* out = g.output + g.output_cstep * (gq0 + n);
#pragma GCC unroll 4
    for (int m = 0; m < kPixels; m++) {
      const size_t column = static_cast<size_t>(j) + static_cast<size_t>(m) * g.stride_w;
      VO::Store(
          out + (static_cast<size_t>(i) * g.outw + column) * P,
          convolution_math::apply_activation_vector<VO>(acc[n][m], g.activation_type, a0, a1));
    }
  }
}

// kGroups output groups from gq0 over the whole output: row by row, the
// columns of each stride phase two at a time where both take the same run of
// kernel columns.
template <typename Level, typename VO, int kInPack, int kGroups>
void direct_vector_groups(const DeconvolutionGeometry& g, int gq0) {
  const typename VO::Vec a0 = VO::Set1(g.activation_a0);
  const typename VO::Vec a1 = VO::Set1(g.activation_a1);
  for (int i = 0; i < g.outh; i++) {
    const TapRun ys = tap_run<VO>(i, g.kernel_h, g.dilation_h, g.stride_h, g.h);
    for (int r = 0; r < g.stride_w && r < g.outw; r++) {
      int j = r;
      while (j < g.outw) {
        const TapRun xs = tap_run<VO>(j, g.kernel_w, g.dilation_w, g.stride_w, g.w);
        const int next = j + g.stride_w;
        if (next < g.outw) {
          const TapRun xs2 = tap_run<VO>(next, g.kernel_w, g.dilation_w, g.stride_w, g.w);
          if (xs2.count == xs.count && xs2.first == xs.first && xs2.step == xs.step &&
              (xs.count == 0 || xs2.source == xs.source + 1)) {
            direct_vector_elements<Level, VO, kInPack, kGroups, 2>(g, gq0, i, ys, j, xs, a0, a1);
            j = next + g.stride_w;
            continue;
          }
        }
        direct_vector_elements<Level, VO, kInPack, kGroups, 1>(g, gq0, i, ys, j, xs, a0, a1);
        j = next;
      }
    }
  }
}

// Output packing VO::kLanes from input packing kInPack, four output groups
// at a time, then two, then one.
template <typename Level, typename VO, int kInPack>
void direct_vector(const DeconvolutionGeometry& g) {
  int gq = 0;
  for (; gq + 4 <= g.out_groups; gq += 4)
    direct_vector_groups<Level, VO, kInPack, 4>(g, gq);
  for (; gq + 2 <= g.out_groups; gq += 2)
    direct_vector_groups<Level, VO, kInPack, 2>(g, gq);
  for (; gq < g.out_groups; gq++)
    direct_vector_groups<Level, VO, kInPack, 1>(g, gq);
}

// kChannels output channels from o0 at packing 1 from input packing
// VI::kLanes (above 1): per output a partial vector of the input's lanes
// from 0, each input element times its weight element lane by lane in the
// order input group, kernel row, kernel column; then folded by halves down
// to two lanes s0 and s1, and the value (bias + s0) + s1.
template <typename Level, typename VI, int kChannels>
void direct_to_scalar_channels(const DeconvolutionGeometry& g, int o0) {
  using Vec = typename VI::Vec;
  constexpr int L = VI::kLanes;
  const int area = g.kernel_w * g.kernel_h;
  const size_t group_step = static_cast<size_t>(area) * L;
  for (int i = 0; i < g.outh; i++) {
    const TapRun ys = tap_run<VI>(i, g.kernel_h, g.dilation_h, g.stride_h, g.h);
    for (int j = 0; j < g.outw; j++) {
      const TapRun xs = tap_run<VI>(j, g.kernel_w, g.dilation_w, g.stride_w, g.w);
      Vec partial[kChannels];
#pragma GCC unroll 4
      for (int n = 0; n < kChannels; n++)
        partial[n] = VI::Zero();
      for (int q = 0; q < g.in_groups; q++) {
        const float* image = g.input + g.input_cstep * q;
        for (int a = 0; a < ys.count; a++) {
          const int y = ys.first + a * ys.step;
          const int sy = ys.source + a * ys.source_step;
          for (int b = 0; b < xs.count; b++) {
            const int x = xs.first + b * xs.step;
            const int sx = xs.source + b * xs.source_step;
            const Vec in = VI::Load(image + (static_cast<size_t>(sy) * g.w + sx) * L);
            const size_t at = group_step * q + static_cast<size_t>(y * g.kernel_w + x) * L;
#pragma GCC unroll 4
            for (int n = 0; n < kChannels; n++) {
              const Vec e = VI::Load(g.weights + g.weights_cstep * (o0 + n) + at);
              if constexpr (Level::kFused)
                partial[n] = VI::MulAdd(in, e, partial[n]);
              else
                partial[n] = VI::Add(partial[n], VI::Mul(in, e));
            }
          }
        }
      }
      for (int n = 0; n < kChannels; n++) {
        alignas(64) float lanes[L];
        VI::Store(lanes, partial[n]);
        for (int half = L / 2; half >= 2; half /= 2)
          for (int k = 0; k < half; k++)
            lanes[k] += lanes[k + half];
        const float bias = g.bias ? g.bias[o0 + n] : 0.f;
        const float sum = (bias + lanes[0]) + lanes[1];
        g.output[g.output_cstep * (o0 + n) + static_cast<size_t>(i) * g.outw + j] =
            apply_activation_scalar(sum, g.activation_type, *g.activation_args);
      }
    }
  }
}

template <typename Level, typename VI>
void direct_to_scalar(const DeconvolutionGeometry& g) {
  int o = 0;
  for (; o + 4 <= g.out_groups; o += 4)
    direct_to_scalar_channels<Level, VI, 4>(g, o);
  for (; o < g.out_groups; o++)
    direct_to_scalar_channels<Level, VI, 1>(g, o);
}

// kChannels output channels from o0, both packings 1: each output the sum
// from its bias of weight × input in the order input channel, kernel row,
// kernel column.
template <typename Level, int kChannels>
void direct_scalar_channels(const DeconvolutionGeometry& g, int o0) {
  const int area = g.kernel_w * g.kernel_h;
  for (int i = 0; i < g.outh; i++) {
    const TapRun ys = tap_run<Level>(i, g.kernel_h, g.dilation_h, g.stride_h, g.h);
    for (int j = 0; j < g.outw; j++) {
      const TapRun xs = tap_run<Level>(j, g.kernel_w, g.dilation_w, g.stride_w, g.w);
      float sum[kChannels];
      for (int n = 0; n < kChannels; n++)
        sum[n] = g.bias ? g.bias[o0 + n] : 0.f;
      for (int q = 0; q < g.in_groups; q++) {
        const float* image = g.input + g.input_cstep * q;
        for (int a = 0; a < ys.count; a++) {
          const int y = ys.first + a * ys.step;
          const int sy = ys.source + a * ys.source_step;
          for (int b = 0; b < xs.count; b++) {
            const int x = xs.first + b * xs.step;
            const int sx = xs.source + b * xs.source_step;
            const float v = image[static_cast<size_t>(sy) * g.w + sx];
            const size_t at = static_cast<size_t>(q) * area + y * g.kernel_w + x;
            for (int n = 0; n < kChannels; n++) {
              const float e = g.weights[g.weights_cstep * (o0 + n) + at];
              if constexpr (Level::kFused)
                sum[n] = std::fma(e, v, sum[n]);
              else
                sum[n] = sum[n] + e * v;
            }
          }
        }
      }
      for (int n = 0; n < kChannels; n++) {
        g.output[g.output_cstep * (o0 + n) + static_cast<size_t>(i) * g.outw + j] =
            apply_activation_scalar(sum[n], g.activation_type, *g.activation_args);
      }
    }
  }
}

template <typename Level>
void direct_scalar(const DeconvolutionGeometry& g) {
  int o = 0;
  for (; o + 4 <= g.out_groups; o += 4)
    direct_scalar_channels<Level, 4>(g, o);
  for (; o < g.out_groups; o++)
    direct_scalar_channels<Level, 1>(g, o);
}

template <typename Level, typename VO>
void direct_vector_from(const DeconvolutionGeometry& g) {
  constexpr int kMax = Level::kMaxPacking;
  switch (g.in_pack) {
    case 16:
      if constexpr (kMax >= 16)
        direct_vector<Level, VO, 16>(g);
      break;
    case 8:
      if constexpr (kMax >= 8)
        direct_vector<Level, VO, 8>(g);
      break;
    case 4:
      direct_vector<Level, VO, 4>(g);
      break;
    default:
      direct_vector<Level, VO, 1>(g);
      break;
  }
}

template <typename Level>
void direct(const DeconvolutionGeometry& g) {
  constexpr int kMax = Level::kMaxPacking;
  switch (g.out_pack) {
    case 16:
      if constexpr (kMax >= 16)
        direct_vector_from<Level, typename Level::V16>(g);
      return;
    case 8:
      if constexpr (kMax >= 8)
        direct_vector_from<Level, typename Level::V8>(g);
      return;
    case 4:
      direct_vector_from<Level, typename Level::V4>(g);
      return;
    default:
      break;
  }
  switch (g.in_pack) {
    case 16:
      if constexpr (kMax >= 16)
        direct_to_scalar<Level, typename Level::V16>(g);
      return;
    case 8:
      if constexpr (kMax >= 8)
        direct_to_scalar<Level, typename Level::V8>(g);
      return;
    case 4:
      direct_to_scalar<Level, typename Level::V4>(g);
      return;
    default:
      direct_scalar<Level>(g);
      return;
  }
}

// The scatter at output packing V::kLanes (V null_type-free: P of 1 runs
// scalar adds).
template <typename V, int P>
void scatter_packed(const DeconvolutionGeometry& g) {
  const int area = g.kernel_w * g.kernel_h;
  const size_t row_step = static_cast<size_t>(g.outw) * g.stride_h * P;
  const size_t column_step = static_cast<size_t>(g.stride_w) * P;
  for (int gq = 0; gq < g.out_groups; gq++) {
    float* out = g.output + g.output_cstep * gq;
    // The whole channel step, so the gap past outw·outh holds the bias too.
    const size_t elements = g.output_cstep / P;
    if constexpr (P == 1) {
      const float bias = g.bias ? g.bias[gq] : 0.f;
      for (size_t n = 0; n < elements; n++)
        out[n] = bias;
    } else {
      const typename V::Vec bias =
          g.bias ? V::Load(g.bias + static_cast<size_t>(gq) * P) : V::Zero();
      for (size_t n = 0; n < elements; n++)
        V::Store(out + n * P, bias);
    }
    if (g.w <= 0 || g.h <= 0)
      continue;
    for (int ky = 0; ky < g.kernel_h; ky++) {
      for (int kx = 0; kx < g.kernel_w; kx++) {
        const float* src = g.col + g.col_row_step * (static_cast<size_t>(gq) * area +
                                                     static_cast<size_t>(ky) * g.kernel_w + kx);
        float* origin = out + (static_cast<size_t>(ky) * g.dilation_h * g.outw +
                               static_cast<size_t>(kx) * g.dilation_w) *
                                  P;
        for (int sy = 0; sy < g.h; sy++) {
          float* dst = origin + row_step * sy;
          for (int sx = 0; sx < g.w; sx++, dst += column_step, src += P) {
            if constexpr (P == 1)
              *dst += *src;
            else
              V::Store(dst, V::Add(V::Load(dst), V::Load(src)));
          }
        }
      }
    }
  }
}

template <typename Level>
void scatter(const DeconvolutionGeometry& g) {
  constexpr int kMax = Level::kMaxPacking;
  switch (g.out_pack) {
    case 16:
      if constexpr (kMax >= 16)
        scatter_packed<typename Level::V16, 16>(g);
      return;
    case 8:
      if constexpr (kMax >= 8)
        scatter_packed<typename Level::V8, 8>(g);
      return;
    case 4:
      scatter_packed<typename Level::V4, 4>(g);
      return;
    default:
      scatter_packed<typename Level::V4, 1>(g);
      return;
  }
}

// The fused activation of DeconvolutionDepthWise's depthwise gather on one
// finished sum of P > 1 lanes, in the class's steps (Level::ActivationSteps);
// a0 and a1 hold the first two activation arguments in every lane. Sums of
// one lane take apply_activation_scalar.
template <typename V, typename Level>
VEXA_ISA_INLINE typename V::Vec apply_activation_packed(typename V::Vec v,
                                                        int activation,
                                                        typename V::Vec a0,
                                                        typename V::Vec a1) {
  return vector_math::apply_activation_vector<V, typename Level::ActivationSteps>(v, activation, a0,
                                                                                  a1);
}

// The depthwise gather of DeconvolutionDepthWise: channel block b of the
// output (V::kLanes channels, or one for P 1) from the same block of the
// input through its turned kernels (weights_cstep floats per block, element
// t of P lanes), bias first; g.in_groups = g.out_groups blocks.
template <typename V, int P, typename Level>
void depthwise_packed(const DeconvolutionGeometry& g) {
  for (int b = 0; b < g.out_groups; b++) {
    float* out = g.output + g.output_cstep * b;
    const float* image = g.input + g.input_cstep * b;
    const float* kernel = g.weights + g.weights_cstep * b;
    if constexpr (P == 1) {
      const float bias = g.bias ? g.bias[b] : 0.f;
      for (int i = 0; i < g.outh; i++) {
        for (int j = 0; j < g.outw; j++) {
          float sum = bias;
          for (int y = 0; y < g.kernel_h; y++) {
            const int sy = source_index<Level>(i, y, g.kernel_h, g.dilation_h, g.stride_h, g.h);
            if (sy < 0)
              continue;
            for (int x = 0; x < g.kernel_w; x++) {
              const int sx = source_index<Level>(j, x, g.kernel_w, g.dilation_w, g.stride_w, g.w);
              if (sx < 0)
                continue;
              const float v = image[static_cast<size_t>(sy) * g.w + sx];
              const float e = kernel[y * g.kernel_w + x];
              if constexpr (Level::kFused)
                sum = std::fma(e, v, sum);
              else
                sum += e * v;
            }
          }
          out[static_cast<size_t>(i) * g.outw + j] =
              apply_activation_scalar(sum, g.activation_type, *g.activation_args);
        }
      }
    } else {
      using Vec = typename V::Vec;
      const Vec bias = g.bias ? V::Load(g.bias + static_cast<size_t>(b) * P) : V::Zero();
      const Vec a0 = V::Set1(g.activation_a0);
      const Vec a1 = V::Set1(g.activation_a1);
      for (int i = 0; i < g.outh; i++) {
        for (int j = 0; j < g.outw; j++) {
          Vec sum = bias;
          for (int y = 0; y < g.kernel_h; y++) {
            const int sy = source_index<V>(i, y, g.kernel_h, g.dilation_h, g.stride_h, g.h);
            if (sy < 0)
              continue;
            for (int x = 0; x < g.kernel_w; x++) {
              const int sx = source_index<V>(j, x, g.kernel_w, g.dilation_w, g.stride_w, g.w);
              if (sx < 0)
                continue;
              sum = V::MulAdd(V::Load(kernel + static_cast<size_t>(y * g.kernel_w + x) * P),
                              V::Load(image + (static_cast<size_t>(sy) * g.w + sx) * P), sum);
            }
          }
          V::Store(out + (static_cast<size_t>(i) * g.outw + j) * P,
                   apply_activation_packed<V, Level>(sum, g.activation_type, a0, a1));
        }
      }
    }
  }
}

template <typename Level>
void depthwise(const DeconvolutionGeometry& g) {
  constexpr int kMax = Level::kMaxPacking;
  switch (g.out_pack) {
    case 16:
      if constexpr (kMax >= 16)
        depthwise_packed<typename Level::V16, 16, Level>(g);
      return;
    case 8:
      if constexpr (kMax >= 8)
        depthwise_packed<typename Level::V8, 8, Level>(g);
      return;
    case 4:
      depthwise_packed<typename Level::V4, 4, Level>(g);
      return;
    default:
      depthwise_packed<typename Level::V4, 1, Level>(g);
      return;
  }
}

}  // namespace deconvolution_kernels
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_DECONVOLUTION_KERNELS_H_
