// fc_math: the vector forms of the fused activations of the fully
// connected kernels (apply_activation_vector, on 4, 8 and 16 fused lanes)
// and the exponential and logarithm they are built on: vector_exp, the pair
// (y, p) with e^x ≈ y · p that sigmoid and mish finish as fma(y, p, 1), and
// vector_log. Each is the shared core of vector_math.h in these routines'
// steps (the layer steps, LayerSteps).
//
//   v = fc_math::apply_activation_vector<V>(v, activation_type, a0, a1);
//
// Pure functions; any thread. Include only from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_FC_MATH_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_FC_MATH_H_

#include "nn_runtime/layer/x86/internal/vector_math.h"

namespace mirava {
namespace vexa {
namespace fc_math {

// (y, p): y = fma(q, r², r) + 1 from the clamped, reduced argument r, and
// p = 2^n from the exponent field (+0 for n = −127).
template <typename V>
inline vector_math::ExpParts<V> vector_exp(typename V::Vec x) {
  return vector_math::exp_parts<V>(x);
}

// ln d; lanes with d ≤ 0 give the NaN with every bit set.
template <typename V>
inline typename V::Vec vector_log(typename V::Vec d) {
  return vector_math::vector_log<V, vector_math::LogSum::kCubeFirst>(d);
}

// fma(y, p, 1): one plus the exponential of the pair (the core's).
using vector_math::one_plus;

// Types 1 to 6 of activation_type with a0, a1 the first two activation
// arguments in every lane; any other type passes x through. Sigmoid is the
// refined reciprocal r − (r·d − 1)·r of d = 1 + e^−x; mish x·(2r' − 1) of
// d2 = 1 + e^(−2·ln(1 + e^x)), folded into one rounding at 4 lanes.
struct Forms {
  template <typename V>
  static typename V::Vec sigmoid(typename V::Vec x) {
    return vector_math::refined_reciprocal<V>(
        one_plus<V>(vector_exp<V>(V::Xor(x, V::Bits(vector_math::kSignBit)))));
  }
  template <typename V>
  static typename V::Vec mish(typename V::Vec x) {
    const typename V::Vec log = vector_log<V>(one_plus<V>(vector_exp<V>(x)));
    return vector_math::mish_of_denominator<V, vector_math::LayerSteps>(
        x, one_plus<V>(vector_exp<V>(V::Mul(log, V::Set1(-2.f)))));
  }
};

template <typename V>
inline typename V::Vec apply_activation_vector(typename V::Vec x,
                                               int activation_type,
                                               typename V::Vec a0,
                                               typename V::Vec a1) {
  return vector_math::apply_activation_forms<V, Forms>(x, activation_type, a0, a1);
}

}  // namespace fc_math
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_FC_MATH_H_
