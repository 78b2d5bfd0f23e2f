// The vector math of the x86 layer kernels (internal/vector_math.h) as plain
// routines over arrays, one per instruction-set level and vector width, so
// that tests can sweep each form and width and benchmarks can time them.
//
//   VectorMathRoutine run = vector_math_routine(IsaLevel::kFma);
//   run(VectorFunction::kExp, 8, 0, 0.f, 0.f, values, nullptr, n);  // in place
//
// The functions of two arguments take the second from `second` (count
// values). Variants (kExpRoundThenScale, kSinInside, kAtanAboveOne,
// kTanhNegatedReciprocal, kTanhOneFirst) are the alternative step orders of
// internal/vector_math.h.
//
// Threads: any. Errors: a routine returns false (and leaves the values) for
// a width its level does not have, a count that is not a multiple of it, or
// a function of two arguments without `second`.
#ifndef NN_RUNTIME_LAYER_X86_VECTOR_MATH_X86_H_
#define NN_RUNTIME_LAYER_X86_VECTOR_MATH_X86_H_

#include "nn_runtime/cpu.h"

namespace mirava {
namespace vexa {

enum class VectorFunction : int {
  kExp = 0,
  kLog = 1,
  kSigmoid = 2,
  // fc_math::apply_activation_vector with `activation_type` and its a0, a1
  // (the steps of the fully connected kernels, LayerSteps).
  kActivation = 3,
  kExpRoundThenScale,
  kTanh,  // its default steps, the quotient 2r + r·(2 − d·2r), then − 1
  kTanhNegatedReciprocal,
  kTanhOneFirst,
  kSin,
  kCosine,
  kTan,
  kSinInside,
  kCosineInside,
  kTanInside,
  kAsin,
  kAcos,
  kAtan,
  kAtanAboveOne,
  kReciprocal,
  kSqrt,
  kRSqrt,
  // The bare 12-bit reciprocal square root estimate (at every width).
  kRSqrtEstimate,
  // Two arguments: values[i] op second[i].
  kPow,
  kAtan2,  // atan2(values, second): values hold y, second x
  kQuotient,
  kSigmoidProduct,  // values · sigmoid(second)
  // apply_activation_vector with `activation_type`, its a0, a1 and the set
  // of steps of the layer kernels named (internal/vector_activation.h).
  kConvolutionActivation,
  kConvolution1DActivation,
  kConvolutionAvx512Activation,
  kDepthwiseActivation,
  // The bare reciprocal estimate of the width (14 bits at 16 lanes, else 12).
  kReciprocalEstimate,
  // apply_activation_vector with the steps of DeconvolutionDepthWise's
  // AVX-512 class.
  kDeconvolutionDepthwiseAvx512Activation,
};

using VectorMathRoutine = bool (*)(VectorFunction function,
                                   int lanes,
                                   int activation_type,
                                   float a0,
                                   float a1,
                                   float* values,
                                   const float* second,
                                   int count);

// The routine of `level` (AVX2 has the FMA level's); only call it when the
// processor has the level. Widths: SSE2 4; AVX and FMA 8 and 4; AVX-512 16,
// 8 and 4. SSE2 and AVX compute in the unfused form, FMA and AVX-512 fused.
VectorMathRoutine vector_math_routine(IsaLevel level);

namespace sse2 {
bool vector_math_run(VectorFunction, int, int, float, float, float*, const float*, int);
}  // namespace sse2
namespace avx {
bool vector_math_run(VectorFunction, int, int, float, float, float*, const float*, int);
}  // namespace avx
namespace fma {
bool vector_math_run(VectorFunction, int, int, float, float, float*, const float*, int);
}  // namespace fma
namespace avx512 {
bool vector_math_run(VectorFunction, int, int, float, float, float*, const float*, int);
}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_VECTOR_MATH_X86_H_
