// activation_math: the vector math approximations of the activation and
// requantize layers' x86 classes (SELU, Mish, Swish, the requantize
// kernels' fused activation): vec_exp, vec_log, vec_tanh, vec_sigmoid and
// the refined reciprocal vec_recip and quotient vec_div, at 4, 8 and 16
// lanes, the plain form at SSE2 and AVX, the fused form at FMA and AVX-512.
// Each is the shared core of vector_math.h in these routines' steps.
//
//   V::Store(x, activation_math::vec_div<V>(v, activation_math::vec_exp<V>(minus_v, one)));
//
// Pure functions; any thread. Include only from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_ACTIVATION_MATH_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_ACTIVATION_MATH_H_

#include "nn_runtime/layer/x86/internal/vector_math.h"

namespace mirava {
namespace vexa {
namespace activation_math {

// e^x = s · 2^n: s = (r + 1) + y·r² plain, the fused (y·r² + r) + 1, then
// one multiply.
template <typename V>
inline typename V::Vec vec_exp(typename V::Vec x) {
  return vector_math::vector_exp<V, vector_math::ExpScaling::kRoundThenScale>(x);
}

// e^x + c for a caller that adds a constant to the exponential (1 + e^x,
// e^x − 1): s · 2^n + c, one fused operation in the fused form; the plain
// form multiplies, then adds.
template <typename V>
inline typename V::Vec vec_exp(typename V::Vec x, typename V::Vec c) {
  return vector_math::exp_plus<V>(x, c);
}

// ln x; lanes with x ≤ 0 give the NaN with every bit set.
template <typename V>
inline typename V::Vec vec_log(typename V::Vec x) {
  return vector_math::vector_log<V, vector_math::LogSum::kCubeFirst>(x);
}

// 1/d: r0 + r0·(1 − d·r0) from the estimate r0.
template <typename V>
inline typename V::Vec vec_recip(typename V::Vec d) {
  return vector_math::refined_reciprocal<V, vector_math::NewtonStep::kCorrection>(d);
}

// a/d: q0 + r0·(a − d·q0) with q0 = a·r0.
template <typename V>
inline typename V::Vec vec_div(typename V::Vec a, typename V::Vec d) {
  return vector_math::refined_quotient<V>(a, d);
}

// tanh y = 2 / d − 1 with d = vec_exp(−2y) + 1: (2r0 − 1) + (2 − d·2r0)·r0
// plain; −2·((d·r0 − 1)·r0 − r0) − 1 at 16 and 8 fused lanes;
// (2r0 − r0·(2r0·d − 2)) − 1 at 4 fused lanes.
template <typename V>
inline typename V::Vec vec_tanh(typename V::Vec y) {
  return vector_math::tanh_of_denominator<V, vector_math::layer_mish_tanh_steps<V>()>(
      vec_exp<V>(V::Mul(y, V::Set1(-2.f)), V::Set1(1.f)));
}

// 1 / (1 + e^−x): vec_recip of vec_exp(−x) + 1, −x by flipping the sign bit.
template <typename V>
inline typename V::Vec vec_sigmoid(typename V::Vec x) {
  return vec_recip<V>(vec_exp<V>(V::Xor(x, V::Bits(vector_math::kSignBit)), V::Set1(1.f)));
}

// x · tanh(ln(1 + e^x)) of the Mish layer and the requantize kernels:
// s = vec_log(vec_exp(x) + 1), then vec_tanh(s) · x; at 4 fused lanes the
// product is folded into vec_tanh's last step, −(x·w) − x with
// w = r0·(2r0·d − 2) − 2r0 and d = vec_exp(−2s) + 1.
template <typename V>
inline typename V::Vec mish(typename V::Vec x) {
  const typename V::Vec one = V::Set1(1.f);
  const typename V::Vec softplus = vec_log<V>(vec_exp<V>(x, one));
  if constexpr (V::kFused && V::kLanes == 4) {
    return vector_math::mish_of_denominator<V, vector_math::LayerSteps>(
        x, vec_exp<V>(V::Mul(softplus, V::Set1(-2.f)), one));
  } else {
    return V::Mul(vec_tanh<V>(softplus), x);
  }
}

struct Forms {
  template <typename V>
  static typename V::Vec sigmoid(typename V::Vec x) {
    return vec_sigmoid<V>(x);
  }
  template <typename V>
  static typename V::Vec mish(typename V::Vec x) {
    return activation_math::mish<V>(x);
  }
};

// The requantize kernels' fused activation: sigmoid and mish by the
// routines above, the other types by the layer steps.
template <typename V>
inline typename V::Vec apply_activation_vector(typename V::Vec x,
                                               int activation_type,
                                               typename V::Vec a0,
                                               typename V::Vec a1) {
  return vector_math::apply_activation_forms<V, Forms>(x, activation_type, a0, a1);
}

}  // namespace activation_math
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_ACTIVATION_MATH_H_
