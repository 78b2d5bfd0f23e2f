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
// A packed bottom is de-interleaved in blocks of p consecutive elements,
// each transposed in vector registers: 4 × 4 floats in 128-bit registers in
// every class, 8 × 8 in 256-bit ones (AVX, FMA, AVX-512), 16 × 16 in 512-bit
// ones (AVX-512); 8 × 8 bytes by byte shuffles in the AVX, FMA and AVX-512
// classes, byte by byte in the SSE2 class. The positions past the last whole
// block go one by one.
//
// Departure from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"): with packing off (q = 1) a
// packed bottom is documented as going to the generic rule, which copies its
// packed elements whole into a packing-1 top of the bottom's element size.
// Here it is de-interleaved into a packing-1 top of single scalars, as with
// packing on. Why: the copy holds the packed order, not the flattened one,
// under a packing-1 header.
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
