// ROIAlign: pools one region of interest of a feature map into
// output_width × output_height bins per channel, each bin the mean of
// bilinearly interpolated samples inside it. Bottom 0 is the map (packing
// 1), bottom 1 the region: its first four floats x1, y1, x2, y2, scaled by
// `coord_scale`; further floats are ignored. Two sampling modes:
//   0, clipped bins: each bin is first clipped to the map and sampled on its
//      own grid (`bin_samples` per axis, or the ceiling of the clipped
//      extent); a bin outside the map gives 0. A sample that lands on or
//      past the right or bottom edge reads the last column or row.
//   1, whole bins: one grid for every bin (`bin_samples`, or the ceiling of
//      the bin size); samples more than a pixel outside the map add nothing
//      but still count in the mean.
// `half_pixel` moves the region start by −0.5 and leaves zero or negative
// extents as they are (else each extent is at least one pixel).
//
//   ParamDict: 0 = output_width (0), 1 = output_height (0),
//   2 = coord_scale (1.0), 3 = bin_samples (0: adaptive), 4 = half_pixel
//   (0), 5 = sampling_mode (0).
//
// The x86 classes (x86/roi_align_x86.h) work out the sample positions and
// weights once per region instead of once per channel.
//
// Threads: forward reads only the parameters; any number may run at once.
// Ownership: the top comes from opt.blob_alloc.
// Errors: load_param -1 (logged) for a negative output size or a
// sampling_mode other than 0 and 1; forward -1 (logged) without a map and a
// region of four floats, for a map without elements, for non-finite region coordinates and for a
// grid too large to count, -100 when the top (or an x86 class's sample table) cannot be allocated,
// an output size 0 included.
//
// Departures from the documented behaviour:
// - load_param is described as checking nothing, and a sampling_mode other
//   than 0 and 1 as returning 0 with the output created and unwritten. Here
//   both a negative output size and such a mode are refused (-1, logged).
//   Why: an unwritten output would be handed on as a result, and a negative
//   size reaches create.
// - Forward: the region is described as holding four floats, the map and
//   the positions as usable. Here a missing region or one of fewer than four
//   floats, a map with channels but no elements, non-finite scaled
//   coordinates and a whole-bin grid past an int are refused (-1, logged).
//   Why: the region would be read past its end, an empty map is read before
//   its channel (x1 = w − 1 = −1), and the conversions of NaN, infinite or
//   huge positions are undefined.
#ifndef NN_RUNTIME_LAYER_ROI_ALIGN_H_
#define NN_RUNTIME_LAYER_ROI_ALIGN_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class ROIAlign : public Layer {
 public:
  ROIAlign();
  ~ROIAlign() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  int output_width;
  int output_height;
  float coord_scale;
  int bin_samples;
  bool half_pixel;
  int sampling_mode;

  // The region on the map, in map pixels.
  struct Region {
    float start_x;
    float start_y;
    float bin_w;
    float bin_h;
    // Whole-bin mode: the one grid of every bin (below 1: all zeros).
    int grid_w;
    int grid_h;
  };

 protected:
  // The checks and geometry every class shares: validates the bottoms,
  // creates the top and fills `region`. 0, or the forward's error code.
  int prepare(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt,
              Region* region) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_ROI_ALIGN_H_
