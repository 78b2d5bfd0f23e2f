// The x86 classes of LRN, one per instruction-set registry. SSE2 runs the
// generic forward; AVX, FMA and AVX-512 evaluate the across-channel power
// eight values at a time with the vector log and exp
// (internal/lrn_kernels.h), the exponential's scaling merged with the
// product by x (fused: (y·z + r)·s + s, s = 2^n·x; unfused: ((r + 1) +
// y·z)·s), agreeing with the generic powf within 2e-6 relative in the fused
// levels and 1e-5 in the unfused one. The AVX-512 class sums each
// within-channel window from a zero-bordered copy of the squares through a
// table of the window's offsets, in partial sums: 16 lanes over blocks of 64
// positions (while n² allows), then 8 lanes over blocks of 8, then the rest
// one by one; each vector sum folded by halves (lane i + lane i + L/2, down
// to one) and the three added in that order (16 neighbouring windows of a
// row at once, a window a lane, by vector loads). The other classes add the
// window's squares one by one in row order.
//
// Threads, ownership and errors: as LRN (nn_runtime/layer/lrn.h).
#ifndef NN_RUNTIME_LAYER_X86_LRN_X86_H_
#define NN_RUNTIME_LAYER_X86_LRN_X86_H_

#include "nn_runtime/layer/lrn.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class LRN_sse2 : public LRN {
 public:
  LRN_sse2();
  ~LRN_sse2() override;
  using LRN::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class LRN_avx : public LRN {
 public:
  LRN_avx();
  ~LRN_avx() override;
  using LRN::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class LRN_fma : public LRN {
 public:
  LRN_fma();
  ~LRN_fma() override;
  using LRN::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class LRN_avx512 : public LRN {
 public:
  LRN_avx512();
  ~LRN_avx512() override;
  using LRN::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_LRN_X86_H_
