// vector_activation: the fused activation of the layers' activation_type
// (layer.h) on a finished sum of 4, 8 or 16 lanes, applied just before the
// store by the convolution and deconvolution kernels. Sums stored one scalar
// at a time go through apply_activation_scalar instead; the two agree to
// about 1e-6 (exp and log are polynomials here and the divisions a refined
// reciprocal estimate), not bit for bit.
//
//   v = vector_activation<V>(activation_type, a0, a1, v);
//
// Its sigmoid and mish round the exponential before they add 1, and mish
// takes tanh(s) as 2r − 1, r the refined reciprocal of 1 + e^−2s. The fully
// connected and requantize kernels use apply_activation_vector
// (vector_math.h) instead, whose sigmoid and mish fold the + 1 into the
// exponential's scaling in the fused form and whose mish refines 2 / d by
// the steps of vector_tanh: the two agree within the last bits.
//
// a0 and a1 are the first two floats of the layer's activation parameters,
// already broadcast; the caller has checked that the type's parameters exist.
// Pure functions; include only from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_ACTIVATION_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_ACTIVATION_H_

#include "nn_runtime/layer/x86/internal/vector_math.h"

namespace mirava {
namespace vexa {
namespace vector_math {

// 1 / d through the estimate r and one Newton step, r + r · (1 − d · r).
template <typename V>
inline typename V::Vec activation_reciprocal(typename V::Vec d) {
  const typename V::Vec r = V::Reciprocal(d);
  return V::MulAdd(r, V::NegMulAdd(d, r, V::Set1(1.f)), r);
}

// Type 2: x when x ≥ 0, else x · a0, at every width.
template <typename V>
inline typename V::Vec leaky_activation(typename V::Vec v, typename V::Vec a0) {
  return V::MulAdd(a0, V::Min(v, V::Zero()), V::Max(v, V::Zero()));
}

template <typename V>
inline typename V::Vec vector_activation(int activation_type,
                                         typename V::Vec a0,
                                         typename V::Vec a1,
                                         typename V::Vec v) {
  using Vec = typename V::Vec;
  const Vec zero = V::Zero();
  const Vec one = V::Set1(1.f);
  switch (activation_type) {
    case 1:
      return V::Max(v, zero);
    case 2:
      return leaky_activation<V>(v, a0);
    case 3:
      return V::Min(V::Max(v, a0), a1);
    case 4:
      // vector_exp clamps its argument to ±88.3762626647949.
      return activation_reciprocal<V>(V::Add(one, vector_exp<V>(V::Sub(zero, v))));
    case 5: {
      const Vec softplus = vector_log<V>(V::Add(one, vector_exp<V>(v)));
      const Vec d = V::Add(one, vector_exp<V>(V::Mul(V::Set1(-2.f), softplus)));
      // tanh(s) = 2 / d − 1.
      const Vec tanh_softplus = V::MulSub(V::Set1(2.f), activation_reciprocal<V>(d), one);
      return V::Mul(v, tanh_softplus);
    }
    case 6:
      return V::Mul(v, V::Min(V::Max(V::MulAdd(a0, v, a1), zero), one));
    default:
      return v;
  }
}

}  // namespace vector_math
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_ACTIVATION_H_
