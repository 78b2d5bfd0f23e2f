// Clip, FMA: 8 and 4 lanes (nothing to fuse).
#include "nn_runtime/layer/x86/clip_x86.h"

#include "nn_runtime/layer/x86/internal/clip_kernels.h"
#include "nn_runtime/layer/x86/internal/level_fma.h"

namespace mirava {
namespace vexa {
namespace fma {

Clip_fma::Clip_fma() {
  supports_packing = true;
}

Clip_fma::~Clip_fma() = default;

int Clip_fma::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return clip_x86::clip<Blocks>(bottom_top_blob, min_value, max_value);
}

}  // namespace fma
}  // namespace vexa
}  // namespace mirava
