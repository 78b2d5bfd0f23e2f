// Proposal: turns a region-proposal head's scores and box deltas into a
// short list of object boxes. Nine anchors (ratios 0.5, 1, 2 times scales 8,
// 16, 32 of anchor_base_size) sit at every position of the score map; each
// is moved and scaled by its deltas, clipped to the image, dropped when
// smaller than min_box_size × the image scale, and the rest are sorted by
// score, cut to pre_nms_limit, thinned by overlap (above nms_threshold) and
// cut to post_nms_limit. One class for every instruction-set level; plain
// (unpacked) blobs only.
//
//   bottoms: scores (W × H, at least 2A channels; channel A + q scores anchor
//            q), deltas (W × H, 4A channels: dx, dy, dw, dh of anchor q),
//            image info (height, width, scale)
//   tops:    boxes (4 × 1 × N: x1, y1, x2, y2, best first) and, when a
//            second top is passed, their scores (1 × 1 × N)
//
// Threads: forward reads only the parameters and the anchor table; any
// number may run at once. load_param must not run beside a forward.
// Ownership: tops and working storage come from the default heap, as the
// layer's callers expect; opt's allocators are not used.
// Errors: forward -1 (logged) without three bottoms, for packed bottoms, a
// delta blob whose extent differs from the scores' or with fewer than 4A
// channels, a score blob with fewer than 2A channels or image info of fewer
// than three floats; -100 when the candidate boxes or a top cannot be
// allocated, which includes no box surviving and a post_nms_limit of 0 or
// below (an empty top), and before load_param (no anchors).
#ifndef NN_RUNTIME_LAYER_PROPOSAL_H_
#define NN_RUNTIME_LAYER_PROPOSAL_H_

#include <vector>

#include "nn_runtime/layer.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {

class Proposal : public Layer {
 public:
  Proposal();
  ~Proposal() override;

  // Reads ids 0-5 and rebuilds `anchors`; always 0.
  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  int feature_stride;
  int anchor_base_size;
  int pre_nms_limit;  // 0 or below keeps every box
  int post_nms_limit;
  float nms_threshold;
  int min_box_size;   // times image info element 2
  Mat anchor_ratios;  // 1-D: 0.5, 1, 2
  Mat anchor_scales;  // 1-D: 8, 16, 32
  Mat anchors;        // 2-D, w 4: x1, y1, x2, y2 per ratio and scale
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_PROPOSAL_H_
