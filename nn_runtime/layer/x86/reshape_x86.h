// The x86 classes of Reshape, one per instruction-set registry: Reshape of
// packed fp32 blobs. The output's packing is the first of the class's
// packings (SSE2: 4; AVX and FMA: 8, 4; AVX-512: 16, 8, 4) that divides its
// packed-axis extent (h of 2-D, c of 3-D and 4-D) with packing on, else 1;
// a 1-D output is the flattening of the input. An output with the input's
// packing and unpacked channel count (2-D: height) shares its storage. The
// scalars are the generic class's.
//
// Departure from the documented behaviour, on purpose: a 1-D output is
// described as the flattening of the input whatever `w` says. Here `w` is
// resolved as in the generic class (0 the input's w, -1 every scalar), and a
// `w` that is not the input's scalar count is refused (-100) as the generic
// class refuses it. Why: the flattening would hand on, as success, a
// blob of another length than the model states, where the generic class on
// the same model and input fails.
//
// Threads, ownership and errors: as Reshape (nn_runtime/layer/reshape.h),
// except that no output shape (w absent) without permute returns 0; with
// permute, a repacked blob that cannot be made gives -100.
#ifndef NN_RUNTIME_LAYER_X86_RESHAPE_X86_H_
#define NN_RUNTIME_LAYER_X86_RESHAPE_X86_H_

#include "nn_runtime/layer/reshape.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Reshape_sse2 : public Reshape {
 public:
  Reshape_sse2();
  ~Reshape_sse2() override;
  using Reshape::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Reshape_avx : public Reshape {
 public:
  Reshape_avx();
  ~Reshape_avx() override;
  using Reshape::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Reshape_fma : public Reshape {
 public:
  Reshape_fma();
  ~Reshape_fma() override;
  using Reshape::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Reshape_avx512 : public Reshape {
 public:
  Reshape_avx512();
  ~Reshape_avx512() override;
  using Reshape::forward;
  int forward(const Mat& bottom_blob, Mat& top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_RESHAPE_X86_H_
