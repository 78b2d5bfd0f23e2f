// The x86 classes of Pooling, one per instruction-set registry. They pool
// channel-packed blobs lane-wise (SSE2: packing 4; AVX and FMA: 8 and 4;
// AVX-512: 16, 8 and 4), run fixed kernels for 2x2 and 3x3 stride-2 max
// windows, and hand everything else (adaptive pooling, unpacked blobs) to
// Pooling::forward; blobs packed wider than the class's lanes are repacked
// to lanes it has (see the departure below). The AVX, FMA and AVX-512
// classes also take the unpacked 2x2 stride-2 max window across output
// columns. The kernels are written once (internal/pooling_kernels.h) and
// compiled per level: pooling_x86.cc (SSE2), pooling_x86_avx.cc,
// pooling_x86_fma.cc and pooling_x86_avx512.cc.
// Packed window pooling borders the input first, as the generic class does
// (Pooling::pad_input: in the full and explicit schemes a copy from
// opt.temp_alloc whenever the scheme adds a cell), then runs the 2x2 or 3x3
// stride-2 max kernel or the offset table on the bordered plane. Results
// equal the generic class's bit for bit, except the average that leaves
// padding out, which multiplies by the reciprocal of the count where the
// generic class divides (within 1 ulp).
//
// Departures from the documented behaviour, on purpose:
// - Blocking, with the same values. Described: the packed path borders the
//   whole input (Pooling::pad_input), then pools every channel's windows,
//   one window at a time (the max kernels over all channels). Here the same
//   bordered copy (one Mat from opt.temp_alloc, made as pad_input makes it)
//   is written channel by channel, each right before its windows are
//   pooled; the offset table's loops pool 4 neighbouring windows of an
//   output row side by side, and an average without padding whose window
//   columns all lie inside the input sums the table's rows inside it. Every
//   window keeps its elements and its order of operations, so the results
//   are the same bits. Why: a channel's copy is read while it is still in
//   cache (the whole copy of a common blob outgrows the second-level
//   cache), and side-by-side windows overlap their chains of adds.
// - Packings outside the set. Described: a 3-D blob whose packing is
//   outside a class's set (16 on SSE2, AVX and FMA; 8 on SSE2) is taken
//   like packing 1, that is by Pooling::forward, which reads it as unpacked
//   floats: success with a top of the packed channel count at packing 1 and
//   the packed element size, its values wrong. Here such a blob is repacked
//   first, as Convolution and Deconvolution repack an input to the packing
//   they prepared: into scratch storage at the widest packing of the class
//   that divides its channels (packing 1 when none does), and pooled
//   lane-wise from there; its top comes out at that packing. Why: a top of
//   wrong values with success. A 1-D or 2-D blob of any packing (rows or
//   values packed) is described as going down the packed path, which pools
//   element rows lane-wise into a 3-D top; here it is unpacked into scratch
//   and pooled as the plane it is. Why: a 2-D blob packed along h would pool
//   rows 4r + l with rows 4(r + 1) + l, wrong values with success.
//
// Threads, ownership and errors: as Pooling (nn_runtime/layer/pooling.h);
// forward also gives -100 when the repacked scratch copy cannot be made.
#ifndef NN_RUNTIME_LAYER_X86_POOLING_X86_H_
#define NN_RUNTIME_LAYER_X86_POOLING_X86_H_

#include "nn_runtime/layer/pooling.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Pooling_sse2 : public Pooling {
 public:
  Pooling_sse2();
  ~Pooling_sse2() override;
  // Adaptive pooling takes unpacked blobs only.
  int create_pipeline(const NetOptions& opt) override;
  using Pooling::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Pooling_avx : public Pooling {
 public:
  Pooling_avx();
  ~Pooling_avx() override;
  // Adaptive pooling takes unpacked blobs only.
  int create_pipeline(const NetOptions& opt) override;
  using Pooling::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Pooling_fma : public Pooling {
 public:
  Pooling_fma();
  ~Pooling_fma() override;
  // Adaptive pooling takes unpacked blobs only.
  int create_pipeline(const NetOptions& opt) override;
  using Pooling::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Pooling_avx512 : public Pooling {
 public:
  Pooling_avx512();
  ~Pooling_avx512() override;
  // Adaptive pooling takes unpacked blobs only.
  int create_pipeline(const NetOptions& opt) override;
  using Pooling::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_POOLING_X86_H_
