// The x86 classes of PReLU, one per instruction-set registry: PReLU on packed blobs: lane l of line
// i uses slope i·packing + l. The kernel is written once (internal/elementwise_kernels.h) and
// compiled per level: prelu_x86.cc (SSE2), prelu_x86_avx.cc, prelu_x86_fma.cc and
// prelu_x86_avx512.cc. Results equal the generic class's up to the rounding
// differences the header of the kernels names.
//
// Threads, ownership and errors: as PReLU (nn_runtime/layer/prelu.h).
#ifndef NN_RUNTIME_LAYER_X86_PRELU_X86_H_
#define NN_RUNTIME_LAYER_X86_PRELU_X86_H_

#include "nn_runtime/layer/prelu.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class PReLU_sse2 : public PReLU {
 public:
  PReLU_sse2();
  ~PReLU_sse2() override;
  using PReLU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class PReLU_avx : public PReLU {
 public:
  PReLU_avx();
  ~PReLU_avx() override;
  using PReLU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class PReLU_fma : public PReLU {
 public:
  PReLU_fma();
  ~PReLU_fma() override;
  using PReLU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class PReLU_avx512 : public PReLU {
 public:
  PReLU_avx512();
  ~PReLU_avx512() override;
  using PReLU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_PRELU_X86_H_
