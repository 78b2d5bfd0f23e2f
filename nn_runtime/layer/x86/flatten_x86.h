// The x86 classes of Flatten, one per instruction-set registry: Flatten of
// packed blobs into a packed 1-D blob. With packing on, the top's packing is
// the first of the class's packings that divides the scalar count (SSE2: 4;
// AVX and FMA: 8, 4; AVX-512: 16, 8, 4; 8-bit scalars: 8 in every class),
// else 1; the scalar order is the plain order of the unpacked bottom whatever
// the packing. A 1-D bottom, and a 2-D packing-1 bottom given a packed top,
// share the bottom's storage. The code is written once
// (internal/flatten_kernels.h) and compiled per level: flatten_x86.cc (SSE2),
// flatten_x86_avx.cc, flatten_x86_fma.cc and flatten_x86_avx512.cc.
//
// Threads, ownership and errors: as Flatten (nn_runtime/layer/flatten.h).
#ifndef NN_RUNTIME_LAYER_X86_FLATTEN_X86_H_
#define NN_RUNTIME_LAYER_X86_FLATTEN_X86_H_

#include "nn_runtime/layer/flatten.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Flatten_sse2 : public Flatten {
 public:
  Flatten_sse2();
  ~Flatten_sse2() override;
  using Flatten::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
  // 8-bit scalars: packing 8 or 1 out.
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
};

}  // namespace sse2

namespace avx {

class Flatten_avx : public Flatten {
 public:
  Flatten_avx();
  ~Flatten_avx() override;
  using Flatten::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
  // 8-bit scalars: packing 8 or 1 out.
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
};

}  // namespace avx

namespace fma {

class Flatten_fma : public Flatten {
 public:
  Flatten_fma();
  ~Flatten_fma() override;
  using Flatten::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
  // 8-bit scalars: packing 8 or 1 out.
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
};

}  // namespace fma

namespace avx512 {

class Flatten_avx512 : public Flatten {
 public:
  Flatten_avx512();
  ~Flatten_avx512() override;
  using Flatten::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
  // 8-bit scalars: packing 8 or 1 out.
  int forward_int8(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_FLATTEN_X86_H_
