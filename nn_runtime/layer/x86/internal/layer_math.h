// layer_math: the vector math approximations of the Softmax, TanH, LSTM and
// BinaryOp x86 classes: approx_exp, approx_log, approx_pow, approx_atan2,
// approx_tanh, refined_reciprocal, refined_quotient and sigmoid_product, at
// 4, 8 and 16 lanes, unfused at SSE2 and AVX and fused at FMA and AVX-512;
// and the Sigmoid classes' exponential simd_exp.
// Each is the shared core of vector_math.h in these routines' steps.
//
//   V::Store(p, layer_math::approx_exp<V>(V::Sub(V::Load(p), maximum)));
//
// Whole vectors only: the elements left at the end of a run are the
// callers' (the C library's expf, tanhf, powf, atan2f or an exact division).
//
// Pure functions; any thread. Include only from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_LAYER_MATH_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_LAYER_MATH_H_

#include "nn_runtime/layer/x86/internal/vector_math.h"

namespace mirava {
namespace vexa {
namespace layer_math {

// The same steps as the reciprocal and quotient of the operation layers'
// estimate forms, so one routine serves both.
using vector_math::refined_quotient;
using vector_math::refined_reciprocal;
using vector_math::sigmoid_product;

// e^x: clamped to ±88.3762589; e^r = (r + 1) + P·r² unfused, the fused
// (P·r² + r) + 1, then one multiply by 2^n.
template <typename V>
inline typename V::Vec approx_exp(typename V::Vec x) {
  return vector_math::vector_exp<V, vector_math::ExpScaling::kRoundThenScale>(x);
}

// ln x for x > 0; lanes with x ≤ 0 give the NaN with every bit set.
template <typename V>
inline typename V::Vec approx_log(typename V::Vec x) {
  return vector_math::vector_log<V, vector_math::LogSum::kCubeFirst>(x);
}

// a^b = approx_exp(b · approx_log(a)) for a > 0. Lanes with a ≤ 0 are not
// this formula's: the caller gives them the C library's powf(a, b).
template <typename V>
inline typename V::Vec approx_pow(typename V::Vec a, typename V::Vec b) {
  return approx_exp<V>(V::Mul(b, approx_log<V>(a)));
}

// The angle of the point (x, y) in [−π, π], from the refined quotient y/x.
template <typename V>
inline typename V::Vec approx_atan2(typename V::Vec y, typename V::Vec x) {
  return vector_math::vector_atan2<V>(y, x);
}

// The vector exponential of the Sigmoid classes, y · 2^n with
// y = (r + 1) + z·p separate, (z·p + r) + 1 fused, and the constant c that
// the caller adds taken into that product: y · 2^n + c, one rounding in the
// fused variant.
template <typename V>
inline typename V::Vec simd_exp(typename V::Vec v, typename V::Vec c) {
  return vector_math::exp_plus<V>(v, c);
}

// tanh x = 2r·(2 − r·d) − 1 with d = 1 + e^−2x: (2 − d·2r)·r + 2r, then − 1,
// unfused; −2·((r·d − 1)·r − r) − 1 at 16 and 8 fused lanes; (2r − r·(2r·d
// − 2)) − 1 at 4 fused lanes. kSteps lets a caller take the steps of
// another width (the LSTM's 4-lane steps on 8 lanes).
template <typename V, vector_math::TanhSteps kSteps = vector_math::tanh_layer_steps<V>()>
inline typename V::Vec approx_tanh(typename V::Vec x) {
  return vector_math::vector_tanh<V, kSteps>(x);
}

}  // namespace layer_math
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_LAYER_MATH_H_
