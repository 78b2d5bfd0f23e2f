// The x86 classes of HardSigmoid, one per instruction-set registry: HardSigmoid on packed blobs:
// the limited line in vector steps, the thresholds in each channel's last values. The kernel is
// written once (internal/activation_kernels.h) and compiled per level: hard_sigmoid_x86.cc (SSE2),
// hard_sigmoid_x86_avx.cc, hard_sigmoid_x86_fma.cc and hard_sigmoid_x86_avx512.cc.
//
// Threads, ownership and errors: as HardSigmoid (nn_runtime/layer/hard_sigmoid.h).
#ifndef NN_RUNTIME_LAYER_X86_HARD_SIGMOID_X86_H_
#define NN_RUNTIME_LAYER_X86_HARD_SIGMOID_X86_H_

#include "nn_runtime/layer/hard_sigmoid.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class HardSigmoid_sse2 : public HardSigmoid {
 public:
  HardSigmoid_sse2();
  ~HardSigmoid_sse2() override;
  using HardSigmoid::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class HardSigmoid_avx : public HardSigmoid {
 public:
  HardSigmoid_avx();
  ~HardSigmoid_avx() override;
  using HardSigmoid::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class HardSigmoid_fma : public HardSigmoid {
 public:
  HardSigmoid_fma();
  ~HardSigmoid_fma() override;
  using HardSigmoid::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class HardSigmoid_avx512 : public HardSigmoid {
 public:
  HardSigmoid_avx512();
  ~HardSigmoid_avx512() override;
  using HardSigmoid::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_HARD_SIGMOID_X86_H_
