// The x86 classes of Dropout, one per instruction-set registry: Dropout on packed blobs.
// The kernel is written once (internal/elementwise_kernels.h) and compiled
// per level: dropout_x86.cc (SSE2), dropout_x86_avx.cc, dropout_x86_fma.cc and
// dropout_x86_avx512.cc. Results equal the generic class's up to the rounding
// differences the header of the kernels names. The AVX-512 class has no
// 16-lane loop: a blob of packing 16 is repacked to packing 8 (a temporary
// from the options' blob allocator), scaled there through the class's own
// forward_in_place, and repacked to 16 into a new blob that the caller's
// blob then refers to.
//
// Threads, ownership and errors: as Dropout (nn_runtime/layer/dropout.h),
// but the AVX-512 class returns -100 when a repacking of a packing-16 blob
// cannot be made, the blob left as it was.
//
// Departure from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"):
// - A packing-16 blob whose repacking fails: documented, the results of the
//   two conversions are not looked at and forward_in_place returns 0. Here
//   it returns -100 and the blob keeps its storage and values. Why: a 0
//   would hand on unscaled (or emptied) values as the layer's result.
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
