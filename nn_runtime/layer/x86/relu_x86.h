// The x86 classes of ReLU, one per instruction-set registry: ReLU on packed blobs (and int8 blobs:
// negative bytes become 0 with the plain rule). The kernel is written once
// (internal/elementwise_kernels.h) and compiled per level: relu_x86.cc (SSE2), relu_x86_avx.cc,
// relu_x86_fma.cc and relu_x86_avx512.cc. Results equal the generic class's up to the rounding
// differences the header of the kernels names. An int8 blob's channel run is
// every byte of its w · h · d elements, whatever the packing (8 and 1 as
// described; 4 and 16 the same way).
//
// Threads, ownership and errors: as ReLU (nn_runtime/layer/relu.h).
#ifndef NN_RUNTIME_LAYER_X86_RELU_X86_H_
#define NN_RUNTIME_LAYER_X86_RELU_X86_H_

#include "nn_runtime/layer/relu.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class ReLU_sse2 : public ReLU {
 public:
  ReLU_sse2();
  ~ReLU_sse2() override;
  using ReLU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class ReLU_avx : public ReLU {
 public:
  ReLU_avx();
  ~ReLU_avx() override;
  using ReLU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class ReLU_fma : public ReLU {
 public:
  ReLU_fma();
  ~ReLU_fma() override;
  using ReLU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class ReLU_avx512 : public ReLU {
 public:
  ReLU_avx512();
  ~ReLU_avx512() override;
  using ReLU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_RELU_X86_H_
