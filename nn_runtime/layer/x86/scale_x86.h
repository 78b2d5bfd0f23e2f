// The x86 classes of Scale, one per instruction-set registry: Scale on packed blobs: lane l of line
// r uses factor (and bias) r·packing + l. The kernel is written once
// (internal/elementwise_kernels.h) and compiled per level: scale_x86.cc (SSE2), scale_x86_avx.cc,
// scale_x86_fma.cc and scale_x86_avx512.cc. Results equal the generic class's up to the rounding
// differences the header of the kernels names.
//
// Departure from the documented behaviour, on purpose (listed in
// docs/nn-runtime.md, "Deliberate departures"): a packing the class does not
// handle (16 in the SSE2, AVX and FMA classes, 8 in the SSE2 class) is
// documented as scaling every float of line r by entry r. Here lane k of
// line r takes entry r·packing + k at every packing. Why: the lanes of a
// packed line are the values of packing different rows or channels, each
// with its own factor.
//
// Threads, ownership and errors: as Scale (nn_runtime/layer/scale.h).
#ifndef NN_RUNTIME_LAYER_X86_SCALE_X86_H_
#define NN_RUNTIME_LAYER_X86_SCALE_X86_H_

#include <vector>

#include "nn_runtime/layer/scale.h"

namespace mirava {
namespace vexa {

namespace sse2 {

class Scale_sse2 : public Scale {
 public:
  Scale_sse2();
  ~Scale_sse2() override;
  using Scale::forward_in_place;
  int forward_in_place(std::vector<Mat>& bottom_top_blobs, const NetOptions& opt) const override;
};

}  // namespace sse2

namespace avx {

class Scale_avx : public Scale {
 public:
  Scale_avx();
  ~Scale_avx() override;
  using Scale::forward_in_place;
  int forward_in_place(std::vector<Mat>& bottom_top_blobs, const NetOptions& opt) const override;
};

}  // namespace avx

namespace fma {

class Scale_fma : public Scale {
 public:
  Scale_fma();
  ~Scale_fma() override;
  using Scale::forward_in_place;
  int forward_in_place(std::vector<Mat>& bottom_top_blobs, const NetOptions& opt) const override;
};

}  // namespace fma

namespace avx512 {

class Scale_avx512 : public Scale {
 public:
  Scale_avx512();
  ~Scale_avx512() override;
  using Scale::forward_in_place;
  int forward_in_place(std::vector<Mat>& bottom_top_blobs, const NetOptions& opt) const override;
};

}  // namespace avx512

}  // namespace vexa
}  // namespace mirava

#endif  // NN_RUNTIME_LAYER_X86_SCALE_X86_H_
