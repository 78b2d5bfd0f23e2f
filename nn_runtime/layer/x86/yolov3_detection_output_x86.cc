// Yolov3DetectionOutput, SSE2 (the baseline): the generic arithmetic, one class at a time.
#include "nn_runtime/layer/x86/yolov3_detection_output_x86.h"

#include <cstddef>

#include "nn_runtime/layer/internal/yolov3_decode.h"

namespace mirava {
namespace vexa {
namespace sse2 {
namespace {

// One class at a time, as the generic class.
struct Yolov3Sse2Search {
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

Yolov3DetectionOutput_sse2::Yolov3DetectionOutput_sse2() = default;

Yolov3DetectionOutput_sse2::~Yolov3DetectionOutput_sse2() = default;

int Yolov3DetectionOutput_sse2::forward(const std::vector<Mat>& bottom_blobs,
                                        std::vector<Mat>& top_blobs,
                                        const NetOptions& opt) const {
  if (check_heads(bottom_blobs) != 0)
    return -1;
  std::vector<DetectionCandidate> all;
  for (size_t b = 0; b < bottom_blobs.size(); b++) {
    yolov3_decode_head<false>(*this, bottom_blobs[b], static_cast<int>(b), all, Yolov3Sse2Search());
  }
  return write_detections(all, top_blobs, opt);
}

}  // namespace sse2
}  // namespace vexa
}  // namespace mirava
