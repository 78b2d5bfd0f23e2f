// The x86 classes of Requantize, one per instruction-set registry: packed
// int32 bottoms (packing 4 and 8, and 16 on AVX-512) into packed int8 tops,
// with the fused activation in vector lanes. The forward is written once
// (internal/requantize_kernels.h) and compiled per level: requantize_x86.cc
// (SSE2), requantize_x86_avx.cc, requantize_x86_fma.cc and
// requantize_x86_avx512.cc. Results equal the generic class's in unpacked
// order except where the kernels' header says (±0.49999997, the vector
// sigmoid and mish, the fused levels' single rounding of x · s_in + b).
//
// Threads, ownership and errors: as Requantize (nn_runtime/layer/requantize.h).
#ifndef NN_RUNTIME_LAYER_X86_REQUANTIZE_X86_H_
#define NN_RUNTIME_LAYER_X86_REQUANTIZE_X86_H_

#include "nn_runtime/layer/requantize.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Requantize_sse2 : public Requantize {
 public:
  Requantize_sse2();
  ~Requantize_sse2() override;
  using Requantize::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Requantize_avx : public Requantize {
 public:
  Requantize_avx();
  ~Requantize_avx() override;
  using Requantize::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Requantize_fma : public Requantize {
 public:
  Requantize_fma();
  ~Requantize_fma() override;
  using Requantize::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Requantize_avx512 : public Requantize {
 public:
  Requantize_avx512();
  ~Requantize_avx512() override;
  using Requantize::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_REQUANTIZE_X86_H_
