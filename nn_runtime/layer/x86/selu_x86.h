// The x86 classes of SELU, one per instruction-set registry: SELU on packed blobs, with the vector
// exponential. The kernel is written once (internal/activation_kernels.h) and compiled per level:
// selu_x86.cc (SSE2), selu_x86_avx.cc, selu_x86_fma.cc and selu_x86_avx512.cc.
//
// Threads, ownership and errors: as SELU (nn_runtime/layer/selu.h).
#ifndef NN_RUNTIME_LAYER_X86_SELU_X86_H_
#define NN_RUNTIME_LAYER_X86_SELU_X86_H_

#include "nn_runtime/layer/selu.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class SELU_sse2 : public SELU {
 public:
  SELU_sse2();
  ~SELU_sse2() override;
  using SELU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class SELU_avx : public SELU {
 public:
  SELU_avx();
  ~SELU_avx() override;
  using SELU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class SELU_fma : public SELU {
 public:
  SELU_fma();
  ~SELU_fma() override;
  using SELU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class SELU_avx512 : public SELU {
 public:
  SELU_avx512();
  ~SELU_avx512() override;
  using SELU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_SELU_X86_H_
