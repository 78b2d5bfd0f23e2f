// unary_math: the vector math functions of the operation layers, the one
// definition that the UnaryOp classes take at 4, 8 and 16 lanes and on which
// the BinaryOp kernels build their power and two-operand arctangent:
// vec_exp, vec_log, vec_sin, vec_cosine, vec_tan, vec_asin, vec_acos,
// vec_atan, vec_tanh and the estimate forms (the raw estimates V::Reciprocal
// and V::RSqrt12, refined_reciprocal, refined_quotient, estimated_sqrt,
// refined_rsqrt). Each is the shared core of vector_math.h in the steps of
// these functions: the unfused form at SSE2 and AVX, the fused form at FMA
// and AVX-512.
//
//   const typename V::Vec y = unary_math::vec_sin<V>(x);
//
// The second template argument of vec_exp, vec_sin, vec_cosine, vec_tan and
// vec_atan picks the variant of the AVX-512 UnaryOp class (its 16-lane
// exponential rounds y' + 1 before the scaling, its 16-lane cosine
// polynomial fuses the + 1 inside, its narrower atan divides only above 1);
// the defaults are the functions' own steps.
//
// Pure functions; any thread. Include only from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_UNARY_MATH_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_UNARY_MATH_H_

#include "nn_runtime/layer/x86/internal/vector_math.h"

namespace mirava {
namespace vexa {
namespace unary_math {

using vector_math::AtanQuotient;
using vector_math::CosineOrder;
using vector_math::ExpScaling;

// The estimate forms: the same steps as the layers' refined reciprocal and
// quotient, so one routine serves both.
using vector_math::estimated_sqrt;
using vector_math::refined_quotient;
using vector_math::refined_reciprocal;
using vector_math::refined_rsqrt;

// e^x: clamped to ±88.3762589, (r + 1) + P·r² times 2^n unfused, the fused
// 2^n·y' + 2^n with y' = P·r² + r where fused.
template <typename V, ExpScaling kScaling = ExpScaling::kFolded>
inline typename V::Vec vec_exp(typename V::Vec x) {
  return vector_math::vector_exp<V, kScaling>(x);
}

// ln x; lanes with x ≤ 0 give the NaN with every bit set.
template <typename V>
inline typename V::Vec vec_log(typename V::Vec x) {
  return vector_math::vector_log<V, vector_math::LogSum::kCubeFirst>(x);
}

template <typename V, CosineOrder kOrder = CosineOrder::kAfter>
inline typename V::Vec vec_sin(typename V::Vec x) {
  return vector_math::vector_sin<V, kOrder>(x);
}

template <typename V, CosineOrder kOrder = CosineOrder::kAfter>
inline typename V::Vec vec_cosine(typename V::Vec x) {
  return vector_math::vector_cosine<V, kOrder>(x);
}

template <typename V, CosineOrder kOrder = CosineOrder::kAfter>
inline typename V::Vec vec_tan(typename V::Vec x) {
  return vector_math::vector_tan<V, kOrder>(x);
}

template <typename V>
inline typename V::Vec vec_asin(typename V::Vec x) {
  return vector_math::vector_asin<V>(x);
}

template <typename V>
inline typename V::Vec vec_acos(typename V::Vec x) {
  return vector_math::vector_acos<V>(x);
}

template <typename V, AtanQuotient kQuotient = AtanQuotient::kEverywhere>
inline typename V::Vec vec_atan(typename V::Vec x) {
  return vector_math::vector_atan<V, kQuotient>(x);
}

// 2 / (1 + e^−2x) − 1: the refined quotient q0 + r·(2 − d·q0), q0 = 2r,
// then − 1.
template <typename V>
inline typename V::Vec vec_tanh(typename V::Vec x) {
  return vector_math::vector_tanh<V, vector_math::TanhSteps::kQuotient>(x);
}

}  // namespace unary_math
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_UNARY_MATH_H_
