// The x86 classes of BNLL, one per instruction-set registry: BNLL on packed blobs, with the vector
// exponential and logarithm. The kernel is written once (internal/elementwise_kernels.h) and
// compiled per level: bnll_x86.cc (SSE2), bnll_x86_avx.cc, bnll_x86_fma.cc and bnll_x86_avx512.cc.
// Results equal the generic class's up to the rounding differences the header of the kernels names.
//
// Threads, ownership and errors: as BNLL (nn_runtime/layer/bnll.h).
#ifndef NN_RUNTIME_LAYER_X86_BNLL_X86_H_
#define NN_RUNTIME_LAYER_X86_BNLL_X86_H_

#include "nn_runtime/layer/bnll.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class BNLL_sse2 : public BNLL {
 public:
  BNLL_sse2();
  ~BNLL_sse2() override;
  using BNLL::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class BNLL_avx : public BNLL {
 public:
  BNLL_avx();
  ~BNLL_avx() override;
  using BNLL::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class BNLL_fma : public BNLL {
 public:
  BNLL_fma();
  ~BNLL_fma() override;
  using BNLL::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class BNLL_avx512 : public BNLL {
 public:
  BNLL_avx512();
  ~BNLL_avx512() override;
  using BNLL::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_BNLL_X86_H_
