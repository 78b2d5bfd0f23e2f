// ip_math: the building blocks of the fused activations of the FMA and AVX
// fully connected classes (their apply_activation_vec8 and
// apply_activation_vec4): exp_vec, log_vec, sigmoid_vec and tanh_vec, on 8
// and 4 lanes, fused at FMA and rounded step by step at AVX. Each is the
// shared core of vector_math.h in these routines' steps (the layer steps,
// LayerSteps).
//
//   v = vector_math::apply_activation_forms<V, ip_math::Forms>(v, type, p0, p1);
//
// Pure functions; any thread. Include only from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_IP_MATH_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_IP_MATH_H_

#include "nn_runtime/layer/x86/internal/vector_math.h"

namespace mirava {
namespace vexa {
namespace ip_math {

using Steps = vector_math::LayerSteps;

// e^v as the pair (y, 2^n) of v clamped to ±88.3762589; the result is
// y · 2^n, and a caller that adds 1 at once takes one_plus.
template <typename V>
inline vector_math::ExpParts<V> exp_vec(typename V::Vec v) {
  return vector_math::exp_parts<V, Steps::kExpSum, Steps::kArguments>(v);
}

// fma(y, p, 1): one plus the exponential of the pair (the core's).
using vector_math::one_plus;

// ln u of u = 1 + exp_vec(v) ≥ 1.
template <typename V>
inline typename V::Vec log_vec(typename V::Vec u) {
  return vector_math::vector_log<V, Steps::kLog>(u);
}

// 1 / (1 + e^−x): the estimate of the reciprocal and one Newton step.
template <typename V>
inline typename V::Vec sigmoid_vec(typename V::Vec x) {
  return vector_math::refined_reciprocal<V, Steps::kNewtonStep>(
      one_plus<V>(exp_vec<V>(V::Sub(V::Zero(), x))));
}

// tanh L as mish takes it, with mish's final product: x · tanh L from
// d = 1 + e^−2L and one Newton step on its reciprocal (at 4 fused lanes the
// product by x folded into the last step).
template <typename V>
inline typename V::Vec tanh_vec(typename V::Vec L, typename V::Vec x) {
  const typename V::Vec d = one_plus<V>(exp_vec<V>(V::Mul(L, V::Set1(-2.f))));
  return vector_math::mish_of_denominator<V, Steps>(x, d);
}

// Sigmoid and mish of the fused activations from the blocks above.
struct Forms {
  template <typename V>
  static typename V::Vec sigmoid(typename V::Vec x) {
    return sigmoid_vec<V>(x);
  }
  template <typename V>
  static typename V::Vec mish(typename V::Vec x) {
    return tanh_vec<V>(log_vec<V>(one_plus<V>(exp_vec<V>(x))), x);
  }
};

}  // namespace ip_math
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_IP_MATH_H_
