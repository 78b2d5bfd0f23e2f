// PSROIPooling: position-sensitive average pooling of one region of
// interest. The region is cut into output_width × output_height bins, and
// bin (ph, pw) of output channel q averages its own input channel
// (q·output_height + ph)·output_width + pw over the bin's pixels, so the
// map needs output_width · output_height · output_channels channels. Bottom
// 0 is the map (packing 1), bottom 1 the region: its first four floats x1,
// y1, x2, y2, rounded half away from zero (x2 and y2 after adding 1) and
// scaled by `coord_scale`. Bins outside the map give 0. One class for every
// instruction-set level.
//
//   ParamDict: 0 = output_width (7), 1 = output_height (7),
//   2 = coord_scale (0.0625), 3 = output_channels (0).
//
// Threads: forward reads only the parameters; any number may run at once.
// Ownership: the top comes from opt.blob_alloc.
// Errors: forward -1 (logged) without a map and a region of four floats,
// for region coordinates that are not finite, before or after scaling, and
// for a map whose channel count is not the product of the three output
// sizes (the top is then untouched); -100 when the top cannot be allocated
// (an output size of 0 or below included: no blob of that size is made).
//
// Departure from the documented behaviour: the region's scaled start and
// extent are described as used unchecked ("a NaN extent stays NaN"), the bin
// edges floored or ceiled and converted to int. An infinite or NaN
// coord_scale, or a product or extent past the float range, makes those
// edges NaN, which has no int. Here a scaled start or extent that is not
// finite fails the forward with -1 (logged) before the top is made, as
// ROIAlign refuses region coordinates that are not finite. Why: the
// conversion is undefined and gave bins of arbitrary cells with success.
// Likewise the bin edges are clamped into [0, h] (or [0, w]) in float before
// the int conversion, and the channel product is taken in 64 bits (the
// description: converted, then clamped; an int product). The results are
// the described ones wherever those conversions and the product are
// defined.
#ifndef NN_RUNTIME_LAYER_PSROI_POOLING_H_
#define NN_RUNTIME_LAYER_PSROI_POOLING_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class PSROIPooling : public Layer {
 public:
  PSROIPooling();
  ~PSROIPooling() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  int output_width;
  int output_height;
  float coord_scale;
  int output_channels;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_PSROI_POOLING_H_
