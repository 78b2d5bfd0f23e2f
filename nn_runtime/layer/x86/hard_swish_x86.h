// The x86 classes of HardSwish, one per instruction-set registry: HardSwish on packed blobs: x
// times the limited line in vector steps, the thresholds in each channel's last values. The kernel
// is written once (internal/activation_kernels.h) and compiled per level: hard_swish_x86.cc (SSE2),
// hard_swish_x86_avx.cc, hard_swish_x86_fma.cc and hard_swish_x86_avx512.cc.
//
// Threads, ownership and errors: as HardSwish (nn_runtime/layer/hard_swish.h).
#ifndef NN_RUNTIME_LAYER_X86_HARD_SWISH_X86_H_
#define NN_RUNTIME_LAYER_X86_HARD_SWISH_X86_H_

#include "nn_runtime/layer/hard_swish.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class HardSwish_sse2 : public HardSwish {
 public:
  HardSwish_sse2();
  ~HardSwish_sse2() override;
  using HardSwish::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class HardSwish_avx : public HardSwish {
 public:
  HardSwish_avx();
  ~HardSwish_avx() override;
  using HardSwish::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class HardSwish_fma : public HardSwish {
 public:
  HardSwish_fma();
  ~HardSwish_fma() override;
  using HardSwish::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class HardSwish_avx512 : public HardSwish {
 public:
  HardSwish_avx512();
  ~HardSwish_avx512() override;
  using HardSwish::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_HARD_SWISH_X86_H_
