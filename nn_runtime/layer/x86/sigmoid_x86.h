// The x86 classes of Sigmoid, one per instruction-set registry: Sigmoid on packed blobs, with the
// vector exponential and a refined reciprocal estimate. The kernel is written once
// (internal/elementwise_kernels.h) and compiled per level: sigmoid_x86.cc (SSE2),
// sigmoid_x86_avx.cc, sigmoid_x86_fma.cc and sigmoid_x86_avx512.cc. Results equal the generic
// class's up to the rounding differences the header of the kernels names.
//
// Threads, ownership and errors: as Sigmoid (nn_runtime/layer/sigmoid.h).
#ifndef NN_RUNTIME_LAYER_X86_SIGMOID_X86_H_
#define NN_RUNTIME_LAYER_X86_SIGMOID_X86_H_

#include "nn_runtime/layer/sigmoid.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Sigmoid_sse2 : public Sigmoid {
 public:
  Sigmoid_sse2();
  ~Sigmoid_sse2() override;
  using Sigmoid::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Sigmoid_avx : public Sigmoid {
 public:
  Sigmoid_avx();
  ~Sigmoid_avx() override;
  using Sigmoid::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Sigmoid_fma : public Sigmoid {
 public:
  Sigmoid_fma();
  ~Sigmoid_fma() override;
  using Sigmoid::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Sigmoid_avx512 : public Sigmoid {
 public:
  Sigmoid_avx512();
  ~Sigmoid_avx512() override;
  using Sigmoid::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_SIGMOID_X86_H_
