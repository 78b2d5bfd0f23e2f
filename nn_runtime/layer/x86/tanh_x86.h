// The x86 classes of TanH, one per instruction-set registry: tanh on packed
// blobs, whole vectors through the vector tanh of the level, the last 0 to 3
// floats of each channel through tanhf. The kernel is written once
// (internal/elementwise_kernels.h) and compiled per level: tanh_x86.cc
// (SSE2), tanh_x86_avx.cc, tanh_x86_fma.cc and tanh_x86_avx512.cc.
//
// Threads, ownership and errors: as TanH (nn_runtime/layer/tanh.h).
#ifndef NN_RUNTIME_LAYER_X86_TANH_X86_H_
#define NN_RUNTIME_LAYER_X86_TANH_X86_H_

#include "nn_runtime/layer/tanh.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class TanH_sse2 : public TanH {
 public:
  TanH_sse2();
  ~TanH_sse2() override;
  using TanH::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class TanH_avx : public TanH {
 public:
  TanH_avx();
  ~TanH_avx() override;
  using TanH::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class TanH_fma : public TanH {
 public:
  TanH_fma();
  ~TanH_fma() override;
  using TanH::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class TanH_avx512 : public TanH {
 public:
  TanH_avx512();
  ~TanH_avx512() override;
  using TanH::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_TANH_X86_H_
