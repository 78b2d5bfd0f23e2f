// The x86 classes of Softmax, one per instruction-set registry: Softmax on
// packed blobs without unpacking, with vector maxima and sums and the vector
// exponential. The kernels are written once (internal/softmax_kernels.h) and
// compiled per level: softmax_x86.cc (SSE2), softmax_x86_avx.cc,
// softmax_x86_fma.cc and softmax_x86_avx512.cc. Results equal the generic
// class's up to the exponential's approximation, the summation order and the
// sums' reciprocals: refined estimates where the sums are held per lane (at
// the packing's width for packed runs and columns, in the row's blocks for
// columns of packing 1), an exact division for the one total of a run of
// packing 1 and a row's last columns of packing 1.
//
// Along a packed axis a line holds every lane of its elements; along any
// other axis each lane is a line of its own. `num_threads` (below 1 taken as
// 1) only sizes the column chunks of the strided passes (and so, in the
// last bit, the reciprocal a column's sum takes); all work runs on the
// calling thread.
//
// Threads and ownership: as Softmax (nn_runtime/layer/softmax.h).
// Errors: forward returns -100 when its scratch of maxima and sums cannot
// be allocated, and so for a strided pass over no columns (a zero-sized
// scratch; the generic class returns 0 there); the blob is then unchanged.
// Nothing else fails.
#ifndef NN_RUNTIME_LAYER_X86_SOFTMAX_X86_H_
#define NN_RUNTIME_LAYER_X86_SOFTMAX_X86_H_

#include "nn_runtime/layer/softmax.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Softmax_sse2 : public Softmax {
 public:
  Softmax_sse2();
  ~Softmax_sse2() override;
  using Softmax::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Softmax_avx : public Softmax {
 public:
  Softmax_avx();
  ~Softmax_avx() override;
  using Softmax::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Softmax_fma : public Softmax {
 public:
  Softmax_fma();
  ~Softmax_fma() override;
  using Softmax::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Softmax_avx512 : public Softmax {
 public:
  Softmax_avx512();
  ~Softmax_avx512() override;
  using Softmax::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_SOFTMAX_X86_H_
