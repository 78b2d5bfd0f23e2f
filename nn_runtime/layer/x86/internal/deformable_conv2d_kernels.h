// The DeformableConv2D kernels (x86/deformable_conv2d_x86.h), written once
// over a level's lane types and instantiated in each ISA file:
//
//   static const DeformableConv2DKernels kernels = {
//       &deformable_fill_columns<DeformLevel>, &deformable_direct<DeformLevel>};
//
// Level: kMaxPacking (4, 8 or 16) and V4, V8, V16 (the lane types up to
// kMaxPacking; the wider names may alias narrower ones and are never used);
// at kMaxPacking 16 also scalar_output_sum and scalar_sum, the sums of an
// output of packing 1. Every multiply-add is fused where V4::kFused says so
// (FMA, AVX-512), a multiply then an add elsewhere (SSE2, AVX).
//
// The forms of a sample (s the corners' geometry, deformable_sampling.h;
// absent corners 0):
// - two-step, a column of an unpacked input (Gemm path): top = tl·hx, then
//   top += tr·lx; bottom = bl·hx, then bottom += br·lx; sample =
//   (bottom − top)·ly + top;
// - four-step, everywhere else, one packed element as a whole vector:
//   v = tl·(hy·hx), then v += tr·(hy·lx), v += bl·(ly·hx), v += br·(ly·lx);
// then, with a mask, times the mask value.
// Include only from ISA code, with the level struct in an unnamed namespace
// so that every instantiation stays inside its object.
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

// sum + a·b: one rounding at a fused level, a multiply then an add at the
// others.
template <typename Level>
inline float multiply_add(float a, float b, float sum) {
  if constexpr (Level::V4::kFused)
    return std::fmaf(a, b, sum);
  else
    return sum + a * b;
}

// The four-step form on one channel of an unpacked input.
template <typename Level>
inline float four_step_sample(const float* plane, const DeformableSample& s) {
  float v = deformable_corner(plane, s.has_tl, s.tl) * s.w_tl;
  v = multiply_add<Level>(deformable_corner(plane, s.has_tr, s.tr), s.w_tr, v);
  v = multiply_add<Level>(deformable_corner(plane, s.has_bl, s.bl), s.w_bl, v);
  return multiply_add<Level>(deformable_corner(plane, s.has_br, s.br), s.w_br, v);
}

// The two-step form on one channel of an unpacked input.
template <typename Level>
inline float two_step_sample(const float* plane, const DeformableSample& s) {
  const float top = multiply_add<Level>(deformable_corner(plane, s.has_tr, s.tr), s.lx,
                                        deformable_corner(plane, s.has_tl, s.tl) * s.hx);
  const float bottom = multiply_add<Level>(deformable_corner(plane, s.has_br, s.br), s.lx,
                                           deformable_corner(plane, s.has_bl, s.bl) * s.hx);
  return multiply_add<Level>(bottom - top, s.ly, top);
}

// One corner element of a packed group: zeros for an absent corner, which
// is not read.
template <typename V>
inline typename V::Vec corner_element(const float* group, bool present, size_t offset) {
  return present ? V::Load(group + offset * V::kLanes) : V::Zero();
}

// The masked four-step sample of one packed element (V::kLanes channels).
template <typename V>
inline void sample_group(const float* group, const DeformableSample& s, float m, float* dst) {
  typename V::Vec v = V::Mul(corner_element<V>(group, s.has_tl, s.tl), V::Set1(s.w_tl));
  v = V::MulAdd(corner_element<V>(group, s.has_tr, s.tr), V::Set1(s.w_tr), v);
  v = V::MulAdd(corner_element<V>(group, s.has_bl, s.bl), V::Set1(s.w_bl), v);
  v = V::MulAdd(corner_element<V>(group, s.has_br, s.br), V::Set1(s.w_br), v);
  V::Store(dst, V::Mul(v, V::Set1(m)));
}

// The masked samples of one element of an input group at `s` into dst:
// packed groups by the four-step form, an unpacked channel by the two-step
// form for a column (`kColumn`) and by the four-step form otherwise.
template <typename Level, bool kColumn>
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
  if constexpr (kColumn)
    *dst = two_step_sample<Level>(group, s) * m;
  else
    *dst = four_step_sample<Level>(group, s) * m;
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
  *mask_value = bottoms.size() == 3 ? deformable_lane(bottoms[2], t, oy, ox) : 1.f;
  const float y =
      static_cast<float>(1LL * oy * layer.stride_h - layer.pad_top + 1LL * ky * layer.dilation_h) +
      deformable_lane(offsets, 2 * t, oy, ox);
  const float x =
      static_cast<float>(1LL * ox * layer.stride_w - layer.pad_left + 1LL * kx * layer.dilation_w) +
      deformable_lane(offsets, 2 * t + 1, oy, ox);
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
  const int maxk = layer.kernel_elements();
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
              sample_element<Level, true>(in + cp * group_floats, in_pack, s, m, dst);
            else
              std::memset(dst, 0, sizeof(float) * in_pack);
          }
        }
      }
    }
  }
}

// The sums of N output groups (1 or 4, out_pack = V::kLanes) at one
// position, each in a register of its own.
template <typename V, int N>
struct GroupSums {
  static_assert(N == 1 || N == 4, "one or four output groups");
  using Vec = typename V::Vec;
  Vec sum0, sum1, sum2, sum3;

  // The groups' bias lanes, or 0.
  void start(const float* bias) {
    constexpr int P = V::kLanes;
    sum0 = bias ? V::Load(bias) : V::Zero();
    if constexpr (N == 4) {
      sum1 = bias ? V::Load(bias + P) : V::Zero();
      sum2 = bias ? V::Load(bias + 2 * P) : V::Zero();
      sum3 = bias ? V::Load(bias + 3 * P) : V::Zero();
    }
  }
  // sum += sample × row `at` of each group's weights (`w`, `step` floats
  // from one group's channel to the next).
  void add(Vec sample, const float* w, size_t step, size_t at) {
    sum0 = V::MulAdd(sample, V::Load(w + at), sum0);
    if constexpr (N == 4) {
      sum1 = V::MulAdd(sample, V::Load(w + step + at), sum1);
      sum2 = V::MulAdd(sample, V::Load(w + 2 * step + at), sum2);
      sum3 = V::MulAdd(sample, V::Load(w + 3 * step + at), sum3);
    }
  }
  void store(int activation_type, Vec a0, Vec a1, float* dst, size_t step) const {
    V::Store(dst, vector_math::vector_activation<V>(activation_type, a0, a1, sum0));
    if constexpr (N == 4) {
      V::Store(dst + step, vector_math::vector_activation<V>(activation_type, a0, a1, sum1));
      V::Store(dst + 2 * step, vector_math::vector_activation<V>(activation_type, a0, a1, sum2));
      V::Store(dst + 3 * step, vector_math::vector_activation<V>(activation_type, a0, a1, sum3));
    }
  }
};

// The samples of one output position (scratch, see deformable_direct).
struct PositionSamples {
  const float* samples;  // kernel element major, then input channel
  const float* counts;   // per kernel element, 1 when it counts, else 0
  float* dst;            // the output element of group 0
};

// What the sums of a packed output read besides the samples.
struct PackedSums {
  int maxk;
  int channels;
  int out_groups;
  const float* weights;  // packed_weight_data
  size_t weight_channel_floats;
  const float* bias;  // null without a bias
  int activation_type;
  float a0, a1;  // the activation's first two parameters
  size_t dst_group_floats;
};

// Output groups q … q + N − 1 at one position, or at two (kPair) side by
// side: each group's sum is one chain from its bias (or 0) over the kernel
// elements that count at its position, their input channels in order
// (group, then lane): sum += sample × the weight row of that channel. The
// positions share each weight row, the groups each broadcast sample.
template <typename V, int N, bool kPair>
inline void accumulate_groups(const PackedSums& d,
                              int q,
                              const PositionSamples& a,
                              const PositionSamples& b) {
  constexpr int P = V::kLanes;
  const float* weights = d.weights + q * d.weight_channel_floats;
  const float* bias = d.bias ? d.bias + q * P : nullptr;
  GroupSums<V, N> sums_a;
  GroupSums<V, N> sums_b;
  sums_a.start(bias);
  if constexpr (kPair)
    sums_b.start(bias);
  for (int t = 0; t < d.maxk; t++) {
    const bool in_a = a.counts[t] != 0.f;
    const bool in_b = kPair && b.counts[t] != 0.f;
    const size_t row = static_cast<size_t>(t) * d.channels;
    const float* sa = a.samples + row;
    const float* sb = kPair ? b.samples + row : nullptr;
    if (in_a && in_b) {
      for (int c = 0; c < d.channels; c++) {
        const size_t at = (row + c) * P;
        sums_a.add(V::Set1(sa[c]), weights, d.weight_channel_floats, at);
        sums_b.add(V::Set1(sb[c]), weights, d.weight_channel_floats, at);
      }
    } else if (in_a) {
      for (int c = 0; c < d.channels; c++)
        sums_a.add(V::Set1(sa[c]), weights, d.weight_channel_floats, (row + c) * P);
    } else if (in_b) {
      for (int c = 0; c < d.channels; c++)
        sums_b.add(V::Set1(sb[c]), weights, d.weight_channel_floats, (row + c) * P);
    }
  }
  const typename V::Vec a0 = V::Set1(d.a0);
  const typename V::Vec a1 = V::Set1(d.a1);
  const size_t dst = q * d.dst_group_floats;
  sums_a.store(d.activation_type, a0, a1, a.dst + dst, d.dst_group_floats);
  if constexpr (kPair)
    sums_b.store(d.activation_type, a0, a1, b.dst + dst, d.dst_group_floats);
}

// Every output group of one or two positions, four groups side by side,
// then the rest one by one.
template <typename V, bool kPair>
inline void accumulate_positions(const PackedSums& d,
                                 const PositionSamples& a,
                                 const PositionSamples& b) {
  int q = 0;
  for (; q + 4 <= d.out_groups; q += 4)
    accumulate_groups<V, 4, kPair>(d, q, a, b);
  for (; q < d.out_groups; q++)
    accumulate_groups<V, 1, kPair>(d, q, a, b);
}

// The lane width of out_pack (16, 8 or 4) for one or two positions.
template <typename Level, bool kPair>
inline void accumulate_packed(int out_pack,
                              const PackedSums& d,
                              const PositionSamples& a,
                              const PositionSamples& b) {
  if constexpr (Level::kMaxPacking >= 16) {
    if (out_pack == 16)
      return accumulate_positions<typename Level::V16, kPair>(d, a, b);
  }
  if constexpr (Level::kMaxPacking >= 8) {
    if (out_pack == 8)
      return accumulate_positions<typename Level::V8, kPair>(d, a, b);
  }
  accumulate_positions<typename Level::V4, kPair>(d, a, b);
}

// Every input channel of every kernel element that counts at (oy, ox),
// masked, into `samples` (kernel element major, then channel), and each
// element's flag into counts.
template <typename Level>
inline void sample_position(const DeformableConv2D_x86& layer,
                            const std::vector<Mat>& bottoms,
                            int oy,
                            int ox,
                            float* samples,
                            float* counts) {
  const Mat& input = bottoms[0];
  const int in_pack = layer.in_pack;
  const int channels = layer.input_channels;
  const float* in = static_cast<const float*>(input.data);
  const size_t group_floats = input.cstep * in_pack;
  for (int ky = 0; ky < layer.kernel_h; ky++) {
    for (int kx = 0; kx < layer.kernel_w; kx++) {
      const int t = ky * layer.kernel_w + kx;
      float m;
      const DeformableSample s = deformable_sample_at(layer, bottoms, oy, ox, ky, kx, &m);
      counts[t] = s.valid ? 1.f : 0.f;
      if (!s.valid)
        continue;
      float* dst = samples + static_cast<size_t>(t) * channels;
      for (int cp = 0; cp < input.c; cp++)
        sample_element<Level, false>(in + cp * group_floats, in_pack, s, m, dst + cp * in_pack);
    }
  }
}

// The direct path. `samples` is scratch of 2 × maxk × (C + 1) floats: two
// positions' samples, each followed by its kernel elements' flags (a
// container here would be compiled with this level's flags under a name
// every level shares). Packed outputs take two neighbouring positions at
// once.
template <typename Level>
void deformable_direct(const DeformableConv2D_x86& layer,
                       const std::vector<Mat>& bottoms,
                       float* samples,
                       Mat& top) {
  const int in_pack = layer.in_pack;
  const int out_pack = top.packing;
  const int channels = layer.input_channels;
  const int groups = bottoms[0].c;
  const int maxk = layer.kernel_elements();
  const int count = maxk * channels;
  const int outw = top.w;
  const int outh = top.h;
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
  const PackedSums packed{maxk,
                          channels,
                          layer.out_channels / out_pack,
                          weight_base,
                          weight_channel_floats,
                          bias,
                          layer.activation_type,
                          a0,
                          a1,
                          top_group_floats};
  float* samples_a = samples;
  float* counts_a = samples_a + count;
  float* samples_b = counts_a + maxk;
  float* counts_b = samples_b + count;

  for (int oy = 0; oy < outh; oy++) {
    for (int ox = 0; ox < outw;) {
      const size_t element = static_cast<size_t>(oy) * outw + ox;
      sample_position<Level>(layer, bottoms, oy, ox, samples_a, counts_a);
      if (out_pack > 1) {
        const PositionSamples a{samples_a, counts_a, out + element * out_pack};
        if (ox + 1 < outw) {
          sample_position<Level>(layer, bottoms, oy, ox + 1, samples_b, counts_b);
          const PositionSamples b{samples_b, counts_b, out + (element + 1) * out_pack};
          accumulate_packed<Level, true>(out_pack, packed, a, b);
          ox += 2;
        } else {
          accumulate_packed<Level, false>(out_pack, packed, a, a);
          ox += 1;
        }
        continue;
      }
      for (int o = 0; o < layer.out_channels; o++) {
        float sum = bias ? bias[o] : 0.f;
        if constexpr (Level::kMaxPacking >= 16) {
          // The widest level gathers its sums (Level::scalar_output_sum,
          // Level::scalar_sum).
          if (in_pack == 1)
            sum =
                Level::scalar_sum(samples_a, counts_a, weight_base + static_cast<size_t>(o) * count,
                                  maxk, channels, sum);
          else
            sum = Level::scalar_output_sum(samples_a, counts_a,
                                           weight_base + o * weight_channel_floats, maxk, groups,
                                           in_pack, sum);
        } else if (in_pack == 1) {
          // Kernel element by kernel element, its channels in order, one
          // multiply-add each; weight_data as loaded: input channel major,
          // then kernel element.
          const float* w = weight_base + static_cast<size_t>(o) * count;
          for (int t = 0; t < maxk; t++) {
            if (counts_a[t] == 0.f)
              continue;
            const float* s = samples_a + static_cast<size_t>(t) * channels;
            for (int c = 0; c < channels; c++)
              sum = multiply_add<Level>(s[c], w[static_cast<size_t>(c) * maxk + t], sum);
          }
        } else {
          // Kernel element by kernel element, each input group's dot
          // product (its lanes in order, one multiply-add each after the
          // first product) added on its own.
          const float* w = weight_base + o * weight_channel_floats;
          for (int t = 0; t < maxk; t++) {
            if (counts_a[t] == 0.f)
              continue;
            const size_t row = static_cast<size_t>(t) * channels;
            for (int c = 0; c < channels; c += in_pack) {
              float dot = samples_a[row + c] * w[row + c];
              for (int i = 1; i < in_pack; i++)
                dot = multiply_add<Level>(samples_a[row + c + i], w[row + c + i], dot);
              sum += dot;
            }
          }
        }
        out[o * top.cstep + element] =
            apply_activation_scalar(sum, layer.activation_type, layer.activation_params);
      }
      ox += 1;
    }
  }
}

}  // namespace deformable_kernels
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_DEFORMABLE_CONV2D_KERNELS_H_
