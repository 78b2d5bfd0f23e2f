// Yolov3DetectionOutput, FMA: fused score denominator and box corners, one class at a time.
#include "nn_runtime/layer/x86/yolov3_detection_output_x86.h"

#include <cstddef>

#include "nn_runtime/layer/internal/yolov3_decode.h"

namespace mirava {
namespace vexa {
namespace fma {
namespace {

// One class at a time, as the generic class.
struct Yolov3FmaSearch {
  void operator()(const float* class0,
                  size_t cstep,
                  size_t cell,
                  int class_count,
                  float* best,
                  int* label) const {
    for (int q = 0; q < class_count; q++) {
      const float v = class0[q * cstep + cell];
      if (v > *best) {
        *best = v;
        *label = q;
      }
    }
  }
};

void yolov3_decode_head_fma(const Yolov3DetectionOutput& layer,
                            const Mat& blob,
                            int b,
                            std::vector<DetectionCandidate>& all) {
  yolov3_decode_head<true>(layer, blob, b, all, Yolov3FmaSearch());
}

}  // namespace

Yolov3DetectionOutput_fma::Yolov3DetectionOutput_fma() = default;

Yolov3DetectionOutput_fma::~Yolov3DetectionOutput_fma() = default;

int Yolov3DetectionOutput_fma::forward(const std::vector<Mat>& bottom_blobs,
                                       std::vector<Mat>& top_blobs,
                                       const NetOptions& opt) const {
  return forward_with(bottom_blobs, top_blobs, opt, &yolov3_decode_head_fma);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
