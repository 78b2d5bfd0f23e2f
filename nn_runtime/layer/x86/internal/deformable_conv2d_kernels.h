// The DeformableConv2D kernels (x86/deformable_conv2d_x86.h), written once
// over a level's lane types and instantiated in each ISA file:
//
//   static const DeformableConv2DKernels kernels = {
//       &deformable_fill_columns<DeformLevel>, &deformable_direct<DeformLevel>};
//
// Level: kMaxPacking (4, 8 or 16) and V4, V8, V16 (the lane types up to
// kMaxPacking; the wider names may alias narrower ones and are never used);
// at kMaxPacking 16 also scalar_output_sum and scalar_sum, the sums of an
// output of packing 1.
// One packed element of an input group is sampled as a whole vector: the
// four corners weighted, summed, and scaled by the mask. Include only from
// ISA code, with the level struct in an unnamed namespace so that every
// instantiation stays inside its object.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_DEFORMABLE_CONV2D_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_DEFORMABLE_CONV2D_KERNELS_H_

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/layer/internal/deformable_sampling.h"
#include "nn_runtime/layer/x86/deformable_conv2d_x86.h"
#include "nn_runtime/layer/x86/internal/vector_activation.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace deformable_kernels {

// One corner element of a packed group: zeros for an absent corner, which
// is not read.
template <typename V>
inline typename V::Vec corner_element(const float* group, bool present, size_t offset) {
  return present ? V::Load(group + offset * V::kLanes) : V::Zero();
}

// The masked sample of one packed element (V::kLanes channels) at `s`.
template <typename V>
inline void sample_group(const float* group, const DeformableSample& s, float m, float* dst) {
  typename V::Vec v = V::Mul(corner_element<V>(group, s.has_tl, s.tl), V::Set1(s.w_tl));
  v = V::MulAdd(corner_element<V>(group, s.has_tr, s.tr), V::Set1(s.w_tr), v);
  v = V::MulAdd(corner_element<V>(group, s.has_bl, s.bl), V::Set1(s.w_bl), v);
  v = V::MulAdd(corner_element<V>(group, s.has_br, s.br), V::Set1(s.w_br), v);
  V::Store(dst, V::Mul(v, V::Set1(m)));
}

template <typename Level>
inline void sample_element(const float* group,
                           int in_pack,
                           const DeformableSample& s,
                           float m,
                           float* dst) {
  if constexpr (Level::kMaxPacking >= 16) {
    if (in_pack == 16)
      return sample_group<typename Level::V16>(group, s, m, dst);
  }
  if constexpr (Level::kMaxPacking >= 8) {
    if (in_pack == 8)
      return sample_group<typename Level::V8>(group, s, m, dst);
  }
  if (in_pack == 4)
    return sample_group<typename Level::V4>(group, s, m, dst);
  *dst = deformable_bilinear(group, s) * m;
}

// Where kernel element t of output position (oy, ox) reads the input.
static inline DeformableSample deformable_sample_at(const DeformableConv2D& layer,
                                                    const std::vector<Mat>& bottoms,
                                                    int oy,
                                                    int ox,
                                                    int ky,
                                                    int kx,
                                                    float* mask_value) {
  const Mat& input = bottoms[0];
  const Mat& offsets = bottoms[1];
  const int t = ky * layer.kernel_w + kx;
  const size_t at = static_cast<size_t>(oy) * offsets.w + ox;
  *mask_value = bottoms.size() == 3 ? deformable_lane(bottoms[2], t, at) : 1.f;
  const float y =
      static_cast<float>(1LL * oy * layer.stride_h - layer.pad_top + 1LL * ky * layer.dilation_h) +
      deformable_lane(offsets, 2 * t, at);
  const float x =
      static_cast<float>(1LL * ox * layer.stride_w - layer.pad_left + 1LL * kx * layer.dilation_w) +
      deformable_lane(offsets, 2 * t + 1, at);
  return deformable_sample(y, x, input.w, input.h);
}

template <typename Level>
void deformable_fill_columns(const DeformableConv2D_x86& layer,
                             const std::vector<Mat>& bottoms,
                             int outw,
                             int outh,
                             Mat& columns) {
  const Mat& input = bottoms[0];
  const int in_pack = layer.in_pack;
  const int groups = input.c;
  const int maxk = layer.kernel_w * layer.kernel_h;
  const size_t row_floats = static_cast<size_t>(columns.w) * in_pack;
  float* out = static_cast<float*>(columns.data);
  const float* in = static_cast<const float*>(input.data);
  const size_t group_floats = input.cstep * in_pack;
  for (int ky = 0; ky < layer.kernel_h; ky++) {
    for (int kx = 0; kx < layer.kernel_w; kx++) {
      const int t = ky * layer.kernel_w + kx;
      for (int oy = 0; oy < outh; oy++) {
        for (int ox = 0; ox < outw; ox++) {
          float m;
          const DeformableSample s = deformable_sample_at(layer, bottoms, oy, ox, ky, kx, &m);
          const size_t element = (static_cast<size_t>(oy) * outw + ox) * in_pack;
          for (int cp = 0; cp < groups; cp++) {
            float* dst = out + (static_cast<size_t>(cp) * maxk + t) * row_floats + element;
            if (s.valid)
              sample_element<Level>(in + cp * group_floats, in_pack, s, m, dst);
            else
              std::memset(dst, 0, sizeof(float) * in_pack);
          }
        }
      }
    }
  }
}

// sum + a·b: one rounding at a fused level, a multiply then an add at the
// others.
template <typename Level>
inline float multiply_add(float a, float b, float sum) {
  if constexpr (Level::V4::kFused)
    return std::fmaf(a, b, sum);
  else
    return sum + a * b;
}

template <typename V>
inline float lane_sum(typename V::Vec v) {
  float lanes[V::kLanes];
  V::Store(lanes, v);
  float sum = 0.f;
  for (int l = 0; l < V::kLanes; l++)
    sum += lanes[l];
  return sum;
}

// Σ a[i]·b[i] over n floats, the widest vectors first.
template <typename Level>
inline float dot(const float* a, const float* b, int n) {
  float sum = 0.f;
  int i = 0;
  if constexpr (Level::kMaxPacking >= 16) {
    using V = typename Level::V16;
    typename V::Vec acc = V::Zero();
    for (; i + 16 <= n; i += 16)
      acc = V::MulAdd(V::Load(a + i), V::Load(b + i), acc);
    sum += lane_sum<V>(acc);
  }
  if constexpr (Level::kMaxPacking >= 8) {
    using V = typename Level::V8;
    typename V::Vec acc = V::Zero();
    for (; i + 8 <= n; i += 8)
      acc = V::MulAdd(V::Load(a + i), V::Load(b + i), acc);
    sum += lane_sum<V>(acc);
  }
  {
    using V = typename Level::V4;
    typename V::Vec acc = V::Zero();
    for (; i + 4 <= n; i += 4)
      acc = V::MulAdd(V::Load(a + i), V::Load(b + i), acc);
    sum += lane_sum<V>(acc);
  }
  for (; i < n; i++)
    sum += a[i] * b[i];
  return sum;
}

// One output element of out_pack = V::kLanes channels of group q from the
// samples of every kernel element.
template <typename V>
inline void accumulate_group(const float* samples,
                             int count,
                             const float* weights,
                             const float* bias,
                             int activation_type,
                             typename V::Vec a0,
                             typename V::Vec a1,
                             float* dst) {
  constexpr int P = V::kLanes;
  // Four running sums, so that consecutive multiply-adds do not wait on
  // each other.
  typename V::Vec acc0 = bias ? V::Load(bias) : V::Zero();
  typename V::Vec acc1 = V::Zero();
  typename V::Vec acc2 = V::Zero();
  typename V::Vec acc3 = V::Zero();
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const float* w = weights + static_cast<size_t>(k) * P;
    acc0 = V::MulAdd(V::Set1(samples[k]), V::Load(w), acc0);
    acc1 = V::MulAdd(V::Set1(samples[k + 1]), V::Load(w + P), acc1);
    acc2 = V::MulAdd(V::Set1(samples[k + 2]), V::Load(w + 2 * P), acc2);
    acc3 = V::MulAdd(V::Set1(samples[k + 3]), V::Load(w + 3 * P), acc3);
  }
  for (; k < count; k++)
    acc0 = V::MulAdd(V::Set1(samples[k]), V::Load(weights + static_cast<size_t>(k) * P), acc0);
  const typename V::Vec acc = V::Add(V::Add(acc0, acc1), V::Add(acc2, acc3));
  V::Store(dst, vector_math::apply_activation_vector<V, vector_math::Convolution1DSteps>(
                    acc, activation_type, a0, a1));
}

template <typename Level>
void deformable_direct(const DeformableConv2D_x86& layer,
                       const std::vector<Mat>& bottoms,
                       float* samples,
                       Mat& top) {
  const Mat& input = bottoms[0];
  const int in_pack = layer.in_pack;
  const int out_pack = top.packing;
  const int channels = layer.input_channels;
  const int groups = input.c;
  const int maxk = layer.kernel_w * layer.kernel_h;
  // The samples of one position: kernel element major, then input channel,
  // which is the order of a weight row of packed_weight_data.
  const int count = maxk * channels;
  const int outw = top.w;
  const int outh = top.h;
  const float* in = static_cast<const float*>(input.data);
  const size_t group_floats = input.cstep * in_pack;
  const float* bias = layer.has_bias ? static_cast<const float*>(layer.bias_data.data) : nullptr;
  const Mat& weights = layer.packed_weight_data;
  const float* weight_base = static_cast<const float*>(weights.data);
  const size_t weight_channel_floats = weights.cstep * (weights.elemsize / sizeof(float));
  const Mat& params = layer.activation_params;
  const int param_count = params.empty() ? 0 : params.w;
  const float a0 = param_count >= 1 ? static_cast<const float*>(params.data)[0] : 0.f;
  const float a1 = param_count >= 2 ? static_cast<const float*>(params.data)[1] : 0.f;
  float* out = static_cast<float*>(top.data);
  const size_t top_group_floats = top.cstep * out_pack;
  // Whether kernel element t counts at the current position (1 or 0), in
  // the scratch behind the samples: a container here would be compiled with
  // this level's flags under a name every level shares.
  float* counts = samples + count;

  for (int oy = 0; oy < outh; oy++) {
    for (int ox = 0; ox < outw; ox++) {
      // Every input channel of every kernel element, sampled once for all
      // output groups; a kernel element that does not count adds zeros.
      for (int ky = 0; ky < layer.kernel_h; ky++) {
        for (int kx = 0; kx < layer.kernel_w; kx++) {
          const int t = ky * layer.kernel_w + kx;
          float m;
          const DeformableSample s = deformable_sample_at(layer, bottoms, oy, ox, ky, kx, &m);
          float* dst = samples + static_cast<size_t>(t) * channels;
          counts[t] = s.valid ? 1.f : 0.f;
          if (!s.valid) {
            std::memset(dst, 0, sizeof(float) * channels);
            continue;
          }
          for (int cp = 0; cp < groups; cp++)
            sample_element<Level>(in + cp * group_floats, in_pack, s, m, dst + cp * in_pack);
        }
      }
      const size_t element = static_cast<size_t>(oy) * outw + ox;
      if (out_pack == 1) {
        for (int o = 0; o < layer.out_channels; o++) {
          float sum = bias ? bias[o] : 0.f;
          if constexpr (Level::kMaxPacking >= 16) {
            // The widest level gathers its sums (Level::scalar_output_sum,
            // Level::scalar_sum).
            if (in_pack == 1)
              sum = Level::scalar_sum(samples, weight_base + static_cast<size_t>(o) * count, maxk,
                                      channels, sum);
            else
              sum = Level::scalar_output_sum(samples, weight_base + o * weight_channel_floats, maxk,
                                             groups, in_pack, sum);
          } else if (in_pack == 1) {
            // Kernel element by kernel element (those that do not count
            // are passed over), its channels in order, one multiply-add
            // each; weight_data as loaded: input channel major, then kernel
            // element.
            const float* w = weight_base + static_cast<size_t>(o) * count;
            for (int t = 0; t < maxk; t++) {
              if (counts[t] == 0.f)
                continue;
              const float* s = samples + static_cast<size_t>(t) * channels;
              for (int c = 0; c < channels; c++)
                sum = multiply_add<Level>(s[c], w[static_cast<size_t>(c) * maxk + t], sum);
            }
          } else {
            sum += dot<Level>(samples, weight_base + o * weight_channel_floats, count);
          }
          out[o * top.cstep + element] =
              apply_activation_scalar(sum, layer.activation_type, layer.activation_params);
        }
        continue;
      }
      for (int q = 0; q < layer.out_channels / out_pack; q++) {
        const float* w = weight_base + q * weight_channel_floats;
        const float* b = bias ? bias + static_cast<size_t>(q) * out_pack : nullptr;
        float* dst = out + q * top_group_floats + element * out_pack;
        if constexpr (Level::kMaxPacking >= 16) {
          if (out_pack == 16) {
            using V = typename Level::V16;
            accumulate_group<V>(samples, count, w, b, layer.activation_type, V::Set1(a0),
                                V::Set1(a1), dst);
            continue;
          }
        }
        if constexpr (Level::kMaxPacking >= 8) {
          if (out_pack == 8) {
            using V = typename Level::V8;
            accumulate_group<V>(samples, count, w, b, layer.activation_type, V::Set1(a0),
                                V::Set1(a1), dst);
            continue;
          }
        }
        using V = typename Level::V4;
        accumulate_group<V>(samples, count, w, b, layer.activation_type, V::Set1(a0), V::Set1(a1),
                            dst);
      }
    }
  }
}

}  // namespace deformable_kernels
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_DEFORMABLE_CONV2D_KERNELS_H_
