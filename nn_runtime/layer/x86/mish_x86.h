// The x86 classes of Mish, one per instruction-set registry: Mish on packed blobs, in vector blocks
// x · tanh(ln(1 + e^x)) with the vector exponential and logarithm and a refined reciprocal estimate
// for the tanh (vector_mish of internal/vector_math.h), the last 0 to 3 values of a channel with
// the C library and no thresholds. The kernel is written once (internal/activation_kernels.h) and
// compiled per level: mish_x86.cc (SSE2), mish_x86_avx.cc, mish_x86_fma.cc and mish_x86_avx512.cc.
//
// Threads, ownership and errors: as Mish (nn_runtime/layer/mish.h).
#ifndef NN_RUNTIME_LAYER_X86_MISH_X86_H_
#define NN_RUNTIME_LAYER_X86_MISH_X86_H_

#include "nn_runtime/layer/mish.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Mish_sse2 : public Mish {
 public:
  Mish_sse2();
  ~Mish_sse2() override;
  using Mish::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Mish_avx : public Mish {
 public:
  Mish_avx();
  ~Mish_avx() override;
  using Mish::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Mish_fma : public Mish {
 public:
  Mish_fma();
  ~Mish_fma() override;
  using Mish::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Mish_avx512 : public Mish {
 public:
  Mish_avx512();
  ~Mish_avx512() override;
  using Mish::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_MISH_X86_H_
