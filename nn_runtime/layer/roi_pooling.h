// ROIPooling: max-pools one region of interest of a feature map into
// pooled_width × pooled_height bins, channel by channel. Bottom 0 is the
// map, bottom 1 the region (x1, y1, x2, y2, mapped by spatial_scale and
// rounded, both ends inclusive). Bins outside the map give 0. One class for
// every instruction-set level.
//
// Threads: forward reads only the parameters; any number may run at once.
// Ownership: the top comes from opt.blob_alloc.
// Errors: forward -1 (logged) without two bottoms, with a region blob of
// fewer than four floats or with a scaled corner that is not finite or does
// not fit an int (the top is then untouched), -100 when the top cannot be
// allocated (also for a pooled size of 0 or below, which makes no top).
//
// Departures from the documented behaviour (the refusals below are made
// before the top is created, so a refused forward leaves the top as it was):
// - A short region. Described: the region's four floats read from its
//   start, unchecked. Here a region blob without four floats there (one of
//   fewer values, or a 3-D blob whose first channel holds fewer than four)
//   fails the forward with -1 (logged). Why: the reads went past the blob
//   or into the padding between its channels, with success.
// - Corners. The scaled corners are described
// as rounded and converted to int, the region's size and the bin edges as
// int sums, unchecked. A NaN, infinite or out-of-range corner (a huge
// coordinate, an infinite spatial_scale) has no int, and corners of both
// signs past 2^30 wrap the region's size. Here such a corner fails the
// forward with -1 (logged), as ROIAlign refuses region coordinates that are
// not finite, and the size and bin edges are counted in 64 bits, so that
// every pair of corners that fit an int gives the bins the formulas mean.
// Why: the conversion and the wrapped sums are undefined, and gave bins that
// pooled other cells than the region names, with success.
#ifndef NN_RUNTIME_LAYER_ROI_POOLING_H_
#define NN_RUNTIME_LAYER_ROI_POOLING_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class ROIPooling : public Layer {
 public:
  ROIPooling();
  ~ROIPooling() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  int pooled_width;
  int pooled_height;
  float spatial_scale;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_ROI_POOLING_H_
