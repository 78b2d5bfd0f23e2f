// Yolov3DetectionOutput, AVX: the generic arithmetic, one class at a time.
#include "nn_runtime/layer/x86/yolov3_detection_output_x86.h"

#include <cstddef>

#include "nn_runtime/layer/internal/yolov3_decode.h"

namespace mirava {
namespace vexa {
namespace avx {
namespace {

// One class at a time, as the generic class.
struct Yolov3AvxSearch {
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

Yolov3DetectionOutput_avx::Yolov3DetectionOutput_avx() = default;

Yolov3DetectionOutput_avx::~Yolov3DetectionOutput_avx() = default;

int Yolov3DetectionOutput_avx::forward(const std::vector<Mat>& bottom_blobs,
                                       std::vector<Mat>& top_blobs,
                                       const NetOptions& opt) const {
  if (check_heads(bottom_blobs) != 0)
    return -1;
  std::vector<DetectionCandidate> all;
  for (size_t b = 0; b < bottom_blobs.size(); b++) {
    yolov3_decode_head<false>(*this, bottom_blobs[b], static_cast<int>(b), all, Yolov3AvxSearch());
  }
  return write_detections(all, top_blobs, opt);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
