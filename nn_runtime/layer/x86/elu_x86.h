// The x86 classes of ELU, one per instruction-set registry: ELU on packed blobs, with the vector
// exponential. The kernel is written once (internal/elementwise_kernels.h) and compiled per level:
// elu_x86.cc (SSE2), elu_x86_avx.cc, elu_x86_fma.cc and elu_x86_avx512.cc. Results equal the
// generic class's up to the rounding differences the header of the kernels names.
//
// Threads, ownership and errors: as ELU (nn_runtime/layer/elu.h).
#ifndef NN_RUNTIME_LAYER_X86_ELU_X86_H_
#define NN_RUNTIME_LAYER_X86_ELU_X86_H_

#include "nn_runtime/layer/elu.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class ELU_sse2 : public ELU {
 public:
  ELU_sse2();
  ~ELU_sse2() override;
  using ELU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class ELU_avx : public ELU {
 public:
  ELU_avx();
  ~ELU_avx() override;
  using ELU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class ELU_fma : public ELU {
 public:
  ELU_fma();
  ~ELU_fma() override;
  using ELU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class ELU_avx512 : public ELU {
 public:
  ELU_avx512();
  ~ELU_avx512() override;
  using ELU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_ELU_X86_H_
