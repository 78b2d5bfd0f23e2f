// basic_math: the vector exponential and logarithm of the BNLL, ELU and LRN
// x86 classes, vector_exp and vector_log, at 4, 8 and 16 lanes: the unfused
// form at SSE2 and AVX (ln 2 as one constant), the fused form at FMA and
// AVX-512 (ln 2 in two parts). Each is the shared core of vector_math.h in
// these routines' steps.
//
//   const typename V::Vec u = basic_math::vector_exp<V>(t, one);  // e^t + 1
//
// Pure functions; any thread. Include only from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_BASIC_MATH_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_BASIC_MATH_H_

#include "nn_runtime/layer/x86/internal/vector_math.h"

namespace mirava {
namespace vexa {
namespace basic_math {

// e^t = y · 2^n with y = (r + 1) + P·r² unfused, the fused (P·r² + r) + 1,
// and the callers' constant c taken into the last multiply (BNLL's + 1,
// ELU's − 1): y · 2^n + c, one rounding where the level fuses. (LRN folds
// its product by x into that step from the parts, exp_parts.)
template <typename V>
inline typename V::Vec vector_exp(typename V::Vec t, typename V::Vec c) {
  return vector_math::exp_plus<V>(t, c);
}

// ln u; lanes with u ≤ 0 give the NaN with every bit set.
template <typename V>
inline typename V::Vec vector_log(typename V::Vec u) {
  return vector_math::vector_log<V, vector_math::LogSum::kCubeFirst>(u);
}

}  // namespace basic_math
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_BASIC_MATH_H_
