// The x86 classes of Padding, one per instruction-set registry. Packed
// blobs are padded without unpacking when the pads along the packed axis are
// whole packed elements (internal/padding_kernels.h gives the routes):
// SSE2 keeps float blobs of packing 4; AVX and FMA keep packings 8 and 4,
// AVX-512 packings 16, 8 and 4, where a packing-4 blob whose padded axis is a
// multiple of 8 is unpacked instead; every class keeps 8-bit blobs of
// packing 8, whose borders take the truncated pad value in every lane (the
// per-channel values apply to float blobs only). Every other blob is unpacked
// and padded by the generic class, and its top has packing 1. On every route
// the top holds the scalars the generic class gives for the unpacked bottom.
// The code is written once and compiled per level: padding_x86.cc (SSE2),
// padding_x86_avx.cc, padding_x86_fma.cc and padding_x86_avx512.cc.
//
// Threads, ownership and errors: as Padding (nn_runtime/layer/padding.h);
// forward also gives -100 when the unpacked scratch copy cannot be made.
#ifndef NN_RUNTIME_LAYER_X86_PADDING_X86_H_
#define NN_RUNTIME_LAYER_X86_PADDING_X86_H_

#include "nn_runtime/layer/padding.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Padding_sse2 : public Padding {
 public:
  Padding_sse2();
  ~Padding_sse2() override;
  using Padding::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Padding_avx : public Padding {
 public:
  Padding_avx();
  ~Padding_avx() override;
  using Padding::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Padding_fma : public Padding {
 public:
  Padding_fma();
  ~Padding_fma() override;
  using Padding::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Padding_avx512 : public Padding {
 public:
  Padding_avx512();
  ~Padding_avx512() override;
  using Padding::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_PADDING_X86_H_
