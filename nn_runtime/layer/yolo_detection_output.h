// YoloDetectionOutput: the final stage of a region-based detection head
// (anchors per grid cell). Every bottom is one grid of w × h cells with
// `anchors_per_cell` groups of `class_count` + 5 channels: centre offsets,
// size logits, objectness logit, then the class logits. The class logits
// become probabilities (softmax across the class channels, in place in the
// bottoms); each cell and anchor gives a box whose confidence is its best
// class probability times the logistic of its objectness. Boxes at or
// above `score_threshold` from all bottoms are ranked together and
// overlapping ones removed regardless of class (DetectionOutput's sort and
// suppression). Blob 0 becomes one row of six floats per kept box: class +
// 1, confidence, xmin, ymin, xmax, ymax; an empty Mat when no box is kept.
//
//   ParamDict: 0 = class_count (20), 1 = anchors_per_cell (5),
//   2 = score_threshold (0.01), 3 = overlap_threshold (0.45),
//   4 = anchor_sizes (float array: width, height per anchor, in cells).
//
// Threads: forward only reads the layer (the softmax sub-layer is made by
// create_pipeline and only read afterwards).
// Ownership: the layer owns its softmax sub-layer; blob 0 comes from
// opt.blob_alloc.
// Errors: load_param -1 (logged) for a negative class_count, an
// anchors_per_cell below 1 or fewer than 2 · anchors_per_cell anchor sizes;
// forward -1 for a bottom whose channels do not fit the parameters (bottoms
// before it already hold probabilities) or without a pipeline, -100 when
// blob 0 cannot be allocated, and the class softmax's own failure (-100
// when its scratch cannot be allocated from opt.temp_alloc).
//
// Departures from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - No box kept: documented, forward returns 0 and blob 0 stays the first
//   input blob, its class channels turned into probabilities. Here blob 0
//   becomes an empty Mat. Why: the caller reads blob 0 as rows of six
//   detection values; the grid of probabilities passed for a list of
//   w · h · c / 6 detections of nonsense.
// - Parameters: documented, load_param validates nothing. Here it refuses
//   a negative class_count, an anchors_per_cell below 1 and fewer than
//   2 · anchors_per_cell anchor sizes (-1, logged). Why: each anchor reads
//   its width and height from the array, past its end when it is short;
//   a negative class_count makes the channel groups shorter than the five
//   box channels, which the last anchor then reads past the blob.
// - No pipeline: documented, forward_in_place relies on the class softmax
//   existing. Here a forward without it (create_pipeline not run, or its
//   Softmax not made) is refused (-1, logged). Why: the softmax pointer is
//   null then.
// - Class softmax failure: documented, its result is not looked at. Here a
//   nonzero result (its scratch not allocated: -100) is returned at once,
//   bottoms before keeping their probabilities. Why: the class logits would
//   be ranked as probabilities and the call report success.
#ifndef NN_RUNTIME_LAYER_YOLO_DETECTION_OUTPUT_H_
#define NN_RUNTIME_LAYER_YOLO_DETECTION_OUTPUT_H_

#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

class YoloDetectionOutput : public Layer {
 public:
  YoloDetectionOutput();
  ~YoloDetectionOutput() override;

  int load_param(const ParamDict& pd) override;
  int create_pipeline(const NetOptions& opt) override;
  int destroy_pipeline(const NetOptions& opt) override;
  using Layer::forward_in_place;
  int forward_in_place(std::vector<Mat>& bottom_top_blobs, const NetOptions& opt) const override;

  int class_count;
  int anchors_per_cell;
  float score_threshold;
  float overlap_threshold;
  Mat anchor_sizes;

  Layer* class_softmax;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_YOLO_DETECTION_OUTPUT_H_
