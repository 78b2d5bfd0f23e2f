// Clip, AVX: 8 and 4 lanes.
#include "nn_runtime/layer/x86/clip_x86.h"

#include "nn_runtime/layer/x86/internal/clip_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx.h"

namespace mirava {
namespace vexa {
namespace avx {

Clip_avx::Clip_avx() {
  supports_packing = true;
}

Clip_avx::~Clip_avx() = default;

int Clip_avx::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return clip_x86::clip<Blocks>(bottom_top_blob, min_value, max_value);
}

}  // namespace avx
}  // namespace vexa
}  // namespace mirava
