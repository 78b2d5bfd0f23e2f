// The x86 classes of LayerNorm, one per instruction-set registry: the same
// statistics as the generic class on plain and packed blobs (packing 4, 8,
// 16), every lane of a packed row or channel normalised by itself. The kernel
// is written once (internal/layer_norm_kernels.h) and compiled per level:
// layer_norm_x86.cc (SSE2), layer_norm_x86_avx.cc, layer_norm_x86_fma.cc and
// layer_norm_x86_avx512.cc. Results equal the generic class's up to float
// rounding (summation order, fused multiply-adds, and the AVX-512 class's
// 14-bit reciprocal-square-root estimate for the rows and planes of packing
// 16; every other case takes the 12-bit one).
//
// Threads, ownership and errors: as LayerNorm (nn_runtime/layer/layer_norm.h).
#ifndef NN_RUNTIME_LAYER_X86_LAYER_NORM_X86_H_
#define NN_RUNTIME_LAYER_X86_LAYER_NORM_X86_H_

#include "nn_runtime/layer/layer_norm.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class LayerNorm_sse2 : public LayerNorm {
 public:
  LayerNorm_sse2();
  ~LayerNorm_sse2() override;
  using LayerNorm::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class LayerNorm_avx : public LayerNorm {
 public:
  LayerNorm_avx();
  ~LayerNorm_avx() override;
  using LayerNorm::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class LayerNorm_fma : public LayerNorm {
 public:
  LayerNorm_fma();
  ~LayerNorm_fma() override;
  using LayerNorm::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class LayerNorm_avx512 : public LayerNorm {
 public:
  LayerNorm_avx512();
  ~LayerNorm_avx512() override;
  using LayerNorm::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_LAYER_NORM_X86_H_
