// The direct single-precision Convolution kernels of the baseline level and
// their weight layouts (internal/convolution_packed.h).
#include <emmintrin.h>

#include <cstddef>
#include <type_traits>
#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/x86/internal/convolution_packed.h"
#include "nn_runtime/layer/x86/internal/level_sse2.h"
#include "nn_runtime/layer/x86/internal/vector_activation.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace {

// Channel groups of the packed layouts: 4 while 4 remain, then 2, then 1.
int conv_group_size(int first, int count) {
  if (first + 3 < count)
    return 4;
  if (first + 1 < count)
    return 2;
  return 1;
}

// The weight channel of the output group that starts at `first`.
int conv_group_channel(int first) {
  return first / 4 + (first % 4) / 2 + first % 2;
}

// The lanes of one input group as the kernel reads them: lane l of the
// input at float offset `o` of an output's window is lane[l][o].
struct ConvInputGroup {
  int first;
  int size;
  const float* lane[4];
  // Floats from the start of this group's weights in its output group's
  // weight channel.
  size_t weight_offset;
};

std::vector<ConvInputGroup> conv_input_groups(const Mat& bottom, int output_group, int area) {
  const int pi = bottom.packing;
  const int K = bottom.c * pi;
  const size_t stride = bottom.cstep * pi;
  const float* in = static_cast<const float*>(bottom.data);
  std::vector<ConvInputGroup> groups;
  size_t offset = 0;
  for (int p = 0; p < K;) {
    ConvInputGroup g;
    g.first = p;
    g.size = pi == 4 ? 4 : conv_group_size(p, K);
    for (int l = 0; l < 4; l++) {
      const int lane = l < g.size ? l : 0;
      g.lane[l] = pi == 4 ? in + (p / 4) * stride + lane : in + (p + lane) * stride;
    }
    g.weight_offset = offset;
    offset += static_cast<size_t>(area) * output_group * g.size;
    groups.push_back(g);
    p += g.size;
  }
  return groups;
}

// Sums of a block of 4 output channels for kCount outputs of one row whose
// windows start `step` floats apart, all input groups. Each output keeps
// four accumulators A0..A3, one per input lane (A0 from the bias): lane l of
// every input group of 4 and of 2 feeds Al, single channels feed A0, input
// groups in order and kernel positions in order within each; the result is
// ((A2 + A3) + A1) + A0.
template <int kCount>
inline void conv_packed_sum4(const std::vector<ConvInputGroup>& groups,
                             const float* weights,
                             const int* offsets,
                             int area,
                             size_t start,
                             size_t step,
                             __m128 bias,
                             __m128* sums) {
  __m128 acc[kCount][4];
  for (int t = 0; t < kCount; t++) {
    acc[t][0] = bias;
    acc[t][1] = acc[t][2] = acc[t][3] = _mm_setzero_ps();
  }
  for (const ConvInputGroup& g : groups) {
    const float* w = weights + g.weight_offset;
    // The lane count fixed per branch, so that the accumulators stay in
    // registers.
    auto add_lanes = [&](auto lanes, size_t o) {
      constexpr int kLanes = decltype(lanes)::value;
      for (int l = 0; l < kLanes; l++) {
        const __m128 wl = _mm_load_ps(w + 4 * l);
        for (int t = 0; t < kCount; t++)
          acc[t][l] = _mm_add_ps(acc[t][l], _mm_mul_ps(_mm_set1_ps(g.lane[l][o + t * step]), wl));
      }
      w += 4 * kLanes;
    };
    for (int k = 0; k < area; k++) {
      const size_t o = start + offsets[k];
      if (g.size == 4)
        add_lanes(std::integral_constant<int, 4>(), o);
      else if (g.size == 2)
        add_lanes(std::integral_constant<int, 2>(), o);
      else
        add_lanes(std::integral_constant<int, 1>(), o);
    }
  }
  for (int t = 0; t < kCount; t++)
    sums[t] = _mm_add_ps(_mm_add_ps(_mm_add_ps(acc[t][2], acc[t][3]), acc[t][1]), acc[t][0]);
}

// The values of an output group of og = 2 or 1 channels at one output
// position, into values[0 .. og − 1]. Input groups of 4 feed a 4-lane
// accumulator per output (lane by lane, from 0), reduced after them as
// (h1 + h3) + ((h0 + h2) + bias) for a pair and ((h0 + h2) + bias) + (h1 + h3)
// for one output; the groups of 2 and single channels then add their
// products one by one. The lanes summed as scalars give the vector's bits.
template <int og>
void conv_packed_sum_small(const std::vector<ConvInputGroup>& groups,
                           const float* weights,
                           const int* offsets,
                           int area,
                           size_t start,
                           const float* bias,
                           float* values) {
  float h[og][4] = {};
  size_t next = 0;
  for (; next < groups.size() && groups[next].size == 4; next++) {
    const ConvInputGroup& g = groups[next];
    const float* w = weights + g.weight_offset;
    for (int k = 0; k < area; k++, w += 4 * og) {
      const size_t o = start + offsets[k];
      // Output by output, the 4 input lanes each.
      for (int j = 0; j < og; j++)
        for (int l = 0; l < 4; l++)
          h[j][l] = h[j][l] + g.lane[l][o] * w[j * 4 + l];
    }
  }
  float out[og];
  for (int j = 0; j < og; j++) {
    const float b = bias ? bias[j] : 0.f;
    out[j] = og == 2 ? (h[j][1] + h[j][3]) + ((h[j][0] + h[j][2]) + b)
                     : ((h[j][0] + h[j][2]) + b) + (h[j][1] + h[j][3]);
  }
  for (; next < groups.size(); next++) {
    const ConvInputGroup& g = groups[next];
    const float* w = weights + g.weight_offset;
    for (int k = 0; k < area; k++, w += og * g.size) {
      const size_t o = start + offsets[k];
      // Input lane by input lane, the outputs' weights each.
      for (int l = 0; l < g.size; l++)
        for (int j = 0; j < og; j++)
          out[j] = out[j] + g.lane[l][o] * w[l * og + j];
    }
  }
  for (int j = 0; j < og; j++)
    values[j] = out[j];
}

}  // namespace

void conv3x3_pack1to4_pack_weights(const Mat& weight_data,
                                   Mat& weight_data_packed,
                                   int K,
                                   int M,
                                   int kernel_w,
                                   int kernel_h,
                                   int e,
                                   int oe) {
  const int area = kernel_w * kernel_h;
  weight_data_packed.create(area, K / e, M / oe, 4u * e * oe, e * oe, nullptr);
  if (weight_data_packed.empty() || oe > M || e > K || area < 1)
    return;
  const float* w = static_cast<const float*>(weight_data.data);
  for (int q = 0; q + oe - 1 < M; q += oe) {
    float* out =
        static_cast<float*>(weight_data_packed.data) + weight_data_packed.cstep * (q / oe) * e * oe;
    for (int p = 0; p + e - 1 < K; p += e)
      for (int k = 0; k < area; k++)
        for (int l = 0; l < e; l++)
          for (int j = 0; j < oe; j++)
            *out++ = w[(static_cast<size_t>(q + j) * K + p + l) * area + k];
  }
}

void conv_packed_pack_weights(const Mat& weight_data,
                              Mat& weight_data_packed,
                              int K,
                              int M,
                              int kernel_w,
                              int kernel_h) {
  const int area = kernel_w * kernel_h;
  const int a = K >= 4 ? 4 : K >= 2 ? 2 : 1;
  const int b = M >= 4 ? 4 : M >= 2 ? 2 : 1;
  weight_data_packed.create(area * a * b, K / 4 + (K % 4) / 2 + K % 2, M / 4 + (M % 4) / 2 + M % 2,
                            4u, nullptr);
  if (weight_data_packed.empty())
    return;
  const float* w = static_cast<const float*>(weight_data.data);
  auto weight = [&](int o, int i, int k) { return w[(static_cast<size_t>(o) * K + i) * area + k]; };
  for (int L = 0; L < M;) {
    const int og = conv_group_size(L, M);
    float* out = static_cast<float*>(weight_data_packed.data) +
                 weight_data_packed.cstep * conv_group_channel(L);
    for (int p = 0; p < K;) {
      const int ig = conv_group_size(p, K);
      for (int k = 0; k < area; k++) {
        if (og == 2 && ig == 4) {
          for (int j = 0; j < 2; j++)
            for (int l = 0; l < 4; l++)
              *out++ = weight(L + j, p + l, k);
        } else {
          for (int l = 0; l < ig; l++)
            for (int j = 0; j < og; j++)
              *out++ = weight(L + j, p + l, k);
        }
      }
      p += ig;
    }
    L += og;
  }
}

namespace {

// A 3×3 kernel from packing 1 to packing 4 with stride S. Each block of up
// to 4 outputs of a row keeps its sums in registers over every input
// channel and is stored once; the 9 weight vectors of a channel come from
// L1 for each block. (Two output packs per block spill registers on SSE2
// and run slower.)
template <int S, int kCount>
inline void conv3x3_pack1to4_block(const Mat& bottom,
                                   const float* kernel,
                                   __m128 bias,
                                   int y,
                                   int x,
                                   float* out) {
  const int w = bottom.w;
  __m128 acc[kCount];
  for (int t = 0; t < kCount; t++)
    acc[t] = bias;
  for (int q = 0; q < bottom.c; q++) {
    const float* k = kernel + q * 36;
    const float* r0 = static_cast<const float*>(bottom.data) + bottom.cstep * q +
                      static_cast<size_t>(y) * S * w + static_cast<size_t>(x) * S;
    for (int ky = 0; ky < 3; ky++, r0 += w) {
      const __m128 w0 = _mm_load_ps(k + ky * 12);
      const __m128 w1 = _mm_load_ps(k + ky * 12 + 4);
      const __m128 w2 = _mm_load_ps(k + ky * 12 + 8);
      for (int t = 0; t < kCount; t++) {
        const float* r = r0 + t * S;
        acc[t] = _mm_add_ps(acc[t], _mm_mul_ps(_mm_set1_ps(r[0]), w0));
        acc[t] = _mm_add_ps(acc[t], _mm_mul_ps(_mm_set1_ps(r[1]), w1));
        acc[t] = _mm_add_ps(acc[t], _mm_mul_ps(_mm_set1_ps(r[2]), w2));
      }
    }
  }
  for (int t = 0; t < kCount; t++)
    _mm_store_ps(out + (x + t) * 4, acc[t]);
}

template <int S>
void conv3x3_pack1to4(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  const int outw = top.w;
  const int outh = top.h;
  for (int p = 0; p < top.c; p++) {
    float* out = static_cast<float*>(top.data) + top.cstep * p * 4;
    const __m128 b = bias ? _mm_loadu_ps(bias + p * 4) : _mm_setzero_ps();
    const float* kernel = static_cast<const float*>(weights.data) + weights.cstep * p * 4;
    for (int y = 0; y < outh; y++) {
      float* row = out + static_cast<size_t>(y) * outw * 4;
      int x = 0;
      for (; x + 3 < outw; x += 4)
        conv3x3_pack1to4_block<S, 4>(bottom, kernel, b, y, x, row);
      for (; x < outw; x++)
        conv3x3_pack1to4_block<S, 1>(bottom, kernel, b, y, x, row);
    }
  }
}

// The fused activation of one 4-lane sum by the convolution steps. Out of
// line: inlined, its polynomials kept the store of every pixel out of line,
// a call per pixel even without an activation.
__attribute__((noinline)) __m128 conv_packed_activate(int activation_type,
                                                      __m128 a0,
                                                      __m128 a1,
                                                      __m128 v) {
  return convolution_math::apply_activation_vector<V4>(v, activation_type, a0, a1);
}

}  // namespace

void conv3x3s1_pack1to4_sse2(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  conv3x3_pack1to4<1>(bottom, top, weights, bias);
}

void conv3x3s2_pack1to4_sse2(const Mat& bottom, Mat& top, const Mat& weights, const float* bias) {
  conv3x3_pack1to4<2>(bottom, top, weights, bias);
}

void conv_packed_sse2(const Mat& bottom,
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
  const int pi = bottom.packing;
  const int po = top.packing;
  const int w = bottom.w;
  const int outw = top.w;
  const int outh = top.h;
  const int M = top.c * po;
  const int area = kernel_w * kernel_h;
  std::vector<int> offsets(area);
  for (int y = 0, k = 0; y < kernel_h; y++)
    for (int x = 0; x < kernel_w; x++)
      offsets[k++] = (y * dilation_h * w + x * dilation_w) * pi;

  const float* args = static_cast<const float*>(activation_args.data);
  const int arg_count = activation_args.empty() ? 0 : static_cast<int>(activation_args.total());
  const __m128 a0 = _mm_set1_ps(arg_count > 0 ? args[0] : 0.f);
  const __m128 a1 = _mm_set1_ps(arg_count > 1 ? args[1] : 0.f);
  const size_t out_stride = top.cstep * po;
  const size_t step = static_cast<size_t>(stride_w) * pi;
  const bool activate =
      activation_type >= kActivationReLU && activation_type <= kActivationHardSwish;

  for (int L = 0; L < M;) {
    const int og = po == 4 ? 4 : conv_group_size(L, M);
    const std::vector<ConvInputGroup> groups = conv_input_groups(bottom, og, area);
    const float* wch =
        static_cast<const float*>(weights.data) + weights.cstep * conv_group_channel(L);
    for (int i = 0; i < outh; i++) {
      const size_t row_start = static_cast<size_t>(i) * stride_h * w * pi;
      if (og == 4) {
        const __m128 b = bias ? _mm_loadu_ps(bias + L) : _mm_setzero_ps();
        auto store = [&](int j, __m128 v) {
          if (activate)
            v = conv_packed_activate(activation_type, a0, a1, v);
          const size_t pix = static_cast<size_t>(i) * outw + j;
          if (po == 4) {
            _mm_storeu_ps(static_cast<float*>(top.data) + (L / 4) * out_stride + pix * 4, v);
          } else {
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, v);
            for (int l = 0; l < 4; l++)
              static_cast<float*>(top.data)[(L + l) * out_stride + pix] = lanes[l];
          }
        };
        int j = 0;
        __m128 sums[4];
        for (; j + 3 < outw; j += 4) {
          conv_packed_sum4<4>(groups, wch, offsets.data(), area, row_start + j * step, step, b,
                              sums);
          for (int t = 0; t < 4; t++)
            store(j + t, sums[t]);
        }
        for (; j + 1 < outw; j += 2) {
          conv_packed_sum4<2>(groups, wch, offsets.data(), area, row_start + j * step, step, b,
                              sums);
          for (int t = 0; t < 2; t++)
            store(j + t, sums[t]);
        }
        for (; j < outw; j++) {
          conv_packed_sum4<1>(groups, wch, offsets.data(), area, row_start + j * step, step, b,
                              sums);
          store(j, sums[0]);
        }
      } else {
        for (int j = 0; j < outw; j++) {
          const size_t pix = static_cast<size_t>(i) * outw + j;
          float values[2];
          if (og == 2)
            conv_packed_sum_small<2>(groups, wch, offsets.data(), area, row_start + j * step,
                                     bias ? bias + L : nullptr, values);
          else
            conv_packed_sum_small<1>(groups, wch, offsets.data(), area, row_start + j * step,
                                     bias ? bias + L : nullptr, values);
          for (int o = 0; o < og; o++) {
            static_cast<float*>(top.data)[(L + o) * out_stride + pix] =
                apply_activation_scalar(values[o], activation_type, activation_args);
          }
        }
      }
    }
    L += og;
  }
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
