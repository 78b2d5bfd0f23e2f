// The x86 classes of Slice, one per instruction-set registry: Slice of
// packed fp32 blobs. Cut along the packed axis (w of 1-D, h of 2-D, c of
// 3-D and 4-D), each top takes the first of the class's packings (SSE2: 4;
// AVX and FMA: 8, 4; AVX-512: 16, 8, 4) that divides its size with packing
// on, else 1; cut along another axis, the bottom's packing. Sizes and ends
// along the packed axis count scalars. The scalars are the generic class's.
// A bottom packed more widely than the finest top is converted to that
// packing once (repack_mat, from `blob_alloc`); one packed more finely (the
// tops leave part of it out) is taken as it is, its groups interleaved into
// every wider top.
//
// Threads, ownership and errors: as Slice (nn_runtime/layer/slice.h); also
// -1 (logged) without a bottom, and -100 when the conversion fails.
#ifndef NN_RUNTIME_LAYER_X86_SLICE_X86_H_
#define NN_RUNTIME_LAYER_X86_SLICE_X86_H_

#include <vector>

#include "nn_runtime/layer/slice.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Slice_sse2 : public Slice {
 public:
  Slice_sse2();
  ~Slice_sse2() override;
  using Slice::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Slice_avx : public Slice {
 public:
  Slice_avx();
  ~Slice_avx() override;
  using Slice::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Slice_fma : public Slice {
 public:
  Slice_fma();
  ~Slice_fma() override;
  using Slice::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Slice_avx512 : public Slice {
 public:
  Slice_avx512();
  ~Slice_avx512() override;
  using Slice::forward;
  int forward(const std::vector<Mat>& bottom_blobs,
              std::vector<Mat>& top_blobs,
              const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_SLICE_X86_H_
