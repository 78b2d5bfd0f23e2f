/*
 * Supplies the inference runtime with four layers that the voice graphs name: axis reversal, two
 * conversions between relative and absolute position columns, and the inverse of a monotone
 * spline. RegisterTtsCustomLayers ties graph type names to small creator functions, and the
 * runtime then builds layers through those and calls their forward. Each forward validates its
 * blobs first, allocates its output next and fills it last, returning 0, -1 for rejected input or
 * -100 when the output comes back empty. The forwards are const and write only to their outputs;
 * the one thing kept between calls is the flip layer's axis list, set by load_param.
 */
#include "sdk/sonaric/tts/offline/internal/inference/tts_custom_layers.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "nn_runtime/layer_registry.h"
#include "nn_runtime/net.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"

namespace sonaric {

namespace {

using mirava::vexa::Layer;
using mirava::vexa::Mat;
using mirava::vexa::NetOptions;
using mirava::vexa::ParamDict;

constexpr size_t kFloatBytes = 4;
constexpr int kMaxFlipAxes = 4;

// 1 / sqrt(192): the scale of the unnormalised widths and heights.
constexpr float kSplineLogitScale = 0.07216878f;
// A floor on each bin's share of the span. It keeps every width and height above zero, so the
// slope bin_height / bin_width stays finite and positive.
constexpr float kSplineMinBinShare = 0.001f;
// Keeps knot slopes positive, so the curve keeps rising and each y has one x.
constexpr float kSplineMinDerivative = 0.001f;
// ln(e^(1 - kSplineMinDerivative) - 1): the boundary parameter whose
// softplus plus the minimum is exactly 1, matching the linear tails.
constexpr float kSplineBoundaryDerivativeParam = 0.53974247f;

// The layers that index raw float pointers rely on this: with packing 1 and 4-byte elements, an
// index in floats is an index in elements.
bool IsPlainFloatBlob(const Mat& blob) {
  return !blob.empty() && blob.elemsize == kFloatBytes && blob.packing == 1;
}

// Both branches compute ln(1 + e^t) but only exponentiate a value that is zero or negative. For t
// = 100 a direct e^100 would overflow a float, while this gives 100 + ln(1 + e^-100), which is
// 100.
float Softplus(float t) {
  return t > 0.0f ? t + std::log(1.0f + std::exp(-t)) : std::log(1.0f + std::exp(t));
}

// Knots of one axis: |count| bins over [-bound, bound], each at least the
// minimum share wide.
void SplineKnots(const float* unnormalised, float* knots) {
  float logits[kSplineBins];
  float largest = -INFINITY;
  for (int k = 0; k < kSplineBins; ++k) {
    logits[k] = unnormalised[k] * kSplineLogitScale;
    largest = std::max(largest, logits[k]);
  }
  float sum = 0.0f;
  for (int k = 0; k < kSplineBins; ++k) {
    // Softmax with the largest logit subtracted first: exponents are at most 0, so nothing
    // overflows, and the largest term is 1, so the sum is never near zero.
    logits[k] = std::exp(logits[k] - largest);
    sum += logits[k];
  }
  const float span = 2.0f * kSplineTailBound;
  // The minimum shares are taken out of the total before the softmax divides the rest, so all
  // shares together still add up to 1.
  const float share_scale = 1.0f - kSplineMinBinShare * kSplineBins;
  knots[0] = -kSplineTailBound;
  float cumulative = 0.0f;
  for (int k = 0; k + 1 < kSplineBins; ++k) {
    cumulative += share_scale * (logits[k] / sum) + kSplineMinBinShare;
    knots[k + 1] = span * cumulative - kSplineTailBound;
  }
  // Set rather than summed, so that rounding cannot move the last knot.
  knots[kSplineBins] = kSplineTailBound;
}

// The creators ignore their argument and return a newly allocated layer on every call.
Layer* CreateFlip(void*) {
  return new FlipLayer();
}
Layer* CreateRelativeK(void*) {
  return new RelativeEmbeddingsKLayer();
}
Layer* CreateRelativeV(void*) {
  return new RelativeEmbeddingsVLayer();
}
Layer* CreateSpline(void*) {
  return new PiecewiseRationalQuadraticTransformLayer();
}

}  // namespace

// Maps an output y of the spline back to its x. |params| holds kSplineBins widths, then
// kSplineBins heights, then kSplineBins - 1 slopes for the interior knots; the two end slopes are
// fixed here.
float InverseRationalQuadraticSpline(const float* params, float y) {
  // Outside the bound the transform is the identity. The test is written as a negation so that NaN
  // also returns here instead of reaching the bin search.
  if (!(y >= -kSplineTailBound && y <= kSplineTailBound))
    return y;
  float cumwidths[kSplineBins + 1];
  float cumheights[kSplineBins + 1];
  SplineKnots(params, cumwidths);
  SplineKnots(params + kSplineBins, cumheights);
  float derivatives[kSplineBins + 1];
  derivatives[0] = Softplus(kSplineBoundaryDerivativeParam) + kSplineMinDerivative;
  derivatives[kSplineBins] = derivatives[0];
  for (int k = 1; k < kSplineBins; ++k)
    derivatives[k] = Softplus(params[2 * kSplineBins + k - 1]) + kSplineMinDerivative;

  // The search runs over the heights because the input is a y. upper_bound finds the first knot
  // strictly above y, so a y exactly on a knot falls in the bin that starts there. At y =
  // kSplineTailBound no knot is above, which would give bin kSplineBins; the clamp brings it back
  // to the last bin.
  const int above =
      static_cast<int>(std::upper_bound(cumheights, cumheights + kSplineBins + 1, y) - cumheights);
  const int bin = std::clamp(above - 1, 0, kSplineBins - 1);
  const float x0 = cumwidths[bin];
  const float bin_width = cumwidths[bin + 1] - x0;
  const float y0 = cumheights[bin];
  const float bin_height = cumheights[bin + 1] - y0;
  const float delta = bin_height / bin_width;
  const float d0 = derivatives[bin];
  const float d1 = derivatives[bin + 1];
  const float t = y - y0;
  // Solves a * theta^2 + b * theta + c = 0 for theta, the position inside the bin from 0 to 1.
  // With width and height 2, slopes d0 = d1 = 1 and t = 1: delta = 1, g = 0, a = 0, b = 2, c = -1,
  // so disc = 4, theta = -2 / -4 = 0.5 and x = x0 + 1.
  const float g = (d0 + d1 - 2.0f * delta) * t;
  const float a = bin_height * (delta - d0) + g;
  const float b = bin_height * d0 - g;
  const float c = -delta * t;
  // Rounding can push a discriminant near zero below it, and the square root would then be NaN.
  const float disc = std::max(b * b - 4.0f * a * c, 0.0f);
  // This form of the root never divides by a, which is 0 wherever the bin is a straight line.
  const float theta = 2.0f * c / (-b - std::sqrt(disc));
  return theta * bin_width + x0;
}

FlipLayer::FlipLayer() {
  single_blob_io = true;
}

FlipLayer::~FlipLayer() = default;

int FlipLayer::load_param(const ParamDict& pd) {
  // Parameter 0 is the axis list; without it the list is empty and forward passes its input
  // through. The axis values can only be checked in forward, once the blob's dims are known.
  axes = pd.get_array(0, Mat());
  if (axes.w > kMaxFlipAxes)
    return -1;
  return 0;
}

int FlipLayer::forward(const Mat& bottom, Mat& top, const NetOptions& opt) const {
  if (axes.empty()) {
    top = bottom;
    return 0;
  }
  const int dims = bottom.dims;
  if (dims < 1 || dims > 4 || bottom.data == nullptr)
    return -1;
  bool flipped[4] = {false, false, false, false};
  const int* axis_values = static_cast<const int*>(axes.data);
  for (int i = 0; i < axes.w; ++i) {
    int axis = axis_values[i];
    // Negative axes count from the innermost end: -1 on a 3-dim blob becomes 2, the width.
    if (axis < 0)
      axis += dims;
    if (axis < 0 || axis >= dims)
      return -1;
    // A flag rather than a toggle, so an axis listed twice, such as 2 and -1 on 3 dims, is still
    // reversed once.
    flipped[axis] = true;
  }
  // Torch axes, outermost first, onto the runtime's c, d, h, w.
  bool flip_c = false, flip_d = false, flip_h = false, flip_w = false;
  switch (dims) {
    case 1:
      flip_w = flipped[0];
      break;
    case 2:
      flip_h = flipped[0];
      flip_w = flipped[1];
      break;
    case 3:
      flip_c = flipped[0];
      flip_h = flipped[1];
      flip_w = flipped[2];
      break;
    default:
      flip_c = flipped[0];
      flip_d = flipped[1];
      flip_h = flipped[2];
      flip_w = flipped[3];
      break;
  }

  top.create_same_shape(bottom, opt.blob_alloc);
  if (top.empty())
    return -100;
  const size_t element = bottom.elemsize;
  const size_t row_bytes = static_cast<size_t>(bottom.w) * element;
  for (int q = 0; q < bottom.c; ++q) {
    const int source_q = flip_c ? bottom.c - 1 - q : q;
    // Channels are cstep elements apart, which may exceed w * h * d, so source and target each use
    // their own step. Rows inside a channel are contiguous.
    const unsigned char* source_channel =
        static_cast<const unsigned char*>(bottom.data) + source_q * bottom.cstep * element;
    unsigned char* target_channel = static_cast<unsigned char*>(top.data) + q * top.cstep * element;
    for (int z = 0; z < bottom.d; ++z) {
      const int source_z = flip_d ? bottom.d - 1 - z : z;
      for (int y = 0; y < bottom.h; ++y) {
        const int source_y = flip_h ? bottom.h - 1 - y : y;
        const unsigned char* source =
            source_channel + (static_cast<size_t>(source_z) * bottom.h + source_y) * row_bytes;
        unsigned char* target =
            target_channel + (static_cast<size_t>(z) * bottom.h + y) * row_bytes;
        // Without a width flip the row keeps its order and is copied whole; otherwise elements are
        // copied one by one from the far end.
        if (!flip_w) {
          memcpy(target, source, row_bytes);
          continue;
        }
        for (int x = 0; x < bottom.w; ++x)
          memcpy(target + x * element, source + (bottom.w - 1 - x) * element, element);
      }
    }
  }
  return 0;
}

RelativeEmbeddingsKLayer::RelativeEmbeddingsKLayer() {
  single_blob_io = true;
}

// Spreads each row's relative columns into a steps x steps matrix, placing relative offset 0 on
// the diagonal. Positions outside the window stay zero.
int RelativeEmbeddingsKLayer::forward(const Mat& bottom, Mat& top, const NetOptions& opt) const {
  if (!IsPlainFloatBlob(bottom) || bottom.dims < 2 || bottom.dims > 3)
    return -1;
  const int steps = bottom.h;
  const int columns = bottom.w;
  top.create(steps, steps, bottom.c, kFloatBytes, opt.blob_alloc);
  if (top.empty())
    return -100;
  for (int q = 0; q < bottom.c; ++q) {
    const float* in = static_cast<const float*>(bottom.data) + q * bottom.cstep;
    float* out = static_cast<float*>(top.data) + q * top.cstep;
    // The loop below writes only a band around the diagonal, so the rest has to be zeroed here.
    std::fill(out, out + static_cast<size_t>(steps) * steps, 0.0f);
    for (int r = 0; r < steps; ++r) {
      // Column q of the row reads relative offset q - r, stored at q - r + 4;
      // both ends keep that index inside [0, columns).
      const int first = std::max(r - kRelativeWindow, 0);
      // With 9 input columns, 20 steps and r = 5, first is 1 and end is 10, so output columns 1 to
      // 9 read input columns 0 to 8.
      const int end = std::min(steps, columns - kRelativeWindow + r);
      for (int col = first; col < end; ++col)
        out[static_cast<size_t>(r) * steps + col] =
            in[static_cast<size_t>(r) * columns + col - r + kRelativeWindow];
    }
  }
  return 0;
}

RelativeEmbeddingsVLayer::RelativeEmbeddingsVLayer() {
  single_blob_io = true;
}

// The opposite direction to the K layer: gathers the band around the diagonal of each row into
// kRelativeColumns columns, with the row's own step at index kRelativeWindow.
int RelativeEmbeddingsVLayer::forward(const Mat& bottom, Mat& top, const NetOptions& opt) const {
  if (!IsPlainFloatBlob(bottom) || bottom.dims < 2 || bottom.dims > 3)
    return -1;
  const int steps = bottom.h;
  const int columns = bottom.w;
  // Each row reads up to its own column r + 4, so a row must hold T columns.
  if (columns < steps)
    return -1;
  top.create(kRelativeColumns, steps, bottom.c, kFloatBytes, opt.blob_alloc);
  if (top.empty())
    return -100;
  for (int q = 0; q < bottom.c; ++q) {
    const float* in = static_cast<const float*>(bottom.data) + q * bottom.cstep;
    float* out = static_cast<float*>(top.data) + q * top.cstep;
    std::fill(out, out + static_cast<size_t>(steps) * kRelativeColumns, 0.0f);
    for (int r = 0; r < steps; ++r) {
      for (int p = 0; p < kRelativeColumns; ++p) {
        // For row 2, p = 0 gives column -2, which does not exist and stays zero, while p = 4 gives
        // column 2, the diagonal.
        const int col = r + p - kRelativeWindow;
        if (col >= 0 && col < steps)
          out[static_cast<size_t>(r) * kRelativeColumns + p] =
              in[static_cast<size_t>(r) * columns + col];
      }
    }
  }
  return 0;
}

PiecewiseRationalQuadraticTransformLayer::PiecewiseRationalQuadraticTransformLayer() = default;

// Takes the spline parameters as the first blob and the values as the second, and replaces each
// value by its inverse, using one parameter row per value.
int PiecewiseRationalQuadraticTransformLayer::forward(const std::vector<Mat>& bottoms,
                                                      std::vector<Mat>& tops,
                                                      const NetOptions&) const {
  if (bottoms.size() < 2 || tops.empty())
    return -1;
  const Mat& params = bottoms[0];
  const Mat& values = bottoms[1];
  if (!IsPlainFloatBlob(params) || !IsPlainFloatBlob(values))
    return -1;
  // The parameter rows are read as one contiguous block: every row of every
  // channel must exist for each value, with room for its parameters.
  if (params.w < kSplineParamsPerValue)
    return -1;
  const size_t rows_per_channel = static_cast<size_t>(params.h) * params.d;
  // Several channels count as one block only if no padding separates them. With h = 5, d = 1 and c
  // = 2, a cstep of 5 * w gives 10 rows; a larger cstep gives 0, which the check below rejects
  // because count is at least 1.
  const size_t rows = params.c == 1                                 ? rows_per_channel
                      : params.cstep == rows_per_channel * params.w ? rows_per_channel * params.c
                                                                    : 0;
  const int count = values.w;
  if (rows < static_cast<size_t>(count))
    return -1;
  Mat& top = tops[0];
  // The loop overwrites x in place, so it works on a clone and leaves the input values intact.
  top = values.clone();
  if (top.empty())
    return -100;
  const float* param_rows = static_cast<const float*>(params.data);
  float* x = static_cast<float*>(top.data);
  // Steps by params.w, not kSplineParamsPerValue, so extra columns at the end of a wider row are
  // skipped.
  for (int i = 0; i < count; ++i)
    x[i] = InverseRationalQuadraticSpline(param_rows + static_cast<size_t>(i) * params.w, x[i]);
  return 0;
}

bool RegisterTtsCustomLayers(mirava::vexa::Net* net) {
  if (net == nullptr)
    return false;
  // Several type names share one creator, so graphs that spell a layer differently get the same
  // implementation.
  struct Registration {
    const char* type;
    mirava::vexa::LayerCreator creator;
  };
  // The names the voices' graph files use, in registration order.
  static const Registration kRegistrations[] = {
      {"Flip", CreateFlip},
      {"RelativePositionEmbedding", CreateRelativeK},
      {"relative_embeddings_k_module", CreateRelativeK},
      {"relative_embeddings_v_module", CreateRelativeV},
      {"piper.train.vits.attentions.relative_embeddings_k_module", CreateRelativeK},
      {"piper.train.vits.attentions.relative_embeddings_v_module", CreateRelativeV},
      {"PiecewiseRationalQuadraticTransform", CreateSpline},
      {"piecewise_rational_quadratic_transform_module", CreateSpline},
      {"piper.train.vits.modules.piecewise_rational_quadratic_transform_module", CreateSpline},
  };
  for (const Registration& registration : kRegistrations)
    net->register_layer_type(registration.type, registration.creator, nullptr, nullptr);
  return true;
}

}  // namespace sonaric
