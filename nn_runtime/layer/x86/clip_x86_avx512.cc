// Clip, AVX-512: 16, 8 and 4 lanes.
#include "nn_runtime/layer/x86/clip_x86.h"

#include "nn_runtime/layer/x86/internal/clip_kernels.h"
#include "nn_runtime/layer/x86/internal/level_avx512.h"

namespace mirava {
namespace vexa {
namespace avx512 {

// Clamps a blob in place by handing it, with the layer's two bounds, to the shared clip kernel
// instantiated on this level's Blocks; the kernel's status is returned unchanged.
Clip_avx512::Clip_avx512() {
  supports_packing = true;
}

Clip_avx512::~Clip_avx512() = default;

int Clip_avx512::forward_in_place(Mat& bottom_top_blob, const NetOptions&) const {
  return clip_x86::clip<Blocks>(bottom_top_blob, min_value, max_value);
}

}  // namespace avx512
}  // namespace vexa
}  // namespace mirava
