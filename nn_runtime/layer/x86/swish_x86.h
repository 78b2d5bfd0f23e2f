// The x86 classes of Swish, one per instruction-set registry: Swish on packed blobs, with the
// vector exponential and the refined quotient. The kernel is written once
// (internal/activation_kernels.h) and compiled per level: swish_x86.cc (SSE2), swish_x86_avx.cc,
// swish_x86_fma.cc and swish_x86_avx512.cc.
//
// Threads, ownership and errors: as Swish (nn_runtime/layer/swish.h).
#ifndef NN_RUNTIME_LAYER_X86_SWISH_X86_H_
#define NN_RUNTIME_LAYER_X86_SWISH_X86_H_

#include "nn_runtime/layer/swish.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Swish_sse2 : public Swish {
 public:
  Swish_sse2();
  ~Swish_sse2() override;
  using Swish::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Swish_avx : public Swish {
 public:
  Swish_avx();
  ~Swish_avx() override;
  using Swish::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Swish_fma : public Swish {
 public:
  Swish_fma();
  ~Swish_fma() override;
  using Swish::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Swish_avx512 : public Swish {
 public:
  Swish_avx512();
  ~Swish_avx512() override;
  using Swish::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_SWISH_X86_H_
