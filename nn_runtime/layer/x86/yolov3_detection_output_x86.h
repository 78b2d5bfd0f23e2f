// The x86 classes of Yolov3DetectionOutput, one per instruction-set
// registry. They decode every head like the generic class (the shared
// template of internal/yolov3_decode.h); SSE2 and AVX round as it does, FMA
// and AVX-512 fuse the score denominator and the box corners, and AVX-512
// searches the class values eight at a time with gathers (same label: the
// lowest class of the highest value). Labels and order equal the generic
// class's; scores and boxes agree up to the fused rounding.
//
// Threads, ownership and errors: as Yolov3DetectionOutput
// (nn_runtime/layer/yolov3_detection_output.h).
#ifndef NN_RUNTIME_LAYER_X86_YOLOV3_DETECTION_OUTPUT_X86_H_
#define NN_RUNTIME_LAYER_X86_YOLOV3_DETECTION_OUTPUT_X86_H_

#include <vector>

#include "nn_runtime/layer/yolov3_detection_output.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Yolov3DetectionOutput_sse2 : public Yolov3DetectionOutput {
 public:
  Yolov3DetectionOutput_sse2();
  ~Yolov3DetectionOutput_sse2() override;
  using Yolov3DetectionOutput::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Yolov3DetectionOutput_avx : public Yolov3DetectionOutput {
 public:
  Yolov3DetectionOutput_avx();
  ~Yolov3DetectionOutput_avx() override;
  using Yolov3DetectionOutput::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Yolov3DetectionOutput_fma : public Yolov3DetectionOutput {
 public:
  Yolov3DetectionOutput_fma();
  ~Yolov3DetectionOutput_fma() override;
  using Yolov3DetectionOutput::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Yolov3DetectionOutput_avx512 : public Yolov3DetectionOutput {
 public:
  Yolov3DetectionOutput_avx512();
  ~Yolov3DetectionOutput_avx512() override;
  using Yolov3DetectionOutput::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_YOLOV3_DETECTION_OUTPUT_X86_H_
