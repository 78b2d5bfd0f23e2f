// The x86 classes of Dropout, one per instruction-set registry: Dropout on packed blobs.
// The kernel is written once (internal/elementwise_kernels.h) and compiled
// per level: dropout_x86.cc (SSE2), dropout_x86_avx.cc, dropout_x86_fma.cc and
// dropout_x86_avx512.cc. Results equal the generic class's up to the rounding
// differences the header of the kernels names.
//
// Threads, ownership and errors: as Dropout (nn_runtime/layer/dropout.h).
#ifndef NN_RUNTIME_LAYER_X86_DROPOUT_X86_H_
#define NN_RUNTIME_LAYER_X86_DROPOUT_X86_H_

#include "nn_runtime/layer/dropout.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Dropout_sse2 : public Dropout {
 public:
  Dropout_sse2();
  ~Dropout_sse2() override;
  using Dropout::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Dropout_avx : public Dropout {
 public:
  Dropout_avx();
  ~Dropout_avx() override;
  using Dropout::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Dropout_fma : public Dropout {
 public:
  Dropout_fma();
  ~Dropout_fma() override;
  using Dropout::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Dropout_avx512 : public Dropout {
 public:
  Dropout_avx512();
  ~Dropout_avx512() override;
  using Dropout::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_DROPOUT_X86_H_
