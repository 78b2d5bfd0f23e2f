// The body of each level's vector_math_run (vector_math_x86.h): one
// template, instantiated in each ISA file with that level's lane types.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_MATH_RUN_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_MATH_RUN_H_

#include <cmath>

#include "nn_runtime/layer/x86/internal/activation_math.h"
#include "nn_runtime/layer/x86/internal/fc_math.h"
#include "nn_runtime/layer/x86/internal/layer_math.h"
#include "nn_runtime/layer/x86/internal/unary_math.h"
#include "nn_runtime/layer/x86/internal/vector_activation.h"
#include "nn_runtime/layer/x86/internal/vector_math.h"
#include "nn_runtime/layer/x86/vector_math_x86.h"

namespace mirava {
namespace vexa {
namespace vector_math {

// Applies one chosen math function in place to an array of floats, a vector at a time, for
// whichever lane width the caller asks for. Control enters at run_level, which picks the width
// type whose lane count matches and hands the array to run_width. That loops over whole vectors
// and either sends each through run_unary or combines it with the matching vector of a second
// array. A false result means the request was refused before anything was written, so x still
// holds its input.
template <typename V>
typename V::Vec run_unary(VectorFunction function,
                          typename V::Vec v,
                          int activation_type,
                          typename V::Vec a0,
                          typename V::Vec a1) {
  switch (function) {
    case VectorFunction::kExp:
      return unary_math::vec_exp<V>(v);
    case VectorFunction::kExpRoundThenScale:
      return unary_math::vec_exp<V, ExpScaling::kRoundThenScale>(v);
    case VectorFunction::kLog:
      return unary_math::vec_log<V>(v);
    case VectorFunction::kSigmoid:
      return activation_math::vec_sigmoid<V>(v);
    case VectorFunction::kTanh:
      return unary_math::vec_tanh<V>(v);
    case VectorFunction::kTanhNegatedReciprocal:
      return vector_tanh<V, TanhSteps::kNegatedReciprocal>(v);
    case VectorFunction::kTanhOneFirst:
      return vector_tanh<V, TanhSteps::kOneFirst>(v);
    case VectorFunction::kSin:
      return unary_math::vec_sin<V>(v);
    case VectorFunction::kCosine:
      return unary_math::vec_cosine<V>(v);
    case VectorFunction::kTan:
      return unary_math::vec_tan<V>(v);
    case VectorFunction::kSinInside:
      return unary_math::vec_sin<V, CosineOrder::kInside>(v);
    case VectorFunction::kCosineInside:
      return unary_math::vec_cosine<V, CosineOrder::kInside>(v);
    case VectorFunction::kTanInside:
      return unary_math::vec_tan<V, CosineOrder::kInside>(v);
    case VectorFunction::kAsin:
      return unary_math::vec_asin<V>(v);
    case VectorFunction::kAcos:
      return unary_math::vec_acos<V>(v);
    case VectorFunction::kAtan:
      return unary_math::vec_atan<V>(v);
    case VectorFunction::kAtanAboveOne:
      return unary_math::vec_atan<V, AtanQuotient::kAboveOne>(v);
    case VectorFunction::kReciprocal:
      return unary_math::refined_reciprocal<V>(v);
    case VectorFunction::kSqrt:
      return unary_math::estimated_sqrt<V>(v);
    case VectorFunction::kRSqrt:
      return unary_math::refined_rsqrt<V>(v);
    case VectorFunction::kRSqrtEstimate:
      return V::RSqrt12(v);
    case VectorFunction::kReciprocalEstimate:
      return V::Reciprocal(v);
    // The activation cases are the ones that use activation_type, a0 and a1. Their helpers share a
    // name, so the namespace or the Steps argument is what selects the variant.
    case VectorFunction::kConvolutionActivation:
      return convolution_math::apply_activation_vector<V>(v, activation_type, a0, a1);
    case VectorFunction::kConvolution1DActivation:
      return apply_activation_vector<V, Convolution1DSteps>(v, activation_type, a0, a1);
    case VectorFunction::kConvolutionAvx512Activation:
      return apply_activation_vector<V, ConvolutionAvx512Steps>(v, activation_type, a0, a1);
    case VectorFunction::kDepthwiseActivation:
      return apply_activation_vector<V, DepthwiseSteps>(v, activation_type, a0, a1);
    case VectorFunction::kDeconvolutionDepthwiseAvx512Activation:
      return apply_activation_vector<V, DeconvolutionDepthwiseAvx512Steps>(v, activation_type, a0,
                                                                           a1);
    // Every enumerator without a case above lands here, so a new function needs its own case or it
    // silently runs as the fc_math activation.
    default:
      return fc_math::apply_activation_vector<V>(v, activation_type, a0, a1);
  }
}

// Must agree with the switch in run_width: a function listed here but given no case there would be
// computed as the sigmoid product.
inline bool takes_second(VectorFunction function) {
  return function == VectorFunction::kPow || function == VectorFunction::kAtan2 ||
         function == VectorFunction::kQuotient || function == VectorFunction::kSigmoidProduct;
}

template <typename V>
bool run_width(VectorFunction function,
               int activation_type,
               float a0,
               float a1,
               float* x,
               const float* second,
               int count) {
  // There is no scalar tail, so a partial last vector is refused up front. With 8 lanes, a count
  // of 20 leaves 4 and returns false, while 24 runs at offsets 0, 8 and 16. A count of 0 returns
  // true and touches nothing.
  if (count % V::kLanes != 0)
    return false;
  const typename V::Vec v0 = V::Set1(a0);
  const typename V::Vec v1 = V::Set1(a1);
  for (int i = 0; i < count; i += V::kLanes) {
    const typename V::Vec v = V::Load(x + i);
    // Tested before second is loaded, because one-input functions may come with a null second.
    if (!takes_second(function)) {
      V::Store(x + i, run_unary<V>(function, v, activation_type, v0, v1));
      continue;
    }
    const typename V::Vec w = V::Load(second + i);
    switch (function) {
      case VectorFunction::kPow: {
        V::Store(x + i, layer_math::approx_pow<V>(v, w));
        // The lanes whose base is not positive take the C library's value.
        if (V::Any(V::LessEqual(v, V::Zero()))) {
          // The bases are spilled from v because the store above has already overwritten them in
          // x. The exponents are read again from memory, so second must not overlap x.
          float bases[V::kLanes];
          V::Store(bases, v);
          for (int l = 0; l < V::kLanes; l++) {
            // The vector test only says that some lane qualifies, so each lane is checked again
            // and the others keep the vector result. For bases 2 and -2 with exponent 3, only the
            // second lane is replaced, by -8.
            if (bases[l] <= 0.f)
              x[i + l] = std::pow(bases[l], second[i + l]);
          }
        }
        break;
      }
      case VectorFunction::kAtan2:
        V::Store(x + i, layer_math::approx_atan2<V>(v, w));
        break;
      case VectorFunction::kQuotient:
        V::Store(x + i, layer_math::refined_quotient<V>(v, w));
        break;
      default:
        V::Store(x + i, layer_math::sigmoid_product<V>(v, w));
        break;
    }
  }
  return true;
}

// Runs the width of `lanes` among the level's widths Vs.
template <typename... Vs>
bool run_level(VectorFunction function,
               int lanes,
               int activation_type,
               float a0,
               float a1,
               float* x,
               const float* second,
               int count) {
  if (takes_second(function) && second == nullptr)
    return false;
  // Stays false when no width in Vs has the requested lane count.
  bool ran = false;
  ((lanes == Vs::kLanes &&
    (ran = run_width<Vs>(function, activation_type, a0, a1, x, second, count))),
   ...);
  return ran;
}

}  // namespace vector_math
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_VECTOR_MATH_RUN_H_
