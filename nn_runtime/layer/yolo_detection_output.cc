/*
 * Turns raw grid predictions into a ranked list of detection boxes. load_param checks the counts
 * and the anchor array, and create_pipeline then builds the softmax sub-layer that
 * forward_in_place refuses to run without. The forward pass overwrites class logits with
 * probabilities inside the input blobs, decodes boxes and scores into two parallel vectors, sorts
 * and suppresses them across all blobs, and finally replaces blob 0 with the result.
 * destroy_pipeline frees the sub-layer.
 */
#include "nn_runtime/layer/yolo_detection_output.h"

#include <cmath>

#include "nn_runtime/layer/detection_output.h"
#include "nn_runtime/layer_registry.h"
#include "nn_runtime/net_options.h"
#include "nn_runtime/param_dict.h"
#include "nn_runtime/runtime_hooks.h"

namespace mirava {
namespace vexa {

YoloDetectionOutput::YoloDetectionOutput()
    : class_count(20),
      anchors_per_cell(5),
      score_threshold(0.01f),
      overlap_threshold(0.45f),
      class_softmax(nullptr) {
  single_blob_io = false;
  supports_in_place = true;
}

YoloDetectionOutput::~YoloDetectionOutput() = default;

int YoloDetectionOutput::load_param(const ParamDict& pd) {
  class_count = pd.get_int(0, 20);
  anchors_per_cell = pd.get_int(1, 5);
  score_threshold = pd.get_float(2, 0.01f);
  overlap_threshold = pd.get_float(3, 0.45f);
  anchor_sizes = pd.get_array(4, Mat());
  if (class_count < 0 || anchors_per_cell < 1) {
    vexa_log(kLogError, "YoloDetectionOutput needs classes and anchors, not %d and %d", class_count,
             anchors_per_cell);
    return -1;
  }
  const int sizes = anchor_sizes.data ? anchor_sizes.w : 0;
  // Integer division counts whole width and height pairs, so 11 sizes make 5 pairs and the odd
  // last value is ignored.
  if (sizes / 2 < anchors_per_cell) {
    vexa_log(kLogError, "YoloDetectionOutput has %d anchor sizes for %d anchors", sizes,
             anchors_per_cell);
    return -1;
  }
  return 0;
}

// A softmax that cannot be made still gives 0 here; the null pointer is what forward_in_place
// later tests.
int YoloDetectionOutput::create_pipeline(const NetOptions& opt) {
  class_softmax = new_cpu_layer(LayerType::Softmax);
  if (!class_softmax)
    return 0;
  ParamDict pd;
  pd.set_int(0, 0);  // across the channels: the class logits of one cell
  class_softmax->load_param(pd);
  class_softmax->create_pipeline(opt);
  return 0;
}

int YoloDetectionOutput::destroy_pipeline(const NetOptions& opt) {
  if (class_softmax) {
    class_softmax->destroy_pipeline(opt);
    delete class_softmax;
    // Nulling the pointer makes a second call do nothing and a later forward fail cleanly instead
    // of using a deleted layer.
    class_softmax = nullptr;
  }
  return 0;
}

int YoloDetectionOutput::forward_in_place(std::vector<Mat>& bottom_top_blobs,
                                          const NetOptions& opt) const {
  if (!class_softmax) {
    vexa_log(kLogError, "YoloDetectionOutput runs without its pipeline");
    return -1;
  }
  const int group = class_count + 5;
  const float* sizes = static_cast<const float*>(anchor_sizes.data);
  std::vector<DetectionBox> all_boxes;
  std::vector<float> all_scores;
  for (Mat& blob : bottom_top_blobs) {
    // With 20 classes and 5 anchors, 125 channels give 125 / 5 = 25 = group. The division drops a
    // remainder, so 127 channels also pass and the last two are never read.
    if (blob.c / anchors_per_cell != group)
      return -1;
    const int w = blob.w;
    const int h = blob.h;
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    for (int a = 0; a < anchors_per_cell; a++) {
      // Each anchor owns group consecutive channels, cstep floats apart: with group 25, anchor 2
      // starts at channel 50.
      float* base = static_cast<float*>(blob.data) + static_cast<size_t>(a) * group * blob.cstep;
      if (class_count > 0) {
        // A view of the anchor's class channels (no copy).
        Mat classes;
        classes.data = base + 5 * blob.cstep;
        classes.elemsize = blob.elemsize;
        classes.packing = 1;
        classes.dims = blob.dims >= 3 ? blob.dims : 3;
        classes.w = w;
        classes.h = h;
        classes.d = blob.d;
        classes.c = class_count;
        classes.cstep = blob.cstep;
        // The view shares the blob's memory, so the loops below read probabilities through base.
        // This must run once per anchor, before its cells are scanned.
        const int softmax_result = class_softmax->forward_in_place(classes, opt);
        if (softmax_result != 0)
          return softmax_result;
      }
      const float half_w = sizes[2 * a] * 0.5f;
      const float half_h = sizes[2 * a + 1] * 0.5f;
      const float* ox = base;
      const float* oy = base + blob.cstep;
      const float* sw = base + 2 * blob.cstep;
      const float* sh = base + 3 * blob.cstep;
      const float* ob = base + 4 * blob.cstep;
      for (int i = 0; i < h; i++) {
        for (int j = 0; j < w; j++) {
          const size_t cell = static_cast<size_t>(i) * w + j;
          int label = 0;
          float best = 0.f;
          for (int q = 0; q < class_count; q++) {
            const float p = base[(5 + q) * blob.cstep + cell];
            // Strictly greater, so a tie keeps the lower class; with no classes best stays 0 and
            // so does the confidence.
            if (p > best) {
              best = p;
              label = q;
            }
          }
          // Dividing by 1 + exp(-x) multiplies by the logistic of x: best 0.8 with objectness 0
          // gives 0.8 / 2 = 0.4.
          const float confidence = best / (1.f + std::exp(-ob[cell]));
          // Written as a negated comparison so that a NaN confidence is dropped too.
          if (!(confidence >= score_threshold))
            continue;
          // The centre is a fraction of the grid: column 3 with offset logit 0 in a grid 13 wide
          // gives 3.5 / 13, about 0.27.
          const float cx = (static_cast<float>(j) + 1.f / (1.f + std::exp(-ox[cell]))) / fw;
          const float cy = (static_cast<float>(i) + 1.f / (1.f + std::exp(-oy[cell]))) / fh;
          // Half the box width, since half_w is half the anchor: an anchor 2.6 cells wide with
          // logit 0 gives 1.3 / 13 = 0.1, a box 0.2 wide.
          const float bw = std::exp(sw[cell]) * half_w / fw;
          const float bh = std::exp(sh[cell]) * half_h / fh;
          all_boxes.push_back(DetectionBox{cx - bw, cy - bh, cx + bw, cy + bh, label});
          all_scores.push_back(confidence);
        }
      }
    }
  }
  // The bounds are the first and last index, so an empty list, which has no last index, is
  // skipped.
  if (!all_boxes.empty())
    sort_by_score_descending(all_boxes, all_scores, 0, static_cast<int>(all_boxes.size()) - 1);
  const std::vector<int> kept = suppress_overlapping_boxes(all_boxes, overlap_threshold);
  if (bottom_top_blobs.empty())
    return 0;
  Mat& top = bottom_top_blobs[0];
  if (kept.empty()) {
    // No detections: an empty blob, as DetectionOutput gives, rather than
    // the input grid, which a caller would read as rows of detections.
    top.release();
    return 0;
  }
  Mat out;
  out.create(6, static_cast<int>(kept.size()), 4u, opt.blob_alloc);
  if (out.empty())
    return -100;
  float* row = static_cast<float*>(out.data);
  for (const int k : kept) {
    row[0] = static_cast<float>(all_boxes[k].label) + 1.f;
    row[1] = all_scores[k];
    row[2] = all_boxes[k].xmin;
    row[3] = all_boxes[k].ymin;
    row[4] = all_boxes[k].xmax;
    row[5] = all_boxes[k].ymax;
    row += 6;
  }
  // Assigned last, so a failed allocation above leaves blob 0 in place, though its class channels
  // already hold probabilities.
  top = out;
  return 0;
}

}  // namespace vexa
}  // namespace mirava
