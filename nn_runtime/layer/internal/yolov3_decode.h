// The decode of one Yolov3DetectionOutput head, written once for every
// class: `kFused` contracts the score denominator and the box corners into
// fused multiply-adds; `ClassSearch` finds the best class value of a cell:
//
//   void operator()(const float* class0, size_t cstep, size_t cell,
//                   int class_count, float* best, int* label) const;
//
// (class q of the cell at class0[q · cstep + cell]; best starts at the
// lowest float and label at 0, and only a strictly greater value replaces
// them). Each x86 level instantiates it with a search type of its own
// namespace, so no instantiation is shared between levels; the candidate
// list is only touched through the out-of-line append_candidate.
#ifndef NN_RUNTIME_LAYER_INTERNAL_YOLOV3_DECODE_H_
#define NN_RUNTIME_LAYER_INTERNAL_YOLOV3_DECODE_H_

#include <cfloat>
#include <cmath>
#include <vector>

#include "nn_runtime/layer/yolov3_detection_output.h"

namespace mirava {
namespace vexa {

// Appends the passing boxes of head `b` to `all`, by slot, then row, then
// column. The caller has checked the head (check_heads).
template <bool kFused, typename ClassSearch>
void yolov3_decode_head(const Yolov3DetectionOutput& layer,
                        const Mat& blob,
                        int b,
                        std::vector<DetectionCandidate>& all,
                        const ClassSearch& search) {
  auto mul_add = [](float a, float x, float c) {
    if constexpr (kFused)
      return std::fma(a, x, c);
    else
      return a * x + c;
  };
  const int w = blob.w;
  const int h = blob.h;
  const float fw = static_cast<float>(w);
  const float fh = static_cast<float>(h);
  const float scale = static_cast<const float*>(layer.head_scales.data)[b];
  const float net_w = std::trunc(scale * fw);
  const float net_h = std::trunc(scale * fh);
  const float* indexes = static_cast<const float*>(layer.anchor_indexes.data);
  const float* sizes = static_cast<const float*>(layer.anchor_sizes.data);
  const int group = layer.class_count + 5;
  for (int s = 0; s < layer.boxes_per_cell; s++) {
    const int m = static_cast<int>(indexes[b * layer.boxes_per_cell + s]);
    const float anchor_w = sizes[2 * m];
    const float anchor_h = sizes[2 * m + 1];
    const float* base = static_cast<const float*>(blob.data) + s * group * blob.cstep;
    const float* dx = base;
    const float* dy = base + blob.cstep;
    const float* dw = base + 2 * blob.cstep;
    const float* dh = base + 3 * blob.cstep;
    const float* objectness = base + 4 * blob.cstep;
    const float* class0 = base + 5 * blob.cstep;
    for (int i = 0; i < h; i++) {
      for (int j = 0; j < w; j++) {
        const size_t cell = static_cast<size_t>(i) * w + j;
        float best = -FLT_MAX;
        int label = 0;
        search(class0, blob.cstep, cell, layer.class_count, &best, &label);
        const float score = 1.f / mul_add(1.f + std::exp(-best), std::exp(-objectness[cell]), 1.f);
        if (!(score >= layer.score_threshold))
          continue;
        const float cx = (static_cast<float>(j) + 1.f / (1.f + std::exp(-dx[cell]))) / fw;
        const float cy = (static_cast<float>(i) + 1.f / (1.f + std::exp(-dy[cell]))) / fh;
        const float bw = std::exp(dw[cell]) * anchor_w / net_w;
        const float bh = std::exp(dh[cell]) * anchor_h / net_h;
        Yolov3DetectionOutput::append_candidate(
            all, DetectionCandidate{score, mul_add(bw, -0.5f, cx), mul_add(bh, -0.5f, cy),
                                    mul_add(bw, 0.5f, cx), mul_add(bh, 0.5f, cy), bw * bh, label});
      }
    }
  }
}

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_INTERNAL_YOLOV3_DECODE_H_
