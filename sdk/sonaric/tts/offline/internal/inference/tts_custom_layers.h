// The layer types that the offline voices' graphs use beyond the runtime's
// own: a flip along chosen axes, the two relative-position maps of the
// encoder's windowed attention (window 4) and the inverse rational-quadratic
// spline of the duration predictor's flows.
//
//   mirava::vexa::Net net;
//   RegisterTtsCustomLayers(&net);   // before load_param
//   net.load_param(...);
//
// Shapes (w innermost, c outermost):
//   FlipLayer                  any 1-4 dims; param 0 = int array of axes
//                              (torch order: axis 0 is the outermost)
//   RelativeEmbeddingsKLayer   w (>= 1, 9 in the voices) x T x C
//                              -> T x T x C, out[r][q] = in[r][q - r + 4]
//                              for |q - r| <= 4, else 0
//   RelativeEmbeddingsVLayer   W (>= T) x T x C -> 9 x T x C,
//                              out[r][p] = in[r][r + p - 4] inside the row
//   PiecewiseRationalQuadraticTransformLayer
//                              bottoms: parameters (one row of at least 29
//                              floats per value), values y (n floats);
//                              top: x with the spline's forward map f(x) = y
//                              (10 bins, linear tails outside [-5, 5])
//
// Threads: the layers hold no state after load_param; a net runs them on
// its caller's thread.
// Ownership: objects come from the runtime's hooked allocation.
// Errors: -1 for input that does not fit the shapes above or a bad axis,
// -100 when an output cannot be allocated.
//
// Departures from the documented behaviour:
// - Input checked. Described: the relative maps and the spline read their
//   bottoms as laid out, unchecked (29 floats per value, row i at i x w).
//   Here K and V want 4-byte elements, packing 1 and 2 or 3 dimensions, and
//   the spline two plain float bottoms with at least 29 parameters a row,
//   one row per value, rows contiguous across channels; anything else gives
//   -1. Why: a short parameter blob of a downloaded graph was read past its
//   end.
#ifndef SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_TTS_CUSTOM_LAYERS_H_
#define SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_TTS_CUSTOM_LAYERS_H_

#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
class Net;
class NetOptions;
class ParamDict;
}  // namespace vexa
}  // namespace mirava

namespace sonaric {

// Relative offsets -kRelativeWindow..+kRelativeWindow around the diagonal.
inline constexpr int kRelativeWindow = 4;
inline constexpr int kRelativeColumns = 2 * kRelativeWindow + 1;

// The spline's shape: bins, parameters per value (widths, heights, inner
// derivatives) and the tail bound.
inline constexpr int kSplineBins = 10;
inline constexpr int kSplineParamsPerValue = 3 * kSplineBins - 1;
inline constexpr float kSplineTailBound = 5.0f;

class FlipLayer : public mirava::vexa::Layer {
 public:
  FlipLayer();
  ~FlipLayer() override;

  // -1 for 5 or more axes.
  int load_param(const mirava::vexa::ParamDict& pd) override;
  int forward(const mirava::vexa::Mat& bottom,
              mirava::vexa::Mat& top,
              const mirava::vexa::NetOptions& opt) const override;

  mirava::vexa::Mat axes;
};

class RelativeEmbeddingsKLayer : public mirava::vexa::Layer {
 public:
  RelativeEmbeddingsKLayer();
  int forward(const mirava::vexa::Mat& bottom,
              mirava::vexa::Mat& top,
              const mirava::vexa::NetOptions& opt) const override;
};

class RelativeEmbeddingsVLayer : public mirava::vexa::Layer {
 public:
  RelativeEmbeddingsVLayer();
  int forward(const mirava::vexa::Mat& bottom,
              mirava::vexa::Mat& top,
              const mirava::vexa::NetOptions& opt) const override;
};

class PiecewiseRationalQuadraticTransformLayer : public mirava::vexa::Layer {
 public:
  PiecewiseRationalQuadraticTransformLayer();
  int forward(const std::vector<mirava::vexa::Mat>& bottoms,
              std::vector<mirava::vexa::Mat>& tops,
              const mirava::vexa::NetOptions& opt) const override;
};

// The inverse spline of one value from its kSplineParamsPerValue
// unnormalised parameters; values outside the tail bound pass unchanged.
float InverseRationalQuadraticSpline(const float* params, float y);

// Registers the voices' type names on |net|; false for a null net. The
// results of the single registrations are not checked (a registration
// always succeeds, overriding a type of the same name).
bool RegisterTtsCustomLayers(mirava::vexa::Net* net);

}  // namespace sonaric

#endif  // SDK_SONARIC_TTS_OFFLINE_INTERNAL_INFERENCE_TTS_CUSTOM_LAYERS_H_
