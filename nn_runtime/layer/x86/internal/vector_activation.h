// vector_activation: the sets of steps (vector_math.h, LayerSteps) by which
// the layer kernels apply the fused activation of the layers' activation_type
// (layer.h) to a finished sum of 4, 8 or 16 lanes, just before the store.
// Each kernel family has its own rounding steps for leaky ReLU, sigmoid and
// mish, so each takes its own set; kernels with the same steps (the same
// bits) share one:
//
//   v = vector_math::apply_activation_vector<V, vector_math::ConvolutionSteps>(v, type, a0, a1);
//
//   set                      kernels
//   LayerSteps               the fully connected kernels, the requantize
//                            kernels (types 4 and 5 through
//                            activation_math.h, the same bits),
//                            Convolution's FMA general kernel,
//                            DeconvolutionDepthWise's SSE2 and AVX classes
//   ConvolutionSteps         Convolution's SSE2 packed kernel, Deconvolution
//                            (convolution_math::apply_activation_vector)
//   Convolution1DSteps       Convolution1D, DeformableConv2D
//   ConvolutionAvx512Steps   Convolution's AVX-512 general direct kernel
//   DepthwiseSteps           ConvolutionDepthWise (float at packing 4, int8
//                            at packing 8), Convolution's AVX general
//                            kernel, DeconvolutionDepthWise's FMA and
//                            AVX-512 classes
//
// Every kernel calls apply_activation_vector with its set. Unless a set
// names another order, every a · b + c of its steps is one fused
// multiply-add in the fused form, and the sums are taken in the default
// order (ExpSum::kOneFirst, LogSum::kCubeFirst). Every 1 + e^t is
// 2^n·y + 1 in one rounding (one_plus_exp), which has the bits of e^t
// rounded, then + 1. Sigmoid and mish differ from apply_activation_scalar
// in the last bits; so do the sets from one another.
//
// Pure; include only from ISA code (see simd.h).
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_ACTIVATION_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_ACTIVATION_H_

#include "nn_runtime/layer/x86/internal/vector_math.h"

namespace mirava {
namespace vexa {
namespace vector_math {

// e^t as (p·r² + r) + 1 where unfused; the logarithm as
// x + q·x³ + e·C2 − x²/2 + e·C1 in that order, ln 2 in two parts in both forms; the correction
// step; tanh as 2r' − 1. Leaky ReLU: max + slope·min on 4 and 8 lanes, the masked product on 16.
// Where fused, only the polynomials and the Newton step fuse their multiply-adds among the steps
// that round: x·log2e + 0.5 and hard-swish's a0·x + a1 round the product first.
struct ConvolutionSteps : LayerSteps {
  static constexpr ExpSum kExpSum = ExpSum::kProductFirst;
  static constexpr ArgumentRounding kArguments = ArgumentRounding::kProductThenSum;
  static constexpr LogSum kLog = LogSum::kTermsInOrder;
  static constexpr MishTail kMishTail = MishTail::kTwiceRefined;
};

// As ConvolutionSteps, but: max + slope·min on every width, the logarithm
// x + e·ln 2 first (two fused steps where fused) then + (x·q − 0.5)·x²,
// tanh as (2r)·(2 − d·r) − 1, and every multiply-add fused where fused.
struct Convolution1DSteps : ConvolutionSteps {
  static constexpr LeakyForm kLeaky = LeakyForm::kMaxMin;
  static constexpr ArgumentRounding kArguments = ArgumentRounding::kOnce;
  static constexpr LogSum kLog = LogSum::kLn2First;
  static constexpr MishTail kMishTail = MishTail::kDoubledFactor;
};

// Fused only: the masked product for leaky ReLU on every width, the default
// sums, and the reciprocal refined as r·(2 − d·r), in sigmoid and in
// tanh = 2r' − 1.
struct ConvolutionAvx512Steps : LayerSteps {
  static constexpr LeakyForm kLeaky = LeakyForm::kMasked;
  static constexpr NewtonStep kNewtonStep = NewtonStep::kFactor;
  static constexpr MishTail kMishTail = MishTail::kTwiceRefined;
};

// The default sums and the correction step, tanh as 2r' − 1 at every width
// (the bits of the quotient 2r + r·(2 − d·2r), then − 1).
struct DepthwiseSteps : LayerSteps {
  static constexpr MishTail kMishTail = MishTail::kTwiceRefined;
};

// DeconvolutionDepthWise's AVX-512 class: the depthwise steps, but tanh as
// (2r)·(2 − d·r) − 1 in fused steps.
struct DeconvolutionDepthwiseAvx512Steps : DepthwiseSteps {
  static constexpr MishTail kMishTail = MishTail::kDoubledFactor;
};

}  // namespace vector_math

// The fused activation of the SSE2 general packed convolution kernel and of
// Deconvolution's direct kernels at every level: the convolution steps.
namespace convolution_math {

template <typename V>
inline typename V::Vec apply_activation_vector(typename V::Vec x,
                                               int activation_type,
                                               typename V::Vec a0,
                                               typename V::Vec a1) {
  return vector_math::apply_activation_vector<V, vector_math::ConvolutionSteps>(x, activation_type,
                                                                                a0, a1);
}

}  // namespace convolution_math
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_ACTIVATION_H_
