// ROIPooling: max-pools one region of interest of a feature map into
// pooled_width × pooled_height bins, channel by channel. Bottom 0 is the
// map, bottom 1 the region (x1, y1, x2, y2, mapped by spatial_scale and
// rounded, both ends inclusive). Bins outside the map give 0. One class for
// every instruction-set level.
//
// Threads: forward reads only the parameters; any number may run at once.
// Ownership: the top comes from opt.blob_alloc.
// Errors: load_param -1 (logged) for a negative pooled size; forward -1
// (logged) without two bottoms or with a region blob of fewer than four
// floats, -100 when the top cannot be allocated (also for a pooled size 0).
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
