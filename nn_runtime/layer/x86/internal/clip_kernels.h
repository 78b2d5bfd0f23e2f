// The forward of the x86 Clip classes, written once over a level's vector
// widths (`Blocks`, level_<isa>.h) and instantiated in each ISA file:
//
//   int Clip_avx::forward_in_place(Mat& blob, const NetOptions&) const {
//     return clip_x86::clip<avx::Blocks>(blob, min_value, max_value);
//   }
//
// The vector maximum and minimum answer their second operand when either is
// a NaN, so the operand order makes every lane follow the generic rule: a
// NaN value takes `min_value`, a NaN bound passes what it is compared with
// as the generic comparisons do.
//
// Everything here is a template over the level's lane types, so every
// instantiation carries the ISA namespace of its Tag (simd.h). Include only
// from ISA files.
#ifndef NN_RUNTIME_LAYER_X86_INTERNAL_CLIP_KERNELS_H_
#define NN_RUNTIME_LAYER_X86_INTERNAL_CLIP_KERNELS_H_

#include "nn_runtime/layer/x86/internal/blob_walk.h"
#include "nn_runtime/mat.h"

namespace mirava {
namespace vexa {
namespace clip_x86 {

template <typename Blocks>
struct ClipOp {
  float min_value;
  float max_value;
  template <typename V>
  struct Bounds {
    typename V::Vec low, high;
  };
  template <typename V>
  Bounds<V> prepare() const {
    return {V::Set1(min_value), V::Set1(max_value)};
  }
  template <typename V>
  void block(float* x, int, Bounds<V> b) const {
    // max(x, low) is x > low ? x : low, so NaN gives low (and x equal to
    // low gives low, which differs only in the sign of a zero);
    // min(high, y) is high < y ? high : y, that is y > high ? high : y.
    const typename V::Vec low = V::Max(V::Load(x), b.low);
    V::Store(x, V::Min(b.high, low));
  }
  void single(float* x, int) const {
    if (!(*x >= min_value))
      *x = min_value;
    if (*x > max_value)
      *x = max_value;
  }
};

template <typename Blocks>
int clip(Mat& m, float min_value, float max_value) {
  simd::walk_channels<Blocks>(m, [&](int) { return ClipOp<Blocks>{min_value, max_value}; });
  return 0;
}

}  // namespace clip_x86
}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_INTERNAL_CLIP_KERNELS_H_
