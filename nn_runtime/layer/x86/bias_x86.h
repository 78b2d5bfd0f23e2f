// The x86 classes of Bias, one per instruction-set registry: Bias in vector blocks (packing 1, as
// the generic class). The kernel is written once (internal/elementwise_kernels.h) and compiled per
// level: bias_x86.cc (SSE2), bias_x86_avx.cc, bias_x86_fma.cc and bias_x86_avx512.cc. Results equal
// the generic class's up to the rounding differences the header of the kernels names.
//
// Threads, ownership and errors: as Bias (nn_runtime/layer/bias.h).
#ifndef NN_RUNTIME_LAYER_X86_BIAS_X86_H_
#define NN_RUNTIME_LAYER_X86_BIAS_X86_H_

#include "nn_runtime/layer/bias.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Bias_sse2 : public Bias {
 public:
  Bias_sse2();
  ~Bias_sse2() override;
  using Bias::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Bias_avx : public Bias {
 public:
  Bias_avx();
  ~Bias_avx() override;
  using Bias::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Bias_fma : public Bias {
 public:
  Bias_fma();
  ~Bias_fma() override;
  using Bias::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Bias_avx512 : public Bias {
 public:
  Bias_avx512();
  ~Bias_avx512() override;
  using Bias::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_BIAS_X86_H_
