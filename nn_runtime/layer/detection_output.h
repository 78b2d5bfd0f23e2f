// DetectionOutput: the final stage of an anchor-based detection head.
// Decodes every anchor's box offsets against its anchor box (whatever its
// background score), makes the
// class scores above `score_threshold` candidates, suppresses overlapping
// candidates per class, merges the classes, ranks by score and keeps the
// best `keep_limit`. Bottom 0 holds four offsets per anchor (dx, dy, dw,
// dh), bottom 1 the class scores (class 0 is the background and never
// reported), bottom 2 the anchors. Two input layouts:
//   anchor-major (`class_count` ≥ 0): N = anchors.w / 4; score of anchor j,
//      class i at j·C + i; anchors row 0 the boxes, row 1 their variances
//      (PriorBox's image-relative output).
//   class-major (`class_count` -233): N = anchors.h, C = scores.h; score at
//      i·N + j; the variances are `fixed_variances`.
// Top 0 gets one row of six floats per detection: class, score, xmin,
// ymin, xmax, ymax, best first. Without detections top 0 is left as it was.
//
//   ParamDict: 0 = class_count (0), 1 = overlap_threshold (0.05),
//   2 = candidate_limit (300), 3 = keep_limit (100), 4 = score_threshold
//   (0.5), 5-8 = fixed_variances (0.1, 0.1, 0.2, 0.2).
//
// The candidate record, the score sort and the overlap suppression below
// serve YoloDetectionOutput too.
//
// Threads: forward reads only the parameters; any number may run at once.
// Ownership: the decode table comes from opt.temp_alloc, top 0 from
// opt.blob_alloc.
// Errors: load_param -1 (logged) for a negative candidate_limit or
// keep_limit; forward -1 (logged) for missing inputs or inputs shorter than
// the layout reads, -100 when the decode table or top 0 cannot be
// allocated (an anchor count of 0 included).
//
// Departure from the documented behaviour: the inputs are described as
// holding at least what the layouts read (a limit not tested, nothing
// logged). Here missing bottoms and an input with fewer readable floats
// than its layout reads are refused (-1, logged). Why: the decode would
// read past the blobs.
#ifndef NN_RUNTIME_LAYER_DETECTION_OUTPUT_H_
#define NN_RUNTIME_LAYER_DETECTION_OUTPUT_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

// One candidate box, in normalised image coordinates; its score travels in
// a parallel list.
struct DetectionBox {
  float xmin;
  float ymin;
  float xmax;
  float ymax;
  int label;
};

// Sorts boxes[left..right] and scores[left..right] together by descending
// score, in place (a quicksort; equal scores keep no particular order, but
// always the same one for the same input).
void sort_by_score_descending(std::vector<DetectionBox>& boxes,
                              std::vector<float>& scores,
                              int left,
                              int right);

// Greedy suppression over a list sorted by descending score: an entry goes
// when its intersection over union with an entry kept before it exceeds
// `overlap_threshold`. Labels are not compared. Returns the kept indexes in
// list order.
std::vector<int> suppress_overlapping_boxes(const std::vector<DetectionBox>& boxes,
                                            float overlap_threshold);

// The floats of `blob` that a reader can take as one run from its data
// (channel gaps included); 0 for a blob without storage.
size_t readable_floats(const Mat& blob);

class DetectionOutput : public Layer {
 public:
  DetectionOutput();
  ~DetectionOutput() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  static constexpr int kClassMajor = -233;

  int class_count;
  float overlap_threshold;
  int candidate_limit;
  int keep_limit;
  float score_threshold;
  float fixed_variances[4];
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_DETECTION_OUTPUT_H_
