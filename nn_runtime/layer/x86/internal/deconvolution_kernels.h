// The Deconvolution kernels of the x86 classes (x86/deconvolution_x86.h),
// written once over a level's lane types and instantiated in each ISA file:
//
//   struct Level {
//     using V4 = ...; using V8 = ...; using V16 = ...;  // unused ones: any
//     static constexpr int kMaxPacking = 8;
//     static constexpr bool kFused = true;             // scalar multiply-adds
//   };
//   deconvolution_kernels::direct<Level>(geometry);
//   deconvolution_kernels::scatter<Level>(geometry);
//
// direct: one output element (out_pack floats) at a time in storage order,
// from its bias; for each kernel row and column whose input pixel exists (the
// stride divides its offset; tested once per position, not per input group),
// for each input group, each input lane broadcast and multiplied by its run
// of out_pack weights onto four or eight partial sums (by lane, or by input
// group at packing 1; added at the end); outputs
// of packing 1 from packed input keep a partial vector of in_pack lanes and
// fold it at the end. Then the fused activation and one store.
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

// The fused activation of a finished packed sum, lane by lane: the vector
// form of apply_activation_scalar (vector_activation.h; exp and log as
// polynomials, divisions as a refined reciprocal estimate). Leaky ReLU on
// 16 lanes multiplies only the negative lanes by the slope, so a NaN sum
// stays NaN and −0 stays −0; on 4 and 8 lanes it is
// max(x, 0) + slope · min(x, 0), where a NaN becomes 0.
template <typename V>
inline typename V::Vec apply_activation_packed(int activation_type,
                                               typename V::Vec a0,
                                               typename V::Vec a1,
                                               typename V::Vec v) {
  if constexpr (V::kLanes == 16) {
    if (activation_type == 2)
      return V::MulWhere(V::Less(v, V::Zero()), v, a0);
  }
  return vector_math::vector_activation<V>(activation_type, a0, a1, v);
}

// Output packing VO::kLanes from input packing kInPack.
template <typename VO, int kInPack>
void direct_vector(const DeconvolutionGeometry& g) {
  using Vec = typename VO::Vec;
  constexpr int P = VO::kLanes;
  const int area = g.kernel_w * g.kernel_h;
  // Weights of one input group to the next within an output group.
  const size_t group_step = static_cast<size_t>(area) * kInPack * P;
  const Vec a0 = VO::Set1(g.activation_a0);
  const Vec a1 = VO::Set1(g.activation_a1);
  for (int gq = 0; gq < g.out_groups; gq++) {
    float* out = g.output + g.output_cstep * gq;
    const float* weights = g.weights + g.weights_cstep * gq;
    const Vec bias = g.bias ? VO::Load(g.bias + static_cast<size_t>(gq) * P) : VO::Zero();
    for (int i = 0; i < g.outh; i++) {
      for (int j = 0; j < g.outw; j++) {
        // Partial sums, so that the multiply-adds of one output do not wait
        // on each other: by input lane, or by input group at packing 1.
        Vec acc0 = bias;
        Vec acc1 = VO::Zero();
        Vec acc2 = VO::Zero();
        Vec acc3 = VO::Zero();
        // Packings 8 and 16 keep eight.
        Vec acc4 = VO::Zero();
        Vec acc5 = VO::Zero();
        Vec acc6 = VO::Zero();
        Vec acc7 = VO::Zero();
        for (int y = 0; y < g.kernel_h; y++) {
          const int sy = source_index<VO>(i, y, g.kernel_h, g.dilation_h, g.stride_h, g.h);
          if (sy < 0)
            continue;
          for (int x = 0; x < g.kernel_w; x++) {
            const int sx = source_index<VO>(j, x, g.kernel_w, g.dilation_w, g.stride_w, g.w);
            if (sx < 0)
              continue;
            const float* in = g.input + (static_cast<size_t>(sy) * g.w + sx) * kInPack;
            const float* e = weights + static_cast<size_t>(y * g.kernel_w + x) * kInPack * P;
            if constexpr (kInPack == 1) {
              int q = 0;
              for (; q + 3 < g.in_groups; q += 4) {
                acc0 = VO::MulAdd(VO::Set1(in[0]), VO::Load(e), acc0);
                acc1 = VO::MulAdd(VO::Set1(in[g.input_cstep]), VO::Load(e + group_step), acc1);
                acc2 =
                    VO::MulAdd(VO::Set1(in[2 * g.input_cstep]), VO::Load(e + 2 * group_step), acc2);
                acc3 =
                    VO::MulAdd(VO::Set1(in[3 * g.input_cstep]), VO::Load(e + 3 * group_step), acc3);
                in += 4 * g.input_cstep;
                e += 4 * group_step;
              }
              for (; q < g.in_groups; q++, in += g.input_cstep, e += group_step)
                acc0 = VO::MulAdd(VO::Set1(in[0]), VO::Load(e), acc0);
            } else if constexpr (kInPack == 4) {
              for (int q = 0; q < g.in_groups; q++, in += g.input_cstep, e += group_step) {
                acc0 = VO::MulAdd(VO::Set1(in[0]), VO::Load(e), acc0);
                acc1 = VO::MulAdd(VO::Set1(in[1]), VO::Load(e + P), acc1);
                acc2 = VO::MulAdd(VO::Set1(in[2]), VO::Load(e + 2 * P), acc2);
                acc3 = VO::MulAdd(VO::Set1(in[3]), VO::Load(e + 3 * P), acc3);
              }
            } else {
              for (int q = 0; q < g.in_groups; q++, in += g.input_cstep, e += group_step) {
                for (int l = 0; l < kInPack; l += 8) {
                  acc0 = VO::MulAdd(VO::Set1(in[l]), VO::Load(e + l * P), acc0);
                  acc1 = VO::MulAdd(VO::Set1(in[l + 1]), VO::Load(e + (l + 1) * P), acc1);
                  acc2 = VO::MulAdd(VO::Set1(in[l + 2]), VO::Load(e + (l + 2) * P), acc2);
                  acc3 = VO::MulAdd(VO::Set1(in[l + 3]), VO::Load(e + (l + 3) * P), acc3);
                  acc4 = VO::MulAdd(VO::Set1(in[l + 4]), VO::Load(e + (l + 4) * P), acc4);
                  acc5 = VO::MulAdd(VO::Set1(in[l + 5]), VO::Load(e + (l + 5) * P), acc5);
                  acc6 = VO::MulAdd(VO::Set1(in[l + 6]), VO::Load(e + (l + 6) * P), acc6);
                  acc7 = VO::MulAdd(VO::Set1(in[l + 7]), VO::Load(e + (l + 7) * P), acc7);
                }
              }
            }
          }
        }
        Vec acc = VO::Add(VO::Add(acc0, acc1), VO::Add(acc2, acc3));
        if constexpr (kInPack >= 8)
          acc = VO::Add(acc, VO::Add(VO::Add(acc4, acc5), VO::Add(acc6, acc7)));
        acc = apply_activation_packed<VO>(g.activation_type, a0, a1, acc);
        VO::Store(out + (static_cast<size_t>(i) * g.outw + j) * P, acc);
      }
    }
  }
}

// Output packing 1 from input packing VI::kLanes (above 1).
template <typename VI>
void direct_to_scalar(const DeconvolutionGeometry& g) {
  using Vec = typename VI::Vec;
  constexpr int L = VI::kLanes;
  const int area = g.kernel_w * g.kernel_h;
  for (int gq = 0; gq < g.out_groups; gq++) {
    float* out = g.output + g.output_cstep * gq;
    const float* weights = g.weights + g.weights_cstep * gq;
    const float bias = g.bias ? g.bias[gq] : 0.f;
    for (int i = 0; i < g.outh; i++) {
      for (int j = 0; j < g.outw; j++) {
        Vec partial = VI::Zero();
        for (int y = 0; y < g.kernel_h; y++) {
          const int sy = source_index<VI>(i, y, g.kernel_h, g.dilation_h, g.stride_h, g.h);
          if (sy < 0)
            continue;
          for (int x = 0; x < g.kernel_w; x++) {
            const int sx = source_index<VI>(j, x, g.kernel_w, g.dilation_w, g.stride_w, g.w);
            if (sx < 0)
              continue;
            const float* in = g.input + (static_cast<size_t>(sy) * g.w + sx) * L;
            const float* e = weights + static_cast<size_t>(y * g.kernel_w + x) * L;
            for (int q = 0; q < g.in_groups;
                 q++, in += g.input_cstep, e += static_cast<size_t>(area) * L)
              partial = VI::MulAdd(VI::Load(in), VI::Load(e), partial);
          }
        }
        // Folded by halves down to two lanes: ((bias + s0) + s1).
        alignas(64) float lanes[L];
        VI::Store(lanes, partial);
        for (int n = L / 2; n >= 2; n /= 2)
          for (int k = 0; k < n; k++)
            lanes[k] += lanes[k + n];
        const float sum = (bias + lanes[0]) + lanes[1];
        out[static_cast<size_t>(i) * g.outw + j] =
            apply_activation_scalar(sum, g.activation_type, *g.activation_args);
      }
    }
  }
}

// Both packings 1.
template <typename Level>
void direct_scalar(const DeconvolutionGeometry& g) {
  const int area = g.kernel_w * g.kernel_h;
  for (int gq = 0; gq < g.out_groups; gq++) {
    float* out = g.output + g.output_cstep * gq;
    const float* weights = g.weights + g.weights_cstep * gq;
    const float bias = g.bias ? g.bias[gq] : 0.f;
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
            const float* in = g.input + static_cast<size_t>(sy) * g.w + sx;
            const float* e = weights + y * g.kernel_w + x;
            for (int q = 0; q < g.in_groups; q++, in += g.input_cstep, e += area) {
              if constexpr (Level::kFused)
                sum = std::fma(*e, *in, sum);
              else
                sum += *e * *in;
            }
          }
        }
        out[static_cast<size_t>(i) * g.outw + j] =
            apply_activation_scalar(sum, g.activation_type, *g.activation_args);
      }
    }
  }
}

template <typename VO>
void direct_vector_from(const DeconvolutionGeometry& g, int max_in_pack) {
  switch (g.in_pack) {
    case 16:
      if (max_in_pack >= 16)
        direct_vector<VO, 16>(g);
      break;
    case 8:
      if (max_in_pack >= 8)
        direct_vector<VO, 8>(g);
      break;
    case 4:
      direct_vector<VO, 4>(g);
      break;
    default:
      direct_vector<VO, 1>(g);
      break;
  }
}

template <typename Level>
void direct(const DeconvolutionGeometry& g) {
  constexpr int kMax = Level::kMaxPacking;
  switch (g.out_pack) {
    case 16:
      if constexpr (kMax >= 16)
        direct_vector_from<typename Level::V16>(g, kMax);
      return;
    case 8:
      if constexpr (kMax >= 8)
        direct_vector_from<typename Level::V8>(g, kMax);
      return;
    case 4:
      direct_vector_from<typename Level::V4>(g, kMax);
      return;
    default:
      break;
  }
  switch (g.in_pack) {
    case 16:
      if constexpr (kMax >= 16)
        direct_to_scalar<typename Level::V16>(g);
      return;
    case 8:
      if constexpr (kMax >= 8)
        direct_to_scalar<typename Level::V8>(g);
      return;
    case 4:
      direct_to_scalar<typename Level::V4>(g);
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
                   apply_activation_packed<V>(g.activation_type, a0, a1, sum));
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
