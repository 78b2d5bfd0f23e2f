// The across-channel power of the x86 LRN classes, written once over an
// 8-lane type (simd.h) and instantiated in the AVX, FMA and AVX-512 files:
// each channel's values in blocks of 8 take the vector power
// exp(−beta · log(base)) of vector_math.h, its scaling merged with the
// product by x, the last V mod 8 the library's powf. The within-channel
// region is the generic class's, with the base formed by one fused
// multiply-add in the fused levels (the AVX-512 class has window sums of
// its own, lrn_x86_avx512.cc).
//
// Every instantiation carries the ISA namespace of its Tag (simd.h). Include
// only from ISA code.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_LRN_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_LRN_KERNELS_H_

#include <cstddef>

#include "nn_runtime/layer/lrn.h"
#include "nn_runtime/layer/x86/internal/basic_math.h"
#include "nn_runtime/layer/x86/internal/vector_math.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace lrn_x86 {

template <typename V>
int forward(const LRN& layer, Mat& blob, const NetOptions& opt) {
  static_assert(V::kLanes == 8, "the power runs 8 lanes at every level");
  if (blob.empty() || blob.dims < 1 || blob.dims > 4)
    return -100;
  if (layer.region_kind == LRN::kWithinChannel)
    return layer.within_channel(blob, opt, V::kFused);
  if (layer.region_kind != LRN::kAcrossChannels)
    return LRN::other_region(blob, opt);
  Mat sums;
  if (layer.across_channel_sums(blob, sums, opt) != 0)
    return -100;
  const size_t n = LRN::values_per_channel(blob);
  const float scale = layer.alpha / static_cast<float>(layer.window_size);
  const auto scale_v = V::Set1(scale);
  const auto bias_v = V::Set1(layer.bias);
  const auto minus_beta = V::Set1(-layer.beta);
  for (int q = 0; q < LRN::channels_of(blob); q++) {
    float* x = static_cast<float*>(blob.data) + q * blob.cstep;
    const float* ss = static_cast<const float*>(sums.data) + q * n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const auto base = V::MulAdd(scale_v, V::Load(ss + i), bias_v);
      const auto parts =
          vector_math::exp_parts<V>(V::Mul(basic_math::vector_log<V>(base), minus_beta));
      // s = 2^n · x (exact but where it is subnormal). Fused: the + 1 of the
      // exponential's polynomial rides on the last step, (y·z + r)·s + s;
      // unfused: ((r + 1) + y·z)·s.
      const auto s = V::Mul(parts.scale, V::Load(x + i));
      if constexpr (V::kFused)
        V::Store(x + i, V::MulAdd(parts.y_minus_one, s, s));
      else
        V::Store(x + i, V::Mul(parts.y, s));
    }
    for (; i < n; i++) {
      const float base =
          V::kFused ? __builtin_fmaf(scale, ss[i], layer.bias) : scale * ss[i] + layer.bias;
      x[i] *= __builtin_powf(base, -layer.beta);
    }
  }
  return 0;
}

}  // namespace lrn_x86
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_LRN_KERNELS_H_
