// Yolov3DetectionOutput: the final stage of a single-stage detector with
// several heads. Every bottom is one head: a grid of w × h cells, each
// predicting `boxes_per_cell` boxes of `class_count` + 5 channels (centre
// offsets, log sizes against the slot's anchor, objectness, class values).
// A box's score is 1 / (1 + e^−o · (1 + e^−best)), best being its highest
// class value; boxes scoring at least `score_threshold` from all heads are
// sorted by score and overlapping ones removed regardless of class. Top 0
// gets one row of six floats per kept box: class + 1, score, xmin, ymin,
// xmax, ymax (fractions of the network input, unclipped); it is left as it
// was when no box is kept or there is no bottom.
//
//   ParamDict: 0 = class_count (20), 1 = boxes_per_cell (5),
//   2 = score_threshold (0.01), 3 = overlap_threshold (0.45),
//   4 = anchor_sizes (width, height pairs in input pixels), 5 =
//   anchor_indexes (anchor number per head and slot), 6 = head_scales (grid
//   to input factor per head); the arrays are float arrays.
//
// The x86 classes (x86/yolov3_detection_output_x86.h) fuse the score and
// box arithmetic (FMA, AVX-512) and search the classes eight at a time
// (AVX-512); they give the same labels and order, scores and boxes up to
// rounding.
//
// Threads: forward reads only the parameters; any number may run at once.
// Ownership: the arrays share the ParamDict's storage; top 0 comes from
// opt.blob_alloc.
// Errors: load_param -1 (logged) for a negative class_count or a
// boxes_per_cell below 1; forward -1 (logged, nothing decoded, top 0
// untouched) for a head whose channels do not fit the parameters, arrays
// too short for the heads, or an anchor number outside anchor_sizes; -100
// when top 0 cannot be allocated.
//
// Departure from the documented behaviour: load_param is described as
// checking nothing. Here a negative class_count is refused (-1, logged), as
// is a boxes_per_cell below 1 (a case left open). Why: with class_count from
// -5 to -1 a group is shorter than the five box values, and the last slot's
// objectness is read past the head's channels.
#ifndef NN_RUNTIME_LAYER_YOLOV3_DETECTION_OUTPUT_H_
#define NN_RUNTIME_LAYER_YOLOV3_DETECTION_OUTPUT_H_

#include <cstddef>
#include <vector>

#include "nn_runtime/layer.h"

namespace mirava {
namespace vexa {

// One decoded box; `area` is bw · bh as decoded, which the suppression uses.
struct DetectionCandidate {
  float score;
  float xmin;
  float ymin;
  float xmax;
  float ymax;
  float area;
  int label;
};

class Yolov3DetectionOutput : public Layer {
 public:
  Yolov3DetectionOutput();
  ~Yolov3DetectionOutput() override;

  int load_param(const ParamDict& pd) override;
  using Layer::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;

  // Descending score, by the quicksort below (equal scores end where its
  // steps put them).
  static void sort_candidates(std::vector<DetectionCandidate>& candidates);
  static void sort_candidates_range(std::vector<DetectionCandidate>& candidates,
                                    int left,
                                    int right);
  // Greedy suppression of a sorted list: a candidate goes when its
  // intersection exceeds `threshold` times its union with a kept one.
  static void suppress_overlaps(const std::vector<DetectionCandidate>& candidates,
                                std::vector<size_t>& kept,
                                float threshold);

  // Appends one candidate; out of line, so that the x86 objects never
  // instantiate the vector's code themselves.
  static void append_candidate(std::vector<DetectionCandidate>& all,
                               const DetectionCandidate& candidate);

  int class_count;
  int boxes_per_cell;
  float score_threshold;
  float overlap_threshold;
  Mat anchor_sizes;
  Mat anchor_indexes;
  Mat head_scales;

 protected:
  // Appends the passing boxes of head `b` (a blob of bottom_blobs) to `all`.
  using HeadDecoder = void (*)(const Yolov3DetectionOutput& layer,
                               const Mat& blob,
                               int b,
                               std::vector<DetectionCandidate>& all);
  // The forward of every class around its decoder: the checks (-1 before
  // anything is decoded), the decode of each head, then the sort, the
  // suppression and top 0 (-100 when it cannot be allocated).
  int forward_with(const std::vector<Mat>& bottom_blobs,
                   std::vector<Mat>& top_blobs,
                   const NetOptions& opt,
                   HeadDecoder decode) const;

 private:
  int check_heads(const std::vector<Mat>& bottom_blobs) const;
};

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_YOLOV3_DETECTION_OUTPUT_H_
