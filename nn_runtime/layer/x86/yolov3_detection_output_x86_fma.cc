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

}  // namespace

Yolov3DetectionOutput_fma::Yolov3DetectionOutput_fma() = default;

Yolov3DetectionOutput_fma::~Yolov3DetectionOutput_fma() = default;

int Yolov3DetectionOutput_fma::forward(const std::vector<Mat>& bottom_blobs,
                                       std::vector<Mat>& top_blobs,
                                       const NetOptions& opt) const {
  if (check_heads(bottom_blobs) != 0)
    return -1;
  std::vector<DetectionCandidate> all;
  for (size_t b = 0; b < bottom_blobs.size(); b++) {
    yolov3_decode_head<true>(*this, bottom_blobs[b], static_cast<int>(b), all, Yolov3FmaSearch());
  }
  return write_detections(all, top_blobs, opt);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
