/*
 * Turns anchor offsets and class scores into a ranked list of boxes. forward works out the layout,
 * checks the input lengths, decodes all anchors into one table, then for each class filters,
 * sorts, cuts and suppresses. The survivors of all classes are sorted again, cut to keep_limit and
 * written out. Boxes and scores live in parallel vectors, so each swap or resize must touch both.
 * Suppression and both cuts depend on the descending order the sort leaves.
 */
#include "nn_runtime/layer/detection_output.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

void sort_by_score_descending(std::vector<DetectionBox>& boxes,
                              std::vector<float>& scores,
                              int left,
                              int right) {
  // The left part recurses, the right part loops: the stack grows only with
  // the left partitions.
  while (left < right) {
    int i = left;
    int j = right;
    // The pivot is a value, not a position, because swaps may move its element. Scores 0.2, 0.9,
    // 0.5 take pivot 0.9, become 0.9, 0.2, 0.5 after one swap, and the next pass over the last two
    // gives 0.9, 0.5, 0.2.
    const float pivot = scores[(left + right) / 2];
    while (i <= j) {
      // Both scans use strict comparisons, so a score equal to the pivot stops them and keeps them
      // inside the range.
      while (scores[i] > pivot)
        i++;
      while (scores[j] < pivot)
        j--;
      // Equality counts here: when both indexes meet on one element they must still step past each
      // other, or the outer loop would not end.
      if (i <= j) {
        std::swap(boxes[i], boxes[j]);
        std::swap(scores[i], scores[j]);
        i++;
        j--;
      }
    }
    if (left < j)
      sort_by_score_descending(boxes, scores, left, j);
    left = i;
  }
}

std::vector<int> suppress_overlapping_boxes(const std::vector<DetectionBox>& boxes,
                                            float overlap_threshold) {
  const size_t n = boxes.size();
  std::vector<float> areas(n);
  for (size_t k = 0; k < n; k++)
    areas[k] = (boxes[k].xmax - boxes[k].xmin) * (boxes[k].ymax - boxes[k].ymin);
  std::vector<int> kept;
  for (size_t i = 0; i < n; i++) {
    const DetectionBox& a = boxes[i];
    bool keep = true;
    // Only kept boxes are compared, so a box that was itself suppressed cannot remove a later one.
    for (const int k : kept) {
      const DetectionBox& b = boxes[k];
      float intersection = 0.f;
      // Boxes that merely touch pass this test, but one side of their intersection is 0 and so is
      // the product.
      if (!(a.xmin > b.xmax || b.xmin > a.xmax || a.ymin > b.ymax || b.ymin > a.ymax)) {
        intersection = (std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin)) *
                       (std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin));
      }
      // The union is both areas less the shared part. Two 2 × 2 boxes shifted by 1 along x share 2
      // of 6, about 0.33, so the second goes at a threshold of 0.05.
      const float iou = intersection / (areas[i] - intersection + areas[k]);
      // Two boxes without area give 0 / 0, a NaN that fails this comparison, so both stay.
      if (iou > overlap_threshold) {
        keep = false;
        break;
      }
    }
    if (keep)
      kept.push_back(static_cast<int>(i));
  }
  return kept;
}

size_t readable_floats(const Mat& blob) {
  if (blob.data == nullptr || blob.c <= 0 || blob.w <= 0 || blob.h <= 0 || blob.d <= 0)
    return 0;
  const size_t channel = static_cast<size_t>(blob.w) * blob.h * blob.d * blob.packing;
  // The last channel counts only its own elements, without the gap after it: w 3, h 3, two
  // channels and cstep 12 give 12 + 9 = 21. Below three dims, cstep plays no part.
  return blob.dims >= 3 ? blob.cstep * blob.packing * (blob.c - 1) + channel : channel;
}

DetectionOutput::DetectionOutput()
    : class_count(0),
      overlap_threshold(0.05f),
      candidate_limit(300),
      keep_limit(100),
      score_threshold(0.5f),
      fixed_variances{0.1f, 0.1f, 0.2f, 0.2f} {
  single_blob_io = false;
  supports_in_place = false;
}

DetectionOutput::~DetectionOutput() = default;

int DetectionOutput::load_param(const ParamDict& pd) {
  class_count = pd.get_int(0, 0);
  overlap_threshold = pd.get_float(1, 0.05f);
  candidate_limit = pd.get_int(2, 300);
  keep_limit = pd.get_int(3, 100);
  score_threshold = pd.get_float(4, 0.5f);
  fixed_variances[0] = pd.get_float(5, 0.1f);
  fixed_variances[1] = pd.get_float(6, 0.1f);
  fixed_variances[2] = pd.get_float(7, 0.2f);
  fixed_variances[3] = pd.get_float(8, 0.2f);
  // forward casts the limits to size_t, where a negative one would become huge and cut nothing.
  if (candidate_limit < 0 || keep_limit < 0) {
    vexa_log(kLogError, "DetectionOutput limits %d and %d must not be negative", candidate_limit,
             keep_limit);
    return -1;
  }
  return 0;
}

int DetectionOutput::forward(const std::vector<Mat>& bottom_blobs,
                             std::vector<Mat>& top_blobs,
                             const NetOptions& opt) const {
  if (bottom_blobs.size() < 3 || top_blobs.empty()) {
    vexa_log(kLogError, "DetectionOutput needs offsets, scores and anchors");
    return -1;
  }
  const Mat& location = bottom_blobs[0];
  const Mat& confidence = bottom_blobs[1];
  const Mat& anchors = bottom_blobs[2];
  const bool class_major = class_count == kClassMajor;
  // The division drops a remainder: an anchors.w of 42 means 10 anchors.
  const int n = class_major ? anchors.h : anchors.w / 4;
  const int classes = class_major ? confidence.h : class_count;
  if (classes < 2 || n < 0)
    return 0;  // no class but the background: nothing to report

  // Every read below stays inside what the layout needs of each input.
  const size_t anchor_floats = 4 * static_cast<size_t>(n);
  // The variances start a full row width after the boxes, not after 4·n floats. With w 42 and 10
  // anchors the reads reach 42 + 40 = 82 floats.
  const size_t anchor_need = class_major ? anchor_floats : anchors.w + anchor_floats;
  if (readable_floats(location) < anchor_floats ||
      readable_floats(confidence) < static_cast<size_t>(n) * classes ||
      readable_floats(anchors) < anchor_need) {
    vexa_log(kLogError, "DetectionOutput inputs are shorter than %d anchors of %d classes", n,
             classes);
    return -1;
  }

  Mat decoded;
  decoded.create(4, n, 4u, opt.temp_alloc);
  if (decoded.empty())
    return -100;
  const float* loc = static_cast<const float*>(location.data);
  const float* conf = static_cast<const float*>(confidence.data);
  const float* anchor = static_cast<const float*>(anchors.data);
  const float* variance_row = class_major ? nullptr : anchor + anchors.w;
  // With 4 anchors and 3 classes, the score of anchor 2 for class 1 is at 1·4 + 2 = 6 in the
  // class-major layout and at 2·3 + 1 = 7 in the other.
  auto score_of = [&](int j, int i) {
    return class_major ? conf[static_cast<size_t>(i) * n + j]
                       : conf[static_cast<size_t>(j) * classes + i];
  };

  // Every anchor is decoded, so that each one whose class score passes the
  // threshold is a candidate with its own box, whatever its background
  // score.
  float* box = static_cast<float*>(decoded.data);
  for (int j = 0; j < n; j++, box += 4) {
    const float* p = anchor + 4 * j;
    const float* v = class_major ? fixed_variances : variance_row + 4 * j;
    const float* d = loc + 4 * j;
    const float pw = p[2] - p[0];
    const float ph = p[3] - p[1];
    // Centre shifts are fractions of the anchor's size, scaled by the variances. An anchor
    // spanning x 0 to 0.4 with offset 1 and variance 0.1 moves its centre from 0.2 to 0.24. With a
    // width offset of 0 the box spans 0.04 to 0.44; nothing is clipped to the image.
    const float cx = (p[0] + p[2]) * 0.5f + pw * d[0] * v[0];
    const float cy = (p[1] + p[3]) * 0.5f + ph * d[1] * v[1];
    const float hw = std::exp(d[2] * v[2]) * pw * 0.5f;
    const float hh = std::exp(d[3] * v[3]) * ph * 0.5f;
    box[0] = cx - hw;
    box[1] = cy - hh;
    box[2] = cx + hw;
    box[3] = cy + hh;
  }

  std::vector<DetectionBox> all_boxes;
  std::vector<float> all_scores;
  const float* boxes = static_cast<const float*>(decoded.data);
  for (int i = 1; i < classes; i++) {
    // Fresh lists for each class keep suppression within the class, as it does not compare labels.
    std::vector<DetectionBox> class_boxes;
    std::vector<float> class_scores;
    for (int j = 0; j < n; j++) {
      const float score = score_of(j, i);
      // Written as a negation so that a NaN score is dropped too and never reaches the sort.
      if (!(score > score_threshold))
        continue;
      const float* b = boxes + 4 * j;
      class_boxes.push_back(DetectionBox{b[0], b[1], b[2], b[3], i});
      class_scores.push_back(score);
    }
    if (class_boxes.empty())
      continue;
    sort_by_score_descending(class_boxes, class_scores, 0,
                             static_cast<int>(class_boxes.size()) - 1);
    // The cut comes before suppression and bounds its pairwise work; boxes beyond the limit are
    // lost even if they overlap nothing.
    if (class_boxes.size() > static_cast<size_t>(candidate_limit)) {
      class_boxes.resize(candidate_limit);
      class_scores.resize(candidate_limit);
    }
    // The indexes refer to the sorted and cut lists, so box and score are fetched with the same k.
    for (const int k : suppress_overlapping_boxes(class_boxes, overlap_threshold)) {
      all_boxes.push_back(class_boxes[k]);
      all_scores.push_back(class_scores[k]);
    }
  }
  // The merged list is a chain of runs, one per class, each descending by itself. It needs a full
  // sort before the cut, or keep_limit would favour low class numbers.
  if (!all_boxes.empty())
    sort_by_score_descending(all_boxes, all_scores, 0, static_cast<int>(all_boxes.size()) - 1);
  if (all_boxes.size() > static_cast<size_t>(keep_limit)) {
    all_boxes.resize(keep_limit);
    all_scores.resize(keep_limit);
  }
  if (all_boxes.empty())
    return 0;

  Mat& top = top_blobs[0];
  top.create(6, static_cast<int>(all_boxes.size()), 4u, opt.blob_alloc);
  if (top.empty())
    return -100;
  float* row = static_cast<float*>(top.data);
  for (size_t k = 0; k < all_boxes.size(); k++, row += 6) {
    row[0] = static_cast<float>(all_boxes[k].label);
    row[1] = all_scores[k];
    row[2] = all_boxes[k].xmin;
    row[3] = all_boxes[k].ymin;
    row[4] = all_boxes[k].xmax;
    row[5] = all_boxes[k].ymax;
  }
  return 0;
}

}  // namespace vexa
}  // namespace mirava
