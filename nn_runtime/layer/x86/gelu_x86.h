// The x86 classes of GELU, one per instruction-set registry: the tanh form
// in vectors with a rational approximation of tanh, on plain and packed
// blobs; the erfc form is the generic routine on unpacked blobs
// (create_pipeline turns supports_packing off for it). The kernel is written
// once (internal/gelu_kernels.h) and compiled per level: gelu_x86.cc (SSE2),
// gelu_x86_avx.cc, gelu_x86_fma.cc and gelu_x86_avx512.cc. The tanh form
// differs from the generic class's tanhf by less than 1e-6.
//
// Threads, ownership and errors: as GELU (nn_runtime/layer/gelu.h).
#ifndef NN_RUNTIME_LAYER_X86_GELU_X86_H_
#define NN_RUNTIME_LAYER_X86_GELU_X86_H_

#include "nn_runtime/layer/gelu.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class GELU_sse2 : public GELU {
 public:
  GELU_sse2();
  ~GELU_sse2() override;
  int create_pipeline(const NetOptions& opt) override;
  using GELU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class GELU_avx : public GELU {
 public:
  GELU_avx();
  ~GELU_avx() override;
  int create_pipeline(const NetOptions& opt) override;
  using GELU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class GELU_fma : public GELU {
 public:
  GELU_fma();
  ~GELU_fma() override;
  int create_pipeline(const NetOptions& opt) override;
  using GELU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class GELU_avx512 : public GELU {
 public:
  GELU_avx512();
  ~GELU_avx512() override;
  int create_pipeline(const NetOptions& opt) override;
  using GELU::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_GELU_X86_H_
