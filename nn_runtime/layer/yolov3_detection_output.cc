/*
 * Decodes several detection heads into one list of candidates, ranks them, removes overlaps and
 * writes the survivors as rows of six floats. forward_with holds that sequence and takes the head
 * decoder as a parameter, so the FMA and AVX-512 classes reuse it with their own arithmetic and
 * class search. check_heads must pass before any head is decoded, because the parameter arrays can
 * only be matched against the number of heads once the inputs are known. Sorting must come before
 * suppression, which lets earlier candidates win.
 */
#include "nn_runtime/layer/yolov3_detection_output.h"

#include <algorithm>
#include <utility>

#include "nn_runtime/layer/internal/yolov3_decode.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {
namespace {

// The elements of a float array parameter (0 when absent).
int yolov3_array_count(const Mat& array) {
  return array.data ? array.w : 0;
}

// One class at a time.
struct Yolov3ScalarSearch {
  // best and label are both input and output: the caller seeds them, and they stay untouched when
  // no class value exceeds the seed.
  void operator()(const float* class0,
                  size_t cstep,
                  size_t cell,
                  int class_count,
                  float* best,
                  int* label) const {
    for (int q = 0; q < class_count; q++) {
      const float v = class0[q * cstep + cell];
      // Strictly greater, so values 0.2, 0.7, 0.7 from a seed of 0 give label 1, the lower of the
      // tied classes; a NaN never wins.
      if (v > *best) {
        *best = v;
        *label = q;
      }
    }
  }
};

}  // namespace

Yolov3DetectionOutput::Yolov3DetectionOutput()
    : class_count(20), boxes_per_cell(5), score_threshold(0.01f), overlap_threshold(0.45f) {
  single_blob_io = false;
  supports_in_place = false;
}

Yolov3DetectionOutput::~Yolov3DetectionOutput() = default;

int Yolov3DetectionOutput::load_param(const ParamDict& pd) {
  class_count = pd.get_int(0, 20);
  boxes_per_cell = pd.get_int(1, 5);
  score_threshold = pd.get_float(2, 0.01f);
  overlap_threshold = pd.get_float(3, 0.45f);
  // The lengths of these three arrays are not judged here; check_heads does that on each forward.
  anchor_sizes = pd.get_array(4, Mat());
  anchor_indexes = pd.get_array(5, Mat());
  head_scales = pd.get_array(6, Mat());
  // The forward divides the channels by boxes_per_cell and reads
  // class_count + 5 channels per box.
  if (class_count < 0 || boxes_per_cell < 1) {
    vexa_log(kLogError, "Yolov3DetectionOutput needs classes and boxes, not %d and %d", class_count,
             boxes_per_cell);
    return -1;
  }
  return 0;
}

int Yolov3DetectionOutput::check_heads(const std::vector<Mat>& bottom_blobs) const {
  const int heads = static_cast<int>(bottom_blobs.size());
  const int pairs = yolov3_array_count(anchor_sizes) / 2;
  // Each head needs one scale and boxes_per_cell anchor numbers: 6 numbers at 3 boxes per cell
  // serve 2 heads.
  if (yolov3_array_count(head_scales) < heads ||
      yolov3_array_count(anchor_indexes) / boxes_per_cell < heads) {
    vexa_log(kLogError, "Yolov3DetectionOutput arrays are too short for %d heads", heads);
    return -1;
  }
  const float* indexes = static_cast<const float*>(anchor_indexes.data);
  for (int b = 0; b < heads; b++) {
    // For 80 classes and 3 boxes, 255 channels give 255 / 3 = 85 = 80 + 5.
    if (bottom_blobs[b].c / boxes_per_cell != class_count + 5) {
      vexa_log(kLogError, "Yolov3DetectionOutput head %d has %d channels, not %d boxes of %d", b,
               bottom_blobs[b].c, boxes_per_cell, class_count + 5);
      return -1;
    }
    for (int s = 0; s < boxes_per_cell; s++) {
      // The numbers lie head after head: head 1, box 2 at 3 boxes per cell is element 5.
      const float m = indexes[b * boxes_per_cell + s];
      // The anchor number is the float truncated: -1 < m < pairs.
      if (!(m > -1.f && m < static_cast<float>(pairs))) {
        vexa_log(kLogError, "Yolov3DetectionOutput anchor number %g is not one of %d", m, pairs);
        return -1;
      }
    }
  }
  return 0;
}

void Yolov3DetectionOutput::sort_candidates(std::vector<DetectionCandidate>& candidates) {
  if (!candidates.empty())
    sort_candidates_range(candidates, 0, static_cast<int>(candidates.size()) - 1);
}

// Recursive quicksort, highest score first, over the inclusive range left to right. Equal scores
// may change places, so their input order is not kept.
void Yolov3DetectionOutput::sort_candidates_range(std::vector<DetectionCandidate>& candidates,
                                                  int left,
                                                  int right) {
  int i = left;
  int j = right;
  const float pivot = candidates[(left + right) / 2].score;
  while (i <= j) {
    // Both scans stop at a score equal to the pivot, which keeps them inside the range; scanning
    // on through equal scores could run past its ends.
    while (candidates[i].score > pivot)
      i++;
    while (candidates[j].score < pivot)
      j--;
    if (i <= j) {
      std::swap(candidates[i], candidates[j]);
      i++;
      j--;
    }
  }
  // The indexes have crossed here, so left to j and i to right are separate parts, and an element
  // between them is already in place.
  if (left < j)
    sort_candidates_range(candidates, left, j);
  if (i < right)
    sort_candidates_range(candidates, i, right);
}

// Greedy pass over candidates sorted by descending score: each one is compared only with those
// already kept, so a removed box cannot remove another. kept receives indexes into candidates, in
// rank order.
void Yolov3DetectionOutput::suppress_overlaps(const std::vector<DetectionCandidate>& candidates,
                                              std::vector<size_t>& kept,
                                              float threshold) {
  kept.clear();
  for (size_t i = 0; i < candidates.size(); i++) {
    const DetectionCandidate& a = candidates[i];
    bool keep = true;
    for (const size_t k : kept) {
      const DetectionCandidate& b = candidates[k];
      float intersection = 0.f;
      if (!(a.xmin > b.xmax || a.xmax < b.xmin || a.ymin > b.ymax || a.ymax < b.ymin)) {
        intersection = (std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin)) *
                       (std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin));
      }
      const float union_area = a.area - intersection + b.area;
      // Compares intersection over union with the threshold without dividing, so a zero union
      // needs no special case. Two boxes of area 4 sharing 3 have union 5; at 0.45, 3 > 2.25 drops
      // the later one.
      if (intersection > union_area * threshold) {
        keep = false;
        break;
      }
    }
    if (keep)
      kept.push_back(i);
  }
}

void Yolov3DetectionOutput::append_candidate(std::vector<DetectionCandidate>& all,
                                             const DetectionCandidate& candidate) {
  all.push_back(candidate);
}

int Yolov3DetectionOutput::forward_with(const std::vector<Mat>& bottom_blobs,
                                        std::vector<Mat>& top_blobs,
                                        const NetOptions& opt,
                                        HeadDecoder decode) const {
  if (check_heads(bottom_blobs) != 0)
    return -1;
  std::vector<DetectionCandidate> all;
  for (size_t b = 0; b < bottom_blobs.size(); b++)
    decode(*this, bottom_blobs[b], static_cast<int>(b), all);
  sort_candidates(all);
  std::vector<size_t> kept;
  suppress_overlaps(all, kept, overlap_threshold);
  // With nothing kept this is still success, and top_blobs is left as the caller passed it.
  if (kept.empty() || top_blobs.empty())
    return 0;
  Mat& top = top_blobs[0];
  top.create(6, static_cast<int>(kept.size()), 4u, opt.blob_alloc);
  if (top.data == nullptr || top.cstep * top.c == 0)
    return -100;
  float* row = static_cast<float*>(top.data);
  for (const size_t k : kept) {
    const DetectionCandidate& d = all[k];
    // Labels are written counting from 1, so class 0 becomes 1.
    row[0] = static_cast<float>(d.label) + 1.f;
    row[1] = d.score;
    row[2] = d.xmin;
    row[3] = d.ymin;
    row[4] = d.xmax;
    row[5] = d.ymax;
    row += 6;
  }
  return 0;
}

int Yolov3DetectionOutput::forward(const std::vector<Mat>& bottom_blobs,
                                   std::vector<Mat>& top_blobs,
                                   const NetOptions& opt) const {
  // The false argument selects the unfused arithmetic; the FMA and AVX-512 decoders pass true.
  return forward_with(bottom_blobs, top_blobs, opt,
                      [](const Yolov3DetectionOutput& layer, const Mat& blob, int b,
                         std::vector<DetectionCandidate>& all) {
                        yolov3_decode_head<false>(layer, blob, b, all, Yolov3ScalarSearch());
                      });
}

}  // namespace vexa
}  // namespace mirava
