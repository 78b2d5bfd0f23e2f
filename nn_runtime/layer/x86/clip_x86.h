// The x86 classes of Clip, one per instruction-set registry: Clip on packed
// blobs, with the widest vectors of the level. The lanes follow the generic
// rule, NaN included (it becomes `min_value` wherever it sits); a zero's
// sign may differ (min(max(x, min_value), max_value) in a lane takes the
// bound on a tie). The
// kernel is written once (internal/clip_kernels.h) and compiled per level:
// clip_x86.cc (SSE2), clip_x86_avx.cc, clip_x86_fma.cc and
// clip_x86_avx512.cc.
//
// Threads, ownership and errors: as Clip (nn_runtime/layer/clip.h).
#ifndef NN_RUNTIME_LAYER_X86_CLIP_X86_H_
#define NN_RUNTIME_LAYER_X86_CLIP_X86_H_

#include "nn_runtime/layer/clip.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Clip_sse2 : public Clip {
 public:
  Clip_sse2();
  ~Clip_sse2() override;
  using Clip::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Clip_avx : public Clip {
 public:
  Clip_avx();
  ~Clip_avx() override;
  using Clip::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Clip_fma : public Clip {
 public:
  Clip_fma();
  ~Clip_fma() override;
  using Clip::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Clip_avx512 : public Clip {
 public:
  Clip_avx512();
  ~Clip_avx512() override;
  using Clip::forward_in_place;
  int forward_in_place(Mat& bottom_top_blob, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_CLIP_X86_H_
